#pragma once
// Operator passwords as they are kept in the operator table: a salted, slow hash
// (PBKDF2-HMAC-SHA256), never the password itself. The table's own key is the same in every
// copy of the program, so anyone with the file can read it; the hash is what keeps the
// passwords from being read back.
//
// Stored form, 49 ASCII characters (the password field holds 50 bytes):
//   "$p2$" <iterations in thousands, decimal> "$" <salt, 12 bytes> "$" <digest, 18 bytes>
// salt and digest in base64 without padding (16 and 24 characters). The password is hashed as
// its UTF-8 bytes, so every character counts exactly as typed.
#include <QString>

namespace quorvel::password {

// Iterations of a newly made hash.
inline constexpr int kIterations = 600000;

// A new hash of password, with a fresh random salt. Empty when no random salt could be had.
QString hash(const QString& password);

// True when stored is in the hash form above (anything else is a password kept in plain text
// by an earlier version of the program).
bool isHash(const QString& stored);

// True when typed is the password stored stands for: for a hash, typed hashes to its digest;
// for a plain entry, typed is the same text, byte for byte. Compared in constant time.
bool verify(const QString& stored, const QString& typed);

// Tests that log in many times and are not about the passwords make cheaper hashes with this;
// 0 restores kIterations. Verification always uses the count a hash names.
void setIterationsForTesting(int iterations);

} // namespace quorvel::password
