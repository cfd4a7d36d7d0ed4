// What a cashier meets at the counter, through the real main window: a card number already in
// use is never given to a second member, a top-up credits what the member's card holds, a
// modification keeps what it was not asked to change and says what it changed, and the add page
// takes a new member right after a modification or a removal.
#include "app/MainWindow.h"
#include "members/MemberWorker.h"
#include "members/AddPage.h"
#include "members/History.h"
#include "members/MemberListModel.h"
#include "members/Session.h"
#include "store/RecordStore.h"
#include "tests/members/PagesFixture.h"
#include "text/DateText.h"
#include "ui_AddPage.h"
#include "ui_MainWindow.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QInputMethodEvent>
#include <QThread>
#include <QToolBar>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::test;
namespace history = quorvel::members::history;

namespace {

const QString kCardInUse = QStringLiteral("会员卡号重复  不能添加！");
const QString kMismatch = QStringLiteral("存在不正当操作\r\n\r\n将更改为添加新顾客");
const QString kCardChanged = QStringLiteral(
    "存在不正当操作，会 员 卡 号 已 有 变 动！！！\r\n\r\n如果卡号有与他人员相同 将为他人充值，"
    "否则将更改为添加新顾客\r\n\r\n确认= 添加新会员           取消= 放弃这次非法更改");
const QString kModified = QStringLiteral("会员信息修改成功");
const QString kSignUp = QStringLiteral("2018年3月5日");

// A person types about one key per 100 ms; a scanner sends a key every few milliseconds.
constexpr int kPersonMs = 100;
constexpr int kScannerMs = 5;

// Card "2" is held twice already (made before numbers were checked): both stay.
QList<MemberRow> shopMembers() {
    QList<MemberRow> rows;
    rows.append({"1", "张一", "男", "1381", "次卡", "5", "", "店长", "100", kSignUp, "4"});
    rows.append({"2", "李二", "女", "1382", "储蓄卡", "", "100", "店长", "100", kSignUp, ""});
    rows.append({"3", "王三", "男", "1383", "无限卡", "", "0", "店长", "20", kSignUp, ""});
    rows.append({"2", "重号", "男", "1384", "储蓄卡", "", "9", "店长", "9", kSignUp, ""});
    return rows;
}

} // namespace

class TestCounterSafety : public QObject {
    Q_OBJECT
  private slots:
    void cleanup();
    void usedCardNumberIsRefused_data();
    void usedCardNumberIsRefused();
    void topUpCreditsTheStoredType_data();
    void topUpCreditsTheStoredType();
    void modification_data();
    void modification();
    void pageTakesNewMemberAfterChange_data();
    void pageTakesNewMemberAfterChange();
    void quickClicksOnMemberPage_data();
    void quickClicksOnMemberPage();

  private:
    bool start(const QList<MemberRow>& rows);
    void showAddPage();
    void scan(const QString& card);
    static void typeAsPerson(QWidget* box, const QString& text);
    // Picks a card type from the drop-down with the keyboard, as the operator does.
    void chooseType(int index);
    // Opens window by its button, types the password and confirms with Enter.
    PagesFixture::DialogEnd confirmIn(const QString& window);
    QString historyPath() const { return f->dir() + QStringLiteral("/mxjl.dat"); }
    QList<QStringList> storedMembers() const;
    Ui::AddPage& page() { return f->add().ui(); }

    std::unique_ptr<PagesFixture> f;
};

void TestCounterSafety::cleanup() {
    f.reset();
}

bool TestCounterSafety::start(const QList<MemberRow>& rows) {
    f = std::make_unique<PagesFixture>();
    return f->start({{"店长", "1", true}}, rows, "店长", "1");
}

void TestCounterSafety::showAddPage() {
    f->main().onToolbarClick(2);
    f->settle();
}

void TestCounterSafety::scan(const QString& card) {
    QLineEdit* box = page().编辑框_入会卡号;
    box->setFocus();
    box->clear();
    QTest::keyClicks(box, card, Qt::NoModifier, kScannerMs);
    QTest::keyClick(box, Qt::Key_Return, Qt::NoModifier, kScannerMs);
    f->settle();
}

void TestCounterSafety::typeAsPerson(QWidget* box, const QString& text) {
    box->setFocus();
    for (const QChar c : text) {
        if (c.unicode() < 0x80) {
            QTest::keyClick(box, c.toLatin1(), Qt::NoModifier, kPersonMs);
            continue;
        }
        // Chinese comes from the input method, a character committed at a time.
        QTest::qWait(kPersonMs);
        QInputMethodEvent commit;
        commit.setCommitString(QString(c));
        QCoreApplication::sendEvent(box, &commit);
    }
}

void TestCounterSafety::chooseType(int index) {
    QComboBox* types = page().组合框_入类型;
    types->setFocus();
    for (int guard = 0; types->currentIndex() != index && guard < 4; ++guard)
        QTest::keyClick(types, types->currentIndex() < index ? Qt::Key_Down : Qt::Key_Up, Qt::NoModifier,
                        kPersonMs);
}

PagesFixture::DialogEnd TestCounterSafety::confirmIn(const QString& window) {
    QAbstractButton* opener = window == QStringLiteral("ModifyMemberWindow")
                                  ? static_cast<QAbstractButton*>(page().按钮_会员信息修改)
                                  : static_cast<QAbstractButton*>(page().按钮_注销会员);
    return f->runDialog(opener, window, [](QDialog* dialog) {
        auto* password = dialog->findChild<QLineEdit*>(QStringLiteral("编辑框_验证密码"));
        QTest::keyClicks(password, QStringLiteral("1"), Qt::NoModifier, kPersonMs);
        QTest::keyClick(password, Qt::Key_Return, Qt::NoModifier, kPersonMs);
    });
}

QList<QStringList> TestCounterSafety::storedMembers() const {
    QList<QStringList> out;
    for (int i = 1; i <= f->memberCount(); ++i)
        out.append(f->member(i));
    return out;
}

// --- a card number in use --------------------------------------------------------------------

void TestCounterSafety::usedCardNumberIsRefused_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("card");
    QTest::addColumn<QStringList>("messages"); // after the path's own question, if any
    QTest::addColumn<QString>("kind");         // the new member's history entry; empty: refused
    const QStringList paths = {"button", "Enter in the amount box", "changed card in top-up mode",
                               "modification", "cancellation"};
    for (const QString& p : paths) {
        QStringList asked;
        if (p == "changed card in top-up mode")
            asked = {kCardChanged};
        else if (p == "modification" || p == "cancellation")
            asked = {kMismatch};
        const bool instead = p == "modification" || p == "cancellation";
        const QString added = p == "cancellation" ? QStringLiteral("会员添加成功")
                              : instead           ? QString()
                                                  : QStringLiteral("summary");
        QStringList newMessages = asked;
        if (!added.isEmpty())
            newMessages.append(added);
        const QString kind = instead ? history::kNewMemberInstead : history::kNewMember;
        QTest::newRow(qPrintable(p + ", held once")) << p << "3" << asked + QStringList{kCardInUse} << "";
        if (p == "button") // a number the table already holds twice: refused the same, both kept
            QTest::newRow(qPrintable(p + ", held twice"))
                << p << "2" << asked + QStringList{kCardInUse} << "";
        QTest::newRow(qPrintable(p + ", free")) << p << "88" << newMessages << kind;
    }
    // The check found the number free; another program gave it to a member before the click.
    QTest::newRow("button, taken since the check") << "taken since the check"
                                                   << "600" << QStringList{kCardInUse} << "";
}

void TestCounterSafety::usedCardNumberIsRefused() {
    QFETCH(QString, path);
    QFETCH(QString, card);
    QFETCH(QStringList, messages);
    QFETCH(QString, kind);
    QVERIFY(start(shopMembers()));
    showAddPage();
    const QList<QStringList> before = storedMembers();
    const bool instead = path == "modification" || path == "cancellation";

    if (path == "Enter in the amount box") {
        // No Enter in the card box: no check has said whether the number is free.
        typeAsPerson(page().编辑框_入会卡号, card);
    } else if (path == "taken since the check") {
        scan(card);
        QCOMPARE(page().透明标签_会员加载数据->text(), QStringLiteral("欢迎新会员加入"));
        RecordStore other;
        QVERIFY(other.openTable(f->memberPath(), kTablePassword));
        QVERIFY(other.addBlankRecord() && other.writeField(QStringLiteral("会员卡号"), card) &&
                other.writeField(QStringLiteral("会员姓名"), QStringLiteral("别处")));
        other.closeAll();
    } else if (path == "button") {
        // An earlier check found a free number; the number typed since was never checked.
        scan("77");
        QCOMPARE(page().按钮_添加会员->text(), QStringLiteral("添加会员"));
        page().编辑框_入会卡号->clear();
        typeAsPerson(page().编辑框_入会卡号, card);
    } else {
        scan("1");
        QCOMPARE(page().按钮_添加会员->text(), QStringLiteral("会员充值"));
        page().编辑框_入会卡号->clear();
        typeAsPerson(page().编辑框_入会卡号, card);
    }
    page().编辑框_入名称->clear();
    typeAsPerson(page().编辑框_入名称, QStringLiteral("新客"));
    page().编辑框_入手机号->clear();
    typeAsPerson(page().编辑框_入手机号, QStringLiteral("139"));
    if (path == "changed card in top-up mode")
        typeAsPerson(page().编辑框_充值次数, QStringLiteral("2")); // the recognised count card's box
    else if (!instead)
        chooseType(1);
    typeAsPerson(page().编辑框_入金额, QStringLiteral("50"));
    f->boxes().clear();

    if (path == "button" || path == "taken since the check")
        QTest::mouseClick(page().按钮_添加会员, Qt::LeftButton, Qt::NoModifier, {}, kPersonMs);
    else if (path == "Enter in the amount box")
        QTest::keyClick(page().编辑框_入金额, Qt::Key_Return, Qt::NoModifier, kPersonMs);
    else if (path == "changed card in top-up mode")
        QTest::keyClick(page().编辑框_入金额, Qt::Key_Return, Qt::NoModifier, kPersonMs);
    else
        QCOMPARE(confirmIn(path == "modification" ? "ModifyMemberWindow" : "CancelMemberWindow"),
                 PagesFixture::DialogEnd::Closed);
    f->settle();

    QStringList seen = f->boxes().texts();
    if (!messages.isEmpty() && messages.last() == "summary" && !seen.isEmpty() &&
        seen.last().startsWith("会员卡号："))
        seen.last() = "summary";
    QCOMPARE(seen, messages);
    for (const SeenBox& box : f->boxes().seen())
        if (box.text == kCardInUse)
            QCOMPARE(box.icon, QMessageBox::Critical);

    const QList<QStringList> entries = storedEntries(f->dir());
    if (path == "taken since the check") {
        // Read as the other program reads the file: its member, and nobody added after it.
        RecordStore other;
        QVERIFY(other.openTable(f->memberPath(), kTablePassword));
        QCOMPARE(other.recordCount(), int(before.size()) + 1);
        QVERIFY(other.goToRecord(other.recordCount()));
        QCOMPARE(other.readField(QStringLiteral("会员姓名")), QStringLiteral("别处"));
        QCOMPARE(entries, QList<QStringList>{});
        return;
    }
    const QList<QStringList> after = storedMembers();
    if (kind.isEmpty()) {
        // Nothing written: the table as it was, duplicates made earlier included, and no entry.
        QCOMPARE(after, before);
        QCOMPARE(entries, QList<QStringList>{});
        // The page keeps what was typed, so that the number can be corrected.
        QCOMPARE(page().编辑框_入会卡号->text(), card);
        QCOMPARE(page().编辑框_入名称->text(), QStringLiteral("新客"));
    } else {
        QCOMPARE(after.size(), before.size() + 1);
        QCOMPARE(after.mid(0, before.size()), before);
        QCOMPARE(after.last().value(VCard), card);
        QCOMPARE(after.last().value(VName), QStringLiteral("新客"));
        QCOMPARE(after.last().value(VPoints), QStringLiteral("50"));
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries[0].value(history::ColCard), card);
        QCOMPARE(entries[0].value(history::ColKind), kind);
        QCOMPARE(entries[0].value(history::ColAmount), QStringLiteral("50"));
    }
}

// --- top-up by the stored type ---------------------------------------------------------------

void TestCounterSafety::topUpCreditsTheStoredType_data() {
    QTest::addColumn<QString>("card");
    QTest::addColumn<int>("chosen");     // type picked in the drop-down after the scan
    QTest::addColumn<QString>("visits"); // typed into the count box when it takes keys
    QTest::addColumn<QString>("amount");
    QTest::addColumn<QStringList>("stored"); // visits, balance, points afterwards
    QTest::addColumn<QStringList>("entry");  // visits, balance, points before and after
    // Member 2: 储蓄卡, balance 100, 100 points. Member 1: 次卡, 5 visits, 100 points.
    QTest::newRow("储蓄卡 offered as 次卡")
        << "2" << 0 << "10"
        << "100" << QStringList{"", "200", "200"} << QStringList{"", "", "100", "200", "100", "200"};
    QTest::newRow("储蓄卡 offered as 无限卡")
        << "2" << 2 << ""
        << "30" << QStringList{"", "130", "130"} << QStringList{"", "", "100", "130", "100", "130"};
    QTest::newRow("次卡 offered as 储蓄卡")
        << "1" << 1 << "10"
        << "100" << QStringList{"15", "", "200"} << QStringList{"5", "15", "", "", "100", "200"};
}

void TestCounterSafety::topUpCreditsTheStoredType() {
    QFETCH(QString, card);
    QFETCH(int, chosen);
    QFETCH(QString, visits);
    QFETCH(QString, amount);
    QFETCH(QStringList, stored);
    QFETCH(QStringList, entry);
    QVERIFY(start(shopMembers()));
    showAddPage();
    scan(card);
    const int record = card.toInt();
    QCOMPARE(currentMemberRecord(), record);
    const QStringList before = f->member(record);
    const bool countCard = before[VType] == QStringLiteral("次卡");

    chooseType(chosen);
    QCOMPARE(page().组合框_入类型->currentIndex(), chosen);
    // The count box follows the member's own type, not the drop-down.
    QCOMPARE(page().编辑框_充值次数->isEnabled(), countCard);
    if (page().编辑框_充值次数->isEnabled())
        typeAsPerson(page().编辑框_充值次数, visits);
    typeAsPerson(page().编辑框_入金额, amount);
    QTest::keyClick(page().编辑框_入金额, Qt::Key_Return, Qt::NoModifier, kPersonMs);
    f->settle();

    QCOMPARE(f->boxes().texts(), QStringList{"充值成功"});
    QStringList want = before;
    want[VVisits] = stored[0];
    want[VBalance] = stored[1];
    want[VPoints] = stored[2];
    QCOMPARE(f->member(record), want); // the type too stays as stored
    const QList<QStringList> entries = storedEntries(f->dir());
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries[0].value(history::ColKind), history::kTopUp);
    QCOMPARE(entries[0].value(history::ColAmount), amount);
    QCOMPARE(entries[0].mid(history::ColVisitsBefore, 6), entry);
}

// --- modification ----------------------------------------------------------------------------

void TestCounterSafety::modification_data() {
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("phone");    // empty: left as it is
    QTest::addColumn<int>("type");         // -1: left as it is
    QTest::addColumn<QString>("question"); // empty: none asked
    QTest::addColumn<bool>("answerOk");
    QTest::addColumn<QString>("changes"); // the entry's list; "-": nothing written
    const QString askVisits =
        QStringLiteral("会员类型将由“次卡”改为“储蓄卡”\r\n\r\n卡内还剩：充值次数 5 次\r\n"
                       "改后刷卡将不能再使用这些剩余\r\n\r\n确认= 修改           取消= 放弃修改");
    const QString askBalance =
        QStringLiteral("会员类型将由“储蓄卡”改为“次卡”\r\n\r\n卡内还剩：充值金额 100 元\r\n"
                       "改后刷卡将不能再使用这些剩余\r\n\r\n确认= 修改           取消= 放弃修改");
    // clang-format off
    QTest::newRow("phone only")                  << "1" << "13900" << -1 << "" << true << "会员通讯：1381→13900";
    QTest::newRow("phone and type, same kind")   << "2" << "13900" << 2 << "" << true << "会员通讯：1382→13900；会员类型：储蓄卡→无限卡";
    QTest::newRow("次卡 with visits, OK")        << "1" << "" << 1 << askVisits << true << "会员类型：次卡→储蓄卡";
    QTest::newRow("次卡 with visits, Cancel")    << "1" << "13900" << 1 << askVisits << false << "-";
    QTest::newRow("储蓄卡 with balance, OK")     << "2" << "" << 0 << askBalance << true << "会员类型：储蓄卡→次卡";
    QTest::newRow("无限卡 with nothing left")    << "3" << "" << 0 << "" << true << "会员类型：无限卡→次卡";
    QTest::newRow("nothing changed")             << "3" << "" << -1 << "" << true << "";
    // clang-format on
}

void TestCounterSafety::modification() {
    QFETCH(QString, card);
    QFETCH(QString, phone);
    QFETCH(int, type);
    QFETCH(QString, question);
    QFETCH(bool, answerOk);
    QFETCH(QString, changes);
    QVERIFY(start(shopMembers()));
    showAddPage();
    scan(card);
    const int record = card.toInt();
    QCOMPARE(currentMemberRecord(), record);
    const QList<QStringList> before = storedMembers();
    if (!phone.isEmpty()) {
        page().编辑框_入手机号->clear();
        typeAsPerson(page().编辑框_入手机号, phone);
    }
    if (type >= 0)
        chooseType(type);
    // The clock's date box shows today; the stored date is another day.
    QVERIFY(page().编辑框_入时间->text() != kSignUp);
    f->boxes().queueAnswers({answerOk});

    QCOMPARE(confirmIn("ModifyMemberWindow"), PagesFixture::DialogEnd::Closed);
    f->settle();

    QStringList seen;
    if (!question.isEmpty()) {
        seen.append(question);
        QCOMPARE(f->boxes().seen().value(0).icon, QMessageBox::Question);
        QVERIFY(f->boxes().seen().value(0).hasCancel);
    }
    if (changes != "-")
        seen.append(kModified);
    QCOMPARE(f->boxes().texts(), seen);

    const QList<QStringList> entries = storedEntries(f->dir());
    if (changes == "-") {
        QCOMPARE(storedMembers(), before);
        QCOMPARE(entries, QList<QStringList>{});
        // The page keeps the edit: the operator may correct it and confirm again.
        QCOMPARE(page().编辑框_入手机号->text(), phone);
        QCOMPARE(page().按钮_添加会员->text(), QStringLiteral("会员充值"));
        return;
    }
    QList<QStringList> want = before;
    if (!phone.isEmpty())
        want[record - 1][VPhone] = phone;
    if (type >= 0)
        want[record - 1][VType] = page().组合框_入类型->itemText(type);
    QCOMPARE(storedMembers(), want); // "注册时间" and every value left as stored
    QCOMPARE(f->member(record).value(VSignUp), kSignUp);
    QCOMPARE(entries.size(), 1);
    const QStringList& e = entries[0];
    QCOMPARE(e.value(history::ColKind), history::kModification);
    QCOMPARE(e.value(history::ColCard), card);
    QCOMPARE(e.value(history::ColChanges), changes);
    // The values a type change leaves behind are on record, before and after alike.
    QCOMPARE(e.value(history::ColVisitsBefore), before[record - 1][VVisits]);
    QCOMPARE(e.value(history::ColVisitsAfter), before[record - 1][VVisits]);
    QCOMPARE(e.value(history::ColBalanceAfter), before[record - 1][VBalance]);
}

// --- the add page after a modification or a removal ------------------------------------------

void TestCounterSafety::pageTakesNewMemberAfterChange_data() {
    QTest::addColumn<QString>("window");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("visits");
    QTest::newRow("after a removal, money card") << "CancelMemberWindow" << 1 << "";
    QTest::newRow("after a removal, count card") << "CancelMemberWindow" << 0 << "6";
    QTest::newRow("after a modification, count card") << "ModifyMemberWindow" << 0 << "6";
    QTest::newRow("after a modification, money card") << "ModifyMemberWindow" << 2 << "";
}

void TestCounterSafety::pageTakesNewMemberAfterChange() {
    QFETCH(QString, window);
    QFETCH(int, type);
    QFETCH(QString, visits);
    QVERIFY(start(shopMembers()));
    showAddPage();
    // A money card first: its recognition disables the count box.
    scan("2");
    QCOMPARE(confirmIn(window), PagesFixture::DialogEnd::Closed);
    f->settle();
    const int count = f->memberCount();
    QVERIFY(page().组合框_入类型->isEnabled());
    QCOMPARE(page().按钮_添加会员->text(), QStringLiteral("添加会员"));
    f->boxes().clear();

    // The next customer, at once: a new card scanned, the rest typed.
    scan("500");
    QCOMPARE(page().透明标签_会员加载数据->text(), QStringLiteral("欢迎新会员加入"));
    typeAsPerson(page().编辑框_入名称, QStringLiteral("新人"));
    typeAsPerson(page().编辑框_入手机号, QStringLiteral("137"));
    chooseType(type);
    QCOMPARE(page().组合框_入类型->currentIndex(), type);
    QCOMPARE(page().编辑框_充值次数->isEnabled(), type == 0);
    if (type == 0)
        typeAsPerson(page().编辑框_充值次数, visits);
    typeAsPerson(page().编辑框_入金额, QStringLiteral("60"));
    QTest::keyClick(page().编辑框_入金额, Qt::Key_Return, Qt::NoModifier, kPersonMs);
    f->settle();

    QCOMPARE(f->boxes().texts().size(), 1);
    QVERIFY2(f->boxes().texts()[0].startsWith(QStringLiteral("会员卡号：500")),
             qPrintable(f->boxes().texts()[0]));
    QCOMPARE(f->memberCount(), count + 1);
    const QStringList added = f->member(count + 1);
    QCOMPARE(added.value(VCard), QStringLiteral("500"));
    QCOMPARE(added.value(VType), page().组合框_入类型->itemText(type));
    QCOMPARE(added.value(VVisits), visits);
    QCOMPARE(added.value(VBalance), type == 0 ? QString() : QStringLiteral("60"));
    QCOMPARE(added.value(VPoints), QStringLiteral("60"));
    const QList<QStringList> entries = storedEntries(f->dir());
    QCOMPARE(entries.size(), 2); // the change, then the new member
    QCOMPARE(entries[1].value(history::ColKind), history::kNewMember);
    QCOMPARE(entries[1].value(history::ColCard), QStringLiteral("500"));
    QCOMPARE(entries[1].value(history::ColAmount), QStringLiteral("60"));
}

// --- the member page's load label ------------------------------------------------------------

void TestCounterSafety::quickClicksOnMemberPage_data() {
    QTest::addColumn<QString>("between"); // what happens between the two clicks
    QTest::addColumn<int>("count");
    for (int n : {0, 3}) {
        const QByteArray suffix = n ? ", three members" : ", empty table";
        QTest::newRow("nothing" + suffix) << "nothing" << n;
        QTest::newRow("first load opened the table" + suffix) << "opened" << n;
        QTest::newRow("first load done" + suffix) << "done" << n;
    }
}

void TestCounterSafety::quickClicksOnMemberPage() {
    QFETCH(QString, between);
    QFETCH(int, count);
    QVERIFY(start(numberedMembers(count)));
    QAction* memberPage = f->main().ui().工具条1->actions().value(2);
    QVERIFY(memberPage);
    QWidget* button = f->main().ui().工具条1->widgetForAction(memberPage);
    QVERIFY(button);
    QCOMPARE(page().透明标签_会员加载数据->text(), QStringLiteral("加载数据"));
    // The history's check after the login opens the member table on the worker: the first click
    // is to find it closed, as after a start with nothing checked.
    MemberWorker::instance().waitIdle();
    f->settle();
    RecordStore::instance().closeAll();
    QVERIFY(!RecordStore::instance().isOpen(f->memberPath()));

    QTest::mouseClick(button, Qt::LeftButton);
    if (between == "opened") {
        // Without running the GUI's events: the first load's hand-over is still queued.
        QElapsedTimer waited;
        waited.start();
        while (!RecordStore::instance().isOpen(f->memberPath()) && waited.elapsed() < 5000)
            QThread::msleep(1);
        QVERIFY(RecordStore::instance().isOpen(f->memberPath()));
    } else if (between == "done") {
        f->settle();
    }
    QTest::mouseClick(button, Qt::LeftButton);
    f->settle();

    QCOMPARE(page().透明标签_会员加载数据->text(),
             count ? QStringLiteral("已加载数据完成") : QStringLiteral("添加一位会员试试吧！！"));
    QCOMPARE(f->add().memberList()->rowCount(), count);
    QCOMPARE(f->memberCount(), count);
}

QTEST_MAIN(TestCounterSafety)
#include "TestCounterSafety.moc"
