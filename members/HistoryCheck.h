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
        MemberUnexpected, // a member the history has no place for (its card's last entry removed it)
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
    int unchecked = 0; // members whose card has no entry at all
    QList<Finding> findings;
    // The report: a headline and a line per finding, or that nothing was found.
    QString summary() const;
    QString details() const;
};

// Any thread. Reads the member table and the history under one hold of the store's lock (so
// that no operation lands between the two), checking the chain as the entries go by; the
// members are compared with the entries after the lock is let go.
CheckResult checkHistory();

// Lines shown in the report box itself; the rest are in its details.
inline constexpr int kReportLines = 8;

} // namespace quorvel::members::history
