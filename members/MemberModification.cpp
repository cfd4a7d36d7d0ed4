#include "members/MemberModification.h"

#include "members/AddOperations.h"
#include "members/MemberTable.h"
#include "store/RecordStore.h"
#include "text/Numbers.h"

namespace quorvel::members {

namespace {

MemberEdit storedEdit(const RecordStore& store) {
    return {store.readField(kFieldName), store.readField(kFieldGender), store.readField(kFieldPhone),
            store.readField(kFieldType)};
}

// member is the member's identity, which no removal changes.
bool holdsCard(RecordStore& store, int member, const QString& card) {
    return member > 0 && store.goToRecordId(member) != 0 && store.readField(kFieldCard) == card;
}

} // namespace

QList<history::FieldChange> editChanges(const MemberEdit& stored, const MemberEdit& edit) {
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

ModificationPlan planModification(int record, const QString& card, const MemberEdit& edit) {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    ModificationPlan plan;
    if (!holdsCard(store, record, card))
        return plan;
    plan.found = true;
    const MemberEdit stored = storedEdit(store);
    plan.changes = editChanges(stored, edit);
    plan.question = typeChangeQuestion(stored.type, edit.type, store.readField(kFieldVisits),
                                       store.readField(kFieldBalance));
    return plan;
}

ModifyResult modifyMember(int record, const QString& card, const MemberEdit& edit) {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    if (!holdsCard(store, record, card))
        return ModifyResult::CardChanged;
    if (!history::attachHistory())
        return ModifyResult::WriteFailed;
    RecordStore::Transaction tx(store);
    if (!tx.isActive())
        return ModifyResult::WriteFailed;
    // Read again under the write lock: another process may have changed or removed it.
    if (!holdsCard(store, record, card))
        return ModifyResult::CardChanged;
    const history::MemberValues before = history::currentValues(store);
    const QList<history::FieldChange> changes = editChanges(storedEdit(store), edit);
    const bool written = store.modifyField(PosName, edit.name) && store.modifyField(PosGender, edit.gender) &&
                         store.modifyField(PosPhone, edit.phone) && store.modifyField(PosType, edit.type) &&
                         history::appendEntry(history::kModification, QString(), before,
                                              history::currentValues(store), history::changesText(changes)) &&
                         tx.commit();
    return written ? ModifyResult::Modified : ModifyResult::WriteFailed;
}

} // namespace quorvel::members
