// The swipe page through the real windows: lookups, count and money charges, the automatic
// swiping switch, the refusals and the input rules of its boxes.
#include "app/MainWindow.h"
#include "config/ConfigFile.h"
#include "members/MemberListModel.h"
#include "members/SwipePage.h"
#include "store/RecordStore.h"
#include "tests/members/PagesFixture.h"
#include "ui_SwipePage.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTimer>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// The text every successful charge shows; charge() counts a row as charged exactly when this is
// the only message.
const QString kDone = QStringLiteral("刷卡成功");
// Expected for a count card with no visits left when the charge came from Enter with automatic
// swiping on; its spacing differs from kManualUsedUp, so the rows tell the two paths apart.
const QString kAutoUsedUp = QStringLiteral("会员充值的次数已用完 \r\n\r\n 请尽快充值\r\n\r\n方便您今后使用");
// Expected from the manual button for a count card with no visits left.
const QString kManualUsedUp = QStringLiteral("会员充值的次数已用完  请尽快充值\r\n\r\n方便您今后使用");
// Expected when the amount exceeds the balance, e.g. 101 against 100, and also for an empty amount
// on a balance that is already negative.
const QString kShort = QStringLiteral("预存金额不足   请尽快充值");
// Expected for an empty amount on a balance of zero or more, and also for the typed amount -5.
const QString kNoAmount = QStringLiteral("需要填写消费金额");
// Expected for an amount that is not digits with at most one point, such as 3-0.
const QString kMalformed = QStringLiteral("消费金额填写有误：请填写数字，最多一个小数点");
// Expected when the amount or the resulting balance needs more than 13 significant digits; the
// record stays as it was.
const QString kNotExact = QStringLiteral("数额超出可精确保存的范围（最多13位有效数字），本次操作未保存");
// Expected, with a critical icon, when the write hook makes a store write fail.
const QString kWriteFailed = QStringLiteral("数据库写入失败，本次操作未保存");

// The one operator every fixture is started with; open() logs in with the same pair.
const QList<OperatorRow> kOperators = {{QStringLiteral("店长"), QStringLiteral("1")}};

// Builds one member row: card type, visits, balance and swipes vary per test, while the rest is
// fixed so tests can check it never moves. The phone is the card number after a fixed prefix, e.g.
// card 500 gives 1390000500, which lookupListsEveryMatch checks.
MemberRow member(const QString& card, const QString& name, const QString& type, const QString& visits,
                 const QString& balance, const QString& swipes) {
    MemberRow m;
    m.card = card;
    m.name = name;
    m.phone = QStringLiteral("1390000") + card;
    m.type = type;
    m.visits = visits;
    m.balance = balance;
    m.operatorName = QStringLiteral("店长");
    m.points = QStringLiteral("40");
    m.signUp = QStringLiteral("2018年3月5日");
    m.swipes = swipes;
    return m;
}

// Field name that failNamedWrite refuses; interruptedCharge sets it just before installing the
// hook.
QString g_failingField;
// Write hook for RecordStore: false only for the field named in g_failingField and true for every
// other, so exactly that write of a charge fails.
bool failNamedWrite(const QString& field) {
    return field != g_failingField;
}

// Counts the menus shown while it lives, closing each as soon as it shows.
class MenuCounter : public QObject {
public:
    // Installed on the application, so a menu shown anywhere passes through this filter.
    MenuCounter() { qApp->installEventFilter(this); }
    ~MenuCounter() override { qApp->removeEventFilter(this); }
    // Number of QMenu show events seen so far.
    int shown = 0;

protected:
    // The close is queued with a zero timer: a menu opened from a context-menu event runs its own
    // loop, the queued close ends it, and the sendEvent that opened it can return. Returning false
    // passes every event on unchanged.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            if (auto* menu = qobject_cast<QMenu*>(watched)) {
                ++shown;
                QTimer::singleShot(0, menu, &QMenu::close);
            }
        }
        return false;
    }
};

} // namespace

// Each test function builds its own fixture through open(), drives the page only with clicks and
// keys on its widgets, and reads the records back through the fixture.
class TestSwipe : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void charge_data();
    void charge();
    void autoSwipeOnMoneyCard_data();
    void autoSwipeOnMoneyCard();
    void manualSwipeWhileAutoOn_data();
    void manualSwipeWhileAutoOn();
    void lookupListsEveryMatch_data();
    void lookupListsEveryMatch();
    void cardNotFound_data();
    void cardNotFound();
    void checkBoxStoresSetting();
    void interruptedCharge_data();
    void interruptedCharge();
    void unusableTable_data();
    void unusableTable();
    void pasteAndContextMenu_data();
    void pasteAndContextMenu();

private:
    bool open(const QList<MemberRow>& members);
    // Shortcut into the fixture's swipe page; valid only after open() has succeeded.
    Ui::SwipePage& ui() { return f->swipe().ui(); }
    // The page's result list; charge() reads its columns 0 record number, 1 card, 6 visits, 7
    // balance, 8 swipes and 9 points.
    MemberListModel& list() { return f->swipe().swipeList(); }
    // Clears first, so a second card number does not append to the one typed before.
    void type(QLineEdit* box, const QString& text) {
        box->clear();
        QTest::keyClicks(box, text);
    }
    void enter(QLineEdit* box) { QTest::keyClick(box, Qt::Key_Return); }

    // Created by open() and dropped in cleanup(), so every data row starts with fresh windows and
    // records.
    std::unique_ptr<PagesFixture> f;
};

// Runs after every test function and data row, including rows that failed part-way.
void TestSwipe::cleanup() {
    f.reset();
}

// Starts the fixture with the given members and the operator from kOperators, then clicks toolbar
// entry 4 of the main window, after which the tests use the page through ui(). Returns false when
// the fixture cannot start, which each caller turns into a failed QVERIFY.
bool TestSwipe::open(const QList<MemberRow>& members) {
    f = std::make_unique<PagesFixture>();
    if (!f->start(kOperators, members, QStringLiteral("店长"), QStringLiteral("1")))
        return false;
    f->main().onToolbarClick(4);
    return true;
}

// Columns: the starting record, the trigger ("auto", "button", or "enter" for Enter in the amount
// box), the typed amount, the messages expected in order, the record's expected visits, balance
// and swipes, and whether the boxes end up cleared. An empty string is an empty field.
void TestSwipe::charge_data() {
    QTest::addColumn<QString>("cardType");
    QTest::addColumn<QString>("visits");
    QTest::addColumn<QString>("balance");
    QTest::addColumn<QString>("swipes");
    QTest::addColumn<QString>("trigger"); // auto: Enter in the card box with automatic swiping on
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("wantVisits");
    QTest::addColumn<QString>("wantBalance");
    QTest::addColumn<QString>("wantSwipes");
    QTest::addColumn<bool>("boxesCleared");

    const QString count = QStringLiteral("次卡");
    const QString stored = QStringLiteral("储蓄卡");
    const QString unlimited = QStringLiteral("无限卡");
    const QStringList done{kDone};
    // clang-format off
    QTest::newRow("automatic count 3/7")     << count << "3" << "" << "7" << "auto" << "" << done << "2" << "" << "8" << true;
    QTest::newRow("automatic first swipe")   << count << "1" << "" << "" << "auto" << "" << done << "0" << "" << "1" << true;
    QTest::newRow("automatic none left")     << count << "0" << "" << "7" << "auto" << "" << QStringList{kAutoUsedUp} << "0" << "" << "7" << true;
    QTest::newRow("automatic below zero")    << count << "-2" << "" << "7" << "auto" << "" << QStringList{kAutoUsedUp} << "-2" << "" << "7" << true;
    QTest::newRow("manual count 3/7")        << count << "3" << "" << "7" << "button" << "" << done << "2" << "" << "8" << true;
    QTest::newRow("manual none left")        << count << "0" << "" << "7" << "button" << "" << QStringList{kManualUsedUp} << "0" << "" << "7" << true;
    // Money cards take balance minus amount and add 1 to swipes: 100 charged 100 leaves 0, while
    // 101 is refused with balance and swipes unchanged.
    QTest::newRow("stored 100 charged 100")  << stored << "" << "100" << "" << "enter" << "100" << done << "" << "0" << "1" << true;
    QTest::newRow("stored 100 charged 101")  << stored << "" << "100" << "" << "enter" << "101" << QStringList{kShort} << "" << "100" << "" << true;
    QTest::newRow("unlimited 100 charged 100") << unlimited << "" << "100" << "2" << "button" << "100" << done << "" << "0" << "3" << true;
    QTest::newRow("unlimited 100 charged 101") << unlimited << "" << "100" << "2" << "button" << "101" << QStringList{kShort} << "" << "100" << "2" << true;
    // A money card keeps its visits (5 stays 5) while 20 charged 7 leaves 13. A zero amount is
    // accepted: 0.3 stays 0.3 and swipes 0.5 become 1.5.
    QTest::newRow("20 charged 7")            << stored << "5" << "20" << "" << "enter" << "7" << done << "5" << "13" << "1" << true;
    QTest::newRow("100.1 charged 100")       << stored << "" << "100.1" << "" << "enter" << "100" << done << "" << "0.1" << "1" << true;
    QTest::newRow("0.3 charged 0")           << stored << "" << "0.3" << "0.5" << "enter" << "0" << done << "" << "0.3" << "1.5" << true;
    // A type that is neither 次卡 nor one of the two money types is charged as money: 10 minus 3
    // leaves 7.
    QTest::newRow("other type as money")     << QString("月卡") << "" << "10" << "" << "enter" << "3" << done << "" << "7" << "1" << true;
    // A refused amount leaves the boxes filled so it can be retyped; an empty amount is refused
    // even on a balance of 0.
    QTest::newRow("empty amount")            << stored << "" << "5" << "" << "enter" << "" << QStringList{kNoAmount} << "" << "5" << "" << false;
    QTest::newRow("empty amount, balance 0") << stored << "" << "0" << "" << "button" << "" << QStringList{kNoAmount} << "" << "0" << "" << false;
    QTest::newRow("negative amount")         << stored << "" << "10" << "" << "enter" << "-5" << QStringList{kNoAmount} << "" << "10" << "" << false;
    QTest::newRow("amount 3-0 refused")      << stored << "" << "10" << "" << "enter" << "3-0" << QStringList{kMalformed} << "" << "10" << "" << false;
    QTest::newRow("20 charged 12.5")         << stored << "" << "20" << "" << "enter" << "12.5" << done << "" << "7.5" << "1" << true;
    // Full-width digits and point are read as 12.5. With two points the second is dropped, so
    // 1.2.5 charges 1.25 and 20 becomes 18.75.
    QTest::newRow("full-width 12.5")         << stored << "" << "20" << "" << "button" << "１２．５" << done << "" << "7.5" << "1" << true;
    QTest::newRow("second point dropped")    << unlimited << "" << "20" << "" << "enter" << "1.2.5" << done << "" << "18.75" << "1" << true;
    // A 14-digit amount is refused, and so is 1234567890123 minus 0.5, whose result
    // 1234567890122.5 needs 14 significant digits.
    QTest::newRow("14 digits refused")       << stored << "" << "100" << "" << "enter" << "10000000000001" << QStringList{kNotExact} << "" << "100" << "" << false;
    QTest::newRow("balance tail lost")       << stored << "" << "1234567890123" << "" << "enter" << "0.5" << QStringList{kNotExact} << "" << "1234567890123" << "" << false;
    // At a balance of -5, an empty amount gets the short-balance message, not the empty-amount
    // one, and the boxes are cleared.
    QTest::newRow("empty amount, negative")  << stored << "" << "-5" << "" << "enter" << "" << QStringList{kShort} << "" << "-5" << "" << true;
    // clang-format on
}

void TestSwipe::charge() {
    QFETCH(QString, cardType);
    QFETCH(QString, visits);
    QFETCH(QString, balance);
    QFETCH(QString, swipes);
    QFETCH(QString, trigger);
    QFETCH(QString, amount);
    QFETCH(QStringList, messages);
    QFETCH(QString, wantVisits);
    QFETCH(QString, wantBalance);
    QFETCH(QString, wantSwipes);
    QFETCH(bool, boxesCleared);

    // The member is record 2; a later record with the same number must stay untouched.
    QVERIFY(open({member("8000", "前一位", cardType, visits, balance, swipes),
                  member("8001", "王五", cardType, visits, balance, swipes),
                  member("8001", "同号", cardType, visits, balance, swipes)}));
    // Snapshots taken before any key is pressed; records 1 and 3 must come out equal to them.
    const QStringList first = f->member(1);
    const QStringList duplicate = f->member(3);
    const QStringList before = f->member(2);

    // Automatic path: with the check box on, Enter in the card box charges at once, so no amount
    // is typed.
    if (trigger == "auto") {
        ui().选择框_自动刷卡->click();
        QVERIFY(ui().选择框_自动刷卡->isChecked());
        type(ui().编辑框_刷卡号, "8001");
        enter(ui().编辑框_刷卡号);
    } else {
        type(ui().编辑框_刷卡号, "8001");
        enter(ui().编辑框_刷卡号); // the lookup: nothing charged, nothing shown
        QVERIFY(f->boxes().seen().isEmpty());
        // Records 2 and 3 both carry 8001, so the lookup lists two rows.
        QCOMPARE(list().rowCount(), 2);
        // The two byte strings are equal only for plain ASCII, which keyClicks can type; anything
        // else is sent as an input-method commit.
        if (amount.toLatin1() == amount.toUtf8()) {
            QTest::keyClicks(ui().编辑框_刷去金额, amount);
        } else {
            // What an input method commits for full-width keys.
            QInputMethodEvent commit;
            commit.setCommitString(amount);
            QCoreApplication::sendEvent(ui().编辑框_刷去金额, &commit);
        }
        if (trigger == "button")
            ui().按钮_手动刷卡->click();
        else
            enter(ui().编辑框_刷去金额);
    }

    // Every message box the page showed, in order; an empty list means none appeared.
    QCOMPARE(f->boxes().texts(), messages);
    // Charges and refusals alike show their boxes without an icon.
    for (const SeenBox& box : f->boxes().seen())
        QCOMPARE(box.icon, QMessageBox::NoIcon);

    // Only visits, balance and swipes may change, and only on record 2.
    QStringList after = f->member(2);
    QCOMPARE(after.value(VVisits), wantVisits);
    QCOMPARE(after.value(VBalance), wantBalance);
    QCOMPARE(after.value(VSwipes), wantSwipes);
    // Nothing else of the record moves; points are the top-up's business.
    for (int v : {VId, VCard, VName, VGender, VPhone, VType, VOperator, VPoints, VSignUp})
        QCOMPARE(after.value(v), before.value(v));
    // Neither the record before nor the later one with the same card number is touched.
    QCOMPARE(f->member(1), first);
    QCOMPARE(f->member(3), duplicate);

    const bool charged = messages == QStringList{kDone};
    if (charged) {
        // After a charge the list holds only the charged record, not both matches of the lookup.
        QCOMPARE(list().rowCount(), 1);
        QCOMPARE(list().cell(0, 0), QStringLiteral("2")); // the record number
        QCOMPARE(list().cell(0, 1), QStringLiteral("8001"));
        QCOMPARE(list().cell(0, 6), wantVisits);
        QCOMPARE(list().cell(0, 7), wantBalance);
        QCOMPARE(list().cell(0, 8), wantSwipes);
        QCOMPARE(list().cell(0, 9), QStringLiteral("40"));
        // The amount box stays disabled for a count card and enabled for every other type.
        QCOMPARE(ui().编辑框_刷去金额->isEnabled(), cardType != QStringLiteral("次卡"));
        // Ready for the next card (the window's focus, whether or not a box took activation).
        if (trigger != "auto")
            QCOMPARE(f->main().focusWidget(), ui().编辑框_刷卡号);
    } else {
        QCOMPARE(list().rowCount(), 0);
    }
    // Cleared means every member box is empty; otherwise card, name and type still show the member
    // so the amount can be corrected.
    if (boxesCleared) {
        for (QLineEdit* box : {ui().编辑框_刷卡号, ui().编辑框_刷会员名称, ui().编辑框_刷手机号, ui().编辑框_刷卡类型,
                               ui().编辑框_刷去金额})
            QVERIFY2(box->text().isEmpty(), qPrintable(box->objectName()));
    } else {
        QCOMPARE(ui().编辑框_刷卡号->text(), QStringLiteral("8001"));
        QCOMPARE(ui().编辑框_刷会员名称->text(), QStringLiteral("王五"));
        QCOMPARE(ui().编辑框_刷卡类型->text(), cardType);
    }
    // 编辑框_刷卡次数 reads 1 after every row, whether it charged or was refused.
    QCOMPARE(ui().编辑框_刷卡次数->text(), QStringLiteral("1"));
}

void TestSwipe::autoSwipeOnMoneyCard_data() {
    QTest::addColumn<QString>("cardType");
    QTest::newRow("stored value") << QStringLiteral("储蓄卡");
    QTest::newRow("unlimited") << QStringLiteral("无限卡");
}

void TestSwipe::autoSwipeOnMoneyCard() {
    QFETCH(QString, cardType);
    QVERIFY(open({member("7000", "赵六", QStringLiteral("次卡"), "4", "", ""),
                  member("7001", "钱七", cardType, "", "30", "2")}));
    const QStringList before = f->member(2);
    ui().选择框_自动刷卡->click();
    // Switching the box on stores 真 in the settings.
    QCOMPARE(readSetting(QStringLiteral("自动刷卡")), QStringLiteral("真"));

    type(ui().编辑框_刷卡号, "7001");
    enter(ui().编辑框_刷卡号);

    // Automatic swiping refuses a money card: a question box, no charge, the check box turned off
    // and focus in the amount box for a manual charge.
    QCOMPARE(f->boxes().texts(), QStringList{QStringLiteral("刷金额 请选择手动")});
    QCOMPARE(f->boxes().seen()[0].icon, QMessageBox::Question);
    QCOMPARE(f->member(2), before);
    QVERIFY(!ui().选择框_自动刷卡->isChecked());
    // Unchecking here leaves the stored setting at 真.
    QCOMPARE(readSetting(QStringLiteral("自动刷卡")), QStringLiteral("真"));
    QVERIFY(ui().编辑框_刷去金额->isEnabled());
    QCOMPARE(f->main().focusWidget(), ui().编辑框_刷去金额);
    QCOMPARE(ui().编辑框_刷会员名称->text(), QStringLiteral("钱七"));
    QCOMPARE(ui().编辑框_刷卡类型->text(), cardType);
    // The lookup part still ran: the list shows record 2 with its balance 30.
    QCOMPARE(list().rowCount(), 1);
    QCOMPARE(list().cell(0, 0), QStringLiteral("2"));
    QCOMPARE(list().cell(0, 7), QStringLiteral("30"));

    // Now off, the next Enter of a count card is a lookup only.
    f->boxes().clear();
    type(ui().编辑框_刷卡号, "7000");
    enter(ui().编辑框_刷卡号);
    QVERIFY(f->boxes().seen().isEmpty());
    // Record 1's visits stay 4.
    QCOMPARE(f->member(1).value(VVisits), QStringLiteral("4"));
}

void TestSwipe::manualSwipeWhileAutoOn_data() {
    QTest::addColumn<bool>("byEnter");
    QTest::newRow("button") << false;
    QTest::newRow("Enter in the amount box") << true;
}

void TestSwipe::manualSwipeWhileAutoOn() {
    QFETCH(bool, byEnter);
    QVERIFY(open({member("6000", "孙八", QStringLiteral("储蓄卡"), "", "50", "")}));
    type(ui().编辑框_刷卡号, "6000");
    enter(ui().编辑框_刷卡号);
    QCOMPARE(list().rowCount(), 1);
    // Switched on only after the lookup, so the money card is already shown and its amount box
    // usable.
    ui().选择框_自动刷卡->click();
    QTest::keyClicks(ui().编辑框_刷去金额, "10");
    const QStringList before = f->member(1);

    if (byEnter)
        enter(ui().编辑框_刷去金额);
    else
        ui().按钮_手动刷卡->click();

    // With automatic swiping on, neither the button nor Enter in the amount box charges: no
    // message, no change, and both boxes keep their text.
    QVERIFY(f->boxes().seen().isEmpty());
    QCOMPARE(f->member(1), before);
    QCOMPARE(list().rowCount(), 1);
    QCOMPARE(ui().编辑框_刷卡号->text(), QStringLiteral("6000"));
    QCOMPARE(ui().编辑框_刷去金额->text(), QStringLiteral("10"));
}

void TestSwipe::lookupListsEveryMatch_data() {
    QTest::addColumn<QString>("firstType");
    QTest::addColumn<QString>("lastType");
    QTest::newRow("money card last") << QStringLiteral("次卡") << QStringLiteral("储蓄卡");
    QTest::newRow("count card last") << QStringLiteral("无限卡") << QStringLiteral("次卡");
}

void TestSwipe::lookupListsEveryMatch() {
    QFETCH(QString, firstType);
    QFETCH(QString, lastType);
    // Records 1 and 3 share card 500 with different types; record 2's 501 must not match.
    QVERIFY(open({member("500", "甲", firstType, "3", "9", "1"), member("501", "乙", firstType, "3", "9", "1"),
                  member("500", "丙", lastType, "3", "9", "1")}));
    const QStringList one = f->member(1);
    const QStringList three = f->member(3);

    type(ui().编辑框_刷卡号, "500");
    enter(ui().编辑框_刷卡号);

    // A lookup shows no message and lists every match in record order, record 1 before record 3.
    QVERIFY(f->boxes().seen().isEmpty());
    QCOMPARE(list().rowCount(), 2);
    QCOMPARE(list().cell(0, 0), QStringLiteral("1"));
    QCOMPARE(list().cell(0, 2), QStringLiteral("甲"));
    QCOMPARE(list().cell(1, 0), QStringLiteral("3"));
    QCOMPARE(list().cell(1, 2), QStringLiteral("丙"));
    // The boxes end at the last match.
    QCOMPARE(ui().编辑框_刷会员名称->text(), QStringLiteral("丙"));
    QCOMPARE(ui().编辑框_刷手机号->text(), QStringLiteral("1390000500"));
    QCOMPARE(ui().编辑框_刷卡类型->text(), lastType);
    // Whether the amount box is enabled, and whether it takes focus, follows the type of the last
    // match, not the first.
    QCOMPARE(ui().编辑框_刷去金额->isEnabled(), lastType != QStringLiteral("次卡"));
    if (lastType != QStringLiteral("次卡"))
        QCOMPARE(QApplication::focusWidget(), ui().编辑框_刷去金额);
    QCOMPARE(f->member(1), one);
    QCOMPARE(f->member(3), three);
}

void TestSwipe::cardNotFound_data() {
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<QString>("typed");
    // Each number differs from 500 or 501 only by a letter, its case, a leading zero or missing
    // digits; none may match, so matching is exact.
    QTest::newRow("trailing letter") << false << "501a";
    QTest::newRow("lower case, automatic") << true << "501A";
    QTest::newRow("leading zero") << false << "0501";
    QTest::newRow("part of a number, automatic") << true << "50";
}

void TestSwipe::cardNotFound() {
    QFETCH(bool, automatic);
    QFETCH(QString, typed);
    QVERIFY(open({member("500", "甲", QStringLiteral("储蓄卡"), "", "9", ""),
                  member("501", "乙", QStringLiteral("次卡"), "3", "", "")}));
    // A first lookup puts 甲 in the boxes, so the test can see that a failed lookup leaves them.
    type(ui().编辑框_刷卡号, "500");
    enter(ui().编辑框_刷卡号);
    QCOMPARE(list().rowCount(), 1);
    if (automatic)
        ui().选择框_自动刷卡->click();
    const QStringList before = f->member(2);

    type(ui().编辑框_刷卡号, typed);
    enter(ui().编辑框_刷卡号);

    // With or without automatic swiping, an unknown number shows no box, charges nothing and
    // empties the list; the hint label reports it.
    QVERIFY(f->boxes().seen().isEmpty());
    QCOMPARE(list().rowCount(), 0);
    // The page says so, and the number stays for the operator to see.
    QCOMPARE(ui().标签_刷卡提示->text(), QStringLiteral("卡号“%1”没有对应的会员").arg(typed));
    QCOMPARE(ui().编辑框_刷卡号->text(), typed);
    // The boxes keep the member shown before.
    QCOMPARE(ui().编辑框_刷会员名称->text(), QStringLiteral("甲"));
    QCOMPARE(f->member(2), before);
}

void TestSwipe::checkBoxStoresSetting() {
    QVERIFY(open({}));
    // Nothing is stored before the first click, so readSetting returns the default passed in.
    QCOMPARE(readSetting(QStringLiteral("自动刷卡"), QStringLiteral("<none>")), QStringLiteral("<none>"));
    // Each click writes the new state: 真 when checked, 假 when unchecked.
    ui().选择框_自动刷卡->click();
    QCOMPARE(readSetting(QStringLiteral("自动刷卡")), QStringLiteral("真"));
    ui().选择框_自动刷卡->click();
    QVERIFY(!ui().选择框_自动刷卡->isChecked());
    QCOMPARE(readSetting(QStringLiteral("自动刷卡")), QStringLiteral("假"));
}

void TestSwipe::interruptedCharge_data() {
    QTest::addColumn<QString>("cardType");
    QTest::addColumn<QString>("failingField");
    // Each row names the field whose write fails; the count-card rows fail the first and the
    // second of its writes.
    QTest::newRow("count card, second write") << QStringLiteral("次卡") << QStringLiteral("充值次数");
    QTest::newRow("count card, first write") << QStringLiteral("次卡") << QStringLiteral("刷卡次数");
    QTest::newRow("money card, second write") << QStringLiteral("储蓄卡") << QStringLiteral("充值金额");
}

void TestSwipe::interruptedCharge() {
    QFETCH(QString, cardType);
    QFETCH(QString, failingField);
    // One record with visits 5, balance 50 and swipes 3 whatever its type, so both paths start
    // from the same numbers.
    QVERIFY(open({member("900", "周九", cardType, "5", "50", "3")}));
    const QStringList before = f->member(1);
    const bool count = cardType == QStringLiteral("次卡");
    // One charge the way each type needs: automatic Enter for a count card, an amount of 20 and
    // Enter for a money card. The check box is clicked only when off, since a second click would
    // switch it off.
    auto swipeOnce = [&] {
        if (count) {
            if (!ui().选择框_自动刷卡->isChecked())
                ui().选择框_自动刷卡->click();
            type(ui().编辑框_刷卡号, "900");
            enter(ui().编辑框_刷卡号);
        } else {
            type(ui().编辑框_刷卡号, "900");
            enter(ui().编辑框_刷卡号);
            type(ui().编辑框_刷去金额, "20");
            enter(ui().编辑框_刷去金额);
        }
    };

    g_failingField = failingField;
    // The hook is removed before any comparison, so a failing QCOMPARE, which returns from the
    // test, cannot leave it installed for later tests.
    RecordStore::instance().setWriteHookForTesting(&failNamedWrite);
    swipeOnce();
    RecordStore::instance().setWriteHookForTesting(nullptr);

    QCOMPARE(f->boxes().texts(), QStringList{kWriteFailed});
    QCOMPARE(f->boxes().seen()[0].icon, QMessageBox::Critical);
    // The whole record equals the snapshot, even when another write came before the failing one,
    // and nothing is listed.
    QCOMPARE(f->member(1), before);
    QCOMPARE(list().rowCount(), 0);

    // The store is usable again at once: the next swipe charges exactly once.
    f->boxes().clear();
    // Second swipe: swipes 3 become 4; a count card goes from 5 visits to 4 with balance 50 kept,
    // a money card from 50 to 30 with visits 5 kept.
    swipeOnce();
    QCOMPARE(f->boxes().texts(), QStringList{kDone});
    const QStringList after = f->member(1);
    QCOMPARE(after.value(VSwipes), QStringLiteral("4"));
    QCOMPARE(after.value(VVisits), count ? QStringLiteral("4") : QStringLiteral("5"));
    QCOMPARE(after.value(VBalance), count ? QStringLiteral("50") : QStringLiteral("30"));
}

void TestSwipe::unusableTable_data() {
    QTest::addColumn<bool>("damaged");
    QTest::addColumn<bool>("manual");
    QTest::newRow("missing, lookup") << false << false;
    QTest::newRow("missing, manual swipe") << false << true;
    QTest::newRow("damaged, lookup") << true << false;
    QTest::newRow("damaged, manual swipe") << true << true;
}

void TestSwipe::unusableTable() {
    QFETCH(bool, damaged);
    QFETCH(bool, manual);
    QVERIFY(open({member("100", "吴十", QStringLiteral("次卡"), "3", "", "")}));
    // The store's files are closed before the member file is deleted and, for the damaged rows,
    // replaced by 4096 bytes of x, so the next swipe meets a missing or unreadable file.
    RecordStore::instance().closeAll();
    QVERIFY(QFile::remove(f->memberPath()));
    if (damaged)
        QVERIFY(writeBytes(f->memberPath(), QByteArray(4096, 'x')));
    type(ui().编辑框_刷卡号, "100");
    // Enter in the card box and the manual button both report the file's state in a box without an
    // icon and list nothing.
    if (manual)
        ui().按钮_手动刷卡->click();
    else
        enter(ui().编辑框_刷卡号);
    QCOMPARE(f->boxes().texts(), QStringList{damaged ? QStringLiteral("数据库文件已损坏") : QStringLiteral("数据库文件已丢失")});
    QCOMPARE(f->boxes().seen()[0].icon, QMessageBox::NoIcon);
    QCOMPARE(list().rowCount(), 0);
}

void TestSwipe::pasteAndContextMenu_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("open"); // paste and the context menu allowed
    QTest::newRow("card number") << QStringLiteral("编辑框_刷卡号") << true;
    QTest::newRow("amount") << QStringLiteral("编辑框_刷去金额") << false;
    QTest::newRow("name") << QStringLiteral("编辑框_刷会员名称") << false;
    QTest::newRow("phone") << QStringLiteral("编辑框_刷手机号") << false;
    QTest::newRow("card type") << QStringLiteral("编辑框_刷卡类型") << false;
    QTest::newRow("swipe count") << QStringLiteral("编辑框_刷卡次数") << false;
}

void TestSwipe::pasteAndContextMenu() {
    QFETCH(QString, box);
    QFETCH(bool, open);
    // this-> is needed because the data column named open hides the member function.
    QVERIFY(this->open({}));
    auto* edit = f->swipe().findChild<QLineEdit*>(box);
    QVERIFY(edit);
    const QString before = edit->text();
    // Ctrl+V pastes 123; only the card-number box may take it.
    QGuiApplication::clipboard()->setText(QStringLiteral("123"));
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    // Read-only boxes take no typed text whatever the page allows, so only their context menu is
    // checked.
    if (!edit->isReadOnly())
        QCOMPARE(edit->text(), open ? before + QStringLiteral("123") : before);

    // A context menu that opens is counted and closed again at once.
    MenuCounter menus;
    const QPoint at = edit->rect().center();
    // Sent synchronously, so the count is final when sendEvent returns; MenuCounter's queued close
    // ends any menu that opened.
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, edit->mapToGlobal(at));
    QCoreApplication::sendEvent(edit, &event);
    QCOMPARE(menus.shown, open ? 1 : 0);
}

// A full QApplication, since the fixture builds real windows.
QTEST_MAIN(TestSwipe)
#include "TestSwipe.moc"
