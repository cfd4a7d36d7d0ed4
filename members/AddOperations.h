#pragma once
// The add page's values without widgets: recognising a card, and a new member as typed. The
// changes themselves are the ledger's (members/Ledger.h).
#include "store/Storage.h"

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
    storage::Open open = storage::Open::Ready;
    int count = 0; // the member count
    std::optional<RecognisedMember> member;
};

// The first member, in position order, whose "会员卡号" equals card byte for byte, found through
// the member storage.
CardLookup lookUpCard(const QString& card);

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

inline const QString kCardInUseText = QStringLiteral("会员卡号重复  不能添加！");

// Shown after a member was added.
QString newMemberSummary(const NewMember& member);

inline const QString kWriteFailedText = QStringLiteral("数据库写入失败，本次操作未保存");

} // namespace quorvel::members
