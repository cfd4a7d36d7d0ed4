// The ledger's table of cases over the database server: the shop in a database of its own on
// the binary's private server, a removal made by another counter, writes refused by the server.
//
// Where the server differs from the local tables, for a reason:
// - A write the server refuses is told as the server's refusal.
// - There is no "missing" member data: the tables are made on a database's first use, and a
//   database without them is a new shop. A server that cannot be reached, or a database holding
//   the tables of another version of the program, make the data unusable (Damaged).
#include "server/ServerStorage.h"
#include "tests/members/LedgerCases.h"
#include "tests/server/ServerFixture.h"

#include <QtTest>

#include <memory>

using namespace quorvel;
using namespace quorvel::test;
using server::ServerStorage;

namespace {

const QString kAway = QStringLiteral("server away");
const QString kOtherVersion = QStringLiteral("tables of another version");

class ServerLedger final : public LedgerFixture {
  public:
    bool start(const QList<MemberRow>& rows, QString* why) override {
        m_server = PgServer::shared(why);
        if (!m_server)
            return false;
        *why = QStringLiteral("the shop's database could not be made");
        m_shopDb = freshDatabase(m_server);
        if (m_shopDb.database.isEmpty())
            return false;
        m_shop = counter(m_shopDb);
        m_db = m_shopDb;
        m_current = m_shop.get();
        return fill(*m_shop, rows);
    }
    void finish() override {
        m_own.reset();
        m_shop.reset();
        PgServer::shutdown();
    }
    storage::Storage& storage() override { return *m_current; }

    bool useOwn(const QList<MemberRow>& rows) override {
        m_db = freshDatabase(m_server);
        if (m_db.database.isEmpty())
            return false;
        m_own = counter(m_db);
        m_current = m_own.get();
        return fill(*m_own, rows);
    }
    void backToShop() override {
        m_current = m_shop.get();
        m_db = m_shopDb;
        m_own.reset();
    }

    // Another counter, through its own connection.
    bool removeElsewhere(qint64 id) override {
        ServerStorage other(m_db.conninfo(), QStringLiteral("二号柜台"), m_db.password);
        auto tx = other.beginWrite();
        return tx && tx->member(id) && tx->remove(id) && tx->commit();
    }

    // The server refuses them, as it refuses a write it cannot make (a full disk, a constraint).
    bool makeWritesFail(Failing which) override {
        const server::PgConnection c = m_db.connect();
        QByteArray sql = "CREATE OR REPLACE FUNCTION refuse_write() RETURNS trigger LANGUAGE plpgsql AS "
                         "$$BEGIN RAISE EXCEPTION 'write refused'; END$$; "
                         "DROP TRIGGER IF EXISTS refuse_members ON members; "
                         "DROP TRIGGER IF EXISTS refuse_history ON history;";
        if (which == Failing::MemberWrites)
            sql += "CREATE TRIGGER refuse_members BEFORE INSERT OR UPDATE OR DELETE ON members "
                   "FOR EACH ROW EXECUTE FUNCTION refuse_write();";
        else if (which == Failing::HistoryWrites)
            sql += "CREATE TRIGGER refuse_history BEFORE INSERT ON history "
                   "FOR EACH ROW EXECUTE FUNCTION refuse_write();";
        return c.isOk() && c.execScript(sql.constData()).ok();
    }

    // A server says that it refused.
    QString refusedWriteText() const override { return server::failureText(server::Failure::ServerError); }

    QList<Breakage> breakages() const override {
        return {{kAway, members::ledger::Result::Damaged, {}},
                {kOtherVersion, members::ledger::Result::Damaged, {}}};
    }
    bool breakData(const QString& name) override {
        m_members = storedMembers(m_db);
        m_history = storedHistory(m_db);
        if (name == kAway) {
            m_own = std::make_unique<ServerStorage>(QStringLiteral("host=127.0.0.1 port=1 dbname=x user=y"),
                                                    QStringLiteral("一号柜台"));
        } else {
            const server::PgConnection c = m_db.connect();
            if (!c.isOk() || !c.exec("UPDATE quorvel_schema SET version = version + 1").ok())
                return false;
            m_own = counter(m_db); // a counter starting now finds them
        }
        m_current = m_own.get();
        return !m_members.isEmpty();
    }
    bool untouched(const QString&) override {
        return storedMembers(m_db) == m_members && storedHistory(m_db) == m_history;
    }

  private:
    static std::unique_ptr<ServerStorage> counter(const ServerDb& db) {
        return std::make_unique<ServerStorage>(db.conninfo(), QStringLiteral("一号柜台"), db.password);
    }
    // The rows as members, in one transaction, without history entries.
    static bool fill(ServerStorage& s, const QList<MemberRow>& rows) {
        auto tx = s.beginWrite();
        if (!tx)
            return false;
        for (const MemberRow& r : rows) {
            storage::Member m{0,        r.card,    r.name,         r.gender, r.phone,  r.type,
                              r.visits, r.balance, r.operatorName, r.points, r.signUp, r.swipes};
            if (!tx->add(m))
                return false;
        }
        return tx->commit();
    }

    PgServer* m_server = nullptr;
    ServerDb m_shopDb, m_db;
    std::unique_ptr<ServerStorage> m_shop, m_own;
    ServerStorage* m_current = nullptr;
    QStringList m_members;
    QList<QStringList> m_history;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ServerLedger fixture;
    LedgerCases cases(fixture);
    return QTest::qExec(&cases, argc, argv);
}
