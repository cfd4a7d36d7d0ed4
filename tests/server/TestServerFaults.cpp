// Faults between a counter and the database server, with the real server stopped, started
// again, and its connection cut around COMMIT: no success reported for anything not committed,
// nothing half-applied, the outcome of a dropped COMMIT looked up rather than guessed, and the
// counter going on once the server is back.
#include "server/ServerStorage.h"
#include "tests/server/CutProxy.h"
#include "tests/server/ServerFixture.h"

#include <QTest>

using namespace quorvel;
using namespace quorvel::server;
using namespace quorvel::test;

namespace {

const QString kClerk = QStringLiteral("收银员乙");

QString withPort(QString conninfo, int from, int to) {
    return conninfo.replace(QStringLiteral("port=") + QString::number(from),
                            QStringLiteral("port=") + QString::number(to));
}

} // namespace

class TestServerFaults : public QObject {
    Q_OBJECT
    PgServer* m_server = nullptr;
    ServerDb m_db;
    qint64 m_card = 0; // a money card holding 100

  private slots:
    void initTestCase() {
        QString why;
        m_server = PgServer::shared(&why);
        QVERIFY2(m_server, qPrintable(why));
    }
    void init() {
        m_db = freshDatabase(m_server);
        QVERIFY(!m_db.database.isEmpty());
        ServerStorage setup(m_db.conninfo(), QStringLiteral("setup"), m_db.password);
        m_card = addMoneyCard(setup, QStringLiteral("5001"), 100);
        QVERIFY(m_card);
    }
    void cleanup() {
        // A failed test must not leave the server down for the next one.
        QVERIFY(m_server->start());
    }
    void cleanupTestCase() { PgServer::shutdown(); }

    void serverDownAtStart() {
        QVERIFY(m_server->stop());
        ServerStorage s(m_db.conninfo(), QStringLiteral("c"), m_db.password);
        QCOMPARE(int(s.connect()), int(Failure::Unreachable));
        QCOMPARE(int(s.openMembers()), int(storage::Open::Damaged));
        storage::WriteStart start = storage::WriteStart::Ready;
        QVERIFY(!s.beginWrite(&start));
        QVERIFY(start != storage::WriteStart::Ready);
        QCOMPARE(int(chargeMoney(s, m_card, 10, kClerk)), int(Charged::Failed));
        QVERIFY(m_server->start());
        // Back: the same storage goes on without being made again.
        QCOMPARE(int(chargeMoney(s, m_card, 10, kClerk)), int(Charged::Done));
        QCOMPARE(storedMembers(m_db), QStringList{QStringLiteral("5001|0|90|100|1")});
    }

    void serverStoppedBetweenOperations() {
        ServerStorage s(m_db.conninfo(), QStringLiteral("c"), m_db.password);
        QCOMPARE(int(chargeMoney(s, m_card, 10, kClerk)), int(Charged::Done));
        QVERIFY(m_server->stop());
        QCOMPARE(int(chargeMoney(s, m_card, 10, kClerk)), int(Charged::Failed));
        QCOMPARE(s.memberCount(), -1);
        QCOMPARE(int(s.findMember(storage::Key::Card, QStringLiteral("5001")).open),
                 int(storage::Open::Damaged));
        QVERIFY(m_server->start());
        QCOMPARE(storedMembers(m_db), QStringList{QStringLiteral("5001|0|90|100|1")});
        // The next operation reconnects by itself.
        QCOMPARE(int(chargeMoney(s, m_card, 10, kClerk)), int(Charged::Done));
        QCOMPARE(storedMembers(m_db), QStringList{QStringLiteral("5001|0|80|100|2")});
        QCOMPARE(storedHistory(m_db).size(), 3);
        QCOMPARE(brokenChains(m_db), QString());
    }

    // The server goes down between the change and its COMMIT: nothing is committed, and
    // while the server is away the outcome stays open, then it reads "not done".
    void serverStoppedBeforeCommit() {
        ServerStorage s(m_db.conninfo(), QStringLiteral("c"), m_db.password);
        s.setBeforeCommitForTesting([this] { m_server->stop(); });
        const Charged c = chargeMoney(s, m_card, 25, kClerk);
        s.setBeforeCommitForTesting({});
        QCOMPARE(int(c), int(Charged::Unknown));
        const QString id = s.lastOperationId();
        QCOMPARE(s.pending(), QStringList{id});
        QVERIFY(s.resolvePending().isEmpty()); // still away: still open
        QCOMPARE(s.pending(), QStringList{id});
        QVERIFY(m_server->start());
        const QList<ServerStorage::Resolved> resolved = s.resolvePending();
        QCOMPARE(resolved.size(), 1);
        QCOMPARE(resolved[0].operationId, id);
        QVERIFY(!resolved[0].done);
        QVERIFY(s.pending().isEmpty());
        QCOMPARE(storedMembers(m_db), QStringList{QStringLiteral("5001|0|100|100|")});
        QCOMPARE(storedHistory(m_db).size(), 1);
    }

    // The connection drops while COMMIT is under way: the server's own record decides,
    // looked up by the operation's id on a new connection.
    void commitAnswerLost_data() {
        QTest::addColumn<int>("cut");
        QTest::addColumn<bool>("done");
        QTest::newRow("committed, answer lost") << int(CutProxy::Cut::AfterServerAnswers) << true;
        QTest::newRow("COMMIT never arrived") << int(CutProxy::Cut::BeforeServerSees) << false;
    }
    void commitAnswerLost() {
        QFETCH(int, cut);
        QFETCH(bool, done);
        CutProxy proxy(m_server->port());
        ServerStorage s(withPort(m_db.conninfo(), m_server->port(), proxy.port()), QStringLiteral("c"),
                        m_db.password);
        QCOMPARE(int(s.connect()), int(Failure::None));
        proxy.arm(CutProxy::Cut(cut));
        const Charged c = chargeMoney(s, m_card, 40, kClerk);
        QCOMPARE(proxy.cutsDone(), 1);
        QCOMPARE(int(c), int(done ? Charged::Done : Charged::Failed));
        QVERIFY(!s.lastCommitUnknown());
        QVERIFY(s.pending().isEmpty());
        QCOMPARE(storedMembers(m_db),
                 QStringList{done ? QStringLiteral("5001|0|60|100|1") : QStringLiteral("5001|0|100|100|")});
        const QList<QStringList> history = storedHistory(m_db);
        QCOMPARE(history.size(), done ? 2 : 1);
        QCOMPARE(brokenChains(m_db), QString());
        // And the counter goes on through the same relay.
        QCOMPARE(int(chargeMoney(s, m_card, 1, kClerk)), int(Charged::Done));
        QCOMPARE(storedHistory(m_db).size(), done ? 3 : 2);
    }
};

QTEST_GUILESS_MAIN(TestServerFaults)
#include "TestServerFaults.moc"
