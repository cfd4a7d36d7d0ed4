/*
 * Provides helpers for the server tests. They create a separately named database per call, read
 * members and history back as text, and check history chains. They also build the version-one
 * tables and append entries the way that version did. They charge and add members through
 * ServerStorage write transactions. Each reading helper opens its own connection through
 * ServerDb::connect.
 */
#include "tests/server/ServerFixture.h"

#include "members/History.h"
#include "members/HistoryChain.h"
#include "server/ServerStorage.h"
#include "text/Numbers.h"

#include <atomic>
#include <map>

namespace quorvel::test {

server::PgConnection ServerDb::connect() const {
    return server::PgConnection::open(conninfo(), password);
}

// Names combine the process id with a process-wide atomic count. For example, the second call in
// process 4242 gives shop_4242_2, counter_4242_2 and pw-4242_2, so concurrent test processes and
// repeated calls do not collide. If the database cannot be created, its name is cleared.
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

// Each member comes back as one text, card|visits|balance|points|swipes, in id order.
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

// Rows come in seq order, which is the order of insertion. Each row holds every column, including
// chain and counter.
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

// Recomputes each entry's chain value from the one before and the entry's first ColumnCount
// columns, then compares it with the stored chain column. start is the value before the first
// entry, and an empty list always holds.
bool chainHolds(const QByteArray& start, const QList<QStringList>& entries) {
    namespace h = members::history;
    QByteArray previous = start;
    for (const QStringList& e : entries) {
        const QByteArray expected = h::chainValue(previous, h::storedBytes(e.mid(0, h::ColumnCount)));
        if (e.value(h::ColChain).toLatin1() != expected)
            return false;
        previous = expected;
    }
    return true;
}

// Gives an empty string when every chain holds, otherwise a description of the first problem
// found. Entries are grouped by chain_of, and each group is checked against its recorded start and
// head.
QString brokenChains(const ServerDb& db) {
    namespace h = members::history;
    const server::PgConnection c = db.connect();
    const server::PgResult shared = c.exec("SELECT chain FROM history_head");
    const server::PgResult heads = c.exec("SELECT counter, start, chain FROM counter_chains");
    const server::PgResult r = c.exec(
        "SELECT time, operator, card, name, kind, amount, visits_before, visits_after, balance_before, "
        "balance_after, points_before, points_after, changes, chain, chain_of FROM history ORDER BY seq");
    if (!shared.ok() || shared.rows() != 1 || !heads.ok() || !r.ok())
        return QStringLiteral("unreadable");
    // The shared chain under the key "", each counter's under its name.
    std::map<QString, QList<QStringList>> chains;
    for (int i = 0; i < r.rows(); ++i) {
        QStringList e;
        // The query places chain_of right after chain, so columns up to ColChain form the entry
        // and ColChain + 1 picks the group.
        for (int col = 0; col <= h::ColChain; ++col)
            e.append(r.text(i, col));
        chains[r.isNull(i, h::ColChain + 1) ? QString() : QLatin1Char('#') + r.text(i, h::ColChain + 1)]
            .append(e);
    }
    const QByteArray sharedHead = shared.bytes(0, 0);
    // The shared chain starts from an empty value and must end at history_head's chain.
    std::map<QString, std::pair<QByteArray, QByteArray>> ends{{QString(), {QByteArray(), sharedHead}}};
    for (int i = 0; i < heads.rows(); ++i) {
        // Every counter's chain must begin where the shared chain now ends.
        if (heads.bytes(i, 1) != sharedHead)
            return QStringLiteral("chain of %1 does not start at the shared head").arg(heads.text(i, 0));
        ends[QLatin1Char('#') + heads.text(i, 0)] = {heads.bytes(i, 1), heads.bytes(i, 2)};
    }
    for (const auto& [key, entries] : chains)
        if (!ends.count(key))
            return QStringLiteral("entries of %1 without a head").arg(key);
    // A chain with no entries holds only if its recorded head equals its start.
    for (const auto& [key, end] : ends) {
        const QList<QStringList> entries = chains.count(key) ? chains[key] : QList<QStringList>{};
        if (!chainHolds(end.first, entries))
            return QStringLiteral("chain %1 broken").arg(key);
        const QByteArray last = entries.isEmpty() ? end.first : entries.last()[h::ColChain].toLatin1();
        if (last != end.second)
            return QStringLiteral("head of %1 is not its last entry").arg(key);
    }
    return {};
}

namespace {
// The version-one schema. only_row's primary key with CHECK (only_row) allows at most one
// history_head row, and that row is inserted here. quorvel_schema records version 1.
const char* const kVersionOne = R"sql(
CREATE TABLE quorvel_schema (version integer NOT NULL);
CREATE TABLE operators (
  id bigserial PRIMARY KEY,
  name text NOT NULL,
  password text NOT NULL,
  administrator boolean NOT NULL DEFAULT false
);
CREATE TABLE members (
  id bigserial PRIMARY KEY,
  card text NOT NULL UNIQUE,
  name text NOT NULL DEFAULT '',
  gender text NOT NULL DEFAULT '',
  phone text NOT NULL DEFAULT '',
  type text NOT NULL DEFAULT '',
  visits text NOT NULL DEFAULT '',
  balance text NOT NULL DEFAULT '',
  operator text NOT NULL DEFAULT '',
  points text NOT NULL DEFAULT '',
  sign_up text NOT NULL DEFAULT '',
  swipes text NOT NULL DEFAULT ''
);
CREATE INDEX members_name ON members (name);
CREATE INDEX members_phone ON members (phone);
CREATE TABLE member_blocks (
  block bigint PRIMARY KEY,
  n bigint NOT NULL
);
CREATE TABLE history (
  seq bigserial PRIMARY KEY,
  time text NOT NULL,
  operator text NOT NULL,
  card text NOT NULL,
  name text NOT NULL,
  kind text NOT NULL,
  amount text NOT NULL,
  visits_before text NOT NULL,
  visits_after text NOT NULL,
  balance_before text NOT NULL,
  balance_after text NOT NULL,
  points_before text NOT NULL,
  points_after text NOT NULL,
  changes text NOT NULL,
  chain text NOT NULL,
  counter text NOT NULL
);
CREATE INDEX history_card ON history (card);
CREATE INDEX history_time ON history (time);
CREATE TABLE history_head (
  only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),
  chain text NOT NULL
);
INSERT INTO history_head (chain) VALUES ('');
CREATE TABLE operations (
  op_id text PRIMARY KEY,
  counter text NOT NULL,
  done_at timestamptz NOT NULL DEFAULT now()
);
INSERT INTO quorvel_schema (version) VALUES (1);
)sql";
} // namespace

bool makeVersionOneTables(const ServerDb& db) {
    const server::PgConnection c = db.connect();
    // Runs BEGIN, the whole script, and COMMIT on one connection. COMMIT is sent only if every
    // earlier step succeeded.
    return c.isOk() && c.execScript("BEGIN").ok() && c.execScript(kVersionOne).ok() && c.exec("COMMIT").ok();
}

bool appendAsVersionOne(const ServerDb& db, const QStringList& entry, const QString& counter) {
    namespace h = members::history;
    const server::PgConnection c = db.connect();
    if (!c.isOk() || !c.exec("BEGIN").ok())
        return false;
    // FOR UPDATE locks the head row until COMMIT, so concurrent appenders each chain onto the
    // previous one's value.
    const server::PgResult head = c.exec("SELECT chain FROM history_head FOR UPDATE");
    if (!head.ok() || head.rows() != 1)
        return false;
    const QList<QByteArray> bytes = h::storedBytes(entry);
    const QByteArray chain = h::chainValue(head.bytes(0, 0), bytes);
    server::Params p;
    for (const QString& v : entry.mid(0, h::ColumnCount))
        p.text(v);
    p.text(QString::fromLatin1(chain)).text(counter);
    // One statement inserts the entry and moves the head to the same new chain value, passed as
    // $14.
    return c.exec("WITH h AS (INSERT INTO history (time, operator, card, name, kind, amount, visits_before, "
                  "visits_after, balance_before, balance_after, points_before, points_after, changes, chain, "
                  "counter) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)) "
                  "UPDATE history_head SET chain = $14",
                  p)
               .ok() &&
           c.exec("COMMIT").ok();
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

// Returns Failed when no transaction starts, the member is missing, or the update or history
// append fails. It returns Short when the balance is below the amount; for example, balance 0 and
// amount 1 gives Short with nothing written. It returns Done on commit, and Unknown when the
// commit failed and storage reports its outcome unknown.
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
    // Each charge adds one swipe alongside the balance decrease.
    after.swipes = QString::number(after.swipes.toInt() + 1);
    if (!tx->update(after) ||
        !tx->appendHistory(entryOf(QStringLiteral("刷卡"), QString::number(amount), clerk, *before, after)))
        return Charged::Failed;
    if (tx->commit())
        return Charged::Done;
    return storage.lastCommitUnknown() ? Charged::Unknown : Charged::Failed;
}

// Points start equal to the opening balance, and the history entry is built from an empty Member
// as the before state. It returns 0 on any failure, otherwise m.id as it stands after add and
// commit.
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
