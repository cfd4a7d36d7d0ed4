#pragma once
// Every change to a member, without widgets: plain values in (the member as recognised, the
// texts as typed, the operator), an outcome out. Each operation reads its member inside one
// write transaction by its identity, applies the rules, writes the change and its history entry
// and commits; it acts on the member recognised, still holding the card number the operator
// sees, or refuses. Pages and dialogs gather the input, call these and show the outcome.
#include "members/AddOperations.h"
#include "members/MemberModification.h"
#include "store/Storage.h"

#include <QString>

namespace quorvel::members::ledger {

enum class Result {
    Done,
    // The member data is not there or cannot be opened: nothing was read or written.
    Missing,
    Damaged,
    // Refusals: nothing was written.
    MemberChanged,     // the member recognised is gone, or no longer holds the card number
    CardInUse,         // a new member's card number is held by a member already
    Malformed,         // a typed number is no number (Outcome::what names its box)
    NotExact,          // a typed number, or a result, that the stored form cannot hold exactly
    NegativeNewMember, // a new member would start with a negative amount or count
    BalanceBelowZero,  // a negative top-up (a correction) would take a field below zero
    VisitsBelowZero,
    PointsBelowZero,
    VisitsUsedUp,    // a count card without visits left
    BalanceShort,    // a money card's balance does not cover the amount
    AmountMissing,   // a money charge without an amount, or with a negative one
    NotEnoughPoints, // a redemption of more points than the member holds
    NegativePoints,
    UnknownCard, // a swipe of a card number no member holds
    NotCharged,  // an automatic swipe of a money card: found and shown, the amount is asked for
    // Failures: nothing was written.
    WriteFailed,
    HistoryDamaged, // the history cannot take the entry, so the change was not made
    // The connection was lost while committing: made or not, the storage finds out later
    // (Outcome::operationId names it then; pendingDescription says what it was).
    OutcomeUnknown,
};

struct Outcome {
    Result result = Result::WriteFailed;
    // Done: the member as stored now (a removed member as it was). A refusal after the member
    // was read: the member as read inside the transaction.
    storage::Member member;
    // Malformed: the name of the box holding the text ("充值金额", "充值次数", "消费金额").
    QString what;
    // OutcomeUnknown: the storage's name of the change.
    QString operationId;
    // WriteFailed: why, in the storage's own words (a server's reason); empty for the program's
    // own message.
    QString reason;
    bool done() const { return result == Result::Done; }
};

// A change whose outcome was unknown, as the operator is told about it once it is known: which
// member, which kind, how much ("会员卡号 A001，刷卡，数额 12"). Taken once: empty afterwards, and
// for an id never noted.
QString takePendingDescription(const QString& operationId);
// The message once the outcome of such a change is known.
QString resolvedText(const QString& description, bool done);
inline const QString kOutcomeUnknownText =
    QStringLiteral("与数据库服务器的连接在保存时中断，本次操作是否完成暂时无法确定\r\n"
                   "请不要重复操作：连接恢复后会告知是否已完成");

// The message of an outcome that has one fixed text; empty for Done and for the outcomes whose
// words and handling belong to the page (MemberChanged, VisitsUsedUp, UnknownCard, NotCharged).
QString outcomeText(const Outcome& outcome);

// The checks of typed numbers that need no storage, in the order the add page makes them: the
// amount, then the visits when the card type is a count card. Done when both are numbers the
// store keeps exactly (or empty).
Outcome checkTypedNumbers(const QString& cardType, const QString& visits, const QString& amount);

// A new member: the texts as typed are stored as typed (numbers only checked for their meaning);
// "充值金额" holds the amount for the money card types, or for every type when the member is
// added instead of a changed one; "累计积分" the amount. Refused when the card number is held
// already, checked inside the transaction.
Outcome addMember(storage::Storage& storage, const NewMember& member,
                  NewMemberSource source = NewMemberSource::AddPage);

// A top-up of the member of identity member (which must still hold card), by its stored type: a
// count card ("次卡") gains visits, any other type gains the amount in "充值金额"; "累计积分" gains
// the amount either way. A negative top-up is a correction and may not take a field below zero.
Outcome topUp(storage::Storage& storage, qint64 member, const QString& card, const QString& visits,
              const QString& amount, const QString& operatorName);

// A swipe of a count card: "充值次数" loses visits (as typed in the swipe count box), "刷卡次数"
// gains them. Refused when no visit is left.
Outcome chargeVisits(storage::Storage& storage, qint64 member, const QString& card, const QString& visits,
                     const QString& operatorName);

// A swipe of a money card: "充值金额" loses the typed amount, "刷卡次数" gains visits. Refused for
// a malformed or inexact amount, a balance that does not cover it, and an empty or negative
// amount (money comes in only through a top-up), checked in that order.
Outcome chargeMoney(storage::Storage& storage, qint64 member, const QString& card, const QString& amount,
                    const QString& visits, const QString& operatorName);

// A card swiped at the counter: the first member, in position order, holding the card number is
// found and charged in one write transaction, so that nothing can change the member between the
// two. A count card is charged as chargeVisits does, with visits; any other card as chargeMoney
// does, with amount and visits, or, when chargeMoneyCards is false (automatic swiping charges
// count cards only), not at all: the outcome is then NotCharged with the member as found.
struct Swipe {
    QString card;
    QString visits; // the swipe count box
    QString amount; // the amount box
    bool chargeMoneyCards = true;
    QString operatorName;
};
struct SwipeOutcome {
    Outcome outcome;
    int position = 0; // the member's position as of the charge; 0 when no member holds the card
};
SwipeOutcome swipeCard(storage::Storage& storage, const Swipe& swipe);

// A redemption: "累计积分" loses the typed points. Nothing is written for an empty or zero text.
Outcome redeem(storage::Storage& storage, qint64 member, const QString& card, const QString& points,
               const QString& operatorName);

// What modifying the member with edit would change, and the question a change of card kind
// needs; read outside any transaction. found is false when the member is gone or holds another
// card number.
ModificationPlan planModification(storage::Storage& storage, qint64 member, const QString& card,
                                  const MemberEdit& edit);

// A modification: name, gender, phone and card type; the history entry lists what changed.
Outcome modify(storage::Storage& storage, qint64 member, const QString& card, const MemberEdit& edit,
               const QString& operatorName);

// A removal for good; the members after it move up by one position.
Outcome remove(storage::Storage& storage, qint64 member, const QString& card, const QString& operatorName);

// The member list's columns 1..10 of a member: "操作员" in column 8 on the add page's list, "刷卡次数"
// on the swipe list.
QStringList addListCells(const storage::Member& member);
QStringList swipeListCells(const storage::Member& member);

} // namespace quorvel::members::ledger
