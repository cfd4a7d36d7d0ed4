#include "tests/server/ServerFixture.h"

#include "members/History.h"
#include "members/HistoryChain.h"
#include "server/ServerStorage.h"
#include "text/Numbers.h"

#include <atomic>

namespace quorvel::test {

server::PgConnection ServerDb::connect() const {
    return server::PgConnection::open(conninfo(), password);
}

ServerDb freshDatabase(PgServer* server) {
    static std::atomic<int> n{0};
    ServerDb db;
    db.server = server;
    const QString tag = QStringLiteral("%1_%2").arg(::getpid()).arg(++n);
    db.database = QStringLiteral("shop_") + tag;
    db.user = QStringLiteral("counter_") + tag;
    db.password = QStringLiteral("pw-") + tag;
    if (!server->createDatabase(db.database, db.user, db.password))
        db.database.clear();
    return db;
}

QStringList storedMembers(const ServerDb& db) {
    const server::PgConnection c = db.connect();
    const server::PgResult r = c.exec(
        "SELECT card || '|' || visits || '|' || balance || '|' || points || '|' || swipes FROM members "
        "ORDER BY id");
    QStringList out;
    for (int i = 0; i < r.rows(); ++i)
        out.append(r.text(i, 0));
    return out;
}

QList<QStringList> storedHistory(const ServerDb& db) {
    const server::PgConnection c = db.connect();
    const server::PgResult r = c.exec(
        "SELECT time, operator, card, name, kind, amount, visits_before, visits_after, balance_before, "
        "balance_after, points_before, points_after, changes, chain, counter FROM history ORDER BY seq");
    QList<QStringList> out;
    for (int i = 0; i < r.rows(); ++i) {
        QStringList e;
        for (int c = 0; c < r.columns(); ++c)
            e.append(r.text(i, c));
        out.append(e);
    }
    return out;
}

bool historyChainHolds(const QList<QStringList>& entries) {
    namespace h = members::history;
    QByteArray previous;
    for (const QStringList& e : entries) {
        const QByteArray expected = h::chainValue(previous, h::storedBytes(e.mid(0, h::ColumnCount)));
        if (e.value(h::ColChain).toLatin1() != expected)
            return false;
        previous = expected;
    }
    return true;
}

namespace {
// An entry as the ledger makes it, from the member before and after the change.
storage::HistoryEntry entryOf(const QString& kind, const QString& amount, const QString& clerk,
                              const storage::Member& before, const storage::Member& after) {
    auto values = [](const storage::Member& m) {
        return members::history::MemberValues{m.card, m.name, m.visits, m.balance, m.points};
    };
    return members::history::entryTexts(kind, amount, values(before), values(after), clerk);
}
} // namespace

Charged chargeMoney(server::ServerStorage& storage, qint64 member, int amount, const QString& clerk) {
    auto tx = storage.beginWrite();
    if (!tx)
        return Charged::Failed;
    const std::optional<storage::Member> before = tx->member(member);
    if (!before)
        return Charged::Failed;
    const int balance = before->balance.toInt();
    if (balance < amount)
        return Charged::Short;
    storage::Member after = *before;
    after.balance = QString::number(balance - amount);
    after.swipes = QString::number(after.swipes.toInt() + 1);
    if (!tx->update(after) ||
        !tx->appendHistory(entryOf(QStringLiteral("刷卡"), QString::number(amount), clerk, *before, after)))
        return Charged::Failed;
    if (tx->commit())
        return Charged::Done;
    return storage.lastCommitUnknown() ? Charged::Unknown : Charged::Failed;
}

qint64 addMoneyCard(server::ServerStorage& storage, const QString& card, int balance) {
    auto tx = storage.beginWrite();
    if (!tx)
        return 0;
    storage::Member m;
    m.card = card;
    m.name = QStringLiteral("会员") + card;
    m.type = QStringLiteral("储蓄卡");
    m.visits = QStringLiteral("0");
    m.balance = m.points = QString::number(balance);
    if (!tx->add(m) ||
        !tx->appendHistory(
            entryOf(QStringLiteral("新会员"), m.balance, QStringLiteral("店长"), storage::Member{}, m)) ||
        !tx->commit())
        return 0;
    return m.id;
}

} // namespace quorvel::test
