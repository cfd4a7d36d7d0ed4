#include "server/ServerStorage.h"

#include "members/History.h"
#include "members/HistoryChain.h"
#include "server/Schema.h"
#include "text/Gbk.h"
#include "text/Numbers.h"

#include <QElapsedTimer>
#include <QThread>
#include <QUuid>

namespace quorvel::server {

namespace hist = members::history;
using storage::Member;
using storage::MemberAt;

namespace {

constexpr int kMemberLength = 30;
constexpr int kOperatorNameLength = 50;

const char* const kColumns =
    "id, card, name, gender, phone, type, visits, balance, operator, points, sign_up, swipes";

// A member's position is the number of members up to it in insertion order. Counting them all
// would take a scan of every member before it; member_blocks keeps the count of each block of
// 1024 identities, so that a position is a sum over the blocks before plus a count within one.
const char* const kPosition =
    "((SELECT coalesce(sum(n), 0) FROM member_blocks WHERE block < a.id / 1024) + "
    "(SELECT count(*) FROM members b WHERE b.id >= (a.id / 1024) * 1024 AND b.id <= a.id))";
const char* const kCount = "(SELECT coalesce(sum(n), 0) FROM member_blocks)";

Member memberFrom(const PgResult& r, int row) {
    Member m;
    m.id = r.integer(row, 0);
    QString* fields[] = {&m.card,    &m.name,         &m.gender, &m.phone,  &m.type,  &m.visits,
                         &m.balance, &m.operatorName, &m.points, &m.signUp, &m.swipes};
    for (int i = 0; i < 11; ++i)
        *fields[i] = r.text(row, i + 1);
    return m;
}

// A text as the local tables keep it (GBK, cut to the field's bytes at a character boundary);
// nothing when GBK has no form for one of its characters, which is refused rather than kept as
// a "?" that no one typed.
std::optional<QString> kept(const QString& text, int maxBytes) {
    if (!canEncodeGbk(text))
        return std::nullopt;
    return fromGbk(truncateGbkBytes(toGbk(text), maxBytes));
}

// The member's texts as kept, in column order after the id; false when one cannot be kept.
bool keptValues(Member& m, Params* p) {
    QString* fields[] = {&m.card,    &m.name,         &m.gender, &m.phone,  &m.type,  &m.visits,
                         &m.balance, &m.operatorName, &m.points, &m.signUp, &m.swipes};
    for (QString* f : fields) {
        const std::optional<QString> k = kept(*f, kMemberLength);
        if (!k)
            return false;
        *f = *k;
        p->text(*k);
    }
    return true;
}

// The history filter as conditions on $n parameters, starting at first.
QByteArray historyWhere(const storage::HistoryFilter& f, Params* p, int first) {
    QByteArrayList parts;
    int n = first;
    if (!f.card.isEmpty()) {
        parts.append("card = $" + QByteArray::number(n++));
        p->text(f.card);
    }
    if (f.from) {
        parts.append("time >= $" + QByteArray::number(n++));
        p->text(f.from->toString(QStringLiteral("yyyy-MM-dd")));
    }
    if (f.to) {
        parts.append("time < $" + QByteArray::number(n++));
        p->text(f.to->addDays(1).toString(QStringLiteral("yyyy-MM-dd")));
    }
    if (!f.kind.isEmpty()) {
        parts.append("kind = $" + QByteArray::number(n++));
        p->text(f.kind);
    }
    return parts.isEmpty() ? QByteArray() : " WHERE " + parts.join(" AND ");
}

// How long a commit whose answer was lost waits for its old session to end before leaving the
// outcome to the background look; how long that look waits (ending a lingering session after
// kEndSessionAfterMs).
constexpr int kCommitLookMs = 1000;
constexpr int kResolveWaitMs = 15000;
constexpr int kEndSessionAfterMs = 3000;

// The outcome of a commit whose answer was lost, read on c once its old session is gone (a
// session that never received its COMMIT rolls back as it ends): nullopt while it lingers
// after waitMs (ended by the server after a while when endLingering), or when c fails.
std::optional<bool> outcomeOf(const PgConnection& c, const ServerStorage::Pending& p, int waitMs,
                              bool endLingering) {
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        PgResult r =
            c.exec("SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND backend_start::text = $2",
                   Params().integer(p.backend).text(p.backendStart));
        if (!r.ok())
            return std::nullopt;
        if (r.integer(0, 0) == 0)
            break;
        if (waited.elapsed() >= waitMs)
            return std::nullopt;
        if (endLingering && waited.elapsed() > kEndSessionAfterMs)
            c.exec("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE pid = $1 AND "
                   "backend_start::text = $2",
                   Params().integer(p.backend).text(p.backendStart));
        QThread::msleep(50);
    }
    PgResult found = c.exec("SELECT count(*) FROM operations WHERE op_id = $1", Params().text(p.operationId));
    if (!found.ok())
        return std::nullopt;
    return found.integer(0, 0) == 1;
}

} // namespace

// --- the write transaction -------------------------------------------------------------------

class ServerStorage::Tx final : public storage::WriteTransaction {
  public:
    Tx(ServerStorage& s, std::unique_lock<std::recursive_mutex> lock) : m_s(s), m_lock(std::move(lock)) {}
    ~Tx() override {
        if (m_active)
            m_s.m_connection.exec("ROLLBACK");
    }

    std::optional<Member> member(qint64 id) override {
        return lockOne(QByteArray("SELECT ") + kColumns + " FROM members WHERE id = $1 FOR UPDATE",
                       Params().integer(id));
    }
    std::optional<MemberAt> memberWithCard(const QString& card) override {
        if (!m_active)
            return std::nullopt;
        // Card numbers are unique on the server: the one holder, locked, and where it stands.
        PgResult r = m_s.m_connection.exec((QByteArray("SELECT ") + kColumns + ", " + kPosition +
                                            " FROM members a WHERE card = $1 FOR UPDATE OF a")
                                               .constData(),
                                           Params().text(card));
        if (!check(r) || r.rows() != 1)
            return std::nullopt;
        return MemberAt{int(r.integer(0, 12)), memberFrom(r, 0)};
    }

    bool update(Member& m) override {
        Params p;
        p.integer(m.id);
        if (!m_active || !keptValues(m, &p))
            return fail();
        PgResult r = m_s.m_connection.exec(
            "UPDATE members SET card = $2, name = $3, gender = $4, phone = $5, type = $6, visits = $7, "
            "balance = $8, operator = $9, points = $10, sign_up = $11, swipes = $12 WHERE id = $1",
            p);
        return check(r) && (r.affected() == 1 || fail());
    }

    bool add(Member& m) override {
        Params p;
        if (!m_active || !keptValues(m, &p))
            return fail();
        PgResult r = m_s.m_connection.exec(
            "WITH m AS (INSERT INTO members (card, name, gender, phone, type, visits, balance, operator, "
            "points, sign_up, swipes) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING id), "
            "b AS (INSERT INTO member_blocks (block, n) SELECT id / 1024, 1 FROM m ON CONFLICT (block) DO "
            "UPDATE SET n = member_blocks.n + 1) SELECT id FROM m",
            p);
        if (!check(r))
            return false;
        m.id = r.integer(0, 0);
        return true;
    }

    bool remove(qint64 id) override {
        if (!m_active)
            return false;
        PgResult r =
            m_s.m_connection.exec("WITH d AS (DELETE FROM members WHERE id = $1 RETURNING id) UPDATE "
                                  "member_blocks SET n = n - 1 WHERE block = (SELECT id / 1024 FROM d)",
                                  Params().integer(id));
        return check(r) && (r.affected() == 1 || fail());
    }

    bool appendHistory(const storage::HistoryEntry& entry) override {
        if (!m_active)
            return false;
        for (const QString& v : entry)
            if (!canEncodeGbk(v))
                return fail();
        const QList<QByteArray> bytes = hist::storedBytes(entry);
        // This counter's own chain: its head row is locked by this counter's transactions alone,
        // and last, so that no other counter ever waits for it. Made with the counter's first entry.
        const Params counter = Params().text(m_s.m_counter);
        const char* const lockHead = "SELECT chain FROM counter_chains WHERE counter = $1 FOR UPDATE";
        PgResult head = m_s.m_connection.exec(lockHead, counter);
        if (head.ok() && head.rows() == 0) {
            if (!check(
                    m_s.m_connection.exec("INSERT INTO counter_chains (counter, start, chain) SELECT $1, "
                                          "chain, chain FROM history_head ON CONFLICT (counter) DO NOTHING",
                                          counter)))
                return false;
            head = m_s.m_connection.exec(lockHead, counter);
        }
        if (!check(head) || head.rows() != 1)
            return fail();
        const QByteArray chain = hist::chainValue(head.bytes(0, 0), bytes);
        Params p;
        for (const QByteArray& b : bytes)
            p.text(fromGbk(b));
        p.text(QString::fromLatin1(chain)).text(m_s.m_counter);
        // One round trip while the head is held: the entry and the new head together.
        return check(m_s.m_connection.exec(
            "WITH h AS (INSERT INTO history (time, operator, card, name, kind, amount, visits_before, "
            "visits_after, balance_before, balance_after, points_before, points_after, changes, chain, "
            "counter, chain_of) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $15)) "
            "UPDATE counter_chains SET chain = $14 WHERE counter = $15",
            p));
    }

    bool commit() override {
        if (!m_active)
            return false;
        const QString id = m_operation;
        const Pending sent{id, m_s.m_connection.backendPid(), m_s.m_backendStart};
        if (m_s.m_beforeCommit)
            m_s.m_beforeCommit();
        PgResult r = m_s.m_connection.exec("COMMIT");
        m_active = false;
        if (r.ok())
            return true;
        if (m_s.m_connection.isOk()) { // the server answered: it rolled the transaction back
            m_s.m_failure = m_reason = classifyResultFailure(r, m_s.m_connection);
            return false;
        }
        // The answer never came: only the server knows. Looked up, never guessed; here only
        // for as long as a counter can wait (the old session usually ends at once), otherwise
        // later, in the background.
        m_s.m_failure = m_reason = Failure::ConnectionLost;
        m_s.m_pending.append(sent);
        if (m_s.connectLocked(nullptr) == Failure::None) {
            if (const std::optional<bool> done = outcomeOf(m_s.m_connection, sent, kCommitLookMs, false)) {
                m_s.m_pending.removeIf([&](const Pending& p) { return p.operationId == id; });
                return *done;
            }
        }
        m_s.m_failure = Failure::ConnectionLost;
        m_s.m_lastUnknown = true;
        m_unknown = true;
        return false;
    }
    bool outcomeUnknown() const override { return m_unknown; }
    QString operationId() const override { return m_operation; }
    QString failureText() const override {
        return m_reason == Failure::None ? QString() : server::failureText(m_reason);
    }

    // Begins, and writes the operation's id first: whatever the transaction does, its commit
    // can be recognised afterwards, and the rows locked at the end stay locked no longer.
    bool begin() {
        m_reason = Failure::None;
        PgResult r = m_s.m_connection.exec("BEGIN");
        m_active = r.ok();
        if (!m_active) {
            m_s.m_failure = classifyResultFailure(r, m_s.m_connection);
            return false;
        }
        m_operation = QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_s.m_lastOperation = m_operation;
        return check(m_s.m_connection.exec("INSERT INTO operations (op_id, counter) VALUES ($1, $2)",
                                           Params().text(m_operation).text(m_s.m_counter)));
    }

  private:
    std::optional<Member> lockOne(const QByteArray& sql, const Params& p) {
        if (!m_active)
            return std::nullopt;
        PgResult r = m_s.m_connection.exec(sql.constData(), p);
        if (!check(r) || r.rows() != 1)
            return std::nullopt;
        return memberFrom(r, 0);
    }
    bool check(const PgResult& r) {
        if (r.ok())
            return true;
        m_s.m_failure = m_reason = classifyResultFailure(r, m_s.m_connection);
        return fail();
    }
    // After any failure the transaction is over: later calls fail, commit() returns false.
    bool fail() {
        if (m_active)
            m_s.m_connection.exec("ROLLBACK");
        m_active = false;
        return false;
    }

    ServerStorage& m_s;
    std::unique_lock<std::recursive_mutex> m_lock;
    bool m_active = false;
    bool m_unknown = false;
    Failure m_reason = Failure::None; // of the call that failed
    QString m_operation;
};

// --- the storage -----------------------------------------------------------------------------

ServerStorage::ServerStorage(QString conninfo, QString counter, std::optional<QString> password)
    : m_conninfo(std::move(conninfo)), m_counter(std::move(counter)), m_password(std::move(password)) {}

ServerStorage::~ServerStorage() = default;

Failure ServerStorage::connect(QString* detail) {
    std::lock_guard lock(m_mutex);
    if (m_connection.isOk())
        return Failure::None;
    return connectLocked(detail);
}

Failure ServerStorage::lastFailure() const {
    std::lock_guard lock(m_mutex);
    return m_failure;
}

Failure ServerStorage::connectLocked(QString* detail) {
    m_connection = PgConnection::open(m_conninfo, m_password);
    if (!m_connection.isOk()) {
        if (detail)
            *detail = m_connection.errorMessage();
        m_failure = classifyConnectFailure(m_connection);
        m_connection = PgConnection();
        return m_failure;
    }
    // A counter never waits for ever on a row another counter holds, and one that vanished in
    // the middle of a transaction does not hold its rows for ever either.
    m_connection.execScript("SET lock_timeout = '15s'; SET idle_in_transaction_session_timeout = '60s'");
    m_backendStart =
        m_connection.exec("SELECT backend_start::text FROM pg_stat_activity WHERE pid = pg_backend_pid()")
            .text(0, 0);
    m_failure = ensureSchema(m_connection, detail);
    // Nothing is read from or written into tables this program did not make or does not know.
    if (m_failure != Failure::None)
        m_connection = PgConnection();
    return m_failure;
}

bool ServerStorage::readLocked(const std::function<bool()>& read) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!m_connection.isOk() && connectLocked(nullptr) != Failure::None)
            return false;
        if (read())
            return true;
        if (m_connection.isOk())
            return false;
    }
    return false;
}

storage::Open ServerStorage::openMembers() {
    return connect() == Failure::None ? storage::Open::Ready : storage::Open::Damaged;
}

int ServerStorage::memberCount() {
    std::lock_guard lock(m_mutex);
    int count = -1;
    readLocked([&] {
        PgResult r = m_connection.exec((QByteArray("SELECT ") + kCount).constData());
        if (!r.ok())
            return false;
        count = int(r.integer(0, 0));
        return true;
    });
    return count;
}

bool ServerStorage::readMembers(int from, int to, const std::function<void(const MemberAt&)>& fn) {
    std::lock_guard lock(m_mutex);
    from = std::max(from, 1);
    if (to < from)
        return true;
    QList<MemberAt> rows;
    const bool ok = readLocked([&] {
        rows.clear();
        const QByteArray sql =
            QByteArray("SELECT ") + kColumns + " FROM members ORDER BY id OFFSET $1 LIMIT $2";
        PgResult r =
            m_connection.exec(sql.constData(), Params().integer(from - 1).integer(qint64(to) - from + 1));
        if (!r.ok())
            return false;
        for (int i = 0; i < r.rows(); ++i)
            rows.append({from + i, memberFrom(r, i)});
        return true;
    });
    if (!ok)
        return false;
    // Called without the connection busy: fn may ask the storage for more.
    for (const MemberAt& m : rows)
        fn(m);
    return true;
}

std::optional<MemberAt> ServerStorage::memberById(qint64 id, bool* unreadable) {
    std::lock_guard lock(m_mutex);
    std::optional<MemberAt> out;
    const bool read = readLocked([&] {
        const QByteArray sql =
            QByteArray("SELECT ") + kColumns + ", " + kPosition + " FROM members a WHERE id = $1";
        PgResult r = m_connection.exec(sql.constData(), Params().integer(id));
        if (!r.ok())
            return false;
        if (r.rows() == 1)
            out = MemberAt{int(r.integer(0, 12)), memberFrom(r, 0)};
        return true;
    });
    if (unreadable)
        *unreadable = !read;
    return out;
}

storage::Lookup ServerStorage::findMember(storage::Key key, const QString& value, int fromPosition) {
    std::lock_guard lock(m_mutex);
    storage::Lookup out;
    const char* column = key == storage::Key::Card ? "card" : key == storage::Key::Name ? "name" : "phone";
    const bool ok = readLocked([&] {
        out = storage::Lookup{};
        // One statement, so one picture: the count and the positions as of the same moment.
        // The matches in position order, then the count (a row of its own when none matches).
        const QByteArray sql = QByteArray("SELECT ") + kColumns + ", " + kPosition + ", " + kCount +
                               " FROM members a WHERE " + column + " = $1 UNION ALL SELECT NULL, " +
                               "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, " +
                               kCount + " ORDER BY 1 NULLS LAST";
        PgResult r = m_connection.exec(sql.constData(), Params().text(value));
        if (!r.ok())
            return false;
        out.memberCount = int(r.integer(r.rows() - 1, 13));
        for (int i = 0; i + 1 < r.rows(); ++i) {
            const int pos = int(r.integer(i, 12));
            if (pos < fromPosition)
                continue;
            if (!out.found)
                out.found = MemberAt{pos, memberFrom(r, i)};
            else {
                out.nextPosition = pos;
                break;
            }
        }
        return true;
    });
    if (!ok)
        out.open = storage::Open::Damaged;
    return out;
}

std::unique_ptr<storage::WriteTransaction> ServerStorage::beginWrite(storage::WriteStart* status) {
    std::unique_lock lock(m_mutex);
    m_lastUnknown = false;
    auto failed = [&](storage::WriteStart why) {
        if (status)
            *status = why;
        return nullptr;
    };
    if (!m_connection.isOk() && connectLocked(nullptr) != Failure::None)
        return failed(storage::WriteStart::Damaged);
    auto tx = std::make_unique<Tx>(*this, std::move(lock));
    if (!tx->begin()) {
        // The server went away since the last call: once more on a new connection. Without
        // one the data cannot be used now (the operator is told the server's reason); with one,
        // the server refused the start.
        if (m_connection.isOk())
            return failed(storage::WriteStart::Failed);
        if (connectLocked(nullptr) != Failure::None)
            return failed(storage::WriteStart::Damaged);
        if (!tx->begin())
            return failed(m_connection.isOk() ? storage::WriteStart::Failed : storage::WriteStart::Damaged);
    }
    if (status)
        *status = storage::WriteStart::Ready;
    return tx;
}

bool ServerStorage::liability(storage::Liability* owed) {
    std::lock_guard lock(m_mutex);
    // A text's leading number as the program reads an amount: blanks skipped, full-width
    // digits and signs as their half-width forms, a sign, digits with at most one point, an
    // exponent only when digits follow it; nothing there reads as 0. Summed exactly (numeric),
    // so one statement over every member gives what the local tables' sum gives.
    static const QString kPattern =
        QStringLiteral("^[ \t\n\v\f\r]*([+-]?(?:[0-9]+[.]?[0-9]*|[.][0-9]+)(?:[eE][+-]?[0-9]+)?)");
    const char* const sql =
        "SELECT count(*), "
        "coalesce(sum(CASE WHEN type = $1 THEN 0 ELSE substring(translate(balance, $2, $3) FROM "
        "$4::text)::numeric "
        "END), 0)::text, "
        "coalesce(sum(CASE WHEN type = $1 THEN substring(translate(visits, $2, $3) FROM $4::text)::numeric "
        "ELSE 0 END), 0)::text FROM members";
    bool read = readLocked([&] {
        PgResult r = m_connection.exec(sql, Params()
                                                .text(QStringLiteral("次卡"))
                                                .text(QStringLiteral("０１２３４５６７８９＋－．ｅＥ　"))
                                                .text(QStringLiteral("0123456789+-.eE "))
                                                .text(kPattern));
        if (!r.ok() || r.rows() != 1)
            return false;
        owed->members = int(r.integer(0, 0));
        owed->balances = textToNumber(r.text(0, 1));
        owed->visits = textToNumber(r.text(0, 2));
        return true;
    });
    return read;
}

storage::HistoryAccess ServerStorage::historyAccess() {
    std::lock_guard lock(m_mutex);
    qint64 n = -1;
    const bool ok = readLocked([&] {
        PgResult r = m_connection.exec("SELECT count(*) FROM (SELECT 1 FROM history LIMIT 1) h");
        if (!r.ok())
            return false;
        n = r.integer(0, 0);
        return true;
    });
    if (!ok)
        return storage::HistoryAccess::MembersDamaged;
    return n > 0 ? storage::HistoryAccess::Ready : storage::HistoryAccess::NoHistory;
}

qint64 ServerStorage::countHistory(const storage::HistoryFilter& filter) {
    std::lock_guard lock(m_mutex);
    qint64 n = -1;
    readLocked([&] {
        Params p;
        const QByteArray sql = "SELECT count(*) FROM history" + historyWhere(filter, &p, 1);
        PgResult r = m_connection.exec(sql.constData(), p);
        if (!r.ok())
            return false;
        n = r.integer(0, 0);
        return true;
    });
    return n;
}

bool ServerStorage::readHistory(const storage::HistoryFilter& filter, qint64 offset, qint64 limit,
                                const std::function<void(const storage::HistoryEntry&)>& fn) {
    std::lock_guard lock(m_mutex);
    QList<storage::HistoryEntry> rows;
    const bool ok = readLocked([&] {
        rows.clear();
        Params p;
        const QByteArray where = historyWhere(filter, &p, 1);
        QByteArray sql = QByteArray("SELECT ") + kEntryColumns + " FROM history" + where +
                         " ORDER BY time DESC, seq DESC OFFSET $" + QByteArray::number(p.count() + 1);
        p.integer(std::max<qint64>(offset, 0));
        if (limit >= 0) {
            sql += " LIMIT $" + QByteArray::number(p.count() + 1);
            p.integer(limit);
        }
        PgResult r = m_connection.exec(sql.constData(), p);
        if (!r.ok())
            return false;
        rows = r.texts();
        return true;
    });
    if (!ok)
        return false;
    for (const storage::HistoryEntry& e : rows)
        fn(e);
    return true;
}

bool ServerStorage::totalsPerCounter(const QDate& from, const QDate& to, CounterTotals* totals) {
    std::lock_guard lock(m_mutex);
    QList<QPair<QString, QStringList>> rows;
    const bool ok = readLocked([&] {
        rows.clear();
        PgResult r = m_connection.exec((QByteArray("SELECT counter, ") + kEntryColumns +
                                        " FROM history WHERE time >= $1 AND time < $2 ORDER BY seq")
                                           .constData(),
                                       Params()
                                           .text(from.toString(QStringLiteral("yyyy-MM-dd")))
                                           .text(to.addDays(1).toString(QStringLiteral("yyyy-MM-dd"))));
        if (!r.ok())
            return false;
        const QList<QStringList> entries = r.texts(1);
        for (int i = 0; i < r.rows(); ++i)
            rows.append({r.text(i, 0), entries[i]});
        return true;
    });
    if (!ok)
        return false;
    *totals = CounterTotals{};
    for (const auto& [counter, entry] : rows) {
        totals->perCounter[counter].add(entry);
        totals->all.add(entry);
    }
    return true;
}

storage::Open ServerStorage::readOperators(QList<storage::Operator>* operators) {
    std::lock_guard lock(m_mutex);
    operators->clear();
    const bool ok = readLocked([&] {
        operators->clear();
        PgResult r = m_connection.exec("SELECT id, name, password, administrator FROM operators ORDER BY id");
        if (!r.ok())
            return false;
        for (int i = 0; i < r.rows(); ++i)
            operators->append(
                {r.integer(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3) == QLatin1String("t")});
        return true;
    });
    return ok ? storage::Open::Ready : storage::Open::Damaged;
}

bool ServerStorage::replaceOperatorPassword(const storage::Operator& stored, const QString& password) {
    std::lock_guard lock(m_mutex);
    if (!canEncodeGbk(password))
        return false;
    bool changed = false;
    readLocked([&] {
        PgResult r = m_connection.exec(
            "UPDATE operators SET password = $4 WHERE id = $1 AND name = $2 AND password = $3",
            Params().integer(stored.id).text(stored.name).text(stored.password).text(password));
        if (!r.ok())
            return false;
        changed = r.affected() == 1;
        return true;
    });
    return changed;
}

bool ServerStorage::addOperator(storage::Operator& op) {
    std::lock_guard lock(m_mutex);
    const std::optional<QString> name = kept(op.name, kOperatorNameLength);
    if (!name || !canEncodeGbk(op.password))
        return false;
    bool added = false;
    readLocked([&] {
        PgResult r = m_connection.exec(
            "INSERT INTO operators (name, password, administrator) VALUES ($1, $2, $3) RETURNING id",
            Params().text(*name).text(op.password).boolean(op.administrator));
        if (!r.ok())
            return false;
        op.id = r.integer(0, 0);
        op.name = *name;
        added = true;
        return true;
    });
    return added;
}

storage::OperatorChange ServerStorage::changeOperator(qint64 id, const QString& name,
                                                      const std::optional<QString>& password,
                                                      bool administrator) {
    std::lock_guard lock(m_mutex);
    const std::optional<QString> keptName = kept(name, kOperatorNameLength);
    if (!keptName || (password && !canEncodeGbk(*password)))
        return storage::OperatorChange::Failed;
    Params p;
    p.integer(id).text(*keptName).boolean(administrator);
    if (password)
        p.text(*password);
    else
        p.null();
    return writeOperator(
        id, administrator,
        "UPDATE operators SET name = $2, administrator = $3, password = COALESCE($4, password) "
        "WHERE id = $1",
        p);
}

storage::OperatorChange ServerStorage::removeOperator(qint64 id) {
    std::lock_guard lock(m_mutex);
    return writeOperator(id, false, "DELETE FROM operators WHERE id = $1", Params().integer(id));
}

storage::OperatorChange ServerStorage::writeOperator(qint64 id, bool keepsRight, const char* sql,
                                                     const Params& p) {
    using Change = storage::OperatorChange;
    Change out = Change::Failed;
    readLocked([&] {
        // A broken connection is tried once more on a new one (nothing was committed); a
        // refusal by the server is the answer.
        auto failed = [&] {
            if (!m_connection.isOk())
                return false;
            m_connection.exec("ROLLBACK");
            out = Change::Failed;
            return true;
        };
        auto refused = [&](Change why) {
            m_connection.exec("ROLLBACK");
            out = why;
            return true;
        };
        if (!m_connection.exec("BEGIN").ok())
            return failed();
        // Every other operator write (this program's or another counter's) waits from here to
        // the end: the administrators counted are those the write leaves.
        if (!m_connection.exec("LOCK TABLE operators IN SHARE ROW EXCLUSIVE MODE").ok())
            return failed();
        PgResult r = m_connection.exec("SELECT administrator, (SELECT count(*) FROM operators WHERE "
                                       "administrator AND id <> $1) FROM operators WHERE id = $1",
                                       Params().integer(id));
        if (!r.ok())
            return failed();
        if (r.rows() != 1)
            return refused(Change::Gone);
        if (r.text(0, 0) == QLatin1String("t") && !keepsRight && r.integer(0, 1) == 0)
            return refused(Change::LastAdministrator);
        PgResult w = m_connection.exec(sql, p);
        if (!w.ok() || w.affected() != 1)
            return failed();
        // An answer to COMMIT that never came is told as a failure, never retried.
        out = m_connection.exec("COMMIT").ok() ? Change::Done : Change::Failed;
        return true;
    });
    return out;
}

QString ServerStorage::unavailableText() const {
    std::lock_guard lock(m_mutex);
    return failureText(m_failure == Failure::None ? Failure::ConnectionLost : m_failure);
}

bool ServerStorage::lastCommitUnknown() const {
    std::lock_guard lock(m_mutex);
    return m_lastUnknown;
}

QString ServerStorage::lastOperationId() const {
    std::lock_guard lock(m_mutex);
    return m_lastOperation;
}

QStringList ServerStorage::pending() const {
    std::lock_guard lock(m_mutex);
    QStringList ids;
    for (const Pending& p : m_pending)
        ids.append(p.operationId);
    return ids;
}

void ServerStorage::setBeforeCommitForTesting(std::function<void()> hook) {
    std::lock_guard lock(m_mutex);
    m_beforeCommit = std::move(hook);
}

QList<ServerStorage::Resolved> ServerStorage::resolvePending() {
    QList<Pending> todo;
    {
        std::lock_guard lock(m_mutex);
        todo = m_pending;
    }
    if (todo.isEmpty())
        return {};
    // A connection of its own, and the storage's lock only to note the outcomes: the wait for an
    // old session to end never holds up the counter's own operations.
    const PgConnection c = PgConnection::open(m_conninfo, m_password);
    if (!c.isOk())
        return {};
    QList<Resolved> found;
    for (const Pending& p : std::as_const(todo))
        if (const std::optional<bool> done = outcomeOf(c, p, kResolveWaitMs, true))
            found.append({p.operationId, *done});
    QList<Resolved> out;
    std::lock_guard lock(m_mutex);
    for (const Resolved& r : std::as_const(found)) {
        // Reported once, by whichever look took it off the list.
        if (m_pending.removeIf([&](const Pending& p) { return p.operationId == r.operationId; }) > 0)
            out.append(r);
    }
    return out;
}

} // namespace quorvel::server
