#pragma once
// The keys of protected table files, derived from their password once per program run.
// Internal to the store.
//
// The engine derives a file's key from the password and the salt at the head of the file, with
// many rounds of a hash on purpose: tens of milliseconds for each connection it opens. The
// derived key depends on nothing else, so each (password, salt) is derived once and every later
// connection to a file with that salt is given the derived key itself, which the engine uses as
// is. The file and its settings are the same either way.
#include <QByteArray>

namespace quorvel::store_detail {

// The derived key of the protected file name (a path, encoded) under password, in the form the
// engine takes a raw key in; empty when the file has no salt to read (missing, empty, short, or
// not protected), and then the password itself is the key to give. Derived at most once per
// (password, salt) in this run: a caller that finds the derivation under way on another thread
// waits for it instead of doing it too.
QByteArray derivedKeyFor(const QByteArray& name, const QByteArray& password);

// How many derivations this run has made (tests: one per file, not one per connection).
int keyDerivationCount();

} // namespace quorvel::store_detail
