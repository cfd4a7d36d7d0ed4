#include "members/Ledger.h"

#include "members/AmountChecks.h"
#include "members/History.h"
#include "members/LocalStorage.h"
#include "members/MemberTable.h"
#include "text/Amounts.h"
#include "text/Numbers.h"

#include <map>
#include <mutex>

namespace quorvel::members::ledger {

using storage::Member;
using storage::Storage;
using storage::WriteStart;
using storage::WriteTransaction;

namespace {

Outcome refused(Result r, const Member& member = {}, const QString& what = {}) {
    return {r, member, what, {}, {}};
}

// A write that failed inside tx, with the storage's reason when it gives one.
Outcome failedIn(const WriteTransaction& tx) {
    Outcome o = refused(Result::WriteFailed);
    o.reason = tx.failureText();
    return o;
}

Outcome startFailure(Storage& storage, WriteStart s) {
    switch (s) {
    case WriteStart::Missing:
        return refused(Result::Missing);
    case WriteStart::Damaged:
        return refused(Result::Damaged);
    case WriteStart::HistoryDamaged:
        return refused(Result::HistoryDamaged);
    case WriteStart::Ready:
    case WriteStart::Failed:
        break;
    }
    Outcome o = refused(Result::WriteFailed);
    o.reason = storage.unavailableText();
    return o;
}

history::MemberValues valuesOf(const Member& m) {
    return {m.card, m.name, m.visits, m.balance, m.points};
}

storage::HistoryEntry entryOf(const QString& kind, const QString& amount, const history::MemberValues& before,
                              const history::MemberValues& after, const QString& operatorName,
                              const QString& changes = {}) {
    return history::entryTexts(kind, amount, before, after, operatorName, changes);
}

std::mutex g_pendingMutex;
std::map<QString, QString> g_pending;

// Appends entry and commits: Done, a failed write, or an outcome only the storage can learn
// later (noted with what it was, for the operator's report then).
Outcome commitWith(WriteTransaction& tx, const storage::HistoryEntry& entry, const Member& stored) {
    if (!tx.appendHistory(entry))
        return failedIn(tx);
    if (tx.commit())
        return {Result::Done, stored, {}, {}, {}};
    if (!tx.outcomeUnknown())
        return failedIn(tx);
    Outcome o = refused(Result::OutcomeUnknown, stored);
    o.operationId = tx.operationId();
    QString description =
        QStringLiteral("会员卡号 %1，%2").arg(entry.value(history::ColCard), entry.value(history::ColKind));
    if (!entry.value(history::ColAmount).isEmpty())
        description += QStringLiteral("，数额 ") + entry.value(history::ColAmount);
    std::lock_guard guard(g_pendingMutex);
    g_pending[o.operationId] = description;
    return o;
}

// Writes changed (the member as read, with the change applied) and its entry, then commits.
Outcome write(WriteTransaction& tx, Member changed, const QString& kind, const QString& amount,
              const Member& before, const QString& operatorName, const QString& changes = {}) {
    if (!tx.update(changed))
        return failedIn(tx);
    return commitWith(tx, entryOf(kind, amount, valuesOf(before), valuesOf(changed), operatorName, changes),
                      changed);
}

// Runs change on the member of identity member, read again inside one write transaction, unless
// it is gone or holds another card number than the one the operator sees.
template <typename Change>
Outcome onMember(Storage& storage, qint64 member, const QString& card, Change&& change) {
    if (member <= 0) {
        switch (storage.openMembers()) {
        case storage::Open::Missing:
            return refused(Result::Missing);
        case storage::Open::Damaged:
            return refused(Result::Damaged);
        case storage::Open::Ready:
            break;
        }
        return refused(Result::MemberChanged);
    }
    // The start tells a missing or unusable table itself: no separate open before it.
    WriteStart start = WriteStart::Failed;
    const std::unique_ptr<WriteTransaction> tx = storage.beginWrite(&start);
    if (!tx && (start == WriteStart::Missing || start == WriteStart::Damaged))
        return startFailure(storage, start);
    if (!tx) {
        // A card box naming another member is told as such even when nothing could be written
        // (a read-only file, a full disk): the member is looked at before the failure is. A
        // member that could not be read at all (a server gone away) is no changed member.
        bool unreadable = false;
        const std::optional<storage::MemberAt> seen = storage.memberById(member, &unreadable);
        if (unreadable)
            return refused(Result::Damaged);
        if (!seen || seen->member.card != card)
            return refused(Result::MemberChanged, seen ? seen->member : Member{});
        return startFailure(storage, start);
    }
    const std::optional<Member> read = tx->member(member);
    if (!read && !tx->failureText().isEmpty())
        return failedIn(*tx);
    if (!read || read->card != card)
        return refused(Result::MemberChanged, read.value_or(Member{}));
    return change(*tx, *read);
}

// What a top-up leaves in a field; nothing (and the refusal in *refusal) when the exact sum
// cannot be stored or a negative change ends below zero.
std::optional<QString> toppedUp(const QString& stored, const QString& typed, Result* refusal,
                                Result belowZero) {
    const std::optional<QString> sum = exactSum(stored, typed);
    if (!sum)
        *refusal = Result::NotExact;
    else if (textToNumber(typed) < 0 && textToNumber(*sum) < -kTolerance)
        *refusal = belowZero;
    else
        return sum;
    return std::nullopt;
}

// The refusal of a typed number, Done when it is one the store keeps exactly (or empty).
Outcome checkNumber(const QString& typed, NumberKind kind, const QString& what) {
    switch (readTypedNumber(typed, kind).status) {
    case TypedNumber::Empty:
    case TypedNumber::Valid:
        return {Result::Done, {}, {}, {}, {}};
    case TypedNumber::Malformed:
        return refused(Result::Malformed, {}, what);
    case TypedNumber::NotExact:
        break;
    }
    return refused(Result::NotExact);
}

const QString kAmountBox = QStringLiteral("充值金额");
const QString kVisitsBox = QStringLiteral("充值次数");
const QString kChargeBox = QStringLiteral("消费金额");
const QString kSwipeCountBox = QStringLiteral("刷卡次数");

// The visits a count card's swipe takes, as typed in the swipe count box; nothing for no visit or
// a negative number, which would give visits instead of taking them.
std::optional<double> visitsToCharge(const QString& typed) {
    const double count = textToNumber(typed);
    return count > kTolerance ? std::optional<double>(count) : std::nullopt;
}

// A count card's charge of count visits (more than none): "充值次数" loses them, "刷卡次数" gains
// them. Refused when no visit is left.
Outcome visitsCharged(WriteTransaction& tx, const Member& before, double count, const QString& operatorName) {
    const double remaining = textToNumber(before.visits);
    if (!(remaining > kTolerance))
        return refused(Result::VisitsUsedUp, before);
    Member after = before;
    after.swipes = numberToText(addAmounts(textToNumber(before.swipes), count));
    after.visits = numberToText(addAmounts(remaining, -count));
    return write(tx, after, history::kSwipe, numberToText(count), before, operatorName);
}

// A money card's charge of the typed amount from "充值金额"; "刷卡次数" gains visits.
Outcome moneyCharged(WriteTransaction& tx, const Member& before, const QString& amount, const QString& visits,
                     const QString& operatorName) {
    const TypedNumber typed = readTypedNumber(amount, NumberKind::Money);
    const std::optional<QString> left = exactSum(before.balance, negatedNumberText(typed.text));
    if (typed.status == TypedNumber::Malformed)
        return refused(Result::Malformed, before, kChargeBox);
    if (typed.status == TypedNumber::NotExact || !left)
        return refused(Result::NotExact, before);
    if (addAmounts(textToNumber(before.balance), -typed.value) < -kTolerance || textToNumber(*left) < -kTolerance)
        return refused(Result::BalanceShort, before);
    // A negative amount would credit the card from the swipe page, which every operator can
    // reach: money comes in only through a top-up.
    if (amount.isEmpty() || typed.value < -kTolerance)
        return refused(Result::AmountMissing, before);
    Member after = before;
    after.swipes = numberToText(addAmounts(textToNumber(before.swipes), textToNumber(visits)));
    after.balance = *left;
    return write(tx, after, history::kSwipe, typed.text, before, operatorName);
}

} // namespace

QString outcomeText(const Outcome& o) {
    switch (o.result) {
    case Result::Missing:
    case Result::Damaged: {
        // A server says why it cannot be used; the local files have their own two messages.
        const QString own = memberStorage().unavailableText();
        if (!own.isEmpty())
            return own;
        return o.result == Result::Missing ? kTableMissing : kTableDamaged;
    }
    case Result::CardInUse:
        return kCardInUseText;
    case Result::Malformed:
        return o.what == kVisitsBox || o.what == kSwipeCountBox
                   ? o.what + QStringLiteral("填写有误：请填写整数")
                   : o.what + QStringLiteral("填写有误：请填写数字，最多一个小数点");
    case Result::NotExact:
        return kNotExactText;
    case Result::NegativeNewMember:
        return kNewMemberNegativeText;
    case Result::BalanceBelowZero:
        return QStringLiteral("充值后余额将小于零，本次操作未保存");
    case Result::VisitsBelowZero:
        return QStringLiteral("充值后次数将小于零，本次操作未保存");
    case Result::PointsBelowZero:
        return QStringLiteral("充值后积分将小于零，本次操作未保存");
    case Result::BalanceShort:
        return QStringLiteral("预存金额不足   请尽快充值");
    case Result::AmountMissing:
        return QStringLiteral("需要填写消费金额");
    case Result::NotEnoughPoints:
        return kNotEnoughPointsText;
    case Result::NegativePoints:
        return kNegativePointsText;
    case Result::WriteFailed:
        return o.reason.isEmpty() ? kWriteFailedText : o.reason;
    case Result::HistoryDamaged:
        return history::kHistoryDamagedText;
    case Result::OutcomeUnknown:
        return kOutcomeUnknownText;
    case Result::Done:
    case Result::MemberChanged:
    case Result::VisitsUsedUp:
    case Result::UnknownCard:
    case Result::NotCharged:
        break;
    }
    return {};
}

Outcome checkTypedNumbers(const QString& cardType, const QString& visits, const QString& amount) {
    const Outcome a = checkNumber(amount, NumberKind::Money, kAmountBox);
    if (!a.done() || cardType != kCountCard)
        return a;
    return checkNumber(visits, NumberKind::Count, kVisitsBox);
}

Outcome addMember(Storage& storage, const NewMember& m, NewMemberSource source) {
    const Outcome typed = checkTypedNumbers(m.type, m.visits, m.amount);
    if (!typed.done())
        return typed;
    // A correction may take money back from a member, never start one below zero.
    if (textToNumber(m.amount) < 0 || (m.type == kCountCard && textToNumber(m.visits) < 0))
        return refused(Result::NegativeNewMember);
    WriteStart start = WriteStart::Failed;
    const std::unique_ptr<WriteTransaction> tx = storage.beginWrite(&start);
    if (!tx)
        return startFailure(storage, start);
    // A second member under a used number could never be reached by a swipe or a lookup.
    if (const std::optional<storage::MemberAt> holder = tx->memberWithCard(m.card))
        return refused(Result::CardInUse, holder->member);
    if (!tx->failureText().isEmpty())
        return failedIn(*tx);
    const bool instead = source == NewMemberSource::InsteadOfChange;
    Member added;
    added.card = m.card;
    added.name = m.name;
    added.gender = m.gender;
    added.phone = m.phone;
    added.type = m.type;
    added.visits = m.visits;
    if (instead || m.type != kCountCard)
        added.balance = m.amount;
    added.operatorName = m.operatorName;
    added.points = m.amount;
    added.signUp = m.signUp;
    if (!tx->add(added))
        return failedIn(*tx);
    const history::MemberValues after = valuesOf(added);
    return commitWith(*tx,
                      entryOf(instead ? history::kNewMemberInstead : history::kNewMember,
                              history::amountText(m.amount), {after.card, after.name, {}, {}, {}}, after,
                              m.operatorName),
                      added);
}

Outcome topUp(Storage& storage, qint64 member, const QString& card, const QString& visits,
              const QString& amount, const QString& operatorName) {
    const Outcome typedAmount = checkNumber(amount, NumberKind::Money, kAmountBox);
    if (!typedAmount.done())
        return typedAmount;
    return onMember(storage, member, card, [&](WriteTransaction& tx, const Member& before) {
        // The type the member bought: a top-up never turns money into visits or back.
        const bool money = before.type != kCountCard;
        if (!money) {
            const Outcome typedVisits = checkNumber(visits, NumberKind::Count, kVisitsBox);
            if (!typedVisits.done())
                return refused(typedVisits.result, before, typedVisits.what);
        }
        Result refusal = Result::Done;
        const std::optional<QString> changed =
            money ? toppedUp(before.balance, amount, &refusal, Result::BalanceBelowZero)
                  : toppedUp(before.visits, visits, &refusal, Result::VisitsBelowZero);
        const std::optional<QString> points =
            changed ? toppedUp(before.points, amount, &refusal, Result::PointsBelowZero) : std::nullopt;
        if (!points)
            return refused(refusal, before);
        Member after = before;
        (money ? after.balance : after.visits) = *changed;
        after.points = *points;
        return write(tx, after, history::kTopUp, history::amountText(amount), before, operatorName);
    });
}

Outcome chargeVisits(Storage& storage, qint64 member, const QString& card, const QString& visits,
                     const QString& operatorName) {
    const std::optional<double> count = visitsToCharge(visits);
    if (!count)
        return refused(Result::Malformed, {}, kSwipeCountBox);
    return onMember(storage, member, card, [&](WriteTransaction& tx, const Member& before) {
        return visitsCharged(tx, before, *count, operatorName);
    });
}

Outcome chargeMoney(Storage& storage, qint64 member, const QString& card, const QString& amount,
                    const QString& visits, const QString& operatorName) {
    return onMember(storage, member, card, [&](WriteTransaction& tx, const Member& before) {
        return moneyCharged(tx, before, amount, visits, operatorName);
    });
}

SwipeOutcome swipeCard(Storage& storage, const Swipe& swipe) {
    WriteStart start = WriteStart::Failed;
    const std::unique_ptr<WriteTransaction> tx = storage.beginWrite(&start);
    if (!tx) {
        if (start == WriteStart::Missing || start == WriteStart::Damaged)
            return {startFailure(storage, start), 0};
        // Nothing can be written (a read-only file, a full disk, a damaged history): the card is
        // looked up all the same, so that an unknown card and a member who would not have been
        // charged are told as such, and a refusal shows whom it is about.
        const storage::Lookup found = storage.findMember(storage::Key::Card, swipe.card);
        if (found.open != storage::Open::Ready)
            return {refused(found.open == storage::Open::Missing ? Result::Missing : Result::Damaged), 0};
        if (!found.found)
            return {refused(Result::UnknownCard), 0};
        const Member& m = found.found->member;
        Outcome o = m.type != kCountCard && !swipe.chargeMoneyCards ? refused(Result::NotCharged)
                                                                   : startFailure(storage, start);
        o.member = m;
        return {o, found.found->position};
    }
    const std::optional<storage::MemberAt> at = tx->memberWithCard(swipe.card);
    if (!at)
        return {tx->failureText().isEmpty() ? refused(Result::UnknownCard) : failedIn(*tx), 0};
    const Member& m = at->member;
    if (m.type == kCountCard) {
        const std::optional<double> count = visitsToCharge(swipe.visits);
        if (!count)
            return {refused(Result::Malformed, m, kSwipeCountBox), at->position};
        return {visitsCharged(*tx, m, *count, swipe.operatorName), at->position};
    }
    if (!swipe.chargeMoneyCards)
        return {refused(Result::NotCharged, m), at->position};
    return {moneyCharged(*tx, m, swipe.amount, swipe.visits, swipe.operatorName), at->position};
}

Outcome redeem(Storage& storage, qint64 member, const QString& card, const QString& points,
               const QString& operatorName) {
    return onMember(storage, member, card, [&](WriteTransaction& tx, const Member& before) {
        const double wanted = textToNumber(points);
        if (wanted < -kTolerance)
            return refused(Result::NegativePoints, before);
        if (wanted <= kTolerance)
            return Outcome{Result::Done, before, {}, {}, {}};
        const double left = addAmounts(textToNumber(before.points), -wanted);
        if (left < -kTolerance)
            return refused(Result::NotEnoughPoints, before);
        Member after = before;
        after.points = numberToText(left);
        return write(tx, after, history::kRedemption, numberToText(wanted), before, operatorName);
    });
}

namespace {
MemberEdit editOf(const Member& m) {
    return {m.name, m.gender, m.phone, m.type};
}
} // namespace

ModificationPlan planModification(Storage& storage, qint64 member, const QString& card,
                                  const MemberEdit& edit) {
    ModificationPlan plan;
    const std::optional<storage::MemberAt> read =
        member > 0 ? storage.memberById(member, &plan.unreadable) : std::nullopt;
    if (!read || read->member.card != card)
        return plan;
    plan.found = true;
    plan.changes = editChanges(editOf(read->member), edit);
    plan.question =
        typeChangeQuestion(read->member.type, edit.type, read->member.visits, read->member.balance);
    return plan;
}

Outcome modify(Storage& storage, qint64 member, const QString& card, const MemberEdit& edit,
               const QString& operatorName) {
    return onMember(storage, member, card, [&](WriteTransaction& tx, const Member& before) {
        const QList<history::FieldChange> changes = editChanges(editOf(before), edit);
        Member after = before;
        after.name = edit.name;
        after.gender = edit.gender;
        after.phone = edit.phone;
        after.type = edit.type;
        return write(tx, after, history::kModification, QString(), before, operatorName,
                     history::changesText(changes));
    });
}

Outcome remove(Storage& storage, qint64 member, const QString& card, const QString& operatorName) {
    return onMember(storage, member, card, [&](WriteTransaction& tx, const Member& before) {
        if (!tx.remove(before.id))
            return failedIn(tx);
        return commitWith(tx, entryOf(history::kCancellation, QString(), valuesOf(before), {}, operatorName),
                          before);
    });
}

namespace {
QStringList cells(const Member& m, const QString& column8) {
    return {m.card, m.name, m.gender, m.phone, m.type, m.visits, m.balance, column8, m.points, m.signUp};
}
} // namespace

QString takePendingDescription(const QString& operationId) {
    std::lock_guard guard(g_pendingMutex);
    auto found = g_pending.find(operationId);
    if (found == g_pending.end())
        return {};
    QString description = found->second;
    g_pending.erase(found);
    return description;
}

QString resolvedText(const QString& description, bool done) {
    const QString what = description.isEmpty() ? QStringLiteral("此前保存时连接中断的操作")
                                               : QStringLiteral("此前保存时连接中断的操作（") + description +
                                                     QStringLiteral("）");
    return done
               ? QStringLiteral("数据库服务器已恢复连接\r\n") + what + QStringLiteral("已经完成，无需重做")
               : QStringLiteral("数据库服务器已恢复连接\r\n") + what + QStringLiteral("没有完成，请重新操作");
}

QStringList addListCells(const Member& m) {
    return cells(m, m.operatorName);
}

QStringList swipeListCells(const Member& m) {
    return cells(m, m.swipes);
}

} // namespace quorvel::members::ledger
