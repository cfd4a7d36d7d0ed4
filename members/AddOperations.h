#pragma once
// The add page's record work, without widgets: recognising a card, a top-up, a new member.
// Each holds the store's lock across its go-to, reads and writes; writes are all-or-nothing.
// The member table must be open and current (openMemberTable / openMemberTableQuietly).
#include <QString>
#include <QStringList>

#include <optional>

namespace quorvel::members {

// What the add page shows of a recognised member.
struct RecognisedMember {
    int record = 0;
    int id = 0; // the record's identity (RecordStore::currentRecordId), which no removal changes
    QString name;
    QString phone;
    QString type;
    QString gender;
    QString points;
    QStringList listCells; // columns 1..10 of the member list
};

struct CardLookup {
    int count = 0; // the table's record count
    std::optional<RecognisedMember> member;
};

// The first record, in record order, whose "会员卡号" equals card byte for byte.
CardLookup lookUpCard(const QString& card);

enum class TopUpResult {
    Applied,
    CardChanged,
    WriteFailed,
    BalanceBelowZero,
    VisitsBelowZero,
    PointsBelowZero,
    NotExact
};

// Tops up the member of identity member by its stored card type, whatever the page shows: a
// "次卡" gains visits, any other type gains the amount in "充值金额"; "累计积分" gains the amount
// either way. CardChanged, writing nothing, when the member is gone or holds another card
// number. The member is read inside the write transaction, so that a change another process
// committed just before counts. A negative top-up (a correction) is refused when it would take
// a field below zero, and any top-up whose results the stored form cannot hold exactly is
// refused.
TopUpResult applyTopUp(int member, const QString& card, const QString& visits, const QString& amount);

enum class RedeemResult { Redeemed, CardChanged, NotEnoughPoints, NegativePoints, WriteFailed };

// Takes the typed points from the "累计积分" of the member of identity member (nothing for an
// empty or zero text). Refused, writing nothing, when the member is gone or no longer holds card,
// when the member has fewer points, or for a negative number. Read inside the write transaction.
RedeemResult redeemMemberPoints(int member, const QString& card, const QString& points);

inline const QString kNotEnoughPointsText = QStringLiteral("会员积分不足 兑换失败");
inline const QString kNegativePointsText = QStringLiteral("兑换积分不能为负数");

// A new member as typed on the add page.
struct NewMember {
    QString card;
    QString name;
    QString gender;
    QString phone;
    QString type;
    QString visits;
    QString amount;
    QString operatorName;
    QString signUp;
};

// Where a new member comes from: the add page, or the modification or cancellation that found
// the card box changed and adds the page's member instead.
enum class NewMemberSource { AddPage, InsteadOfChange };
enum class AddResult { Added, CardInUse, WriteFailed };

// Appends the member in one transaction: either every field is written or no record is added.
// CardInUse, writing nothing, when a member already holds the card number: checked inside the
// same transaction, so that two writers cannot both find the number free. "累计积分" holds the
// amount as typed; "充值金额" too, from the add page only for the money card types.
AddResult writeNewMemberRecord(const NewMember& member, NewMemberSource source = NewMemberSource::AddPage);

inline const QString kCardInUseText = QStringLiteral("会员卡号重复  不能添加！");

// Shown after a member was added.
QString newMemberSummary(const NewMember& member);

inline const QString kWriteFailedText = QStringLiteral("数据库写入失败，本次操作未保存");

} // namespace quorvel::members
