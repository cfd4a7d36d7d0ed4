// Counters as separate processes on one card: killed at random moments, and the server stopped
// and started again under them. Afterwards every acknowledged charge is in the balance, every
// committed charge has exactly one history entry, and nothing is half-applied.
#include "server/ServerStorage.h"
#include "tests/server/ServerFixture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>

#include <csignal>

#include <memory>
#include <vector>

using namespace quorvel;
using namespace quorvel::server;
using namespace quorvel::test;

namespace {

constexpr int kCounters = 4;
constexpr int kStartBalance = 100000;

QString counterProgram() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/server_counter");
}

struct Run {
    std::vector<std::unique_ptr<QProcess>> processes;
    QSet<QString> acknowledged;
    QSet<QString> resolvedNotDone;
    int retries = 0;
    QList<QByteArray> output = QList<QByteArray>(kCounters);
    // Takes what the counters printed so far.
    void pump() {
        for (int i = 0; i < kCounters; ++i)
            output[i] += processes[i]->readAllStandardOutput();
    }
    int acks(int counter) const { return int(output[counter].count("ACK ")); }
    void start(const ServerDb& db, qint64 member, int each) {
        for (int i = 0; i < kCounters; ++i) {
            auto p = std::make_unique<QProcess>();
            p->start(counterProgram(), {db.conninfo(), QStringLiteral("柜台%1").arg(i), db.password,
                                        QString::number(member), QString::number(each)});
            processes.push_back(std::move(p));
        }
    }
    void collect() {
        for (auto& p : processes)
            p->waitForFinished(120000);
        pump();
        for (const QByteArray& out : output) {
            retries += int(out.count("RETRY"));
            for (const QByteArray& line : out.split('\n')) {
                const QList<QByteArray> f = line.split(' ');
                if (f.value(0) == "ACK")
                    acknowledged.insert(QString::fromLatin1(f.value(1)));
                else if (f.value(0) == "RESOLVED" && f.value(2) == "1")
                    acknowledged.insert(QString::fromLatin1(f.value(1)));
                else if (f.value(0) == "RESOLVED")
                    resolvedNotDone.insert(QString::fromLatin1(f.value(1)));
            }
        }
    }
};

// What the server holds, checked against what the counters were told.
void checkAgainst(const ServerDb& db, const Run& run) {
    const PgConnection c = db.connect();
    QVERIFY(c.isOk());
    const PgResult ops = c.exec("SELECT op_id FROM operations");
    QSet<QString> committed;
    for (int i = 0; i < ops.rows(); ++i)
        committed.insert(ops.text(i, 0));
    // Nothing acknowledged is lost; nothing reported as not done is there.
    for (const QString& id : run.acknowledged)
        QVERIFY2(committed.contains(id), qPrintable(id));
    for (const QString& id : run.resolvedNotDone)
        QVERIFY2(!committed.contains(id), qPrintable(id));
    // One entry per committed charge (the card's own entry besides), and the card holds them all.
    const QList<QStringList> history = storedHistory(db);
    QCOMPARE(history.size(), committed.size());
    QCOMPARE(brokenChains(db), QString());
    const int charges = int(committed.size()) - 1;
    QVERIFY(charges >= int(run.acknowledged.size()));
    QCOMPARE(
        storedMembers(db),
        QStringList{
            QStringLiteral("8888|0|%1|%2|%3").arg(kStartBalance - charges).arg(kStartBalance).arg(charges)});
}

} // namespace

class TestServerCounters : public QObject {
    Q_OBJECT
    PgServer* m_server = nullptr;
    ServerDb m_db;
    qint64 m_card = 0;

  private slots:
    void initTestCase() {
        QString why;
        m_server = PgServer::shared(&why);
        QVERIFY2(m_server, qPrintable(why));
        QVERIFY(QFile::exists(counterProgram()));
    }
    void init() {
        m_db = freshDatabase(m_server);
        QVERIFY(!m_db.database.isEmpty());
        ServerStorage setup(m_db.conninfo(), QStringLiteral("setup"), m_db.password);
        m_card = addMoneyCard(setup, QStringLiteral("8888"), kStartBalance);
        QVERIFY(m_card);
    }
    void cleanup() { QVERIFY(m_server->start()); }
    void cleanupTestCase() { PgServer::shutdown(); }

    void countersKilledAtRandomMoments() {
        Run run;
        run.start(m_db, m_card, 100000); // more than they get to: each one is killed
        for (auto& p : run.processes)
            QVERIFY(p->waitForStarted());
        for (auto& p : run.processes) {
            QTest::qWait(100 + QRandomGenerator::global()->bounded(400));
            ::kill(pid_t(p->processId()), SIGKILL);
        }
        run.collect();
        QVERIFY(!run.acknowledged.isEmpty());
        // A killed counter's open transaction is rolled back once the server notices it gone.
        QTRY_VERIFY_WITH_TIMEOUT(
            m_db.connect()
                    .exec("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'quorvel' AND "
                          "state LIKE 'idle in transaction%'")
                    .integer(0, 0) == 0,
            30000);
        checkAgainst(m_db, run);
    }

    void serverStoppedAndStartedUnderThem() {
        Run run;
        constexpr int kEach = 250;
        run.start(m_db, m_card, kEach);
        // Stopped once every counter is under way, none finished.
        QTRY_VERIFY_WITH_TIMEOUT(
            (run.pump(), run.acks(0) >= 10 && run.acks(1) >= 10 && run.acks(2) >= 10 && run.acks(3) >= 10),
            60000);
        QVERIFY(m_server->stop());
        for (auto& p : run.processes)
            QCOMPARE(p->state(), QProcess::Running);
        QTest::qWait(500);
        QVERIFY(m_server->start());
        run.collect();
        for (auto& p : run.processes)
            QCOMPARE(p->exitCode(), 0);
        QVERIFY(run.retries > 0); // they did meet the server away
        // Every counter got all its charges through in the end; a charge whose commit could not be
        // looked up while the server was away is reported later, and counts once it is.
        for (int i = 0; i < kCounters; ++i)
            QCOMPARE(run.acks(i), kEach);
        QVERIFY(int(run.acknowledged.size()) >= kCounters * kEach);
        checkAgainst(m_db, run);
    }
};

QTEST_GUILESS_MAIN(TestServerCounters)
#include "TestServerCounters.moc"
