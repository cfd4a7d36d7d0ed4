#pragma once
// The history used to be a file of its own, "mxjl.dat", beside the member table. Its entries now
// live in the member table's own file, so that a change and its entry are one commit of one
// file. An earlier run directory's file is taken over once, at the first attach: every entry
// copied in order with its check value in one transaction of the member table's file, then the
// old file renamed aside (never deleted) and not used again.
#include <QString>

#include <functional>

namespace quorvel::members::history {

// "mxjl_已并入_<yyyy-MM-dd>_<HHmmss>.dat": the old file once its entries are in the member table.
inline const QString kTakenOverPrefix = QStringLiteral("mxjl_已并入_");

enum class TakeoverStep {
    OldFileAttached, // the old file is attached and up to date; nothing copied yet
    BeforeCommit,    // every entry copied inside the open transaction
    Committed,       // the entries are in the member table; the old file still has its name
};
// Tests: called at each step; false stops the takeover there as a crash would (nothing undone).
void setTakeoverHookForTesting(std::function<bool(TakeoverStep)> hook);

// Attaches the history kept in the member table's file, taking an old "mxjl.dat" over first when
// the member table holds no history yet, and finishing a takeover a crash cut short after its
// commit (the old file then only goes aside). *oldFileAtFault (when given) tells that the old
// file itself could not be used. The member table must be current; outside any Transaction.
bool attachHistoryInside(bool* oldFileAtFault = nullptr);

// Renames path aside to a free "<prefix><date>_<time>.dat" beside it (its journal with it),
// never over another file; the new path, or empty when it could not be done.
QString setFileAside(const QString& path, const QString& prefix);

} // namespace quorvel::members::history
