#pragma once
// The record work of a member modification, without widgets: what an edit changes, the question
// a change of card kind needs, and the write itself. The member table must be open and current.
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
    bool found = false; // the record still holds the card number
    QList<history::FieldChange> changes;
    QString question; // empty: no question needed
};
// What modifying record (which must hold card) with edit would do.
ModificationPlan planModification(int record, const QString& card, const MemberEdit& edit);

enum class ModifyResult { Modified, CardChanged, WriteFailed };
// Writes edit into record in one transaction with its history entry, which lists the changed
// fields before and after. "注册时间" and every money field are left as stored. CardChanged,
// writing nothing, when the record no longer holds card.
ModifyResult modifyMember(int record, const QString& card, const MemberEdit& edit);

} // namespace quorvel::members
