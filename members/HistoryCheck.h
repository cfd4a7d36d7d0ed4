#pragma once
// The check of the history: does every entry still fit the chain, and does every member's
// stored visits, balance and points match what its last entry left? It reads and reports;
// it never changes anything.
#include "members/History.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace quorvel::members::history {

struct Finding {
    enum Kind {
        EntryChanged,     // the entry does not fit the chain: changed or added outside the program
        EntriesRemoved,   // entries before this one are gone
        ValuesJumped,     // its values before are not what the member's previous entry left
        MemberDiffers,    // the member's stored values are not what its last entry left
        MemberUnexpected, // the card's only member, whose cancellation the history holds
        MemberMissing,    // the history leaves a member that the member table no longer holds
    };
    Kind kind = EntryChanged;
    qint64 record = 0;       // the entry named (record number in the history file)
    qint64 firstRemoved = 0; // EntriesRemoved: record numbers firstRemoved..record-1 are gone
    qint64 earlier = 0;      // ValuesJumped: the member's entry before it
    int member = 0;          // the member's record number, when the member table holds it
    QString card, name, time, entryKind;
    QStringList found;    // visits, balance and points as stored (member) or as the entry has them
    QStringList expected; // what the earlier entry left
    // The line that reports it.
    QString text() const;
};

struct CheckResult {
    Access access = Access::Ready;
    qint64 entries = 0;
    int members = 0;
    // Members the history cannot vouch for: their card has no entry, or (a card number used
    // twice) the history has no values for them.
    int unchecked = 0;
    QList<Finding> findings;
    // The report: a headline and a line per finding, or that nothing was found.
    QString summary() const;
    QString details() const;
};

// Any thread. Reads the members and the number of entries under one hold of the store's lock
// (an operation writes both together), then the entries in pieces of a few thousand, letting
// the lock go between pieces so that the operator's work is not held up; entries appended
// meanwhile are left for the next check. The comparison runs without the lock.
CheckResult checkHistory();

// Lines shown in the report box itself; the rest are in its details.
inline constexpr int kReportLines = 8;

} // namespace quorvel::members::history
