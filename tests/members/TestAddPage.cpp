// The add page driven through its widgets: member list loads, card checks, additions, top-ups,
// points redemption and the input rules.
#include "config/RunDirectory.h"
#include "members/AddPage.h"
#include "members/MemberListModel.h"
#include "members/MemberWorker.h"
#include "members/Session.h"
#include "store/RecordStore.h"
#include "tests/support/Members.h"
#include "tests/support/MessageBoxWatcher.h"
#include "tests/support/TempRunDir.h"
#include "text/DateText.h"
#include "ui_AddPage.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Positions of the fields in readMember()'s list, in the same order as MemberValue in
// PagesFixture.h: FId is 0 and FSwipes is 11.
enum Field { FId, FCard, FName, FGender, FPhone, FType, FVisits, FBalance, FOperator, FPoints, FSignUp, FSwipes };

// The exact text every failed store write is expected to raise, with a Critical icon.
const QString kWriteFailed = QStringLiteral("数据库写入失败，本次操作未保存");
// The warning expected when the card number was edited after a member was recognised; the \r\n
// sequences are part of the compared text.
const QString kQuestion = QStringLiteral(
    "存在不正当操作，会 员 卡 号 已 有 变 动！！！\r\n\r\n如果卡号有与他人员相同 将为他人充值，"
    "否则将更改为添加新顾客\r\n\r\n确认= 添加新会员           取消= 放弃这次非法更改");

// Five members of every kind; card "1001" twice, the earlier one first.
QList<MemberRow> mixedMembers() {
    // Appended in record order, so these are records 1 to 5. Card 1001 appears at records 1 and 5,
    // record 3 has no gender, and record 4's type "年卡" is expected to leave the type box where it
    // was.
    QList<MemberRow> rows;
    rows.append({"1001", "张三", "男", "13800", "次卡", "3", "", "店长", "20", "2018年3月5日", ""});
    rows.append({"1002", "李四", "女", "13900", "储蓄卡", "", "100", "店长", "100", "2018年3月6日", "2"});
    rows.append({"1003", "王五", "", "13700", "无限卡", "", "100.1", "收银", "7.50", "2018年3月7日", ""});
    rows.append({"1004", "赵六", "女", "13600", "年卡", "", "", "收银", "", "2018年3月8日", ""});
    rows.append({"1001", "重号", "男", "13500", "储蓄卡", "", "9", "收银", "9", "2018年3月9日", ""});
    return rows;
}

// Null lets every write through; failingWrite reads it on each call.
const char* kFailingField = nullptr;
// Write hook: returns false only for the field whose name equals kFailingField. With kFailingField
// "累计积分", the write of 累计积分 fails and every other field's write succeeds.
bool failingWrite(const QString& field) {
    return !(kFailingField && field == QString::fromUtf8(kFailingField));
}

} // namespace

// Drives a standalone AddPage, without a main window, through its widgets and through the store.
// init() gives each test function a fresh temporary run folder, page and message-box watcher, and
// cleanup() takes them down.
class TestAddPage : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void initialState();
    void listLoad_data();
    void listLoad();
    void listLoadFailures_data();
    void listLoadFailures();
    void cardCheck_data();
    void cardCheck();
    void cardCheckEmptyTable();
    void addOrTopUpChecks_data();
    void addOrTopUpChecks();
    void newMember_data();
    void newMember();
    void topUp_data();
    void topUp();
    void writeFailures_data();
    void writeFailures();
    void changedCardNumber_data();
    void changedCardNumber();
    void redeemPoints_data();
    void redeemPoints();
    void redeemWriteFailure();
    void cardTypeSelection();
    void numberBoxesDropLetters_data();
    void numberBoxesDropLetters();
    void pasteAndMenuSwallowed_data();
    void pasteAndMenuSwallowed();
    void gbkLimit_data();
    void gbkLimit();
    void dialogOpeners();
    void fillsDoNotInterleave_data();
    void fillsDoNotInterleave();

private:
    // The member table inside the current test's temporary folder.
    QString tablePath() const { return m_dir->file("thy.dat"); }
    void newPage();
    Ui::AddPage& ui() { return m_page->ui(); }
    MemberListModel* list() { return m_page->memberList(); }
    // Types the card one key at a time and presses Enter, as a scanner does; settleCardChecks then
    // waits for the check to finish so the assertions see its result.
    void scan(const QString& card);
    // Sets each box directly with setText and presses no Enter, so the page is filled without
    // typing.
    void fillPage(const QString& card, const QString& name, const QString& phone, int type, const QString& visits,
                  const QString& amount);
    void pressEnter(QWidget* box) { QTest::keyClick(box, Qt::Key_Return); }
    // Empty when no widget inside the page has focus.
    QString focusName() const {
        QWidget* f = m_page->focusWidget();
        return f ? f->objectName() : QString();
    }

    // Held by pointer so init() can build each of them anew for every test function.
    std::unique_ptr<TempRunDir> m_dir;
    std::unique_ptr<MessageBoxWatcher> m_boxes;
    std::unique_ptr<AddPage> m_page;
};

// The run directory is set before the page is built. 店长 is the operator a new member is stored
// with, and record 0 means no member is recognised.
void TestAddPage::init() {
    m_dir = std::make_unique<TempRunDir>();
    setRunDirectory(m_dir->path());
    m_boxes = std::make_unique<MessageBoxWatcher>();
    setLoggedInOperator(QStringLiteral("店长"));
    setCurrentMemberRecord(0);
    newPage();
}

void TestAddPage::cleanup() {
    // The page goes first, before the store is closed and the run directory cleared. The hook and
    // kFailingField are reset here too, because a failed QVERIFY returns before a test's own
    // reset.
    m_page.reset();
    RecordStore::instance().setWriteHookForTesting(nullptr);
    kFailingField = nullptr;
    RecordStore::instance().closeAll();
    m_boxes.reset();
    setRunDirectory(QString());
    m_dir.reset();
}

// Replaces any page from before, so a test can start over with a fresh one.
void TestAddPage::newPage() {
    m_page = std::make_unique<AddPage>();
    // The main window's clock keeps this box at today's date.
    m_page->ui().编辑框_入时间->setText(dateText(QDate::currentDate()));
    // Shown, so that focus moves and key events reach the boxes.
    m_page->show();
}

void TestAddPage::scan(const QString& card) {
    ui().编辑框_入会卡号->clear();
    QTest::keyClicks(ui().编辑框_入会卡号, card);
    pressEnter(ui().编辑框_入会卡号);
    m_page->settleCardChecks();
}

void TestAddPage::fillPage(const QString& card, const QString& name, const QString& phone, int type,
                           const QString& visits, const QString& amount) {
    ui().编辑框_入会卡号->setText(card);
    ui().编辑框_入名称->setText(name);
    ui().编辑框_入手机号->setText(phone);
    ui().组合框_入类型->setCurrentIndex(type);
    ui().编辑框_充值次数->setText(visits);
    ui().编辑框_入金额->setText(amount);
}

// --- initial state ------------------------------------------------------------------------------

void TestAddPage::initialState() {
    // Every control that needs a recognised member starts disabled; the count box is enabled
    // because the first type, 次卡, is selected.
    Ui::AddPage& u = ui();
    for (QWidget* w : std::initializer_list<QWidget*>{u.按钮_添加会员, u.按钮_会员信息修改, u.按钮_注销会员,
                                                      u.按钮_刷积分, u.编辑框_刷积分})
        QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
    QVERIFY(u.编辑框_充值次数->isEnabled());
    QCOMPARE(u.组合框_入类型->currentText(), QStringLiteral("次卡"));
    QCOMPARE(u.组合框_入性别->currentText(), QStringLiteral("男"));
    QCOMPARE(u.按钮_添加会员->text(), QStringLiteral("添加会员"));
    QCOMPARE(u.透明标签_会员加载数据->text(), QStringLiteral("加载数据"));
    QCOMPARE(u.标签_扫码提示->text(), QStringLiteral("支持扫码枪扫码输入及手动填号"));
    QVERIFY(u.编辑框_入时间->isReadOnly());
    // The page's own model is the one the list view displays.
    QCOMPARE(u.超级列表框_添加->model(), list());
    const QStringList titles = {"ID", "会员卡号", "会员姓名", "性别", "会员通讯", "会员类型",
                                "充值次数", "充值金额", "操作员", "累计积分", "注册时间"};
    // Expected column widths in pixels, one for each title above.
    const QList<int> widths = {40, 60, 80, 40, 80, 80, 60, 60, 60, 60, 120};
    for (int c = 0; c < titles.size(); ++c) {
        QCOMPARE(list()->headerData(c, Qt::Horizontal).toString(), titles[c]);
        QCOMPARE(u.超级列表框_添加->columnWidth(c), widths[c]);
    }
}

// --- member list --------------------------------------------------------------------------------

void TestAddPage::listLoad_data() {
    QTest::addColumn<bool>("direct");        // on the GUI thread rather than the worker
    QTest::addColumn<int>("members");
    QTest::addColumn<bool>("openBefore");    // table already open when the load starts
    QTest::addColumn<int>("rowsBefore");     // marker rows the list shows before
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<bool>("rebuilt");
    // Each case runs twice, once through the worker and once on the GUI thread, and both paths
    // must give the same outcome.
    for (bool direct : {false, true}) {
        const char* how = direct ? "direct: " : "worker: ";
        // Prefixes the row name with the path, and returns a pointer so that *row(...) streams the
        // data into the new row.
        auto row = [&](const char* name) { return &QTest::newRow(qPrintable(QString(how) + name)); };
        *row("three members") << direct << 3 << false << 0 << "已加载数据完成" << 3 << 3 << 3 << true;
        *row("empty table, not open") << direct << 0 << false << 2 << "添加一位会员试试吧！！" << 0 << 0 << 100
                                      << true;
        // Nothing to rebuild, but the label states the table rather than a load still to come.
        *row("empty table, open, list empty")
            << direct << 0 << true << 0 << "添加一位会员试试吧！！" << 0 << 0 << 100 << false;
        *row("open, list as long as table")
            << direct << 2 << true << 2 << "已加载数据完成" << 2 << 0 << 100 << false;
        *row("open, list shorter") << direct << 2 << true << 1 << "已加载数据完成" << 2 << 2 << 2 << true;
        *row("open, table emptied") << direct << 0 << true << 2 << "添加一位会员试试吧！！" << 0 << 0 << 100
                                    << true;
        *row("more than one batch") << direct << 1201 << false << 0 << "已加载数据完成" << 1201 << 1201 << 1201
                                    << true;
    }
}

void TestAddPage::listLoad() {
    QFETCH(bool, direct);
    QFETCH(int, members);
    QFETCH(bool, openBefore);
    QFETCH(int, rowsBefore);
    QFETCH(QString, label);
    QFETCH(int, rows);
    QFETCH(int, value);
    QFETCH(int, maximum);
    QFETCH(bool, rebuilt);
    QVERIFY(makeMemberTable(tablePath(), numberedMembers(members)));
    // Per the openBefore column, this read is what leaves the table open when the load starts.
    if (openBefore)
        QCOMPARE(memberCount(tablePath()), members);
    for (int i = 0; i < rowsBefore; ++i)
        list()->appendRow(QStringLiteral("marker"), {QStringLiteral("old")});

    if (direct) {
        m_page->loadMemberListNow();
    } else {
        // restartListLoad starts the load on the worker and finishListLoad waits until its rows
        // reach the list.
        m_page->restartListLoad();
        m_page->finishListLoad();
    }

    QVERIFY(m_boxes->seen().isEmpty());
    QCOMPARE(ui().透明标签_会员加载数据->text(), label);
    QCOMPARE(list()->rowCount(), rows);
    QCOMPARE(ui().进度条1->value(), value);
    QCOMPARE(ui().进度条1->maximum(), maximum);
    // Without a rebuild, every remaining row must still be a marker.
    if (!rebuilt) {
        for (int r = 0; r < rows; ++r)
            QCOMPARE(list()->cell(r, 0), QStringLiteral("marker"));
        return;
    }
    const QList<MemberRow> expected = numberedMembers(members);
    for (int r = 0; r < rows; ++r) {
        // Column 0 holds the 0-based row number, not the record number: the first member shows
        // "0".
        QCOMPARE(list()->cell(r, 0), QString::number(r));
        QCOMPARE(list()->cell(r, 1), expected[r].card);
        QCOMPARE(list()->cell(r, 2), expected[r].name);
        QCOMPARE(list()->cell(r, 9), expected[r].points);
    }
}

void TestAddPage::listLoadFailures_data() {
    QTest::addColumn<bool>("direct");
    QTest::addColumn<bool>("missing");
    QTest::addColumn<QString>("message");
    for (bool direct : {false, true}) {
        const QString how = direct ? "direct: " : "worker: ";
        QTest::newRow(qPrintable(how + "missing")) << direct << true << "数据库文件已丢失";
        QTest::newRow(qPrintable(how + "damaged")) << direct << false << "数据库文件已损坏";
    }
}

void TestAddPage::listLoadFailures() {
    QFETCH(bool, direct);
    QFETCH(bool, missing);
    QFETCH(QString, message);
    // A damaged table is 4096 bytes of 'x'; a missing one is never written at all.
    if (!missing)
        QVERIFY(writeBytes(tablePath(), QByteArray(4096, 'x')));
    // The marker must survive a failed load: the list is left as it was and the label keeps its
    // starting text.
    list()->appendRow(QStringLiteral("marker"), {});
    if (direct) {
        m_page->loadMemberListNow();
    } else {
        m_page->restartListLoad();
        m_page->finishListLoad();
    }
    // Exactly one message, with no icon, whichever path ran the load.
    QCOMPARE(m_boxes->texts(), QStringList{message});
    QCOMPARE(m_boxes->seen()[0].icon, QMessageBox::NoIcon);
    QCOMPARE(list()->rowCount(), 1);
    QCOMPARE(ui().透明标签_会员加载数据->text(), QStringLiteral("加载数据"));
}

// --- card-number check --------------------------------------------------------------------------

void TestAddPage::cardCheck_data() {
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("record");      // 0: nobody recognised
    QTest::addColumn<int>("typeIndex");
    QTest::addColumn<bool>("countEnabled");
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("genderIndex");
    QTest::addColumn<QString>("points");
    QTest::addColumn<int>("progress");
    // Before the check the type shows "储蓄卡" with the count box disabled, gender "女".
    QTest::newRow("count card") << "1001" << "欢迎次卡会员充值" << 1 << 0 << true << "编辑框_充值次数" << 0 << "20" << 5;
    QTest::newRow("stored-value card") << "1002" << "欢迎储蓄卡会员充值" << 2 << 1 << false << "编辑框_入金额" << 1
                                       << "100" << 5;
    // The stored points "7.50" are expected as "7.5", and the empty gender leaves the gender box
    // at its earlier index 1.
    QTest::newRow("unlimited card, no gender") << "1003" << "欢迎无限卡会员充值" << 3 << 2 << false
                                               << "编辑框_入金额" << 1 << "7.5" << 5;
    // 1004's type "年卡" leaves the type box at index 1, the generic greeting is shown, empty points
    // show as "0" and focus goes to the name box.
    QTest::newRow("unknown card type") << "1004" << "欢迎会员充值" << 4 << 1 << false << "编辑框_入名称" << 1 << "0"
                                       << 5;
    QTest::newRow("nobody") << "9999" << "欢迎新会员加入" << 0 << -1 << false << "编辑框_入名称" << 1 << "" << 5;
    // "100" is the start of 1001 but matches nobody, so a card must match whole.
    QTest::newRow("prefix of a card") << "100" << "欢迎新会员加入" << 0 << -1 << false << "编辑框_入名称" << 1 << ""
                                      << 5;
}

void TestAddPage::cardCheck() {
    QFETCH(QString, card);
    QFETCH(QString, label);
    QFETCH(int, record);
    QFETCH(int, typeIndex);
    QFETCH(bool, countEnabled);
    QFETCH(QString, focus);
    QFETCH(int, genderIndex);
    QFETCH(QString, points);
    QFETCH(int, progress);
    const QList<MemberRow> members = mixedMembers();
    QVERIFY(makeMemberTable(tablePath(), members));
    Ui::AddPage& u = ui();
    // State set before the scan, so the assertions show what the check changes and what it keeps.
    // The current record 77 is a sentinel that an unrecognised card must leave alone.
    u.组合框_入类型->setCurrentIndex(1);
    u.编辑框_充值次数->setEnabled(false);
    u.组合框_入性别->setCurrentIndex(1);
    u.编辑框_入名称->setText("旧名");
    u.编辑框_入手机号->setText("000");
    u.编辑框_充值次数->setText("2");
    u.编辑框_入金额->setText("5");
    u.透明标签_积分->setText("old");
    list()->appendRow("marker", {});
    setCurrentMemberRecord(77);

    scan(card);

    QVERIFY(m_boxes->seen().isEmpty());
    QCOMPARE(u.编辑框_入会卡号->text(), card);
    QCOMPARE(u.透明标签_会员加载数据->text(), label);
    QCOMPARE(u.组合框_入类型->currentIndex(), typeIndex);
    QCOMPARE(u.编辑框_充值次数->isEnabled(), countEnabled);
    QCOMPARE(focusName(), focus);
    QCOMPARE(u.组合框_入性别->currentIndex(), genderIndex);
    QCOMPARE(u.透明标签_积分->text(), points);
    QCOMPARE(u.进度条1->value(), progress);
    QCOMPARE(u.进度条1->maximum(), int(members.size()));
    QVERIFY(u.按钮_添加会员->isEnabled());
    const bool recognised = record > 0;
    // Only a recognised card moves the current member record; for 1001 it becomes the earlier
    // record 1.
    QCOMPARE(currentMemberRecord(), recognised ? record : 77);
    QCOMPARE(u.按钮_添加会员->text(), recognised ? QStringLiteral("会员充值") : QStringLiteral("添加会员"));
    QCOMPARE(u.按钮_会员信息修改->isEnabled(), recognised);
    QCOMPARE(u.按钮_注销会员->isEnabled(), recognised);
    QCOMPARE(u.按钮_刷积分->isEnabled(), recognised);
    QCOMPARE(u.编辑框_刷积分->isEnabled(), recognised);
    if (recognised) {
        const MemberRow& m = members[record - 1];
        QCOMPARE(u.编辑框_入名称->text(), m.name);
        QCOMPARE(u.编辑框_入手机号->text(), m.phone);
        // A recognised member's name and phone replace the typed ones, while the typed count and
        // amount stay.
        QCOMPARE(u.编辑框_充值次数->text(), QStringLiteral("2"));
        QCOMPARE(u.编辑框_入金额->text(), QStringLiteral("5"));
        QCOMPARE(list()->rowCount(), 1);
        // The list shows the recognised member alone, as row "0", with every stored field.
        const QStringList expected = {"0",       m.card,    m.name,         m.gender, m.phone, m.type,
                                      m.visits,  m.balance, m.operatorName, m.points, m.signUp};
        for (int c = 0; c < expected.size(); ++c)
            QCOMPARE(list()->cell(0, c), expected[c]);
    } else {
        for (QLineEdit* box : {u.编辑框_入名称, u.编辑框_入手机号, u.编辑框_充值次数, u.编辑框_入金额})
            QVERIFY2(box->text().isEmpty(), qPrintable(box->objectName()));
        // An unrecognised card clears the type box to no selection as well as the four text boxes.
        QCOMPARE(u.组合框_入类型->currentText(), QString());
        QCOMPARE(list()->rowCount(), 0);
    }
}

// Against an empty table the list is emptied, progress gets maximum 0, the name box keeps its text
// and focus moves to it.
void TestAddPage::cardCheckEmptyTable() {
    QVERIFY(makeMemberTable(tablePath(), {}));
    list()->appendRow("marker", {});
    ui().编辑框_入名称->setText("旧名");
    scan("1001");
    QCOMPARE(ui().透明标签_会员加载数据->text(), QStringLiteral("添加一位会员试试吧！！"));
    QCOMPARE(ui().进度条1->maximum(), 0);
    QCOMPARE(list()->rowCount(), 0);
    QVERIFY(ui().按钮_添加会员->isEnabled());
    QCOMPARE(ui().按钮_添加会员->text(), QStringLiteral("添加会员"));
    QCOMPARE(ui().编辑框_入名称->text(), QStringLiteral("旧名"));
    QCOMPARE(focusName(), QStringLiteral("编辑框_入名称"));

    // A missing table: the list is still emptied, then the message.
    RecordStore::instance().closeAll();
    QVERIFY(QFile::remove(tablePath()));
    list()->appendRow("marker", {});
    scan("1001");
    // A missing table is reported, and the list has still been emptied.
    QCOMPARE(m_boxes->texts(), QStringList{"数据库文件已丢失"});
    QCOMPARE(list()->rowCount(), 0);
}

// --- add or top up ------------------------------------------------------------------------------

void TestAddPage::addOrTopUpChecks_data() {
    // "missing" writes no file at all; "damaged" writes 4096 bytes of 'x'.
    QTest::addColumn<QString>("table"); // "ok", "missing", "damaged"
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("phone");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("visits");
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("focus"); // empty: focus not moved
    // Icons are stored as int for the data columns and compared as int.
    const int error = QMessageBox::Critical;
    const int plain = QMessageBox::NoIcon;
    // The checks run in a fixed order: card, name, phone, card type, count (count cards only),
    // then amount. The first blank one is reported, so a row that is all blank reports only the
    // card.
    QTest::newRow("everything blank") << "ok" << "" << "" << "" << -1 << "" << "" << "卡号不能为空！" << error << "";
    // Both a plain and a full-width space count as blank, so this card is empty even though every
    // later box is filled.
    QTest::newRow("card of spaces") << "ok" << " 　" << "n" << "1" << 0 << "1" << "1" << "卡号不能为空！" << error << "";
    QTest::newRow("name blank") << "ok" << "1" << "  " << "" << -1 << "" << "" << "名称不能为空！" << error << "";
    QTest::newRow("phone blank") << "ok" << "1" << "n" << "" << -1 << "" << "" << "电话号不能为空！" << error << "";
    QTest::newRow("no card type") << "ok" << "1" << "n" << "1" << -1 << "" << "" << "卡类型不能为空！" << error << "";
    QTest::newRow("count card without count") << "ok" << "1" << "n" << "1" << 0 << "　" << "" << "充值次数不能为空！"
                                              << error << "编辑框_充值次数";
    QTest::newRow("count card without amount") << "ok" << "1" << "n" << "1" << 0 << "3" << " " << "充值金额不能为空！"
                                               << error << "编辑框_入金额";
    // A stored-value card skips the count check and stops at the empty amount, which receives
    // focus.
    QTest::newRow("money card needs no count") << "ok" << "1" << "n" << "1" << 1 << "" << "" << "充值金额不能为空！"
                                               << error << "编辑框_入金额";
    // The table's state is checked only after every input passes, and its messages carry no icon.
    QTest::newRow("table missing") << "missing" << "1" << "n" << "1" << 1 << "" << "5" << "数据库文件已丢失" << plain
                                   << "";
    QTest::newRow("table damaged") << "damaged" << "1" << "n" << "1" << 1 << "" << "5" << "数据库文件已损坏" << plain
                                   << "";
}

void TestAddPage::addOrTopUpChecks() {
    QFETCH(QString, table);
    QFETCH(QString, card);
    QFETCH(QString, name);
    QFETCH(QString, phone);
    QFETCH(int, type);
    QFETCH(QString, visits);
    QFETCH(QString, amount);
    QFETCH(QString, message);
    QFETCH(int, icon);
    QFETCH(QString, focus);
    if (table == "ok")
        QVERIFY(makeMemberTable(tablePath(), mixedMembers()));
    else if (table == "damaged")
        QVERIFY(writeBytes(tablePath(), QByteArray(4096, 'x')));
    fillPage(card, name, phone, type, visits, amount);
    // Focus starts on the name box, so the expected focus shows whether a failed check moved it.
    ui().编辑框_入名称->setFocus();

    // Enter in the amount box runs the add-or-top-up step.
    pressEnter(ui().编辑框_入金额);

    QCOMPARE(m_boxes->texts(), QStringList{message});
    QCOMPARE(int(m_boxes->seen()[0].icon), icon);
    QCOMPARE(focusName(), focus.isEmpty() ? QStringLiteral("编辑框_入名称") : focus);
    QCOMPARE(ui().编辑框_入会卡号->text(), card);
    QCOMPARE(ui().编辑框_入金额->text(), amount);
    // A failed check writes nothing: the table keeps its five members, and a missing table is not
    // created.
    if (table == "ok")
        QCOMPARE(memberCount(tablePath()), int(mixedMembers().size()));
    else if (table == "missing")
        QVERIFY(!QFile::exists(tablePath()));
}

void TestAddPage::newMember_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("gender");
    QTest::addColumn<QString>("visits");
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QString>("storedBalance");
    QTest::addColumn<bool>("byButton"); // after a card check, else Enter in the amount box at once
    // A count card stores the count as visits and the amount as points only, so its balance stays
    // empty.
    QTest::newRow("count card") << 0 << 1 << "5" << "30" << "" << false;
    QTest::newRow("count card after a check") << 0 << 0 << "5" << "30.50" << "" << true;
    // A stored-value card stores a typed count too, and its amount becomes both balance and
    // points.
    QTest::newRow("stored-value card keeps a typed count") << 1 << 0 << "2" << "100" << "100" << false;
    QTest::newRow("unlimited card") << 2 << 1 << "" << "12.5" << "12.5" << true;
}

void TestAddPage::newMember() {
    QFETCH(int, type);
    QFETCH(int, gender);
    QFETCH(QString, visits);
    QFETCH(QString, amount);
    QFETCH(QString, storedBalance);
    QFETCH(bool, byButton);
    const QList<MemberRow> members = mixedMembers();
    QVERIFY(makeMemberTable(tablePath(), members));
    if (byButton) {
        // Scanning the unknown card 5555 first leaves the page in add mode, so the button adds.
        scan("5555");
        QCOMPARE(ui().按钮_添加会员->text(), QStringLiteral("添加会员"));
    }
    fillPage("5555", "新 会员", "135-1", type, visits, amount);
    ui().组合框_入性别->setCurrentIndex(gender);
    const QString typeText = ui().组合框_入类型->currentText();

    if (byButton)
        QTest::mouseClick(ui().按钮_添加会员, Qt::LeftButton);
    else
        pressEnter(ui().编辑框_入金额);

    // The confirmation lists card, name, phone and the card type's shown text, separated by \r\n.
    const QString summary = "会员卡号：5555\r\n会员姓名：新 会员\r\n会员电话号：135-1\r\n会员卡类型：" + typeText +
                            "\r\n新会员已添加完成，请到刷卡界面查看";
    QCOMPARE(m_boxes->texts(), QStringList{summary});
    QCOMPARE(m_boxes->seen()[0].icon, QMessageBox::NoIcon);
    const int count = int(members.size()) + 1;
    QCOMPARE(memberCount(tablePath()), count);
    const QStringList stored = readMember(tablePath(), count);
    // ID "0", the gender's text, operator 店长 from init, points equal to the typed amount with its
    // digits kept (30.50 stays "30.50"), today's sign-up date and no swipes.
    const QStringList expected = {"0",     "5555",         "新 会员", gender ? "女" : "男",
                                  "135-1", typeText,       visits,    storedBalance,
                                  "店长",  amount,         dateText(QDate::currentDate()), ""};
    QCOMPARE(stored, expected);

    Ui::AddPage& u = ui();
    for (QLineEdit* box : {u.编辑框_入会卡号, u.编辑框_入名称, u.编辑框_入手机号, u.编辑框_充值次数, u.编辑框_入金额})
        QVERIFY2(box->text().isEmpty(), qPrintable(box->objectName()));
    // After an addition the type box is cleared, while the gender choice stays for the next
    // member.
    QCOMPARE(u.组合框_入类型->currentIndex(), -1);
    QCOMPARE(u.组合框_入性别->currentIndex(), gender);
    QCOMPARE(focusName(), QStringLiteral("编辑框_入会卡号"));
    // The list is reloaded with the new member last.
    m_page->finishListLoad();
    QCOMPARE(list()->rowCount(), count);
    QCOMPARE(list()->cell(count - 1, 1), QStringLiteral("5555"));
    QCOMPARE(u.透明标签_会员加载数据->text(), QStringLiteral("已加载数据完成"));
}

void TestAddPage::topUp_data() {
    QTest::addColumn<QString>("card");
    QTest::addColumn<int>("switchTo"); // card type chosen by the operator after the check; -1: none
    QTest::addColumn<QString>("visits");
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QString>("storedVisits");
    QTest::addColumn<QString>("storedBalance");
    QTest::addColumn<QString>("storedPoints");
    // 1001: count card, 3 visits, 20 points. 1002: stored value 100, 100 points.
    // 1003: unlimited, 100.1, 7.50 points.
    QTest::newRow("stored value 100 + 50") << "1002" << -1 << "" << "50" << "" << "150" << "150";
    // Record 1 holds 3 visits and 20 points: 3 + 10 = 13 visits and 20 + 200 = 220 points, with
    // the empty balance kept.
    QTest::newRow("count card 3 + 10 visits, 20 + 200 points") << "1001" << -1 << "10" << "200" << "13" << ""
                                                               << "220";
    QTest::newRow("negative amount") << "1002" << -1 << "" << "-30" << "" << "70" << "70";
    QTest::newRow("decimal amount") << "1002" << -1 << "" << "12.5" << "" << "112.5" << "112.5";
    // 100.1 − 7.5 must be stored as "92.6", with no binary-fraction digits, and 7.50 − 7.5 points
    // as "0".
    QTest::newRow("no decimal noise, points down to 0") << "1003" << -1 << "" << "-7.5" << "" << "92.6" << "0";
    // The type chosen in top-up mode does not change what the member's card is credited with.
    QTest::newRow("count card, 储蓄卡 chosen") << "1001" << 1 << "10" << "40" << "13" << QString() << "60";
    // Card 1001 matches record 1 rather than record 5: 3 + 1 = 4 visits and 20 + 1 = 21 points.
    QTest::newRow("duplicate card number: the earlier member") << "1001" << -1 << "1" << "1" << "4" << "" << "21";
}

void TestAddPage::topUp() {
    QFETCH(QString, card);
    QFETCH(int, switchTo);
    QFETCH(QString, visits);
    QFETCH(QString, amount);
    QFETCH(QString, storedVisits);
    QFETCH(QString, storedBalance);
    QFETCH(QString, storedPoints);
    const QList<MemberRow> members = mixedMembers();
    QVERIFY(makeMemberTable(tablePath(), members));
    scan(card);
    const int record = currentMemberRecord();
    QVERIFY(record > 0);
    const QStringList before = readMember(tablePath(), record);
    Ui::AddPage& u = ui();
    if (switchTo >= 0) {
        // The operator picks the other type from the drop-down.
        u.组合框_入类型->setFocus();
        // The check has set 1001's type to index 0, so Down selects index 1.
        QTest::keyClick(u.组合框_入类型, Qt::Key_Down);
        QCOMPARE(u.组合框_入类型->currentIndex(), switchTo);
        // The count box follows the member's stored type.
        const bool countCard = before[FType] == QStringLiteral("次卡");
        QCOMPARE(u.编辑框_充值次数->isEnabled(), countCard);
        QCOMPARE(focusName(),
                 countCard ? QStringLiteral("编辑框_充值次数") : QStringLiteral("编辑框_入金额"));
    }
    u.编辑框_充值次数->setText(visits);
    u.编辑框_入金额->setText(amount);

    pressEnter(u.编辑框_入金额);

    QCOMPARE(m_boxes->texts(), QStringList{"充值成功"});
    QCOMPARE(m_boxes->seen()[0].icon, QMessageBox::NoIcon);
    QStringList expected = before;
    // An empty expected value means the field keeps its earlier stored value.
    expected[FVisits] = storedVisits.isEmpty() ? before[FVisits] : storedVisits;
    expected[FBalance] = storedBalance.isEmpty() ? before[FBalance] : storedBalance;
    expected[FPoints] = storedPoints;
    QCOMPARE(readMember(tablePath(), record), expected);
    // A top-up changes the recognised record in place and adds no member.
    QCOMPARE(memberCount(tablePath()), int(members.size()));

    for (QLineEdit* box : {u.编辑框_入会卡号, u.编辑框_入名称, u.编辑框_入手机号, u.编辑框_充值次数, u.编辑框_入金额})
        QVERIFY2(box->text().isEmpty(), qPrintable(box->objectName()));
    QCOMPARE(u.组合框_入类型->currentIndex(), -1);
    QCOMPARE(u.按钮_添加会员->text(), QStringLiteral("添加会员"));
    // The points label is cleared, but the redemption button stays enabled and the member record
    // stays current.
    QCOMPARE(u.透明标签_积分->text(), QString());
    QVERIFY(u.按钮_刷积分->isEnabled());
    QCOMPARE(currentMemberRecord(), record);
    m_page->finishListLoad();
    QCOMPARE(list()->rowCount(), int(members.size()));
    // After a full reload, rows are in record order, so the member's row is record − 1.
    QCOMPARE(list()->cell(record - 1, 9), storedPoints);
}

void TestAddPage::writeFailures_data() {
    QTest::addColumn<QString>("card"); // empty: a new member
    QTest::addColumn<QByteArray>("failing");
    // Each row fails the write of one field: for top-ups the balance or the points, for a new
    // member the first or the last field of the record.
    QTest::newRow("top-up, balance") << "1002" << QByteArray("充值金额");
    QTest::newRow("top-up, points after balance") << "1002" << QByteArray("累计积分");
    QTest::newRow("top-up, points after visits") << "1001" << QByteArray("累计积分");
    QTest::newRow("new member, first field") << "" << QByteArray("ID");
    QTest::newRow("new member, last field") << "" << QByteArray("注册时间");
}

void TestAddPage::writeFailures() {
    QFETCH(QString, card);
    QFETCH(QByteArray, failing);
    const QList<MemberRow> members = mixedMembers();
    QVERIFY(makeMemberTable(tablePath(), members));
    if (!card.isEmpty())
        scan(card);
    // A new member changes no existing record, so record 1 serves to check that nothing was
    // touched.
    const int record = card.isEmpty() ? 1 : currentMemberRecord();
    const QStringList before = readMember(tablePath(), record);
    if (card.isEmpty())
        fillPage("6000", "新人", "1", 1, "", "10");
    else
        ui().编辑框_入金额->setText("50"), ui().编辑框_充值次数->setText("1");
    kFailingField = failing.constData();
    RecordStore::instance().setWriteHookForTesting(failingWrite);

    pressEnter(ui().编辑框_入金额);

    QCOMPARE(m_boxes->texts(), QStringList{kWriteFailed});
    QCOMPARE(m_boxes->seen()[0].icon, QMessageBox::Critical);
    // The hook is removed and the store closed before the checks read the table back.
    RecordStore::instance().setWriteHookForTesting(nullptr);
    RecordStore::instance().closeAll();
    QCOMPARE(memberCount(tablePath()), int(members.size()));
    // After any failed write, both the member count and the record match the state before.
    QCOMPARE(readMember(tablePath(), record), before);
    // Nothing was reset: the operator can try again.
    QVERIFY(!ui().编辑框_入金额->text().isEmpty());
    QCOMPARE(ui().按钮_添加会员->text(), card.isEmpty() ? QStringLiteral("添加会员") : QStringLiteral("会员充值"));
}

void TestAddPage::changedCardNumber_data() {
    QTest::addColumn<QString>("newCard");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("second"); // message after the question; empty: none
    QTest::addColumn<bool>("added");
    QTest::addColumn<bool>("reset");
    // After 1001 is recognised the card box is edited and Enter asks the question. Answering OK
    // with another member's card gives a duplicate error and adds nothing; OK with a new number
    // adds a new member; Cancel adds nothing.
    QTest::newRow("OK, number of another member") << "1002" << true << "会员卡号重复  不能添加！" << false << false;
    // "summary" means the second box is the confirmation of an addition.
    QTest::newRow("OK, new number") << "2000" << true << "summary" << true << true;
    QTest::newRow("Cancel") << "2000" << false << "" << false << true;
}

void TestAddPage::changedCardNumber() {
    QFETCH(QString, newCard);
    QFETCH(bool, ok);
    QFETCH(QString, second);
    QFETCH(bool, added);
    QFETCH(bool, reset);
    const QList<MemberRow> members = mixedMembers();
    QVERIFY(makeMemberTable(tablePath(), members));
    scan("1001");
    QCOMPARE(currentMemberRecord(), 1);
    const QStringList before = readMember(tablePath(), 1);
    Ui::AddPage& u = ui();
    u.编辑框_入会卡号->setText(newCard);
    u.编辑框_充值次数->setText("4");
    u.编辑框_入金额->setText("8");
    // The queued answer is given to the question box: true presses OK, false presses Cancel.
    m_boxes->queueAnswers({ok});

    pressEnter(u.编辑框_入金额);

    QVERIFY(!m_boxes->seen().isEmpty());
    const SeenBox question = m_boxes->seen()[0];
    QCOMPARE(question.text, kQuestion);
    QCOMPARE(question.icon, QMessageBox::Warning);
    QVERIFY(question.hasCancel);
    QCOMPARE(m_boxes->seen().size(), second.isEmpty() ? 1 : 2);
    if (second == "summary") {
        QVERIFY(m_boxes->seen()[1].text.startsWith("会员卡号：" + newCard + "\r\n会员姓名：张三\r\n"));
        QCOMPARE(m_boxes->seen()[1].icon, QMessageBox::NoIcon);
    } else if (!second.isEmpty()) {
        QCOMPARE(m_boxes->seen()[1].text, second);
        QCOMPARE(m_boxes->seen()[1].icon, QMessageBox::Critical);
    }
    // Record 1 is never topped up on this path, whichever answer is given.
    QCOMPARE(readMember(tablePath(), 1), before);
    QCOMPARE(memberCount(tablePath()), int(members.size()) + (added ? 1 : 0));
    if (added) {
        const QStringList stored = readMember(tablePath(), int(members.size()) + 1);
        QCOMPARE(stored[FCard], newCard);
        QCOMPARE(stored[FName], QStringLiteral("张三"));
        // The added member takes the recognised name and is stored as a count card: visits 4,
        // empty balance, the amount 8 as points.
        QCOMPARE(stored[FVisits], QStringLiteral("4"));
        QCOMPARE(stored[FBalance], QString());
        QCOMPARE(stored[FPoints], QStringLiteral("8"));
    }
    QCOMPARE(u.按钮_添加会员->text(), QStringLiteral("添加会员"));
    // Only the duplicate row keeps the inputs; adding or cancelling resets the boxes and the type
    // box.
    QCOMPARE(u.编辑框_入会卡号->text(), reset ? QString() : newCard);
    QCOMPARE(u.编辑框_入名称->text(), reset ? QString() : QStringLiteral("张三"));
    QCOMPARE(u.组合框_入类型->currentIndex(), reset ? -1 : 0);
    // Not reloaded on this path: the list still shows the recognised member alone.
    m_page->finishListLoad();
    QCOMPARE(list()->rowCount(), 1);
    QCOMPARE(u.透明标签_积分->text(), QStringLiteral("20"));
}

// --- points redemption --------------------------------------------------------------------------

void TestAddPage::redeemPoints_data() {
    QTest::addColumn<bool>("recognise");
    QTest::addColumn<QString>("cardAfter"); // the card box when confirming
    QTest::addColumn<QString>("points");    // typed into the redemption box
    QTest::addColumn<QString>("message");   // empty: nothing happens
    QTest::addColumn<QString>("pointsAfter");
    // Member 1002 holds 100 points.
    QTest::newRow("no member recognised") << false << "1002" << "50" << "" << "100";
    // The card box no longer holds the recognised card, so the redemption is refused.
    QTest::newRow("card number changed") << true << "1003" << "50" << "操作不当 兑换失败" << "100";
    QTest::newRow("same member") << true << "1002" << "50" << "兑换成功" << "50";
    QTest::newRow("all points") << true << "1002" << "100" << "兑换成功" << "0";
    // An empty redemption box counts as success and leaves all 100 points.
    QTest::newRow("nothing typed") << true << "1002" << "" << "兑换成功" << "100";
    QTest::newRow("more than held") << true << "1002" << "101" << "会员积分不足 兑换失败" << "100";
    // A negative amount is refused before any write.
    QTest::newRow("negative") << true << "1002" << "-5" << "兑换积分不能为负数" << "100";
}

void TestAddPage::redeemPoints() {
    QFETCH(bool, recognise);
    QFETCH(QString, cardAfter);
    QFETCH(QString, points);
    QFETCH(QString, message);
    QFETCH(QString, pointsAfter);
    const QList<MemberRow> members = mixedMembers();
    QVERIFY(makeMemberTable(tablePath(), members));
    Ui::AddPage& u = ui();
    if (recognise) {
        scan("1002");
        QVERIFY(u.按钮_刷积分->isEnabled());
    } else {
        // The current record is set directly, with no card check, so the redemption controls stay
        // disabled.
        setCurrentMemberRecord(2);
    }
    u.编辑框_入会卡号->setText(cardAfter);
    u.编辑框_刷积分->setText(points);
    // The amount 9 shows whether a successful redemption also clears the other boxes.
    u.编辑框_入金额->setText("9");
    QStringList expected = readMember(tablePath(), 2);
    expected[FPoints] = pointsAfter;

    // Enter in the redemption box redeems; without recognition redeemPoints() is called directly,
    // since its button is disabled.
    if (recognise)
        pressEnter(u.编辑框_刷积分);
    else
        m_page->redeemPoints(); // the button and box are still disabled

    QCOMPARE(m_boxes->texts(), message.isEmpty() ? QStringList() : QStringList{message});
    if (!message.isEmpty())
        QCOMPARE(m_boxes->seen()[0].icon, QMessageBox::NoIcon);
    // Only the points change, and only on success.
    QCOMPARE(readMember(tablePath(), 2), expected);
    const bool done = message == "兑换成功";
    QCOMPARE(u.编辑框_入会卡号->text(), done ? QString() : cardAfter);
    QCOMPARE(u.编辑框_刷积分->text(), done ? QString() : points);
    QCOMPARE(u.编辑框_入金额->text(), done ? QString() : QStringLiteral("9"));
    // The name box holds 李四 only after recognition when the redemption did not succeed.
    QCOMPARE(u.编辑框_入名称->text(), done || !recognise ? QString() : QStringLiteral("李四"));
    QCOMPARE(u.按钮_添加会员->text(), recognise && !done ? QStringLiteral("会员充值") : QStringLiteral("添加会员"));
    QCOMPARE(u.透明标签_积分->text(), recognise && !done ? QStringLiteral("100") : QString());
    if (done) {
        // Reloaded on the spot, before the message.
        QCOMPARE(list()->rowCount(), int(members.size()));
        QCOMPARE(u.透明标签_会员加载数据->text(), QStringLiteral("已加载数据完成"));
        QCOMPARE(list()->cell(1, 9), pointsAfter);
        QVERIFY(u.按钮_刷积分->isEnabled());
        // Again: nothing, the page is back in new-member mode.
        m_boxes->clear();
        u.编辑框_入会卡号->setText("1002");
        u.编辑框_刷积分->setText("10");
        pressEnter(u.编辑框_刷积分);
        QVERIFY(m_boxes->seen().isEmpty());
        QCOMPARE(readMember(tablePath(), 2), expected);
    } else {
        // A refused redemption leaves the list as the check left it: the single recognised row, or
        // empty when no check ran.
        QCOMPARE(list()->rowCount(), recognise ? 1 : 0);
    }
}

// A 30-point redemption whose points write fails: the record stays unchanged, and the box and the
// top-up mode are kept for another try.
void TestAddPage::redeemWriteFailure() {
    QVERIFY(makeMemberTable(tablePath(), mixedMembers()));
    scan("1002");
    const QStringList before = readMember(tablePath(), 2);
    ui().编辑框_刷积分->setText("30");
    kFailingField = "累计积分";
    RecordStore::instance().setWriteHookForTesting(failingWrite);
    pressEnter(ui().编辑框_刷积分);
    RecordStore::instance().setWriteHookForTesting(nullptr);
    QCOMPARE(m_boxes->texts(), QStringList{kWriteFailed});
    QCOMPARE(m_boxes->seen()[0].icon, QMessageBox::Critical);
    RecordStore::instance().closeAll();
    QCOMPARE(readMember(tablePath(), 2), before);
    QCOMPARE(ui().编辑框_刷积分->text(), QStringLiteral("30"));
    QCOMPARE(ui().按钮_添加会员->text(), QStringLiteral("会员充值"));
}

// --- card type ----------------------------------------------------------------------------------

void TestAddPage::cardTypeSelection() {
    // The page starts at 次卡 with the count box enabled; 7 in the count box must survive the type
    // changes.
    Ui::AddPage& u = ui();
    u.编辑框_充值次数->setText("7");
    u.组合框_入类型->setFocus();
    QTest::keyClick(u.组合框_入类型, Qt::Key_Down);
    QCOMPARE(u.组合框_入类型->currentText(), QStringLiteral("储蓄卡"));
    // Choosing a type other than 次卡 disables the count box and moves focus to the amount box.
    QVERIFY(!u.编辑框_充值次数->isEnabled());
    QCOMPARE(focusName(), QStringLiteral("编辑框_入金额"));
    QTest::keyClick(u.组合框_入类型, Qt::Key_Down);
    QCOMPARE(u.组合框_入类型->currentText(), QStringLiteral("无限卡"));
    QVERIFY(!u.编辑框_充值次数->isEnabled());
    u.组合框_入类型->setFocus();
    // Home returns to 次卡, which enables the count box again and focuses it, its text intact.
    QTest::keyClick(u.组合框_入类型, Qt::Key_Home);
    QCOMPARE(u.组合框_入类型->currentText(), QStringLiteral("次卡"));
    QVERIFY(u.编辑框_充值次数->isEnabled());
    QCOMPARE(focusName(), QStringLiteral("编辑框_充值次数"));
    QCOMPARE(u.编辑框_充值次数->text(), QStringLiteral("7"));
    // A choice made by the program is no operator's selection.
    u.组合框_入类型->setCurrentIndex(1);
    QVERIFY(u.编辑框_充值次数->isEnabled());

    // The Enter chain through the boxes.
    u.编辑框_入名称->setFocus();
    pressEnter(u.编辑框_入名称);
    QCOMPARE(focusName(), QStringLiteral("编辑框_入手机号"));
    // Enter in the phone box goes straight to the amount box, past the enabled count box.
    pressEnter(u.编辑框_入手机号);
    QCOMPARE(focusName(), QStringLiteral("编辑框_入金额"));
    u.编辑框_充值次数->setFocus();
    // The keypad's Enter moves on like Return does.
    QTest::keyClick(u.编辑框_充值次数, Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(focusName(), QStringLiteral("编辑框_入金额"));
    // Enter in these boxes only moves focus and shows no message.
    QVERIFY(m_boxes->seen().isEmpty());
}

// --- input rules --------------------------------------------------------------------------------

void TestAddPage::numberBoxesDropLetters_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("committed"); // after an input method's "１2x"
    for (const char* box : {"编辑框_入手机号", "编辑框_充值次数", "编辑框_刷积分"})
        QTest::newRow(box) << box << "1a-2B.3 +x-" << "1-23-" << "";
    // The money box also keeps one '.', so the second '.' is dropped: "1-2.3-".
    QTest::newRow("money box takes one point") << "编辑框_入金额" << "1a-2B.3 +x.-" << "1-2.3-" << "";
    // The card box keeps letters, digits and '-' but not '.', ' ' or '+'; an input method's
    // full-width digit arrives as its plain digit.
    QTest::newRow("card box takes letters") << "编辑框_入会卡号" << "1a-2B.3 +x-" << "1a-2B3x-" << "12x";
    QTest::newRow("name box takes anything") << "编辑框_入名称" << "1a-2B.3 +x-" << "1a-2B.3 +x-" << "１2x";
}

void TestAddPage::numberBoxesDropLetters() {
    QFETCH(QString, box);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(QString, committed);
    auto* edit = m_page->findChild<QLineEdit*>(box);
    QVERIFY(edit);
    edit->setEnabled(true);
    QTest::keyClicks(edit, typed);
    QCOMPARE(edit->text(), shown);
    // Control keys still work.
    QTest::keyClick(edit, Qt::Key_Backspace);
    // Backspace still deletes the last kept character.
    QCOMPARE(edit->text(), shown.chopped(1));
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QVERIFY(edit->hasSelectedText());
    // An input method's text is judged as typed text.
    edit->clear();
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("１2x"));
    QCoreApplication::sendEvent(edit, &commit);
    QCOMPARE(edit->text(), committed);
    QInputMethodEvent digits;
    digits.setCommitString(QStringLiteral("-12"));
    // "-12" is accepted by every box and lands after whatever the first commit left.
    QCoreApplication::sendEvent(edit, &digits);
    QVERIFY(edit->text().endsWith("-12"));
}

void TestAddPage::pasteAndMenuSwallowed_data() {
    QTest::addColumn<QString>("box");
    for (const char* box :
         {"编辑框_入会卡号", "编辑框_入名称", "编辑框_入手机号", "编辑框_充值次数", "编辑框_入金额", "编辑框_刷积分"})
        QTest::newRow(box) << box;
}

void TestAddPage::pasteAndMenuSwallowed() {
    QFETCH(QString, box);
    auto* edit = m_page->findChild<QLineEdit*>(box);
    QVERIFY(edit);
    edit->setEnabled(true);
    QGuiApplication::clipboard()->setText(QStringLiteral("123"));
    // Ctrl+V is swallowed in every box, even for digits that the box's rule would accept.
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(edit->text(), QString());
    // Another paste shortcut is judged by the box's rule: digits pass.
    QTest::keyClick(edit, Qt::Key_Insert, Qt::ShiftModifier);
    QCOMPARE(edit->text(), QStringLiteral("123"));
    QGuiApplication::clipboard()->setText(QStringLiteral("ab"));
    QTest::keyClick(edit, Qt::Key_Insert, Qt::ShiftModifier);
    const bool takesLetters = box == "编辑框_入名称" || box == "编辑框_入会卡号";
    // "ab" is added only in the name and card boxes; the digit boxes keep "123".
    QCOMPARE(edit->text(), takesLetters ? QStringLiteral("123ab") : QStringLiteral("123"));

    // The right button opens no menu, whereas a plain box would.
    QLineEdit plain;
    plain.show();
    QContextMenuEvent plainMenu(QContextMenuEvent::Mouse, QPoint(5, 5), plain.mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(&plain, &plainMenu);
    QVERIFY(QApplication::activePopupWidget());
    QApplication::activePopupWidget()->close();
    // Flushes the closed popup's deferred deletion, so no popup is active before the page's box is
    // tried.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!QApplication::activePopupWidget());

    QTest::mouseClick(edit, Qt::RightButton);
    // A right click and an explicit context-menu event both leave no popup open.
    QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(5, 5), edit->mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(edit, &menu);
    QVERIFY(!QApplication::activePopupWidget());
}

void TestAddPage::gbkLimit_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("typed"); // each character typed in turn
    QTest::addColumn<QString>("shown");
    // Every box is limited to 30 GBK bytes: a Chinese character takes two bytes and ASCII one.
    // Fifteen characters use all 30, so the next 张 and the a are refused.
    const QString fifteen(15, QChar(0x5F20)); // 张: two GBK bytes
    QTest::newRow("15 Chinese characters fill 30 bytes") << "编辑框_入名称" << "" << fifteen + "张a" << fifteen;
    // 14 characters plus "a" use 29 bytes: 张 needs two and is refused, b fills the 30th byte, and
    // c is refused.
    QTest::newRow("one byte left: ASCII only") << "编辑框_入名称" << QString(14, QChar(0x5F20)) + "a" << "张bc"
                                               << QString(14, QChar(0x5F20)) + "ab";
    // 29 digits plus "2" makes 30 bytes, so the following "3" is refused.
    QTest::newRow("30 digits in the card box") << "编辑框_入会卡号" << QString(29, '1') << "23" << QString(29, '1') + "2";
    QTest::newRow("phone box") << "编辑框_入手机号" << QString(30, '1') << "2" << QString(30, '1');
    QTest::newRow("count box") << "编辑框_充值次数" << QString(30, '1') << "2" << QString(30, '1');
    QTest::newRow("amount box") << "编辑框_入金额" << QString(30, '1') << "2" << QString(30, '1');
    // Characters expected to have no GBK form are refused even when room is left; the b after them
    // still gets in.
    QTest::newRow("no GBK form") << "编辑框_入名称" << "a" << QStringLiteral("\U0001F600한b") << "ab";
    // Full-width letters, digits and space are accepted as GBK characters.
    QTest::newRow("full-width forms are GBK") << "编辑框_入名称" << "" << "ＡＢ　１" << "ＡＢ　１";
}

void TestAddPage::gbkLimit() {
    QFETCH(QString, box);
    QFETCH(QString, before);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    auto* edit = m_page->findChild<QLineEdit*>(box);
    QVERIFY(edit);
    edit->setText(before);
    // Characters are sent one key event at a time, as a keyboard or input method types them.
    for (qsizetype i = 0; i < typed.size(); ++i) {
        // A surrogate pair is sent as one event, so a character outside the BMP arrives whole.
        const qsizetype n = typed.at(i).isHighSurrogate() ? 2 : 1;
        QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, typed.mid(i, n), Qt::NoModifier);
        i += n - 1;
    }
    QCOMPARE(edit->text(), shown);
    // Replacing the whole text by something shorter is fine.
    edit->selectAll();
    QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QStringLiteral("1"), Qt::NoModifier);
    QCOMPARE(edit->text(), QStringLiteral("1"));
    // So is deleting.
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(edit->text(), QString());
}

// Before setDialogOpeners the edit and cancel buttons do nothing; afterwards each click calls its
// own callback, in click order.
void TestAddPage::dialogOpeners() {
    QVERIFY(makeMemberTable(tablePath(), mixedMembers()));
    scan("1001");
    // Unset: the buttons do nothing.
    QTest::mouseClick(ui().按钮_会员信息修改, Qt::LeftButton);
    QTest::mouseClick(ui().按钮_注销会员, Qt::LeftButton);
    QStringList opened;
    m_page->setDialogOpeners([&] { opened << "modify"; }, [&] { opened << "cancel"; });
    QTest::mouseClick(ui().按钮_会员信息修改, Qt::LeftButton);
    QTest::mouseClick(ui().按钮_注销会员, Qt::LeftButton);
    QCOMPARE(opened, QStringList({"modify", "cancel"}));
}

// --- threads ------------------------------------------------------------------------------------

void TestAddPage::fillsDoNotInterleave_data() {
    // The steps run in order without waiting. Whichever fill comes last decides the list: a card
    // check after the loads leaves its single row, and a load after a check rebuilds all rows.
    QTest::addColumn<QString>("steps"); // L: load on the worker, C: card check, N: load on the GUI thread
    QTest::addColumn<QString>("result"); // "member": the check's row alone, "all": every member
    QTest::newRow("check during a load") << "LC" << "member";
    QTest::newRow("load after a check") << "CL" << "all";
    QTest::newRow("two loads") << "LL" << "all";
    QTest::newRow("direct load during a worker load") << "LN" << "all";
    QTest::newRow("direct load after a check") << "CN" << "all";
    QTest::newRow("two checks during loads") << "LCLC" << "member";
}

void TestAddPage::fillsDoNotInterleave() {
    QFETCH(QString, steps);
    QFETCH(QString, result);
    // numberedMembers(n, 1) starts cards at 1, so card "1200" is record 1200 and row r shows card
    // r + 1.
    const int n = 2600;
    QVERIFY(makeMemberTable(tablePath(), numberedMembers(n, 1)));
    const QStringList record1200 = readMember(tablePath(), 1200);
    // The steps start with the table closed, so each reader opens it itself.
    RecordStore::instance().closeAll();

    for (QChar step : steps) {
        if (step == 'L') {
            m_page->restartListLoad();
        } else if (step == 'N') {
            m_page->loadMemberListNow();
        } else {
            ui().编辑框_入会卡号->setText(QStringLiteral("1200"));
            pressEnter(ui().编辑框_入会卡号);
        }
    }
    // Checks are settled before the load is finished, and both have ended before the assertions.
    m_page->settleCardChecks();
    m_page->finishListLoad();

    QVERIFY(m_boxes->seen().isEmpty());
    if (result == "member") {
        QCOMPARE(list()->rowCount(), 1);
        QCOMPARE(list()->cell(0, 0), QStringLiteral("0"));
        QCOMPARE(list()->cell(0, 1), QStringLiteral("1200"));
        QCOMPARE(ui().透明标签_会员加载数据->text(), QStringLiteral("欢迎次卡会员充值"));
        // Progress reaches the full 2600 even when the check's single row is what remains.
        QCOMPARE(ui().进度条1->value(), n);
    } else {
        QCOMPARE(list()->rowCount(), n);
        for (int r = 0; r < n; ++r) {
            QCOMPARE(list()->cell(r, 0), QString::number(r));
            QCOMPARE(list()->cell(r, 1), QString::number(r + 1));
        }
        QCOMPARE(ui().透明标签_会员加载数据->text(), QStringLiteral("已加载数据完成"));
        QCOMPARE(ui().进度条1->value(), n);
    }
    if (steps.contains('C')) {
        // Any step C recognises record 1200 and fills its name, whatever the list ends up showing.
        QCOMPARE(currentMemberRecord(), 1200);
        QCOMPARE(ui().编辑框_入名称->text(), QStringLiteral("会员1200"));
    }
    QCOMPARE(ui().进度条1->maximum(), n);
    // The store is where every reader left it: the member table, unchanged.
    QVERIFY(RecordStore::instance().currentFile().compare(tablePath(), Qt::CaseInsensitive) == 0);
    QCOMPARE(memberCount(tablePath()), n);
    QCOMPARE(readMember(tablePath(), 1200), record1200);
}

QTEST_MAIN(TestAddPage)
#include "TestAddPage.moc"
