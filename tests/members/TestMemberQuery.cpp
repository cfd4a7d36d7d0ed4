// The member query through the real swipe page, on the member worker; and swipes made while
// the worker reads the member table.
#include "app/MainWindow.h"
#include "members/AddPage.h"
#include "members/MemberListModel.h"
#include "members/MemberTable.h"
#include "members/MemberWorker.h"
#include "members/SwipePage.h"
#include "store/RecordStore.h"
#include "tests/members/PagesFixture.h"
#include "ui_SwipePage.h"

#include <QtTest>

#include <atomic>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// The one operator in the table; open() logs in with this name and the password "1".
const QList<OperatorRow> kOperators = {{QStringLiteral("店长"), QStringLiteral("1")}};

// A stored-value member with balance 10, two swipes and a fixed sign-up; found() expects these
// values in columns 7, 8 and 10 of the row it finds.
MemberRow person(const QString& card, const QString& name, const QString& phone) {
    MemberRow m;
    m.card = card;
    m.name = name;
    m.phone = phone;
    m.type = QStringLiteral("储蓄卡");
    m.balance = QStringLiteral("10");
    m.swipes = QStringLiteral("2");
    m.signUp = QStringLiteral("2019年1月2日");
    return m;
}

// Five members; two share the name "张三".
QList<MemberRow> fiveMembers() {
    // The order fixes each member's position, which the list shows zero-based in column 0: "1003"
    // is position 2, "1005" position 4.
    return {person("1001", "张三", "13800000001"), person("1002", "李四", "13800000002"),
            person("1003", "张三", "13800000003"), person("1004", "王五", "13800000004"),
            person("1005", "赵六", "13800000005")};
}

// The swipe page's progress label: kSearching stays up when nothing matches or the table is empty,
// and kFound shows once a row is found.
const QString kSearching = QStringLiteral("正在核实数据，请稍候操作");
const QString kFound = QStringLiteral("已核实数据完成");

} // namespace

// The fixture is rebuilt by open() in each test and dropped in cleanup(), so every data row starts
// from a newly written table and a new login.
class TestMemberQuery : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void found_data();
    void found();
    void notFound_data();
    void notFound();
    void emptyBox_data();
    void emptyBox();
    void emptyTable();
    void missingTable();
    void kindChoiceMovesFocus();
    void queriesFillTheListOneAfterAnother();
    void swipesWhileTheWorkerReads();

private:
    bool open(const QList<MemberRow>& members);
    Ui::SwipePage& ui() { return f->swipe().ui(); }
    MemberListModel& list() { return f->swipe().swipeList(); }
    void query(int kind, const QString& text, bool byEnter);

    std::unique_ptr<PagesFixture> f;
};

void TestMemberQuery::cleanup() {
    f.reset();
}

// Returns false when the fixture cannot start, so QVERIFY(open(...)) stops the test there; toolbar
// button 4 brings up the swipe page that ui() and list() read.
bool TestMemberQuery::open(const QList<MemberRow>& members) {
    f = std::make_unique<PagesFixture>();
    if (!f->start(kOperators, members, QStringLiteral("店长"), QStringLiteral("1")))
        return false;
    f->main().onToolbarClick(4);
    return true;
}

// Kind 0 is the card number, 1 the name and 2 the phone, as the data rows and the not-found
// messages show; byEnter chooses between Enter in the query box and the query button, so both ways
// are tested.
void TestMemberQuery::query(int kind, const QString& text, bool byEnter) {
    ui().组合框_会员信息查询类型->setCurrentIndex(kind);
    ui().编辑框_查询内容->setText(text);
    if (byEnter)
        QTest::keyClick(ui().编辑框_查询内容, Qt::Key_Return);
    else
        ui().按钮_会员信息查询->click();
}

void TestMemberQuery::found_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("byEnter");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("card");
    // Matches are whole values, and a name shared by two members gives the first record: "张三"
    // finds position 0, card 1001, not 1003.
    QTest::newRow("card, first record") << 0 << "1001" << false << "0" << "1001";
    QTest::newRow("card, fifth record") << 0 << "1005" << true << "4" << "1005";
    QTest::newRow("name, first of two") << 1 << "张三" << false << "0" << "1001";
    QTest::newRow("name") << 1 << "李四" << true << "1" << "1002";
    QTest::newRow("phone") << 2 << "13800000003" << false << "2" << "1003";
}

void TestMemberQuery::found() {
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(bool, byEnter);
    QFETCH(QString, id);
    QFETCH(QString, card);
    QVERIFY(open(fiveMembers()));
    // A row left from before must be replaced: only the found row should remain.
    list().appendRow(QStringLiteral("9"), {QStringLiteral("earlier row")});

    // The focus is back in the card box before the query has even run.
    ui().编辑框_查询内容->setFocus();
    // The focus comparison below means something only while the main window is active.
    QVERIFY(f->main().isActiveWindow());
    query(kind, text, byEnter);
    // Checked before settle(), so the focus moves when the query is asked, not when the worker's
    // result comes back.
    QCOMPARE(QApplication::focusWidget(), ui().编辑框_刷卡号);
    f->settle();

    QVERIFY(f->boxes().seen().isEmpty());
    QCOMPARE(list().rowCount(), 1);
    QCOMPARE(list().cell(0, 0), id);
    QCOMPARE(list().cell(0, 1), card);
    QCOMPARE(list().cell(0, 7), QStringLiteral("10"));
    QCOMPARE(list().cell(0, 8), QStringLiteral("2"));
    QCOMPARE(list().cell(0, 10), QStringLiteral("2019年1月2日"));
    QCOMPARE(ui().透明标签_会员刷卡加载->text(), kFound);
    // The progress maximum and value both equal the five members read.
    QCOMPARE(ui().进度条2->maximum(), 5);
    QCOMPARE(ui().进度条2->value(), 5);
}

void TestMemberQuery::notFound_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    // Each row is a near miss that an inexact match would accept: a card prefix, a card with a
    // trailing letter, a card number given as a name, a phone prefix.
    QTest::newRow("part of a card number") << 0 << "100" << "您要查询的会员卡号没有找到 ！\r\n如果忘记请选择其它方式";
    QTest::newRow("card number with a letter") << 0 << "1001a" << "您要查询的会员卡号没有找到 ！\r\n如果忘记请选择其它方式";
    QTest::newRow("part of a name") << 1 << "张" << "您要查询的会员名称没有找到 ！\r\n如果忘记请选择其它方式";
    QTest::newRow("a card number as name") << 1 << "1001" << "您要查询的会员名称没有找到 ！\r\n如果忘记请选择其它方式";
    QTest::newRow("part of a phone number") << 2 << "1380000000" << "您要查询的会员通讯没有找到 ！\r\n如果忘记请选择其它方式";
}

void TestMemberQuery::notFound() {
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(QString, message);
    QVERIFY(open(fiveMembers()));
    list().appendRow(QStringLiteral("9"), {QStringLiteral("earlier row")});

    query(kind, text, false);
    f->settle();

    QCOMPARE(f->boxes().texts(), QStringList{message});
    QCOMPARE(f->boxes().seen()[0].icon, QMessageBox::Information);
    // The earlier row is gone although nothing matched: a miss empties the list, and the progress
    // still reads 5 of 5.
    QCOMPARE(list().rowCount(), 0);
    QCOMPARE(ui().透明标签_会员刷卡加载->text(), kSearching);
    QCOMPARE(ui().进度条2->maximum(), 5);
    QCOMPARE(ui().进度条2->value(), 5);
}

void TestMemberQuery::emptyBox_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("card number") << 0 << "请输入您要查询的会员卡号";
    QTest::newRow("name") << 1 << "请输入您要查询的会员名称";
    QTest::newRow("phone") << 2 << "请输入您要查询的会员通讯号码";
}

void TestMemberQuery::emptyBox() {
    QFETCH(int, kind);
    QFETCH(QString, message);
    QVERIFY(open(fiveMembers()));
    // A name query for "李四" first, so there is a one-row result that the empty query must leave in
    // place.
    query(1, QStringLiteral("李四"), false);
    f->settle();
    QCOMPARE(list().rowCount(), 1);

    query(kind, QString(), true);
    f->settle();

    QCOMPARE(f->boxes().texts(), QStringList{message});
    QCOMPARE(f->boxes().seen()[0].icon, QMessageBox::Information);
    // The list and the progress keep the previous query's result.
    QCOMPARE(list().rowCount(), 1);
    QCOMPARE(list().cell(0, 1), QStringLiteral("1002"));
    QCOMPARE(ui().透明标签_会员刷卡加载->text(), kFound);
}

void TestMemberQuery::emptyTable() {
    // No members at all: no box, the list is emptied and the progress value stays 0.
    QVERIFY(open({}));
    list().appendRow(QStringLiteral("9"), {QStringLiteral("earlier row")});
    query(0, QStringLiteral("1001"), false);
    f->settle();
    QVERIFY(f->boxes().seen().isEmpty());
    QCOMPARE(list().rowCount(), 0);
    QCOMPARE(ui().透明标签_会员刷卡加载->text(), kSearching);
    QCOMPARE(ui().进度条2->value(), 0);
}

void TestMemberQuery::missingTable() {
    QVERIFY(open(fiveMembers()));
    // Every table is closed before the file is removed, so the query meets a missing file; it
    // shows a box with no icon, keeps the earlier row and leaves the label at a text other than
    // either query state.
    RecordStore::instance().closeAll();
    QVERIFY(QFile::remove(f->memberPath()));
    list().appendRow(QStringLiteral("9"), {QStringLiteral("earlier row")});
    query(0, QStringLiteral("1001"), false);
    f->settle();
    QCOMPARE(f->boxes().texts(), QStringList{QStringLiteral("数据库文件已丢失")});
    QCOMPARE(f->boxes().seen()[0].icon, QMessageBox::NoIcon);
    QCOMPARE(list().rowCount(), 1);
    QCOMPARE(ui().透明标签_会员刷卡加载->text(), QStringLiteral("查询进度提示"));
}

void TestMemberQuery::kindChoiceMovesFocus() {
    QVERIFY(open(fiveMembers()));
    QCOMPARE(ui().组合框_会员信息查询类型->currentIndex(), 0);
    QCOMPARE(ui().组合框_会员信息查询类型->count(), 3);
    QCOMPARE(ui().组合框_会员信息查询类型->itemText(2), QStringLiteral("手机号码查询"));
    ui().编辑框_刷卡号->setFocus();
    // Choosing an item from the list, as the operator does.
    QComboBox* combo = ui().组合框_会员信息查询类型;
    combo->setFocus();
    // Down on the focused combo box changes the kind the way an operator's choice does, and that
    // choice moves the focus to the query box.
    QTest::keyClick(combo, Qt::Key_Down);
    QCOMPARE(combo->currentIndex(), 1);
    QCOMPARE(QApplication::focusWidget(), ui().编辑框_查询内容);
}

void TestMemberQuery::queriesFillTheListOneAfterAnother() {
    QVERIFY(open(fiveMembers()));
    // Three queries in a row: each ends before the next begins, so the list holds the last
    // query's result alone and the messages come in the order asked.
    query(1, QStringLiteral("张三"), false);
    // The only miss of the three, so the single box expected below is its message; the "张三" hit
    // adds none.
    query(1, QStringLiteral("无此人"), true);
    query(2, QStringLiteral("13800000004"), false);
    f->settle();
    QCOMPARE(f->boxes().texts(), QStringList{QStringLiteral("您要查询的会员名称没有找到 ！\r\n如果忘记请选择其它方式")});
    QCOMPARE(list().rowCount(), 1);
    // "13800000004" is the fourth member: position 3, card 1004.
    QCOMPARE(list().cell(0, 0), QStringLiteral("3"));
    QCOMPARE(list().cell(0, 1), QStringLiteral("1004"));
    QCOMPARE(ui().透明标签_会员刷卡加载->text(), kFound);
}

void TestMemberQuery::swipesWhileTheWorkerReads() {
    // 3000 count-card members, each with 50 visits to count down.
    QList<MemberRow> members = numberedMembers(3000);
    for (MemberRow& m : members) {
        m.type = QStringLiteral("次卡");
        m.visits = QStringLiteral("50");
    }
    QVERIFY(open(members));
    // The records on either side of 1500 are kept to show that the swipes wrote record 1500 alone.
    const QStringList neighbourBefore = f->member(1499);
    const QStringList nextBefore = f->member(1501);

    // The worker reads the table meanwhile: a list load, two queries, then a reader that keeps
    // moving the current record about until the swipes are over.
    f->main().onToolbarClick(2);
    // Toolbar 2 then 4 starts the add page's list load and comes back to the swipe page, so the
    // load runs on the worker during the swipes.
    f->main().onToolbarClick(4);
    query(0, QString::number(1500), false);
    query(1, QStringLiteral("会员2999"), false);
    std::atomic<bool> stop{false};
    MemberWorker::instance().post(MemberWorker::Kind::Other, [&stop](const std::atomic<bool>&) {
        RecordStore& store = RecordStore::instance();
        // Stepping by 7 modulo 3000 moves the current record across the whole table; 7 and 3000
        // share no factor, so 3000 steps visit every record (0, 7, …, 2996, then 3). The loop runs
        // at least 200 times and keeps going until stop is set.
        for (int i = 0, n = 0; !stop || n < 200; i = (i + 7) % 3000, ++n) {
            // The lock is taken per record, so the swipes can take the store between two reads and
            // must find their own record again.
            RecordStore::Lock lock(store);
            // If the table cannot be opened the reader ends instead of reading.
            if (members::openMemberTableQuietly() != members::OpenResult::Ready)
                return;
            store.goToRecord(i + 1);
            store.readField(members::kFieldVisits);
        }
    });

    ui().选择框_自动刷卡->click();
    const int swipes = 12;
    // Twelve swipes of card 1500 one after another, none waiting for the one before.
    for (int i = 0; i < swipes; ++i) {
        ui().编辑框_刷卡号->setText(QString::number(1500));
        QTest::keyClick(ui().编辑框_刷卡号, Qt::Key_Return);
    }
    stop = true;
    f->settle();

    // Each swipe shows its own "刷卡成功" box, so twelve such boxes mean none was lost; visits must
    // then be 50 - 12 = 38 and swipes 12.
    int done = 0;
    for (const QString& text : f->boxes().texts())
        done += text == QStringLiteral("刷卡成功");
    QCOMPARE(done, swipes);
    const QStringList after = f->member(1500);
    QCOMPARE(after.value(VCard), QStringLiteral("1500"));
    QCOMPARE(after.value(VVisits), QString::number(50 - swipes));
    QCOMPARE(after.value(VSwipes), QString::number(swipes));
    QCOMPARE(f->member(1499), neighbourBefore);
    QCOMPARE(f->member(1501), nextBefore);
}

QTEST_MAIN(TestMemberQuery)
#include "TestMemberQuery.moc"
