#pragma once
// What a member modification changes and the question a change of card kind needs, without
// widgets; the write itself is the ledger's (members/Ledger.h).
#include "members/History.h"

#include <QList>
#include <QString>

namespace quorvel::members {

// The fields a modification may change, as the add page holds them.
struct MemberEdit {
    QString name;
    QString gender;
    QString phone;
    QString type;
};

// The fields of edit that differ from stored, in field order, named as in the member table.
QList<history::FieldChange> editChanges(const MemberEdit& stored, const MemberEdit& edit);

// The question to ask before a type change between a count card and a money card while visits
// or a balance remain on the card: the new kind would no longer spend them. Empty when nothing
// is left behind.
QString typeChangeQuestion(const QString& oldType, const QString& newType, const QString& visits,
                           const QString& balance);

struct ModificationPlan {
    bool found = false;      // the member is there and still holds the card number
    bool unreadable = false; // the member could not be read at all (nothing is known of it)
    QList<history::FieldChange> changes;
    QString question; // empty: no question needed
};

} // namespace quorvel::members
