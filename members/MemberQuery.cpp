/*
 * Runs one member lookup by card, name or phone and reports it as QuerySteps through handOver. The
 * result is either a lone Message, or nothing at all, or Start followed by a Message, Found,
 * NotFound or nothing. The kind picks the search key and both prompts from a three-entry table.
 * Cancellation is checked once, after Start, so the lookup itself runs to its end once begun.
 */
#include "members/MemberQuery.h"

#include "members/Ledger.h"
#include "members/LocalStorage.h"
#include "members/MemberTable.h"

namespace quorvel::members {

namespace {

struct KindTexts {
    storage::Key key;
    QString emptyBox;
    QString notFound;
};

// Indexes straight by kind, with no range check of its own; runMemberQuery checks the kind before
// calling.
const KindTexts& kindTexts(int kind) {
    static const KindTexts texts[3] = {
        {storage::Key::Card, QStringLiteral("请输入您要查询的会员卡号"),
         QStringLiteral("您要查询的会员卡号没有找到 ！\r\n如果忘记请选择其它方式")},
        {storage::Key::Name, QStringLiteral("请输入您要查询的会员名称"),
         QStringLiteral("您要查询的会员名称没有找到 ！\r\n如果忘记请选择其它方式")},
        {storage::Key::Phone, QStringLiteral("请输入您要查询的会员通讯号码"),
         QStringLiteral("您要查询的会员通讯没有找到 ！\r\n如果忘记请选择其它方式")},
    };
    return texts[kind];
}

QueryStep message(const QString& text, MessageIcon icon) {
    QueryStep step;
    step.kind = QueryStep::Message;
    step.text = text;
    step.icon = icon;
    return step;
}

} // namespace

void runMemberQuery(int kind, const QString& text, const std::atomic<bool>& cancelled,
                    const std::function<void(QueryStep)>& handOver) {
    storage::Storage& storage = memberStorage();
    const storage::Open opened = storage.openMembers();
    if (opened != storage::Open::Ready) {
        handOver(message(openFailureText(opened), MessageIcon::None));
        return;
    }
    // An unknown kind ends with nothing handed over, but only after the storage open has already
    // been tried.
    if (kind < QueryByCard || kind > QueryByPhone)
        return;
    const KindTexts& texts = kindTexts(kind);
    if (text.isEmpty()) {
        handOver(message(texts.emptyBox, MessageIcon::Information));
        return;
    }
    QueryStep start;
    start.kind = QueryStep::Start;
    start.text = QStringLiteral("正在核实数据，请稍候操作");
    handOver(start);
    // Once cancelled, nothing follows the Start step.
    if (cancelled)
        return;

    // The count and the first match read together, as one picture of the table.
    const storage::Lookup lookup = storage.findMember(texts.key, text);
    if (lookup.open != storage::Open::Ready) {
        handOver(message(openFailureText(lookup.open), MessageIcon::None));
        return;
    }
    QueryStep result;
    // recordCount is filled for both Found and NotFound, taken from the same lookup as the match.
    result.recordCount = lookup.memberCount;
    if (lookup.found) {
        result.kind = QueryStep::Found;
        result.text = QStringLiteral("已核实数据完成");
        result.record = lookup.found->position;
        result.cells = ledger::swipeListCells(lookup.found->member);
    } else if (lookup.memberCount > 0) {
        result.kind = QueryStep::NotFound;
        result.text = texts.notFound;
        result.icon = MessageIcon::Information;
    } else {
        return; // an empty table: no message at all
    }
    handOver(std::move(result));
}

} // namespace quorvel::members
