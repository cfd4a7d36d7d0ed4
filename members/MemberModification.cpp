/*
 * Compares a member's stored editable fields with an edit, and builds the warning shown before a
 * card-kind change would strand remaining visits or balance. Both functions read only their
 * arguments and shared constants, touch no table, and return an empty result when there is nothing
 * to report.
 */
#include "members/MemberModification.h"

#include "members/AddOperations.h"
#include "members/MemberTable.h"
#include "store/RecordStore.h"
#include "text/Numbers.h"

namespace quorvel::members {

QList<history::FieldChange> editChanges(const MemberEdit& stored, const MemberEdit& edit) {
    // Each field's table name is paired with a pointer to the MemberEdit member that holds it, so
    // one loop compares all four in a fixed order: name, gender, phone, type. A field added to
    // MemberEdit needs a row here, or its changes go unreported.
    const std::pair<const QString*, QString MemberEdit::*> fields[] = {{&kFieldName, &MemberEdit::name},
                                                                       {&kFieldGender, &MemberEdit::gender},
                                                                       {&kFieldPhone, &MemberEdit::phone},
                                                                       {&kFieldType, &MemberEdit::type}};
    QList<history::FieldChange> changes;
    for (const auto& [name, value] : fields)
        if (stored.*value != edit.*value)
            changes.append({*name, stored.*value, edit.*value});
    return changes;
}

QString typeChangeQuestion(const QString& oldType, const QString& newType, const QString& visits,
                           const QString& balance) {
    // Only a count card spends visits; every other type spends its balance.
    if ((oldType == kCountCard) == (newType == kCountCard))
        return {};
    QStringList left;
    // Amounts at or below kTolerance count as nothing left. Each amount that remains is rewritten
    // through numberToText.
    if (textToNumber(visits) > kTolerance)
        left.append(QStringLiteral("充值次数 ") + numberToText(textToNumber(visits)) + QStringLiteral(" 次"));
    if (textToNumber(balance) > kTolerance)
        left.append(QStringLiteral("充值金额 ") + numberToText(textToNumber(balance)) +
                    QStringLiteral(" 元"));
    if (left.isEmpty())
        return {};
    return QStringLiteral("会员类型将由“") + oldType + QStringLiteral("”改为“") + newType +
           QStringLiteral("”\r\n\r\n卡内还剩：") + left.join(QStringLiteral("，")) +
           QStringLiteral("\r\n改后刷卡将不能再使用这些剩余\r\n\r\n确认= 修改           取消= 放弃修改");
}

} // namespace quorvel::members
