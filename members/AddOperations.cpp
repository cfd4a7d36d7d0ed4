/*
 * Looks a card up in the member storage and copies the matching member into what the add page
 * shows, keeping its identity, the list cells and the storage's open state and member count; also
 * builds the text shown once a member is added.
 */
#include "members/AddOperations.h"

#include "members/History.h"
#include "members/Ledger.h"
#include "members/LocalStorage.h"
#include "members/MemberTable.h"
#include "store/RecordStore.h"
#include "text/Amounts.h"
#include "text/Numbers.h"

namespace quorvel::members {

CardLookup lookUpCard(const QString& card) {
    CardLookup lookup;
    const storage::Lookup found = memberStorage().findMember(storage::Key::Card, card);
    lookup.open = found.open;
    lookup.count = found.memberCount;
    // The open state and count are filled in even without a match, so callers can tell a failing
    // or empty storage from an unknown card.
    if (!found.found)
        return lookup;
    const storage::Member& member = found.found->member;
    RecognisedMember m;
    m.record = found.found->position;
    m.id = int(member.id);
    m.name = member.name;
    m.phone = member.phone;
    m.type = member.type;
    m.gender = member.gender;
    m.points = member.points;
    m.listCells = ledger::addListCells(member);
    lookup.member = std::move(m);
    return lookup;
}

QString newMemberSummary(const NewMember& m) {
    return QStringLiteral("会员卡号：") + m.card + QStringLiteral("\r\n会员姓名：") + m.name +
           QStringLiteral("\r\n会员电话号：") + m.phone + QStringLiteral("\r\n会员卡类型：") + m.type +
           QStringLiteral("\r\n新会员已添加完成，请到刷卡界面查看");
}

} // namespace quorvel::members
