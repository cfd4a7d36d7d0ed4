// Two copies of the program on one run folder (as if the owner lock had been got around, e.g. a
// folder shared by two counters): each tops up and charges the same members while one of them
// removes other members, which renumbers the records under the other's feet. Afterwards every
// member holds its starting values plus exactly what both copies acknowledged, members nobody
// touched are unchanged, and each member's history is an unbroken chain of its own operations.
#include "config/RunDirectory.h"
#include "members/History.h"
#include "members/MemberTable.h"
#include "members/Session.h"
#include "store/RecordStore.h"
#include "tests/support/Members.h"
#include "tests/support/TempRunDir.h"
#include "text/Numbers.h"

#include <QProcess>
#include <QtTest>

#include <map>

using namespace quorvel;
using namespace quorvel::test;

namespace {

const QString kWorker = QStringLiteral(QUORVEL_TWO_PROCESS_WORKER);

struct Values {
    qint64 visits = 0;
    qint64 balance = 0;
    qint64 points = 0;
    qint64 swipes = 0;
    bool operator==(const Values&) const = default;
};

constexpr qint64 kStartVisits = 100000;
constexpr qint64 kStartBalance = 100000;

QList<MemberRow> startingTable(QStringList* removable) {
    QList<MemberRow> rows;
    auto add = [&](const QString& card, const QString& type) {
        MemberRow r;
        r.card = card;
        r.name = QStringLiteral("会员") + card;
        r.phone = QStringLiteral("139") + card;
        r.type = type;
        r.visits = type == QStringLiteral("次卡") ? QString::number(kStartVisits) : QString();
        r.balance = type == QStringLiteral("次卡") ? QString() : QString::number(kStartBalance);
        r.points = QStringLiteral("0");
        r.swipes = QStringLiteral("0");
        rows.append(r);
    };
    // The removed members come first, so that every removal moves the shared members down.
    for (int i = 0; i < 40; ++i) {
        add(QString::number(9001 + i), i % 2 ? QStringLiteral("储蓄卡") : QStringLiteral("次卡"));
        removable->append(QString::number(9001 + i));
    }
    for (const char* card : {"6001", "6002", "6003"}) // never touched
        add(QString::fromLatin1(card), QStringLiteral("储蓄卡"));
    for (const char* card : {"7001", "7002", "7003"})
        add(QString::fromLatin1(card), QStringLiteral("次卡"));
    for (const char* card : {"8001", "8002", "8003"})
        add(QString::fromLatin1(card), QStringLiteral("储蓄卡"));
    return rows;
}

} // namespace

class TestTwoProcesses : public QObject {
    Q_OBJECT
  private slots:
    void chargesTopUpsAndRemovalsFromTwoCopies();
};

void TestTwoProcesses::chargesTopUpsAndRemovalsFromTwoCopies() {
    TempRunDir dir;
    QStringList removable;
    const QList<MemberRow> rows = startingTable(&removable);
    QVERIFY(makeMemberTable(dir.file(QStringLiteral("thy.dat")), rows));

    const int operations = 150;
    QProcess a, b;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUORVEL_TEST_SHARED_RUN_DIRECTORY"), QStringLiteral("1"));
    for (QProcess* p : {&a, &b}) {
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::SeparateChannels);
    }
    // Copy A removes half the removable members, B the other half, while both charge and top up.
    a.start(kWorker,
            QStringList{dir.path(), QStringLiteral("甲"), QStringLiteral("11"), QString::number(operations)} +
                removable.mid(0, 20));
    b.start(kWorker,
            QStringList{dir.path(), QStringLiteral("乙"), QStringLiteral("22"), QString::number(operations)} +
                removable.mid(20));
    QVERIFY(a.waitForStarted(30000) && b.waitForStarted(30000));
    QVERIFY2(a.waitForFinished(600000), "copy A did not finish");
    QVERIFY2(b.waitForFinished(600000), "copy B did not finish");

    // What the copies acknowledged, per card and per operator.
    std::map<QString, Values> expected;
    std::map<std::pair<QString, QString>, int> acknowledged; // (card, operator) -> operations
    for (const MemberRow& r : rows)
        expected[r.card] = {r.visits.toLongLong(), r.balance.toLongLong(), 0, 0};
    QStringList removed;
    int topUps = 0, charges = 0;
    for (auto [p, name] : {std::pair{&a, QStringLiteral("甲")}, std::pair{&b, QStringLiteral("乙")}}) {
        const QStringList lines =
            QString::fromUtf8(p->readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        QVERIFY2(p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0 && !lines.isEmpty() &&
                     lines.last() == QStringLiteral("DONE"),
                 qPrintable(name + QStringLiteral(": exit %1, ").arg(p->exitCode()) +
                            lines.value(lines.size() - 1) +
                            QString::fromLocal8Bit(p->readAllStandardError())));
        for (const QString& line : lines) {
            const QStringList w = line.split(u' ');
            if (w[0] == QStringLiteral("REMOVED")) {
                removed.append(w[1]);
                ++acknowledged[{w[1], name}];
            } else if (w[0] == QStringLiteral("TOPUP")) {
                Values& v = expected[w[1]];
                const bool count = w[1].startsWith(u'7');
                (count ? v.visits : v.balance) += count ? w[2].toLongLong() : w[3].toLongLong();
                v.points += w[3].toLongLong();
                ++acknowledged[{w[1], name}];
                ++topUps;
            } else if (w[0] == QStringLiteral("CHARGE")) {
                Values& v = expected[w[1]];
                v.visits -= w[2].toLongLong();
                v.balance -= w[3].toLongLong();
                v.swipes += 1;
                ++acknowledged[{w[1], name}];
                ++charges;
            }
        }
    }
    qInfo("%d top-ups, %d charges and %lld removals acknowledged", topUps, charges,
          qlonglong(removed.size()));
    QCOMPARE(removed.size(), removable.size());
    QVERIFY(topUps > 0 && charges > 0);

    // The member table: exactly the members not removed, each with its expected values.
    RecordStore& store = RecordStore::instance();
    store.closeAll();
    setRunDirectory(dir.path());
    QCOMPARE(members::openMemberTableQuietly(), members::OpenResult::Ready);
    QCOMPARE(store.recordCount(), int(rows.size() - removed.size()));
    for (const MemberRow& r : rows) {
        const int record = store.goToFirst(members::kFieldCard, r.card);
        if (removed.contains(r.card)) {
            QCOMPARE(record, 0);
            continue;
        }
        QVERIFY2(record != 0, qPrintable(r.card));
        QCOMPARE(store.findAll(members::kFieldCard, r.card).size(), 1);
        const Values want = expected[r.card];
        const Values got = {qint64(textToNumber(store.readField(members::kFieldVisits))),
                            qint64(textToNumber(store.readField(members::kFieldBalance))),
                            qint64(textToNumber(store.readField(members::kFieldPoints))),
                            qint64(textToNumber(store.readField(members::kFieldSwipes)))};
        if (!(got == want))
            QFAIL(qPrintable(
                QStringLiteral("%1: visits %2 balance %3 points %4 swipes %5, expected %6 %7 %8 %9")
                    .arg(r.card)
                    .arg(got.visits)
                    .arg(got.balance)
                    .arg(got.points)
                    .arg(got.swipes)
                    .arg(want.visits)
                    .arg(want.balance)
                    .arg(want.points)
                    .arg(want.swipes)));
    }

    // The history: per card, the entries of both copies in the order they were appended, each
    // starting from where the one before ended, as many per operator as it acknowledged.
    std::map<QString, QList<QStringList>> entries;
    const auto access = members::history::withHistory([&](RecordStore& s) {
        members::history::forEachEntry(
            s, {}, [&](const QStringList& e) { entries[e.value(members::history::ColCard)].prepend(e); });
    });
    QCOMPARE(access, members::history::Access::Ready);
    using namespace members::history;
    for (const MemberRow& r : rows) {
        const QList<QStringList>& list = entries[r.card];
        std::map<QString, int> perOperator;
        QString visits = r.visits, balance = r.balance, points = r.points;
        for (const QStringList& e : list) {
            ++perOperator[e.value(ColOperator)];
            QCOMPARE(e.value(ColName), r.name);
            QCOMPARE(textToNumber(e.value(ColVisitsBefore)), textToNumber(visits));
            QCOMPARE(textToNumber(e.value(ColBalanceBefore)), textToNumber(balance));
            QCOMPARE(textToNumber(e.value(ColPointsBefore)), textToNumber(points));
            visits = e.value(ColVisitsAfter);
            balance = e.value(ColBalanceAfter);
            points = e.value(ColPointsAfter);
        }
        for (const QString& name : {QStringLiteral("甲"), QStringLiteral("乙")}) {
            const auto it = acknowledged.find({r.card, name});
            QCOMPARE(perOperator[name], it == acknowledged.end() ? 0 : it->second);
        }
    }
    store.closeAll();
}

QTEST_GUILESS_MAIN(TestTwoProcesses)
#include "TestTwoProcesses.moc"
