// The member data on the database server through the storage interface: positions and
// identities, texts kept as the local tables keep them, card numbers unique across counters,
// the chained history and its filters, operators, and counters charging the same cards at once.
#include "app/DataRestore.h"
#include "app/OperatorTable.h"
#include "config/RunDirectory.h"
#include "members/History.h"
#include "members/HistoryChain.h"
#include "members/HistoryCheck.h"
#include "members/Ledger.h"
#include "members/LocalStorage.h"
#include "server/ServerStorage.h"
#include "store/RecordStore.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/Members.h"
#include "tests/support/Tables.h"
#include "tests/support/TempRunDir.h"

#include <QTest>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace quorvel;
using namespace quorvel::server;
using namespace quorvel::test;

namespace {

// A counted-card member with only card, name and phone chosen; visits is 3, which storedMembers
// shows as the second field, as in "777|3|||".
storage::Member named(const QString& card, const QString& name, const QString& phone) {
    storage::Member m;
    m.card = card;
    m.name = name;
    m.phone = phone;
    m.type = QStringLiteral("次卡");
    m.visits = QStringLiteral("3");
    return m;
}

// Adds members in one transaction; their identities in order, empty on failure.
QList<qint64> addAll(ServerStorage& s, QList<storage::Member> members) {
    // The members are taken by value, so add can write each one's new id into the copy before it
    // is collected; on any failure the transaction is dropped uncommitted and an empty list comes
    // back.
    auto tx = s.beginWrite();
    QList<qint64> ids;
    if (!tx)
        return {};
    for (storage::Member& m : members) {
        if (!tx->add(m))
            return {};
        ids.append(m.id);
    }
    return tx->commit() ? ids : QList<qint64>{};
}

// Reads positions 1 through 1000 as "position:card", enough for every test that uses it.
QStringList positions(ServerStorage& s) {
    QStringList out;
    s.readMembers(1, 1000, [&](const storage::MemberAt& m) {
        out.append(QString::number(m.position) + ':' + m.member.card);
    });
    return out;
}

} // namespace

// Each test gets its own fresh database, and each storage() call makes a new ServerStorage with
// its own connection under the given counter name, so two calls act as two counters.
class TestServerStorage : public QObject {
    Q_OBJECT
    PgServer* m_server = nullptr;
    ServerDb m_db;

    const ServerDb& db() const { return m_db; }
    std::unique_ptr<ServerStorage> storage(const QString& counter = QStringLiteral("一号柜台")) {
        return std::make_unique<ServerStorage>(m_db.conninfo(), counter, m_db.password);
    }

  private slots:
    void initTestCase() {
        QString why;
        m_server = PgServer::shared(&why);
        QVERIFY2(m_server, qPrintable(why));
    }
    void init() {
        m_db = freshDatabase(m_server);
        QVERIFY(!m_db.database.isEmpty());
    }
    void cleanupTestCase() { PgServer::shutdown(); }

    // Counts and positions start empty because init made a new database.
    void positionsAndIdentities() {
        auto s = storage();
        QCOMPARE(int(s->openMembers()), int(storage::Open::Ready));
        QCOMPARE(s->memberCount(), 0);
        const QList<qint64> ids =
            addAll(*s, {named("11", "甲", "1"), named("12", "乙", "2"), named("13", "甲", "3"),
                        named("14", "丙", "2"), named("15", "甲", "5")});
        QCOMPARE(ids.size(), 5);
        // Positions run from 1 in insertion order.
        QCOMPARE(positions(*s), (QStringList{"1:11", "2:12", "3:13", "4:14", "5:15"}));
        // Another counter removes the second: later members move down, identities stay.
        auto other = storage(QStringLiteral("二号柜台"));
        {
            // Scoped so the other counter's transaction is committed and closed before s reads
            // again.
            auto tx = other->beginWrite();
            QVERIFY(tx && tx->remove(ids[1]) && tx->commit());
        }
        // Removing card 12 moves 13, 14 and 15 down by one; ids[3] keeps its id while its position
        // goes from 4 to 3.
        QCOMPARE(positions(*s), (QStringList{"1:11", "2:13", "3:14", "4:15"}));
        QCOMPARE(s->memberById(ids[3])->position, 3);
        QCOMPARE(s->memberById(ids[3])->member.card, QStringLiteral("14"));
        QVERIFY(!s->memberById(ids[1]));
        QStringList window;
        // Both bounds are inclusive: from 2 to 3 yields the members at positions 2 and 3, cards 13
        // and 14.
        QVERIFY(s->readMembers(2, 3, [&](const storage::MemberAt& m) { window.append(m.member.card); }));
        QCOMPARE(window, (QStringList{"13", "14"}));
        // A change for the removed member finds nothing to act on.
        {
            // The transaction ends at the close of the scope with nothing written.
            auto tx = s->beginWrite();
            QVERIFY(tx);
            QVERIFY(!tx->member(ids[1]));
        }

        // nextPosition is the position of the following match after the found one, 0 when there is
        // none. For name 甲 the matches sit at 1, 2 and 4 after the removal, so from 1 gives 1 then
        // 2, from 2 gives 2 then 4, from 3 gives 4 then 0, and from 5 finds nothing; card 12 was
        // removed, and an empty phone value finds nothing.
        struct Case {
            storage::Key key;
            QString value;
            int from;
            int position; // 0: none found
            int next;
        };
        const Case cases[] = {
            {storage::Key::Card, "14", 1, 3, 0}, {storage::Key::Card, "12", 1, 0, 0},
            {storage::Key::Name, "甲", 1, 1, 2}, {storage::Key::Name, "甲", 2, 2, 4},
            {storage::Key::Name, "甲", 3, 4, 0}, {storage::Key::Name, "甲", 5, 0, 0},
            {storage::Key::Phone, "2", 1, 3, 0}, {storage::Key::Phone, "", 1, 0, 0},
        };
        for (const Case& c : cases) {
            const storage::Lookup l = s->findMember(c.key, c.value, c.from);
            const QByteArray what = c.value.toUtf8() + " from " + QByteArray::number(c.from);
            QCOMPARE(int(l.open), int(storage::Open::Ready));
            // Every lookup also reports the current member count, 4 after the removal.
            QCOMPARE(l.memberCount, 4);
            QVERIFY2(bool(l.found) == (c.position != 0), what.constData());
            if (l.found)
                QVERIFY2(l.found->position == c.position, what.constData());
            QVERIFY2(l.nextPosition == c.next, what.constData());
        }
    }

    // Positions and the count over thousands of members, with removals in several places: the
    // same as counting in insertion order.
    void positionsOverManyMembers() {
        // 2600 members with names repeating every 100 and phones every 5; eight removals at both
        // ends and in the middle leave 2592.
        auto s = storage();
        QList<storage::Member> many;
        for (int i = 0; i < 2600; ++i)
            many.append(named(QString::number(100000 + i), QStringLiteral("会员%1").arg(i % 100),
                              QString::number(i % 5)));
        const QList<qint64> ids = addAll(*s, many);
        QCOMPARE(ids.size(), 2600);
        {
            auto tx = s->beginWrite();
            for (int i : {0, 5, 1023, 1024, 1500, 2047, 2048, 2599})
                QVERIFY(tx->remove(ids[i]));
            QVERIFY(tx->commit());
        }
        QList<storage::MemberAt> truth;
        QVERIFY(s->readMembers(1, 5000, [&](const storage::MemberAt& m) { truth.append(m); }));
        QCOMPARE(truth.size(), 2592);
        QCOMPARE(s->memberCount(), 2592);
        // A third count, straight from the table over a separate connection, must agree with the
        // storage's.
        QCOMPARE(db().connect().exec("SELECT count(*) FROM members").integer(0, 0), 2592);
        // The i-th member read in order must sit at position i + 1, and lookups by id and by card
        // must report that same position.
        for (int i : {0, 1, 4, 5, 1017, 1018, 1019, 1500, 2000, 2591}) {
            const storage::MemberAt& t = truth[i];
            QCOMPARE(t.position, i + 1);
            QCOMPARE(s->memberById(t.member.id)->position, t.position);
            const storage::Lookup l = s->findMember(storage::Key::Card, t.member.card);
            QCOMPARE(l.memberCount, 2592);
            QCOMPARE(l.found->position, t.position);
        }
        // A name many members share: found in position order from any starting point.
        int from = 1, seen = 0;
        while (true) {
            const storage::Lookup l = s->findMember(storage::Key::Name, QStringLiteral("会员3"), from);
            if (!l.found)
                break;
            QCOMPARE(truth[l.found->position - 1].member.id, l.found->member.id);
            // A next position, when given, must point at a member with the same name.
            QVERIFY(l.nextPosition == 0 || truth[l.nextPosition - 1].member.name == QStringLiteral("会员3"));
            from = l.found->position + 1;
            ++seen;
        }
        int expected = 0;
        for (const storage::MemberAt& t : truth)
            expected += t.member.name == QStringLiteral("会员3");
        QCOMPARE(seen, expected);
    }

    // Texts as the local tables keep them: cut to 30 GBK bytes at a character boundary, refused
    // when GBK cannot hold them; values never become part of a statement.
    void textsKept_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("kept");
        QTest::newRow("chinese") << "张三丰" << true << "张三丰";
        QTest::newRow("cut at 30 bytes") << QString(20, QChar(0x674E)) << true << QString(15, QChar(0x674E));
        QTest::newRow("cut before a split character")
            << ("a" + QString(20, QChar(0x674E))) << true << ("a" + QString(14, QChar(0x674E)));
        QTest::newRow("quote and comment")
            << "x'; DROP TABLE members; --" << true << "x'; DROP TABLE members; --";
        QTest::newRow("placeholder and backslash") << "$1 \\' ;" << true << "$1 \\' ;";
        QTest::newRow("empty") << "" << true << "";
        QTest::newRow("no GBK form") << "Zoë \U0001F600" << false << "";
    }
    void textsKept() {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        QFETCH(QString, kept);
        auto s = storage();
        {
            auto tx = s->beginWrite();
            QVERIFY(tx);
            storage::Member m = named(QStringLiteral("801"), name, QStringLiteral("1"));
            // add reports the refusal itself and, when it accepts, rewrites m.name in place to the
            // form kept.
            QCOMPARE(tx->add(m), accepted);
            if (accepted)
                QCOMPARE(m.name, kept);
            // A refused write ends the transaction: nothing after it is committed.
            QCOMPARE(tx->commit(), accepted);
        }
        // A refused name leaves no member behind.
        QCOMPARE(s->memberCount(), accepted ? 1 : 0);
        if (!accepted)
            return;
        QCOMPARE(s->findMember(storage::Key::Card, QStringLiteral("801")).found->member.name, kept);
        // The same text as a lookup value finds nothing and harms nothing.
        const storage::Lookup l = s->findMember(storage::Key::Card, name);
        QVERIFY(!l.found || name == QLatin1String("801"));
        QCOMPARE(l.memberCount, 1);
    }

    // addMoneyCard leaves one member and one history entry; the changes below are dropped when the
    // transaction goes out of scope uncommitted, so both stay as they were.
    void uncommittedChangesVanish() {
        auto s = storage();
        const qint64 id = addMoneyCard(*s, QStringLiteral("301"), 50);
        QVERIFY(id);
        {
            auto tx = s->beginWrite();
            std::optional<storage::Member> m = tx->member(id);
            QVERIFY(m);
            m->balance = QStringLiteral("0");
            QVERIFY(tx->update(*m));
            storage::Member extra = named(QStringLiteral("302"), QStringLiteral("x"), QString());
            QVERIFY(tx->add(extra));
        } // no commit
        QCOMPARE(storedMembers(m_db), QStringList{QStringLiteral("301|0|50|50|")});
        QCOMPARE(storedHistory(m_db).size(), 1);
    }

    // Two counters adding the same card number at once: one member, one error.
    void cardNumbersUniqueAcrossCounters() {
        // The first counter holds an uncommitted insert of card 777 while the second tries the
        // same number on its own connection in a thread.
        auto one = storage(), two = storage(QStringLiteral("二号柜台"));
        auto a = one->beginWrite();
        QVERIFY(a);
        QVERIFY(!a->memberWithCard(QStringLiteral("777")));
        storage::Member m1 = named(QStringLiteral("777"), QStringLiteral("甲"), QString());
        QVERIFY(a->add(m1));
        // Starts at -1 so a thread that never stored a result cannot pass for a refusal.
        std::atomic<int> second{-1};
        std::thread t([&] {
            auto b = two->beginWrite();
            storage::Member m2 = named(QStringLiteral("777"), QStringLiteral("乙"), QString());
            // Waits for the first to end, then finds the number taken.
            second = b && b->add(m2) && b->commit() ? 1 : 0;
        });
        // Gives the thread time to reach its add and wait on the first transaction before that one
        // commits.
        QTest::qWait(300);
        QVERIFY(a->commit());
        t.join();
        // The second counter's write failed, and the single row is the first counter's member.
        QCOMPARE(second.load(), 0);
        QCOMPARE(storedMembers(m_db), QStringList{QStringLiteral("777|3|||")});
        QCOMPARE(two->findMember(storage::Key::Card, QStringLiteral("777")).found->member.name,
                 QStringLiteral("甲"));
    }

    // Two top-ups, then four charges alternating between the cards: card 501 is charged 10 and 12,
    // card 502 11 and 13, so six entries. The clock times fall one second before a midnight,
    // exactly on it, that evening, and the next morning.
    void historyChainedAndFiltered() {
        auto s = storage(QStringLiteral("三号柜台"));
        const qint64 a = addMoneyCard(*s, QStringLiteral("501"), 100);
        const qint64 b = addMoneyCard(*s, QStringLiteral("502"), 100);
        QVERIFY(a && b);
        const QDateTime days[] = {
            QDateTime(QDate(2026, 12, 11), QTime(23, 59, 59)), QDateTime(QDate(2026, 12, 12), QTime(0, 0, 0)),
            QDateTime(QDate(2026, 12, 12), QTime(18, 30, 0)), QDateTime(QDate(2026, 12, 13), QTime(8, 0, 0))};
        for (int i = 0; i < 4; ++i) {
            const QDateTime at = days[i];
            members::history::setClockForTesting([at] { return at; });
            QCOMPARE(int(chargeMoney(*s, i % 2 ? b : a, 10 + i, QStringLiteral("店员"))), int(Charged::Done));
        }
        members::history::setClockForTesting({});
        const QList<QStringList> all = storedHistory(m_db);
        QCOMPARE(all.size(), 6);
        QCOMPARE(brokenChains(m_db), QString());
        // The last field of each entry is the counter that wrote it.
        QCOMPARE(all.last().last(), QStringLiteral("三号柜台"));
        QCOMPARE(int(s->historyAccess()), int(storage::HistoryAccess::Ready));

        // A limit of -1 means no limit; count is what countHistory reports for the filter,
        // regardless of offset and limit.
        struct Case {
            storage::HistoryFilter filter;
            qint64 offset, limit;
            QStringList amounts; // newest first
            qint64 count;
        };
        // The day-only filter finds 11 (at midnight) and 12 but not 10 at one second before, so
        // both bounds take whole days. Offset 1 and limit 2 over all four charges, newest first
        // 13, 12, 11, 10, give 12 and 11 while the count stays 4.
        const QDate d12(2026, 12, 12);
        const Case cases[] = {
            {{QStringLiteral("501"), std::nullopt, std::nullopt, QStringLiteral("刷卡")},
             0,
             -1,
             {"12", "10"},
             2},
            {{QString(), d12, d12, QString()}, 0, -1, {"12", "11"}, 2},
            {{QString(), d12, std::nullopt, QStringLiteral("刷卡")}, 0, -1, {"13", "12", "11"}, 3},
            {{QString(), std::nullopt, std::nullopt, QStringLiteral("刷卡")}, 1, 2, {"12", "11"}, 4},
            {{QStringLiteral("nobody"), std::nullopt, std::nullopt, QString()}, 0, -1, {}, 0},
        };
        for (const Case& c : cases) {
            QStringList amounts;
            QVERIFY(s->readHistory(c.filter, c.offset, c.limit,
                                   [&](const storage::HistoryEntry& e) { amounts.append(e.value(5)); }));
            QCOMPARE(amounts, c.amounts);
            QCOMPARE(s->countHistory(c.filter), c.count);
        }
    }

    // The day's takings per counter and for all, from the entries each counter wrote.
    void totalsPerCounter() {
        // Card 701 is topped up by the first counter the day before; card 702 by the second on the
        // day itself.
        auto one = storage(QStringLiteral("一号柜台")), two = storage(QStringLiteral("二号柜台"));
        const QDateTime day(QDate(2026, 12, 12), QTime(10, 0, 0)),
            before(QDate(2026, 12, 11), QTime(23, 0, 0));
        members::history::setClockForTesting([before] { return before; });
        const qint64 a = addMoneyCard(*one, QStringLiteral("701"), 100); // the day before: not counted
        members::history::setClockForTesting([day] { return day; });
        const qint64 b = addMoneyCard(*two, QStringLiteral("702"), 40);
        QVERIFY(a && b);
        // Takings go to the counter that wrote the entry, not the one that added the card: the
        // first counter charges 7, the second 3 + 10 = 13.
        QCOMPARE(int(chargeMoney(*one, a, 7, QStringLiteral("店员"))), int(Charged::Done));
        QCOMPARE(int(chargeMoney(*two, a, 3, QStringLiteral("店员"))), int(Charged::Done));
        QCOMPARE(int(chargeMoney(*two, b, 10, QStringLiteral("店员"))), int(Charged::Done));
        members::history::setClockForTesting({});
        // The same totals are filled twice; 140 rather than 180 on the second call shows it does
        // not add to what the first call left.
        ServerStorage::CounterTotals t;
        QVERIFY(one->totalsPerCounter(day.date(), day.date(), &t));
        QCOMPARE(t.perCounter.size(), size_t(2));
        QCOMPARE(t.perCounter[QStringLiteral("一号柜台")].moneyCharged, 7.0);
        // Card 701 was added the day before, so on the day alone the first counter has no new
        // member.
        QCOMPARE(t.perCounter[QStringLiteral("一号柜台")].newMembers, 0);
        QCOMPARE(t.perCounter[QStringLiteral("二号柜台")].moneyCharged, 13.0);
        QCOMPARE(t.perCounter[QStringLiteral("二号柜台")].toppedUp, 40.0);
        QCOMPARE(t.perCounter[QStringLiteral("二号柜台")].newMembers, 1);
        QCOMPARE(t.all.moneyCharged, 20.0);
        QCOMPARE(t.all.toppedUp, 40.0);
        // Widening the range to the day before brings in the 100 top-up and the first counter's
        // new member.
        QVERIFY(one->totalsPerCounter(before.date(), day.date(), &t));
        QCOMPARE(t.all.toppedUp, 140.0);
        QCOMPARE(t.perCounter[QStringLiteral("一号柜台")].newMembers, 1);
    }

    // A fresh database has no operators, and reading them still reports Ready.
    void operatorsOnTheServer() {
        auto s = storage();
        QList<storage::Operator> ops;
        QCOMPARE(int(s->readOperators(&ops)), int(storage::Open::Ready));
        QVERIFY(ops.isEmpty());
        storage::Operator boss{0, QStringLiteral("店长"), QStringLiteral("plain-1"), true};
        storage::Operator clerk{0, QStringLiteral("收银员"), QStringLiteral("plain-2"), false};
        // addOperator fills in the id, so the read-back list compares equal to the structs as
        // added.
        QVERIFY(s->addOperator(boss));
        QVERIFY(s->addOperator(clerk));
        QVERIFY(s->readOperators(&ops) == storage::Open::Ready);
        QCOMPARE(ops, (QList<storage::Operator>{boss, clerk}));
        // Replaced only while the record still holds what was read.
        QVERIFY(s->replaceOperatorPassword(boss, QStringLiteral("hash-1")));
        // boss still holds the password as it was read before the first change, so this second
        // replacement finds the record changed and is refused.
        QVERIFY(!s->replaceOperatorPassword(boss, QStringLiteral("hash-again")));
        QVERIFY(s->readOperators(&ops) == storage::Open::Ready);
        QCOMPARE(ops[0].password, QStringLiteral("hash-1"));
        QCOMPARE(ops[1].password, QStringLiteral("plain-2"));
    }

    // Two programs on two connections, each taking the right from the administrator the other
    // is logged in as, at the same moment: one is refused, one administrator is always left;
    // an operator removed meanwhile is not changed in its place.
    void operatorsKeepAnAdministrator_data() {
        QTest::addColumn<bool>("firstDemotes"); // else removes
        QTest::addColumn<bool>("secondDemotes");
        QTest::newRow("both remove") << false << false;
        QTest::newRow("remove and demote") << false << true;
        QTest::newRow("both demote") << true << true;
    }
    // Two administrators, and each side removes or demotes the one the other side is not;
    // whichever commits second would leave none, so exactly one side must get LastAdministrator.
    // 15 rounds repeat the race.
    void operatorsKeepAnAdministrator() {
        QFETCH(bool, firstDemotes);
        QFETCH(bool, secondDemotes);
        using Change = storage::OperatorChange;
        auto one = storage(QStringLiteral("柜台一")), two = storage(QStringLiteral("柜台二"));
        // Connecting first makes the tables, so the direct DELETE below has a table to act on.
        QCOMPARE(int(one->connect()), int(Failure::None)); // the tables made
        const server::PgConnection direct = m_db.connect();
        QVERIFY(direct.isOk());
        const int rounds = 15;
        for (int round = 0; round < rounds; ++round) {
            storage::Operator first{0, QStringLiteral("店长"), QStringLiteral("h1"), true};
            storage::Operator second{0, QStringLiteral("组长"), QStringLiteral("h2"), true};
            // Each round starts again from exactly two administrators with new ids.
            QVERIFY(direct.exec("DELETE FROM operators").ok());
            QVERIFY(one->addOperator(first) && one->addOperator(second));
            std::atomic<int> ready{0};
            // Each side counts itself ready and spins until both are, so the two changes start
            // together.
            auto act = [&](ServerStorage& s, qint64 other, bool demote) {
                ++ready;
                while (ready.load() < 2) {
                }
                return demote ? s.changeOperator(other, QStringLiteral("x"), std::nullopt, false)
                              : s.removeOperator(other);
            };
            // Failed as the starting value, so a side that never assigned its result would not
            // match the expected pair.
            Change a = Change::Failed, b = Change::Failed;
            std::thread t([&] { a = act(*one, second.id, firstDemotes); });
            b = act(*two, first.id, secondDemotes);
            t.join();
            // Sorted, because either thread may be the one refused.
            QList<int> outcomes{int(a), int(b)};
            std::sort(outcomes.begin(), outcomes.end());
            QCOMPARE(outcomes, (QList<int>{int(Change::Done), int(Change::LastAdministrator)}));
            const server::PgResult left = direct.exec("SELECT count(*) FROM operators WHERE administrator");
            QCOMPARE(left.integer(0, 0), 1);
        }
        // Gone: neither changed nor removed, and no other operator in its place.
        storage::Operator clerk{0, QStringLiteral("收银"), QStringLiteral("h3"), false};
        QVERIFY(one->addOperator(clerk));
        QCOMPARE(int(two->removeOperator(clerk.id)), int(Change::Done));
        QCOMPARE(int(one->changeOperator(clerk.id, QStringLiteral("y"), std::nullopt, false)),
                 int(Change::Gone));
        QCOMPARE(int(one->removeOperator(clerk.id)), int(Change::Gone));
        // No row took the new name, so the change did not land on some other operator.
        const server::PgResult names = direct.exec("SELECT count(*) FROM operators WHERE name = 'y'");
        QCOMPARE(names.integer(0, 0), 0);
    }

    // A shop's data moved into an empty database: record by record the same, the chain too;
    // a database already in use is refused and left as it was.
    void uploadIntoAnEmptyDatabase() {
        // One operator, two money cards topped up with 80 and 20, and one counted member with 3
        // visits added without history.
        auto source = storage(QStringLiteral("分店"));
        storage::Operator boss{0, QStringLiteral("店长"), QStringLiteral("h1"), true};
        QVERIFY(source->addOperator(boss));
        const qint64 a = addMoneyCard(*source, QStringLiteral("401"), 80);
        const qint64 b = addMoneyCard(*source, QStringLiteral("402"), 20);
        QVERIFY(
            addAll(*source, {named(QStringLiteral("403"), QStringLiteral("次卡会员"), QStringLiteral("9"))})
                .size() == 1);
        QVERIFY(a && b);
        // Charges of 30 and 5 leave balances of 50 and 15, the 65 the upload reports; the 100 in
        // points equals the two top-ups, 80 + 20.
        QCOMPARE(int(chargeMoney(*source, a, 30, QStringLiteral("店员"))), int(Charged::Done));
        QCOMPARE(int(chargeMoney(*source, b, 5, QStringLiteral("店员"))), int(Charged::Done));

        const ServerDb target = freshDatabase(m_server);
        ServerStorage t(target.conninfo(), QStringLiteral("总店"), target.password);
        const ServerStorage::Upload up = t.uploadFrom(*source);
        QCOMPARE(int(up.status), int(ServerStorage::Upload::Done));
        QCOMPARE(up.operators, 1);
        QCOMPARE(up.members, 3);
        // Four entries: two top-ups and two charges; the member added through addAll wrote none.
        QCOMPARE(up.entries, 4);
        QCOMPARE(up.balances, 65.0);
        QCOMPARE(up.visits, 3.0);
        QCOMPARE(up.points, 100.0);
        QCOMPARE(storedMembers(target), storedMembers(m_db));
        QList<QStringList> moved = storedHistory(target), original = storedHistory(m_db);
        QCOMPARE(moved.size(), original.size());
        for (int i = 0; i < moved.size(); ++i) {
            // Each moved entry carries the target's counter name in its last field; every other
            // field matches the source.
            QCOMPARE(moved[i].last(), QStringLiteral("总店"));
            QCOMPARE(moved[i].mid(0, moved[i].size() - 1), original[i].mid(0, original[i].size() - 1));
        }
        QList<storage::Operator> ops;
        QVERIFY(t.readOperators(&ops) == storage::Open::Ready);
        QCOMPARE(ops.size(), 1);
        QCOMPARE(ops[0].name, QStringLiteral("店长"));

        // Once more: the database holds data now.
        QCOMPARE(int(t.uploadFrom(*source).status), int(ServerStorage::Upload::NotEmpty));
        QCOMPARE(storedMembers(target).size(), 3);
        QCOMPARE(storedHistory(target).size(), 4);
    }

    // A shop whose clock was once set back: its entries reach the server in the order the
    // local history holds them, not sorted by their times, and chained as they were there.
    void uploadKeepsTheOrderOfRecord() {
        namespace h = members::history;
        // Builds local tables in a temporary run directory: an operator table and a member table
        // holding one money card with 100.
        TempRunDir dir;
        MemberRow card;
        card.card = QStringLiteral("1");
        card.name = QStringLiteral("会员1");
        card.type = QStringLiteral("储蓄卡");
        card.visits = QStringLiteral("0");
        card.balance = QStringLiteral("100");
        card.points = QStringLiteral("0");
        QVERIFY(
            makeOperatorTable(dir.file(QStringLiteral("gly.dat")), {{QStringLiteral("店长"), "1", true}}));
        QVERIFY(makeMemberTable(dir.file(QStringLiteral("thy.dat")), {card}));
        setRunDirectory(dir.path());
        members::LocalStorage local;
        QCOMPARE(int(local.openMembers()), int(storage::Open::Ready));
        const qint64 id = local.findMember(storage::Key::Card, QStringLiteral("1")).found->member.id;
        int none = 0;
        // The local history starts empty.
        QVERIFY(local.readHistoryInOrder([&](const storage::HistoryEntry&) { ++none; })); // none yet
        QCOMPARE(none, 0);
        struct Step {
            QTime at;
            const char* amount; // charged; a top-up when negative
        };
        // Times go back and forth, 10:00 then 9:30 then 9:45 then 11:00; a leading minus makes the
        // step a top-up of the rest of the amount.
        const Step steps[] = {
            {QTime(10, 0), "10"}, {QTime(9, 30), "5"}, {QTime(9, 45), "-20"}, {QTime(11, 0), "1"}};
        for (const Step& step : steps) {
            const QDateTime at(QDate(2026, 12, 13), step.at);
            h::setClockForTesting([at] { return at; });
            const QString amount = QString::fromLatin1(step.amount);
            const bool done = amount.startsWith('-')
                                  ? members::ledger::topUp(local, id, "1", {}, amount.mid(1), "店长").done()
                                  : members::ledger::chargeMoney(local, id, "1", amount, "1", "店长").done();
            QVERIFY2(done, step.amount);
        }
        h::setClockForTesting({});
        // The history records as they lie in the local member table, in stored order.
        const QList<QStringList> here =
            recordsInside(dir.file(QStringLiteral("thy.dat")), h::historyFields());

        ServerStorage t(m_db.conninfo(), QStringLiteral("总店"), m_db.password);
        const ServerStorage::Upload up = t.uploadFrom(local);
        // Closes the tables the local storage opened before the run directory is cleared.
        RecordStore::instance().closeAll();
        setRunDirectory(QString());
        QCOMPARE(int(up.status), int(ServerStorage::Upload::Done));
        const QList<QStringList> there = storedHistory(m_db);
        QCOMPARE(there.size(), 4);
        QStringList times;
        for (int i = 0; i < there.size(); ++i) {
            // Every field up to the chain field matches the local record at the same index, so
            // order and chaining carried over.
            QCOMPARE(there[i].mid(0, h::ColChain + 1), here.value(i));
            // From index 11 on the time field holds the time of day, as the expected list shows.
            times.append(there[i][h::ColTime].mid(11));
        }
        QCOMPARE(times, (QStringList{"10:00:00", "09:30:00", "09:45:00", "11:00:00"}));
        QCOMPARE(brokenChains(m_db), QString());
    }

    // The server's data written as a backup folder's table files: the program takes the folder
    // for a backup, reads the members back, and finds the history chained and fitting them.
    void copiedAsLocalTables() {
        // Two operators, two money cards of 100 and 50, charged 30 and 5, so four history entries.
        auto s = storage();
        storage::Operator boss{0, QStringLiteral("店长"), QStringLiteral("h1"), true};
        storage::Operator clerk{0, QStringLiteral("收银员"), QStringLiteral("h2"), false};
        QVERIFY(s->addOperator(boss) && s->addOperator(clerk));
        const qint64 a = addMoneyCard(*s, QStringLiteral("601"), 100);
        const qint64 b = addMoneyCard(*s, QStringLiteral("602"), 50);
        QVERIFY(a && b);
        QCOMPARE(int(chargeMoney(*s, a, 30, QStringLiteral("店员"))), int(Charged::Done));
        QCOMPARE(int(chargeMoney(*s, b, 5, QStringLiteral("店员"))), int(Charged::Done));

        TempRunDir dir;
        const QString folder = dir.file(QStringLiteral("copy"));
        QVERIFY(QDir().mkdir(folder));
        // Without the operator table's fields the copy is refused and writes nothing into the
        // folder.
        QVERIFY(!s->copyTablesTo(folder)); // the operator table's fields not given
        QVERIFY(QDir(folder).isEmpty());
        s->setOperatorTableFields(operators::fieldList());
        QVERIFY(s->copyTablesTo(folder));
        // A second copy into the folder now holding the tables is refused.
        QVERIFY(!s->copyTablesTo(folder)); // never over files already there
        // The settings file is the backup's own business, beside the tables.
        QVERIFY(writeBytes(folder + QStringLiteral("/配置文件.ini"), QByteArray("[x]\r\n")));
        // The backup check is made only after the settings file is written beside the tables.
        QVERIFY(backup::checkBackup(folder).ok);

        QCOMPARE(memberCount(folder + QStringLiteral("/thy.dat")), 2);
        // The first member's balance, 100 - 30 = 70, sits at index 7; the second's is 50 - 5 = 45.
        QCOMPARE(readMember(folder + QStringLiteral("/thy.dat"), 1),
                 (QStringList{"0", "601", "会员601", "", "", "储蓄卡", "0", "70", "", "100", "", "1"}));
        QCOMPARE(readMember(folder + QStringLiteral("/thy.dat"), 2).value(7), QStringLiteral("45"));
        // Closes every open table before the copy's operator table is opened through its own
        // RecordStore.
        RecordStore::instance().closeAll();
        {
            RecordStore ops;
            QVERIFY(
                ops.openTable(folder + QStringLiteral("/gly.dat"), kTablePassword, operators::fieldList()));
            const QList<operators::Operator> all = operators::readAll(ops);
            QCOMPARE(all.size(), 2);
            QCOMPARE(all[0].name, QStringLiteral("店长"));
            QVERIFY(all[0].administrator);
            QCOMPARE(all[1].password, QStringLiteral("h2"));
            QVERIFY(!all[1].administrator);
        }
        // Points the run directory at the copy so checkHistory reads its tables, then restores it.
        setRunDirectory(folder);
        const members::history::CheckResult check = members::history::checkHistory();
        RecordStore::instance().closeAll();
        setRunDirectory(QString());
        QCOMPARE(int(check.access), int(members::history::Access::Ready));
        QCOMPARE(check.entries, 4);
        QCOMPARE(check.members, 2);
        QCOMPARE(check.unchecked, 0);
        QVERIFY2(check.findings.isEmpty(), qPrintable(check.details()));
    }

    // Four counters charging the same two cards at once: every acknowledged charge is in the
    // balance and has its one history entry, and no balance goes below zero.
    void countersAtOnce() {
        // Card 901 holds 150, card 902 enough that no charge can run it short.
        auto setup = storage();
        const qint64 a = addMoneyCard(*setup, QStringLiteral("901"), 150);
        const qint64 b = addMoneyCard(*setup, QStringLiteral("902"), 100000);
        QVERIFY(a && b);
        // Each counter charges 901 alternately 1 and 2, 60 per counter and 240 in all, more than
        // the 150 it holds, so some charges must come back Short; 902 takes 3 each time, 480 in
        // all.
        constexpr int kCounters = 4, kRounds = 40;
        std::atomic<int> doneA{0}, shortA{0}, doneB{0}, failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kCounters; ++t)
            threads.emplace_back([&, t] {
                // Two pairs of counters under one name each (a settings file copied from one counter
                // to another): each pair shares a chain, made by whichever appends first.
                ServerStorage s(m_db.conninfo(), QStringLiteral("柜台%1").arg(t % 2), m_db.password);
                // t is captured by value so each thread keeps its own counter index.
                for (int i = 0; i < kRounds; ++i) {
                    switch (chargeMoney(s, a, 1 + (i % 2), QStringLiteral("店员"))) {
                    case Charged::Done:
                        ++doneA;
                        break;
                    case Charged::Short:
                        ++shortA;
                        break;
                    default:
                        ++failed;
                    }
                    (chargeMoney(s, b, 3, QStringLiteral("店员")) == Charged::Done ? doneB : failed)++;
                }
            });
        for (std::thread& t : threads)
            t.join();
        // Any charge neither Done nor Short on 901, or not Done on 902, counts as failed.
        QCOMPARE(failed.load(), 0);
        QCOMPARE(doneB.load(), kCounters * kRounds);
        QCOMPARE(doneA + shortA, kCounters * kRounds);
        // The history is the ledger of what was acknowledged.
        const QList<QStringList> history = storedHistory(m_db);
        // Two top-ups plus one entry per acknowledged charge.
        QCOMPARE(history.size(), 2 + doneA + doneB);
        QCOMPARE(brokenChains(m_db), QString());
        namespace h = members::history;
        int takenFromA = 0;
        // Holds each card's balance after its latest entry; the next entry on that card must start
        // from it.
        QMap<QString, QString> last;
        for (const QStringList& e : history) {
            if (e[h::ColKind] == QStringLiteral("刷卡") && e[h::ColCard] == QLatin1String("901"))
                takenFromA += e[h::ColAmount].toInt();
            // Each change starts from the one before it on the same card: none was lost.
            if (last.contains(e[h::ColCard]))
                QCOMPARE(e[h::ColBalanceBefore], last[e[h::ColCard]]);
            last[e[h::ColCard]] = e[h::ColBalanceAfter];
        }
        // What was taken from 901 never exceeds what it held.
        QVERIFY(takenFromA <= 150);
        QVERIFY(shortA > 0); // more was asked than the card held
        // Each card's balance is its top-up less what was acknowledged, and its last field counts
        // the charges made on it.
        QCOMPARE(
            storedMembers(m_db),
            (QStringList{QStringLiteral("901|0|%1|150|%2").arg(150 - takenFromA).arg(doneA.load()),
                         QStringLiteral("902|0|%1|100000|%2").arg(100000 - 3 * doneB).arg(doneB.load())}));
    }
};

// No GUI is needed for the storage tests.
QTEST_GUILESS_MAIN(TestServerStorage)
#include "TestServerStorage.moc"
