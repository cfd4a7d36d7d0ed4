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

QString newMemberSummary(const NewMember& m) {
    return QStringLiteral("会员卡号：") + m.card + QStringLiteral("\r\n会员姓名：") + m.name +
           QStringLiteral("\r\n会员电话号：") + m.phone + QStringLiteral("\r\n会员卡类型：") + m.type +
           QStringLiteral("\r\n新会员已添加完成，请到刷卡界面查看");
}

} // namespace quorvel::members
