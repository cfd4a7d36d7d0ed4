#include "members/AddOperations.h"

#include "members/History.h"
#include "members/MemberTable.h"
#include "store/RecordStore.h"
#include "text/Amounts.h"
#include "text/Numbers.h"

namespace quorvel::members {

CardLookup lookUpCard(const QString& card) {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    CardLookup lookup;
    lookup.count = store.recordCount();
    const int record = store.goToFirst(kFieldCard, card);
    if (record < 1 || record > lookup.count)
        return lookup;
    RecognisedMember m;
    m.record = record;
    m.id = int(store.currentRecordId());
    m.name = store.readField(kFieldName);
    m.phone = store.readField(kFieldPhone);
    m.type = store.readField(kFieldType);
    m.gender = store.readField(kFieldGender);
    m.points = store.readField(kFieldPoints);
    m.listCells = addListCells(store);
    lookup.member = std::move(m);
    return lookup;
}

namespace {
// What a top-up leaves in a field; BelowZero when a negative change ends below zero.
std::optional<QString> toppedUp(const QString& stored, const QString& typed, TopUpResult* refusal,
                                TopUpResult belowZero) {
    const std::optional<QString> sum = exactSum(stored, typed);
    if (!sum)
        *refusal = TopUpResult::NotExact;
    else if (textToNumber(typed) < 0 && textToNumber(*sum) < -kTolerance)
        *refusal = belowZero;
    else
        return sum;
    return std::nullopt;
}
} // namespace

namespace {
// The member of identity member, read afresh, unless it is gone or holds another card number.
bool goToMember(RecordStore& store, int member, const QString& card) {
    return member > 0 && store.goToRecordId(member) != 0 && store.readField(kFieldCard) == card;
}
} // namespace

TopUpResult applyTopUp(int member, const QString& card, const QString& visits, const QString& amount) {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    if (!goToMember(store, member, card))
        return TopUpResult::CardChanged;
    if (!history::attachHistory())
        return TopUpResult::WriteFailed;
    RecordStore::Transaction transaction(store);
    if (!transaction.isActive())
        return TopUpResult::WriteFailed;
    // Read again under the write lock: another process may have changed or removed it.
    if (!goToMember(store, member, card))
        return TopUpResult::CardChanged;
    TopUpResult refusal = TopUpResult::Applied;
    // The type the member bought: a top-up never turns money into visits or back.
    const bool money = store.readField(kFieldType) != kCountCard;
    const std::optional<QString> changed =
        money ? toppedUp(store.readField(kFieldBalance), amount, &refusal, TopUpResult::BalanceBelowZero)
              : toppedUp(store.readField(kFieldVisits), visits, &refusal, TopUpResult::VisitsBelowZero);
    const std::optional<QString> points =
        changed ? toppedUp(store.readField(kFieldPoints), amount, &refusal, TopUpResult::PointsBelowZero)
                : std::nullopt;
    if (!points)
        return refusal;
    const history::MemberValues before = history::currentValues(store);
    const bool written =
        store.modifyField(money ? PosBalance : PosVisits, *changed) && store.modifyField(PosPoints, *points);
    const bool entered = written && history::appendEntry(history::kTopUp, history::amountText(amount), before,
                                                         history::currentValues(store));
    if (!entered || !transaction.commit())
        return TopUpResult::WriteFailed;
    return TopUpResult::Applied;
}

RedeemResult redeemMemberPoints(int member, const QString& card, const QString& points) {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    if (!goToMember(store, member, card))
        return RedeemResult::CardChanged;
    const double wanted = textToNumber(points);
    if (wanted < -kTolerance)
        return RedeemResult::NegativePoints;
    if (wanted <= kTolerance)
        return RedeemResult::Redeemed;
    if (addAmounts(textToNumber(store.readField(kFieldPoints)), -wanted) < -kTolerance)
        return RedeemResult::NotEnoughPoints;
    if (!history::attachHistory())
        return RedeemResult::WriteFailed;
    RecordStore::Transaction transaction(store);
    if (!transaction.isActive())
        return RedeemResult::WriteFailed;
    if (!goToMember(store, member, card))
        return RedeemResult::CardChanged;
    const double held = textToNumber(store.readField(kFieldPoints));
    const double left = addAmounts(held, -wanted);
    if (left < -kTolerance)
        return RedeemResult::NotEnoughPoints;
    const history::MemberValues before = history::currentValues(store);
    if (!store.modifyField(PosPoints, numberToText(left)) ||
        !history::appendEntry(history::kRedemption, numberToText(wanted), before,
                              history::currentValues(store)) ||
        !transaction.commit())
        return RedeemResult::WriteFailed;
    return RedeemResult::Redeemed;
}

AddResult writeNewMemberRecord(const NewMember& m, NewMemberSource source) {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    if (!history::attachHistory())
        return AddResult::WriteFailed;
    RecordStore::Transaction transaction(store);
    if (!transaction.isActive())
        return AddResult::WriteFailed;
    // A second member under a used number could never be reached by a swipe or a lookup.
    if (store.findFirst(kFieldCard, m.card) != 0)
        return AddResult::CardInUse;
    if (!store.addBlankRecord())
        return AddResult::WriteFailed;
    const bool instead = source == NewMemberSource::InsteadOfChange;
    bool ok = store.writeField(kFieldId, QStringLiteral("0")) && store.writeField(kFieldCard, m.card) &&
              store.writeField(kFieldName, m.name) && store.writeField(kFieldGender, m.gender) &&
              store.writeField(kFieldPhone, m.phone) && store.writeField(kFieldType, m.type) &&
              store.writeField(kFieldVisits, m.visits);
    if (ok && (instead || m.type != kCountCard))
        ok = store.writeField(kFieldBalance, m.amount);
    ok = ok && store.writeField(kFieldOperator, m.operatorName) && store.writeField(kFieldPoints, m.amount) &&
         store.writeField(kFieldSignUp, m.signUp);
    if (ok) {
        const history::MemberValues after = history::currentValues(store);
        ok = history::appendEntry(instead ? history::kNewMemberInstead : history::kNewMember,
                                  history::amountText(m.amount), {after.card, after.name, {}, {}, {}}, after);
    }
    return ok && transaction.commit() ? AddResult::Added : AddResult::WriteFailed;
}

QString newMemberSummary(const NewMember& m) {
    return QStringLiteral("会员卡号：") + m.card + QStringLiteral("\r\n会员姓名：") + m.name +
           QStringLiteral("\r\n会员电话号：") + m.phone + QStringLiteral("\r\n会员卡类型：") + m.type +
           QStringLiteral("\r\n新会员已添加完成，请到刷卡界面查看");
}

} // namespace quorvel::members
