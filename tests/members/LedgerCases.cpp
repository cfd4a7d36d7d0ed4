// The ledger's rules without a window: every change to a member as a table of cases, over
// whichever storage the fixture gives.
#include "tests/members/LedgerCases.h"

#include "members/History.h"
#include "members/Ledger.h"

#include <QtTest>

#include <functional>

using namespace quorvel;
using namespace quorvel::test;
using namespace quorvel::members::ledger;
using quorvel::storage::HistoryEntry;
using quorvel::storage::Member;
namespace history = quorvel::members::history;

// Registers Result as a Qt meta-type so that QTest::addColumn<Result> and QFETCH can carry it as a
// column of the data tables below.
Q_DECLARE_METATYPE(quorvel::members::ledger::Result)

namespace {

// The one moment every history entry is stamped with, once initTestCase installs it as the history
// clock; expected entries format this same value with history::kTimeFormat, so they compare
// exactly whenever the suite runs.
const QDateTime kNow(QDate(2024, 5, 1), QTime(10, 15, 30));
// Operator passed to every ledger call; expected history entries carry it as their clerk.
const QString kClerk = QStringLiteral("店员甲");

// One copy of the shop, in this order (positions 1..7 of the copy). Copy 0 holds the cards
// "1001".."1007"; copy k the cards "k1001".."k1007". Each case acts on a copy of its own, so the
// table stays open from case to case (opening a protected table is what costs the time).
QList<MemberRow> shop(int copy) {
    // Builds one stored row as text. The copy number is put in front of the card number, e.g. copy
    // 12 and card 1003 give "121003", and name and phone are built from that card, so every row of
    // every copy is distinct.
    auto row = [copy](int card, const char* type, const char* visits, const char* balance, const char* points,
                      const char* swipes) {
        MemberRow r;
        // Copy 0 gets no prefix, so its cards are plain "1001".."1007"; the cases that reuse
        // shop(0) in a table of their own, and the "card box changed" case that types "1001",
        // depend on this.
        r.card = (copy == 0 ? QString() : QString::number(copy)) + QString::number(card);
        r.name = QStringLiteral("会员") + r.card;
        r.phone = QStringLiteral("139") + r.card;
        r.type = QString::fromUtf8(type);
        r.visits = QString::fromUtf8(visits);
        r.balance = QString::fromUtf8(balance);
        r.operatorName = QStringLiteral("店长");
        r.points = QString::fromUtf8(points);
        r.signUp = QStringLiteral("2018年3月5日");
        r.swipes = QString::fromUtf8(swipes);
        return r;
    };
    // The order must match the card numbers: shopMember finds position p by the card 1000 + p, so
    // row k here must carry card 1000 + k.
    return {
        row(1001, "次卡", "5", "", "100", "4"),             // count card with visits
        row(1002, "储蓄卡", "", "100", "100", ""),          // stored-value card
        row(1003, "无限卡", "", "0.3", "0.1", "2"),         // unlimited card, few points
        row(1004, "次卡", "0", "", "10", "9"),              // count card used up
        row(1005, "储蓄卡", "", "99999999999.99", "5", ""), // balance at the stored form's limit
        row(1006, "次卡", "0.5", "", "", ""),               // half a visit left
        row(1007, "储蓄卡", "", "", "", ""),                // nothing stored yet
    };
}
// init fails a case once m_copy reaches this count, so it bounds how many rows the suite can give
// a copy of their own.
constexpr int kCopies = 160;

// The eleven stored text fields without the identity, for checks where only the values matter: the
// fields of a new member, or the member that remove hands back.
QStringList valuesOf(const Member& m) {
    return {m.card,    m.name,         m.gender, m.phone,  m.type,  m.visits,
            m.balance, m.operatorName, m.points, m.signUp, m.swipes};
}

// The operations by name, on a member as recognised before the call.
using Operation = std::function<Outcome(storage::Storage&, const Member& recognised)>;

// The list is taken by value, so the caller's copy is untouched; an id not in the list gives it
// back unchanged.
QList<Member> without(QList<Member> list, qint64 id) {
    list.removeIf([id](const Member& m) { return m.id == id; });
    return list;
}

} // namespace

// All 160 copies go into one table, 7 × 160 = 1120 rows, so the costly opening happens once for
// the whole suite; a failed start reports the fixture's reason.
void LedgerCases::initTestCase() {
    QList<MemberRow> rows;
    for (int copy = 0; copy < kCopies; ++copy)
        rows += shop(copy);
    QString why;
    QVERIFY2(m_fixture.start(rows, &why), qPrintable(why));
    // Set before any case writes history, so every entry gets kNow; cleanupTestCase puts the real
    // clock back with an empty function.
    history::setClockForTesting([] { return kNow; });
}

void LedgerCases::cleanupTestCase() {
    history::setClockForTesting({});
    m_fixture.finish();
}

// Moves to a fresh copy before each row, so no row sees members an earlier row changed; once the
// copies run out the case fails rather than reuse one.
void LedgerCases::init() {
    ++m_copy;
    QVERIFY(m_copy < kCopies);
}

// Turns off any write failure a case left on, e.g. when its checks returned early, and restores
// the shared table after the cases that switched to one of their own with useOwn.
void LedgerCases::cleanup() {
    m_fixture.makeWritesFail(LedgerFixture::Failing::Nothing);
    m_fixture.backToShop();
}

// Reads every member from position 1 through memberCount, in stored order. A failed read only
// warns and returns what was gathered, so the comparisons against it fail instead of this helper.
QList<Member> LedgerCases::members() {
    QList<Member> out;
    const bool read = store().readMembers(1, store().memberCount(),
                                          [&](const storage::MemberAt& at) { out.append(at.member); });
    if (!read)
        qWarning("members could not be read");
    return out;
}

// Position p of the current copy: m_copy 12 and position 3 give "12" followed by "1003", i.e.
// "121003". A card not found gives a default Member after a warning.
Member LedgerCases::shopMember(int position) {
    const QString card = QString::number(m_copy) + QString::number(1000 + position);
    const storage::Lookup l = store().findMember(storage::Key::Card, card);
    if (!l.found)
        qWarning("no member %s", qPrintable(card));
    return l.found ? l.found->member : Member{};
}

// A default Member when the id is gone, e.g. after a removal, so comparisons then fail on its
// values.
Member LedgerCases::byId(qint64 id) {
    const std::optional<storage::MemberAt> at = store().memberById(id);
    return at ? at->member : Member{};
}

// Storage that keeps no history counts as zero entries without being asked; the empty filter
// counts every entry.
qint64 LedgerCases::historyCount() {
    return store().historyAccess() == storage::HistoryAccess::NoHistory ? 0 : store().countHistory({});
}

// Reads a single entry starting at offset 0 with no filter; if nothing is read the default
// HistoryEntry comes back and the comparison against an expected entry fails.
HistoryEntry LedgerCases::latestEntry() {
    HistoryEntry latest;
    store().readHistory({}, 0, 1, [&](const HistoryEntry& e) { latest = e; });
    return latest;
}

// Drops the changed member from both lists and compares the rest pairwise in order, so a write
// that touched, reordered or removed any other member fails here; the changed member itself is
// checked by the caller.
void LedgerCases::expectOthersUnchanged(const QList<Member>& before, const QList<Member>& after,
                                        qint64 changed) {
    const QList<Member> expected = without(before, changed);
    const QList<Member> others = without(after, changed);
    QCOMPARE(others.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(others[i], expected[i]);
}

// --- charges, top-ups, redemptions -------------------------------------------------------------

void LedgerCases::moneyAndVisits_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("first");  // visits (top-up, charges) or points (redemption)
    QTest::addColumn<QString>("second"); // amount
    QTest::addColumn<Result>("result");
    // visits, balance, points, swipes afterwards (a refusal: as they were)
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QString>("entryKind");
    QTest::addColumn<QString>("entryAmount");

    const QString swipe = QStringLiteral("刷卡"), topUp = QStringLiteral("充值"),
                  redemption = QStringLiteral("积分兑换");
    // Adds one row; each "visits" or "money" row gets a twin run through swipeCard with the same
    // inputs and the same expected result, values and entry, so a swipe must charge exactly as the
    // direct call does.
    auto add = [](const char* name, const char* op, int position, const char* first, const char* second,
                  Result result, QStringList after, const QString& kind = {}, const char* amount = "") {
        QTest::newRow(name) << QString::fromUtf8(op) << position << QString::fromUtf8(first)
                            << QString::fromUtf8(second) << result << after << kind
                            << QString::fromUtf8(amount);
        // Every charge again as the counter makes it: by the card number alone.
        if (qstrcmp(op, "visits") == 0 || qstrcmp(op, "money") == 0)
            QTest::addRow("%s, swiped by card", name)
                << QStringLiteral("swipe") << position << QString::fromUtf8(first) << QString::fromUtf8(second)
                << result << after << kind << QString::fromUtf8(amount);
    };
    using R = Result;
    // Swipes of a count card: one visit from "充值次数", one more in "刷卡次数".
    add("count card swiped", "visits", 1, "1", "", R::Done, {"4", "", "100", "5"}, swipe, "1");
    // A count card at "0" is refused and keeps its 0 visits and 9 swipes; this is the one refusal
    // allowed to come without a message.
    add("count card used up", "visits", 4, "1", "", R::VisitsUsedUp, {"0", "", "10", "9"});
    // A fraction still counts as a visit left: 0.5 − 1 is stored as "-0.5", and swipes go from ""
    // to "1".
    add("half a visit left is a visit", "visits", 6, "1", "", R::Done, {"-0.5", "", "", "1"}, swipe, "1");
    // Charging zero visits is refused as malformed, not done with nothing to write.
    add("no visit charged", "visits", 1, "0", "", R::Malformed, {"5", "", "100", "4"});
    // Swipes of a money card: the amount from "充值金额", one visit in "刷卡次数".
    add("money card charged", "money", 2, "1", "30.5", R::Done, {"", "69.5", "100", "1"}, swipe, "30.5");
    // Spending exactly the balance is allowed and leaves "0", not "".
    add("whole balance spent", "money", 2, "1", "100", R::Done, {"", "0", "100", "1"}, swipe, "100");
    // 0.3 − 0.1 must be stored as "0.2" and not as a binary fraction close to it; swipes go from 2
    // to 3.
    add("decimal change kept exact", "money", 3, "1", "0.1", R::Done, {"", "0.2", "0.1", "3"}, swipe, "0.1");
    // 100.01 is one cent more than the 100 held, so nothing is charged and no swipe is counted.
    add("balance short by a cent", "money", 2, "1", "100.01", R::BalanceShort, {"", "100", "100", ""});
    // An empty balance counts as nothing held, so even 1 is short.
    add("empty balance", "money", 7, "1", "1", R::BalanceShort, {"", "", "", ""});
    // A negative charge is treated as no amount at all rather than as a credit.
    add("negative charge credits nothing", "money", 2, "1", "-5", R::AmountMissing, {"", "100", "100", ""});
    add("no amount", "money", 2, "1", "", R::AmountMissing, {"", "100", "100", ""});
    add("malformed amount", "money", 2, "1", "3-0", R::Malformed, {"", "100", "100", ""});
    // An amount with more decimals than the stored form keeps is refused rather than rounded.
    add("amount beyond the stored form", "money", 2, "1", "0.00000000000001", R::NotExact,
        {"", "100", "100", ""});
    // 99999999999.99 − 0.001 would need a third decimal, so the charge is refused though the
    // balance covers it.
    add("change beyond the stored form", "money", 5, "1", "0.001", R::NotExact,
        {"", "99999999999.99", "5", ""});
    // Top-ups by the stored type: visits for a count card, money for the others; points either way.
    add("money card topped up", "topUp", 2, "", "50", R::Done, {"", "150", "150", ""}, topUp, "50");
    // A count card takes the typed visits, 5 + 10 = 15, and the amount only as points, 100 + 200 =
    // 300; its balance stays "".
    add("count card topped up", "topUp", 1, "10", "200", R::Done, {"15", "", "300", "4"}, topUp, "200");
    add("visits typed for a money card ignored", "topUp", 2, "7", "50", R::Done, {"", "150", "150", ""},
        topUp, "50");
    // A negative top-up is a correction: 100 − 50 leaves balance and points both at "50".
    add("correction within the balance", "topUp", 2, "", "-50", R::Done, {"", "50", "50", ""}, topUp, "-50");
    // 100 − 150 would leave −50, so nothing is written.
    add("correction below the balance", "topUp", 2, "", "-150", R::BalanceBelowZero, {"", "100", "100", ""});
    // The balance could take it, 0.3 − 0.2 = 0.1, but the points could not, 0.1 − 0.2 < 0, so the
    // whole top-up is refused.
    add("correction below the points", "topUp", 3, "", "-0.2", R::PointsBelowZero, {"", "0.3", "0.1", "2"});
    // 5 − 6 visits would leave −1.
    add("correction below the visits", "topUp", 1, "-6", "0", R::VisitsBelowZero, {"5", "", "100", "4"});
    // 99999999999.99 + 0.001 would need a third decimal.
    add("top-up beyond the stored form", "topUp", 5, "", "0.001", R::NotExact,
        {"", "99999999999.99", "5", ""});
    add("malformed top-up amount", "topUp", 2, "", "1-2", R::Malformed, {"", "100", "100", ""});
    // Typed visits must be whole, although stored visits may be fractions such as position 6's
    // "0.5".
    add("fractional visits", "topUp", 1, "1.5", "10", R::Malformed, {"5", "", "100", "4"});
    // An empty balance and empty points count as zero: "" + 20 stores "20" in both.
    add("top-up of an empty balance", "topUp", 7, "", "20", R::Done, {"", "20", "20", ""}, topUp, "20");
    // Redemptions take points only.
    add("points redeemed", "redeem", 2, "30", "", R::Done, {"", "100", "70", ""}, redemption, "30");
    // Redeeming every point leaves "0", not "".
    add("every point redeemed", "redeem", 1, "100", "", R::Done, {"5", "", "0", "4"}, redemption, "100");
    // 101 is one more than the 100 held.
    add("more points than held", "redeem", 2, "101", "", R::NotEnoughPoints, {"", "100", "100", ""});
    add("negative points", "redeem", 2, "-1", "", R::NegativePoints, {"", "100", "100", ""});
    // Zero points is done, yet neither the member nor the history changes: no entry kind is
    // expected.
    add("zero points writes nothing", "redeem", 2, "0", "", R::Done, {"", "100", "100", ""});
}

namespace {
// *swipedAt: the position a swipe by card reports.
Outcome run(const QString& op, storage::Storage& s, const Member& m, const QString& first,
            const QString& second, int* swipedAt) {
    // The swipe passes true as its fourth field, which swipeByCard calls chargeMoneyCards, so a
    // money card is charged here as at the counter by hand; the position the swipe reports goes
    // out through swipedAt.
    if (op == QLatin1String("swipe")) {
        const SwipeOutcome swiped = swipeCard(s, {m.card, first, second, true, kClerk});
        *swipedAt = swiped.position;
        return swiped.outcome;
    }
    if (op == QLatin1String("visits"))
        return chargeVisits(s, m.id, m.card, first, kClerk);
    // chargeMoney takes the amount before the visits, the reverse of the table's column order.
    if (op == QLatin1String("money"))
        return chargeMoney(s, m.id, m.card, second, first, kClerk);
    if (op == QLatin1String("topUp"))
        return topUp(s, m.id, m.card, first, second, kClerk);
    // Every other name, i.e. "redeem", ends here.
    return redeem(s, m.id, m.card, first, kClerk);
}
} // namespace

void LedgerCases::moneyAndVisits() {
    QFETCH(QString, operation);
    QFETCH(int, position);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(Result, result);
    QFETCH(QStringList, after);
    QFETCH(QString, entryKind);
    QFETCH(QString, entryAmount);

    // Snapshot of the whole table, to prove afterwards that only the recognised member changed.
    const QList<Member> before = members();
    // The member as the counter would show it before the call; its values become the "before" side
    // of the expected entry.
    const Member recognised = shopMember(position);
    const qint64 entriesBefore = historyCount();
    int swipedAt = 0;
    const Outcome o = run(operation, store(), recognised, first, second, &swipedAt);
    QCOMPARE(o.result, result);

    const Member stored = byId(recognised.id);
    if (operation == QLatin1String("swipe"))
        QCOMPARE(swipedAt, store().memberById(recognised.id)->position);
    QCOMPARE(stored.card, recognised.card);
    // On a refusal the expected list holds the values as they were, so this also proves nothing
    // was written.
    QCOMPARE((QStringList{stored.visits, stored.balance, stored.points, stored.swipes}), after);
    // When done, the member handed back must equal the one stored; a refusal must carry a message,
    // except for used-up visits.
    if (o.done())
        QCOMPARE(o.member, stored);
    else
        QVERIFY(!outcomeText(o).isEmpty() || o.result == Result::VisitsUsedUp);
    expectOthersUnchanged(before, members(), recognised.id);

    // An empty entry kind covers the refusals and the zero-point redemption: no entry may be
    // written.
    if (entryKind.isEmpty()) {
        QCOMPARE(historyCount(), entriesBefore);
        return;
    }
    QCOMPARE(historyCount(), entriesBefore + 1);
    // The entry holds time, clerk, card, name, kind and amount, then visits, balance and points
    // each as the recognised value followed by the stored one, e.g. "5" then "4" for the first
    // row, and an empty last column.
    const HistoryEntry expected = {kNow.toString(history::kTimeFormat),
                                   kClerk,
                                   recognised.card,
                                   recognised.name,
                                   entryKind,
                                   entryAmount,
                                   recognised.visits,
                                   stored.visits,
                                   recognised.balance,
                                   stored.balance,
                                   recognised.points,
                                   stored.points,
                                   QString()};
    QCOMPARE(latestEntry(), expected);
}

// --- swipes by card ----------------------------------------------------------------------------

void LedgerCases::swipeByCard_data() {
    QTest::addColumn<int>("position"); // of the member holding the card; 0: a card nobody holds
    QTest::addColumn<bool>("chargeMoneyCards");
    QTest::addColumn<bool>("earlierRemoved"); // the member before it removed elsewhere first
    QTest::addColumn<Result>("result");
    // Without chargeMoneyCards only count cards are charged; money and unlimited cards are found
    // but left as they were.
    QTest::newRow("automatic: count card charged") << 1 << false << false << Result::Done;
    QTest::newRow("automatic: stored-value card only found") << 2 << false << false << Result::NotCharged;
    QTest::newRow("automatic: unlimited card only found") << 3 << false << false << Result::NotCharged;
    QTest::newRow("automatic: count card used up") << 4 << false << false << Result::VisitsUsedUp;
    QTest::newRow("manual: money card charged") << 2 << true << false << Result::Done;
    // A card nobody holds is refused in either mode.
    QTest::newRow("card nobody holds") << 0 << true << false << Result::UnknownCard;
    QTest::newRow("automatic: card nobody holds") << 0 << false << false << Result::UnknownCard;
    // The member before is removed first, so the card's holder stands one position earlier; the
    // swipe must still find it by card and report its new position.
    QTest::newRow("an earlier member removed elsewhere") << 2 << true << true << Result::Done;
}

void LedgerCases::swipeByCard() {
    QFETCH(int, position);
    QFETCH(bool, chargeMoneyCards);
    QFETCH(bool, earlierRemoved);
    QFETCH(Result, result);

    // Position 0 leaves recognised as a default Member, whose card is never used.
    const Member recognised = position > 0 ? shopMember(position) : Member{};
    if (earlierRemoved)
        QVERIFY(m_fixture.removeElsewhere(shopMember(position - 1).id));
    const QList<Member> before = members();
    const qint64 entriesBefore = historyCount();
    // "1999" follows no card of the shop, e.g. "121999" in copy 12, so nobody holds it.
    const QString card = position > 0 ? recognised.card : QString::number(m_copy) + QStringLiteral("1999");
    const SwipeOutcome swiped = swipeCard(store(), {card, "1", "10", chargeMoneyCards, kClerk});
    QCOMPARE(swiped.outcome.result, result);
    // Exactly one entry when the swipe is done, none otherwise.
    QCOMPARE(historyCount(), entriesBefore + (swiped.outcome.done() ? 1 : 0));
    // An unknown card reports position 0 and touches no member.
    if (position == 0) {
        QCOMPARE(swiped.position, 0);
        QCOMPARE(members(), before);
        return;
    }
    // The member holding the card, where it stands now, as stored now (a refusal wrote nothing).
    const std::optional<storage::MemberAt> now = store().memberById(recognised.id);
    QVERIFY(now);
    QCOMPARE(swiped.position, now->position);
    QCOMPARE(swiped.outcome.member, now->member);
    // The stored member equals the one recognised exactly when the swipe was refused, since only a
    // charge writes.
    QCOMPARE(now->member == recognised, !swiped.outcome.done());
    expectOthersUnchanged(before, members(), recognised.id);
}

// --- new members -------------------------------------------------------------------------------

void LedgerCases::newMembers_data() {
    QTest::addColumn<QString>("card"); // "free": a number nobody holds
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("visits");
    QTest::addColumn<QString>("amount");
    // Picks the source: InsteadOfChange when true, AddPage when false.
    QTest::addColumn<bool>("instead");
    QTest::addColumn<Result>("result");
    QTest::addColumn<QStringList>("stored"); // visits, balance, points, and the entry's amount
    QTest::addColumn<QString>("entryKind");

    const QString added = QStringLiteral("新会员"), instead = QStringLiteral("新会员(改卡号)");
    auto add = [](const char* name, const char* card, const char* type, const char* visits,
                  const char* amount, bool insteadOfChange, Result r, QStringList stored,
                  const QString& kind = {}) {
        QTest::newRow(name) << QString::fromUtf8(card) << QString::fromUtf8(type) << QString::fromUtf8(visits)
                            << QString::fromUtf8(amount) << insteadOfChange << r << stored << kind;
    };
    using R = Result;
    // A count card keeps the 10 typed visits and an empty balance; the 100 paid goes to the points
    // and is the entry's amount.
    add("count card", "free", "次卡", "10", "100", false, R::Done, {"10", "", "100", "100"}, added);
    add("stored-value card", "free", "储蓄卡", "", "100", false, R::Done, {"", "100", "100", "100"}, added);
    // Typed visits are stored whatever the type; a non-count card puts the 80 in both balance and
    // points.
    add("unlimited card keeps stray visits", "free", "无限卡", "3", "80", false, R::Done,
        {"3", "80", "80", "80"}, added);
    // The stored texts keep the typed "050.50", while the entry's amount reads "50.5".
    add("numbers kept as typed", "free", "储蓄卡", "", "050.50", false, R::Done,
        {"", "050.50", "050.50", "50.5"}, added);
    // Paying nothing still adds the member and writes an entry, with every figure empty.
    add("nothing paid", "free", "储蓄卡", "", "", false, R::Done, {"", "", "", ""}, added);
    // Taken in place of a changed card, a count card gets the amount as balance as well as points.
    add("instead of a changed one: balance for every type", "free", "次卡", "10", "100", true, R::Done,
        {"10", "100", "100", "100"}, instead);
    // "1002" and "1006" are copy 0's cards, held in the shared table whichever copy the case is
    // on.
    add("card held already", "1002", "储蓄卡", "", "100", false, R::CardInUse, {});
    add("card held already, instead of a changed one", "1006", "次卡", "1", "1", true, R::CardInUse, {});
    add("negative amount", "free", "储蓄卡", "", "-5", false, R::NegativeNewMember, {});
    add("negative visits", "free", "次卡", "-1", "5", false, R::NegativeNewMember, {});
    add("negative amount instead of a changed one", "free", "储蓄卡", "", "-5", true, R::NegativeNewMember,
        {});
    add("malformed amount", "free", "储蓄卡", "", "5-", false, R::Malformed, {});
    add("malformed visits", "free", "次卡", "1-", "5", false, R::Malformed, {});
    // Fourteen digits before the point, beyond the stored form whose limit position 5 of the shop
    // holds.
    add("amount beyond the stored form", "free", "储蓄卡", "", "12345678901234", false, R::NotExact, {});
}

void LedgerCases::newMembers() {
    QFETCH(QString, card);
    QFETCH(QString, type);
    QFETCH(QString, visits);
    QFETCH(QString, amount);
    QFETCH(bool, instead);
    QFETCH(Result, result);
    QFETCH(QStringList, stored);
    QFETCH(QString, entryKind);

    // "9" and the copy, e.g. "912" in copy 12; no shop card starts that way, and each row gets a
    // different one.
    if (card == QLatin1String("free"))
        card = QStringLiteral("9%1").arg(m_copy);
    const QList<Member> before = members();
    const qint64 entriesBefore = historyCount();
    // The typed form: card, name, gender, phone, type, visits, amount, operator and sign-up date.
    const members::NewMember typed{card,
                                   QStringLiteral("新人"),
                                   QStringLiteral("女"),
                                   QStringLiteral("13700000000"),
                                   type,
                                   visits,
                                   amount,
                                   kClerk,
                                   QStringLiteral("2024年5月1日")};
    const Outcome o =
        addMember(store(), typed,
                  instead ? members::NewMemberSource::InsteadOfChange : members::NewMemberSource::AddPage);
    QCOMPARE(o.result, result);
    const QList<Member> now = members();
    // A refusal adds neither a member nor an entry.
    if (!o.done()) {
        QCOMPARE(now, before);
        QCOMPARE(historyCount(), entriesBefore);
        return;
    }
    // Appended after every other member, under an identity never given before.
    QCOMPARE(now.mid(0, before.size()), before);
    QCOMPARE(now.size(), before.size() + 1);
    const Member m = now.last();
    // A new member starts with empty swipes, and visits, balance and points as each case lists
    // them.
    QCOMPARE(valuesOf(m), (QStringList{card, QStringLiteral("新人"), QStringLiteral("女"),
                                       QStringLiteral("13700000000"), type, stored[0], stored[1], kClerk,
                                       stored[2], QStringLiteral("2024年5月1日"), QString()}));
    QCOMPARE(o.member, m);
    // The identity must be nonzero and differ from every member already stored.
    QVERIFY(m.id != 0);
    for (const Member& other : before)
        QVERIFY(other.id != m.id);
    QCOMPARE(historyCount(), entriesBefore + 1);
    // The "before" figures of a new member's entry are empty; the "after" ones are the stored
    // values.
    QCOMPARE(latestEntry(), (HistoryEntry{kNow.toString(history::kTimeFormat), kClerk, card,
                                          QStringLiteral("新人"), entryKind, stored[3], QString(), stored[0],
                                          QString(), stored[1], QString(), stored[2], QString()}));
}

// --- modification ------------------------------------------------------------------------------

void LedgerCases::modification() {
    const QList<Member> before = members();
    const Member recognised = shopMember(1); // a count card with visits left
    const qint64 entriesBefore = historyCount();
    // Changes name, gender and type and keeps the phone, i.e. three changes for the plan to list.
    const members::MemberEdit edit{QStringLiteral("张三"), QStringLiteral("女"), recognised.phone,
                                   QStringLiteral("储蓄卡")};

    // Asked before anything is written: the visits left would no longer be spent.
    const members::ModificationPlan plan = planModification(store(), recognised.id, recognised.card, edit);
    QVERIFY(plan.found);
    QCOMPARE(plan.changes.size(), 3);
    QVERIFY(plan.question.contains(QStringLiteral("充值次数 5 次")));
    // An id paired with another member's card is not found, so the plan never acts on whoever
    // holds that card.
    QVERIFY(!planModification(store(), recognised.id, QStringLiteral("1002"), edit).found);
    // An edit equal to the stored values plans no change.
    QVERIFY(planModification(store(), recognised.id, recognised.card,
                             {recognised.name, recognised.gender, recognised.phone, recognised.type})
                .changes.isEmpty());

    const Outcome o = modify(store(), recognised.id, recognised.card, edit, kClerk);
    QCOMPARE(o.result, Result::Done);
    Member expected = recognised;
    expected.name = edit.name;
    expected.gender = edit.gender;
    expected.type = edit.type;
    // Money, visits, points, the operator, the sign-up date and the swipes stay as stored.
    QCOMPARE(byId(recognised.id), expected);
    QCOMPARE(o.member, expected);
    expectOthersUnchanged(before, members(), recognised.id);
    QCOMPARE(historyCount(), entriesBefore + 1);
    // A modification has no amount; visits, balance and points show the same value before and
    // after, and the last column lists each change as old→new, joined with "；", in the order name,
    // gender, type.
    QCOMPARE(latestEntry(), (HistoryEntry{kNow.toString(history::kTimeFormat), kClerk, recognised.card,
                                          QStringLiteral("张三"), QStringLiteral("修改"), QString(), "5", "5",
                                          "", "", "100", "100",
                                          QStringLiteral("会员姓名：") + recognised.name +
                                              QStringLiteral("→张三；性别：男→女；会员类型：次卡→储蓄卡")}));
}

// --- removal -----------------------------------------------------------------------------------

void LedgerCases::removal_data() {
    QTest::addColumn<int>("position");
    // 7 + 300 = 307 members, so the rows remove positions 1, 153 and 307.
    const int count = shop(0).size() + 300;
    QTest::newRow("first") << 1;
    QTest::newRow("middle") << count / 2;
    QTest::newRow("last") << count;
}

void LedgerCases::removal() {
    QFETCH(int, position);
    // A table of its own, rebuilt for each row, so the removal is that table's only history entry.
    QVERIFY(m_fixture.useOwn(shop(0) + numberedMembers(300, 5000)));
    const QList<Member> before = members();
    // Positions are 1-based, indexes 0-based.
    const Member recognised = before[position - 1];

    const Outcome o = remove(store(), recognised.id, recognised.card, kClerk);
    QCOMPARE(o.result, Result::Done);
    // Only the values are compared with what was removed.
    QCOMPARE(valuesOf(o.member), valuesOf(recognised));
    // Every other member keeps its values and its identity; the later ones move up by one.
    QList<Member> expected = before;
    expected.removeAt(position - 1);
    const QList<Member> after = members();
    QCOMPARE(after.size(), expected.size());
    for (int i = 0; i < after.size(); ++i)
        QCOMPARE(after[i], expected[i]);
    // Checks the first member, the one before the removed spot, the one now in it and the last;
    // the guard skips positions that fall outside, e.g. 0 for "first" and 307 for "last", which
    // leaves 306.
    for (int p : {1, position - 1, position, int(after.size())})
        if (p >= 1 && p <= after.size())
            QCOMPARE(store().memberById(after[p - 1].id)->position, p);
    QVERIFY(!store().memberById(recognised.id));
    // Removed once: the same member cannot be removed again.
    QCOMPARE(remove(store(), recognised.id, recognised.card, kClerk).result, Result::MemberChanged);
    QCOMPARE(members().size(), expected.size());

    // Removal writes exactly one entry: kind 注销, the old figures before, and empty ones after.
    QCOMPARE(store().countHistory({}), 1);
    QCOMPARE(latestEntry(),
             (HistoryEntry{kNow.toString(history::kTimeFormat), kClerk, recognised.card, recognised.name,
                           QStringLiteral("注销"), QString(), recognised.visits, QString(),
                           recognised.balance, QString(), recognised.points, QString(), QString()}));
}

// --- the member recognised has changed --------------------------------------------------------

namespace {

// Each operation with inputs it would carry out on a member of a fitting type.
const std::map<QString, Operation>& operations() {
    // Inputs each operation carries out on a fitting member: one visit, an amount of 10 with one
    // visit, a top-up of 10, 10 points, a new name, and removal. std::map keeps these ordered by
    // name, which is the order the data rows come in.
    static const std::map<QString, Operation> ops = {
        {"visits",
         [](storage::Storage& s, const Member& m) { return chargeVisits(s, m.id, m.card, "1", kClerk); }},
        {"money", [](storage::Storage& s,
                     const Member& m) { return chargeMoney(s, m.id, m.card, "10", "1", kClerk); }},
        {"topUp",
         [](storage::Storage& s, const Member& m) { return topUp(s, m.id, m.card, "", "10", kClerk); }},
        {"redeem",
         [](storage::Storage& s, const Member& m) { return redeem(s, m.id, m.card, "10", kClerk); }},
        {"modify",
         [](storage::Storage& s, const Member& m) {
             return modify(s, m.id, m.card, {QStringLiteral("改名"), m.gender, m.phone, m.type}, kClerk);
         }},
        {"remove", [](storage::Storage& s, const Member& m) { return remove(s, m.id, m.card, kClerk); }},
    };
    return ops;
}

} // namespace

void LedgerCases::memberChangedMeanwhile_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("position");      // of the member recognised
    QTest::addColumn<QString>("happening"); // what happens between recognition and the operation
    QTest::addColumn<Result>("result");
    for (const auto& [op, fn] : operations()) {
        Q_UNUSED(fn);
        // A count card for a visit charge, a stored-value card for the rest; both after 1001.
        const int position = op == QLatin1String("visits") ? 6 : 2;
        const QByteArray name = op.toUtf8();
        QTest::newRow(name + ": card box changed") << op << position << "card" << Result::MemberChanged;
        QTest::newRow(name + ": removed elsewhere") << op << position << "removed" << Result::MemberChanged;
        QTest::newRow(name + ": an earlier member removed elsewhere")
            << op << position << "earlier" << Result::Done;
    }
}

void LedgerCases::memberChangedMeanwhile() {
    QFETCH(QString, operation);
    QFETCH(int, position);
    QFETCH(QString, happening);
    QFETCH(Result, result);

    const QList<Member> before = members();
    Member recognised = shopMember(position);
    const qint64 entriesBefore = historyCount();
    QList<Member> expected = before;
    // Another program (or counter) removes a member now.
    auto removeElsewhere = [&](const Member& m) {
        QVERIFY(store().memberById(m.id));
        QVERIFY(m_fixture.removeElsewhere(m.id));
        expected = without(expected, m.id);
    };
    if (happening == QLatin1String("removed"))
        removeElsewhere(recognised);
    else if (happening == QLatin1String("earlier"))
        removeElsewhere(shopMember(position - 1));
    // A failed check inside the lambda returns only from the lambda, so the case has to stop here.
    if (QTest::currentTestFailed())
        return;
    if (happening == QLatin1String("card"))
        recognised.card = QStringLiteral("1001"); // the card box shows another member's number

    const Outcome o = operations().at(operation)(store(), recognised);
    QCOMPARE(o.result, result);
    const QList<Member> after = members();
    // A refusal writes nothing: the table is what the removals left and no entry is added.
    if (result != Result::Done) {
        // Nothing written anywhere: no member changed in place of the one that moved.
        QCOMPARE(after, expected);
        QCOMPARE(historyCount(), entriesBefore);
        return;
    }
    // The member recognised, found at its new position, is the one changed.
    QCOMPARE(o.member.id, recognised.id);
    QCOMPARE(o.member.card, recognised.card);
    if (operation == QLatin1String("remove")) {
        QCOMPARE(after, without(expected, recognised.id));
    } else {
        // The stored member must show the change and differ from the one recognised, while every
        // other member keeps its values.
        QCOMPARE(byId(recognised.id), o.member);
        QVERIFY(!(o.member == recognised));
        expectOthersUnchanged(expected, after, recognised.id);
    }
    QCOMPARE(historyCount(), entriesBefore + 1);
    // The entry names the recognised member's card.
    QCOMPARE(latestEntry().value(history::ColCard), recognised.card);
}

// --- failed writes -----------------------------------------------------------------------------

void LedgerCases::failedWriteLeavesNeither_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("failing"); // LedgerFixture::Failing
    // Each operation's member write and its history write fail in turn; "remove" gets only the
    // history row.
    for (const char* name : {"visits", "money", "swipe", "topUp", "redeem", "modify", "remove", "add"}) {
        const QString op = QString::fromLatin1(name);
        // The member's own write, and the history entry after it.
        if (op != QLatin1String("remove"))
            QTest::newRow((op + ": member").toUtf8()) << op << int(LedgerFixture::Failing::MemberWrites);
        QTest::newRow((op + ": history").toUtf8()) << op << int(LedgerFixture::Failing::HistoryWrites);
    }
}

void LedgerCases::failedWriteLeavesNeither() {
    QFETCH(QString, operation);
    QFETCH(int, failing);
    const QList<Member> before = members();
    const qint64 entriesBefore = historyCount();
    // The recognised member is of a fitting type, as in the cases above.
    const Member recognised = shopMember(operation == QLatin1String("visits") ? 1 : 2);
    const members::NewMember added{QStringLiteral("9%1").arg(m_copy),
                                   QStringLiteral("新人"),
                                   QStringLiteral("男"),
                                   QStringLiteral("137"),
                                   QStringLiteral("储蓄卡"),
                                   QString(),
                                   QStringLiteral("10"),
                                   kClerk,
                                   QStringLiteral("2024年5月1日")};
    auto attempt = [&] {
        if (operation == QLatin1String("swipe"))
            return swipeCard(store(), {recognised.card, "1", "10", true, kClerk}).outcome;
        // Without a source, addMember takes its own default.
        return operation == QLatin1String("add") ? addMember(store(), added)
                                                 : operations().at(operation)(store(), recognised);
    };
    // Writes fail only for the first attempt and are allowed again before any check, so the reads
    // below and the retry run normally.
    QVERIFY(m_fixture.makeWritesFail(LedgerFixture::Failing(failing)));
    const Outcome o = attempt();
    QVERIFY(m_fixture.makeWritesFail(LedgerFixture::Failing::Nothing));
    // Whichever of the two writes fails, the operation reports WriteFailed with the fixture's
    // text, and neither the member's change nor the entry remains.
    QCOMPARE(o.result, Result::WriteFailed);
    QCOMPARE(outcomeText(o), m_fixture.refusedWriteText());
    QCOMPARE(members(), before);
    QCOMPARE(historyCount(), entriesBefore);
    // The same operation goes through once the write succeeds.
    QCOMPARE(attempt().result, Result::Done);
    QCOMPARE(historyCount(), entriesBefore + 1);
}

// The member data unusable in each way the storage knows: every operation refused with its
// message, nothing written.
void LedgerCases::unusableData() {
    QVERIFY(m_fixture.useOwn(shop(0)));
    const QList<Member> before = members();
    QCOMPARE(before.size(), shop(0).size());
    const members::NewMember added{QStringLiteral("2001"),
                                   QStringLiteral("新人"),
                                   QStringLiteral("男"),
                                   QStringLiteral("137"),
                                   QStringLiteral("储蓄卡"),
                                   QString(),
                                   QStringLiteral("10"),
                                   kClerk,
                                   QString()};
    // For each way the fixture can break the data, every operation on the member at index 1 must
    // give that breakage's result; an empty text only demands some message, any other must match
    // exactly.
    for (const LedgerFixture::Breakage& b : m_fixture.breakages()) {
        QVERIFY2(m_fixture.breakData(b.name), qPrintable(b.name));
        auto expect = [&](const Outcome& o, const QString& op) {
            const QString what = b.name + QStringLiteral(": ") + op;
            QVERIFY2(o.result == b.result, qPrintable(what));
            if (b.text.isEmpty())
                QVERIFY2(!outcomeText(o).isEmpty(), qPrintable(what));
            else
                QCOMPARE(outcomeText(o), b.text);
        };
        for (const auto& [op, fn] : operations()) {
            expect(fn(store(), before[1]), op);
            // Stops at the first operation that fails, with the breakage and operation in the
            // message.
            if (QTest::currentTestFailed())
                return;
        }
        expect(addMember(store(), added), QStringLiteral("add"));
        expect(swipeCard(store(), {before[1].card, "1", "10", true, kClerk}).outcome, QStringLiteral("swipe"));
        if (QTest::currentTestFailed())
            return;
        storage::Liability owed;
        // The liability must be refused too, and the fixture then confirms the broken data was not
        // written to.
        QVERIFY2(!store().liability(&owed), qPrintable(b.name));
        QVERIFY2(m_fixture.untouched(b.name), qPrintable(b.name));
    }
}

// What the shop owes: the money cards' balances and the count cards' visits, each text read as
// its leading number, the same figures whichever storage keeps the members.
void LedgerCases::liability_data() {
    QTest::addColumn<QStringList>("rows"); // "type|visits|balance"
    QTest::addColumn<int>("members");
    QTest::addColumn<double>("balances");
    QTest::addColumn<double>("visits");
    // Money cards and unlimited cards count their balance: 100 + 12.5 = 112.5; count cards count
    // visits, 10 + 2 = 12, and their balance of 99 is left out.
    QTest::newRow("plain") << QStringList{"储蓄卡||100", "无限卡||12.5", "次卡|10|99", "次卡|2|"} << 4
                           << 112.5 << 12.0;
    // Balances read 7, 0, 0, −3, 100, 5, 0.25, 8, 4, 1, 0, totalling 122.25; visits read 3, 2.5
    // and 0, i.e. 5.5. Every row counts as a member, 14, whatever its text.
    QTest::newRow("texts read as their leading number")
        << QStringList{"储蓄卡|| 7元", "储蓄卡||abc", "储蓄卡||",     "储蓄卡||-3",  "储蓄卡||1e2",
                       "储蓄卡||5.",   "储蓄卡||.25", "储蓄卡||＋８", "储蓄卡||　4", "储蓄卡||1e",
                       "储蓄卡||-",    "次卡|３次|",  "次卡|2.5|",    "次卡|x|"}
        << 14 << 122.25 << 5.5;
    // 0.1 + 0.1 + 0.1 + 0.2 = 0.5 and 0.1 + 0.2 = 0.3.
    QTest::newRow("decimals summed exactly")
        << QStringList{"储蓄卡||0.1", "储蓄卡||0.1", "储蓄卡||0.1", "无限卡||0.2", "次卡|0.1|", "次卡|0.2|"}
        << 6 << 0.5 << 0.3;
    // Only "次卡" itself is a count card; any other type spends its balance.
    QTest::newRow("types") << QStringList{"年卡|4|6", "|3|8", "次卡|1|50"} << 3 << 14.0 << 1.0;
    QTest::newRow("no member") << QStringList{} << 0 << 0.0 << 0.0;
}

void LedgerCases::liability() {
    QFETCH(QStringList, rows);
    QFETCH(int, members);
    QFETCH(double, balances);
    QFETCH(double, visits);
    // Cards are numbered "1", "2", … in row order; every other field stays empty.
    QList<MemberRow> stored;
    for (const QString& r : rows) {
        const QStringList v = r.split(QLatin1Char('|'));
        MemberRow m;
        m.card = QString::number(stored.size() + 1);
        m.name = QStringLiteral("会员") + m.card;
        m.type = v.value(0);
        m.visits = v.value(1);
        m.balance = v.value(2);
        stored.append(m);
    }
    QVERIFY(m_fixture.useOwn(stored));
    storage::Liability owed;
    // Starts at −1 so a count that liability never sets cannot pass for the 0 of "no member".
    owed.members = -1;
    QVERIFY(store().liability(&owed));
    QCOMPARE(owed.members, members);
    QCOMPARE(owed.balances, balances);
    QCOMPARE(owed.visits, visits);
}
