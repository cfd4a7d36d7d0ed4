/*
 * Drives the login window of Application against an operator table written into a temporary run
 * directory. It checks first-run creation of a seeded, encrypted table; the message, icon and
 * cleared fields for each refused login; a missing or damaged table; the main window's toolbar,
 * status bar and layout after a login; and how closing returns to the login or ends the program,
 * depending on a stored setting. init points the run directory at a fresh folder and replaces the
 * program starter, so launches of sibling programs are only recorded in m_started; cleanup undoes
 * this in reverse order. Most tests call startWith, then chooseAndType and checkLogin. Stored
 * passwords are checked through a verifier, and a plain entry is replaced by a hash at a
 * successful login.
 */
#include "app/Application.h"
#include "app/LoginWindow.h"
#include "app/MainWindow.h"
#include "config/ConfigFile.h"
#include "config/Program.h"
#include "config/RunDirectory.h"
#include "members/Session.h"
#include "store/RecordStore.h"
#include "tests/support/MessageBoxWatcher.h"
#include "tests/support/Tables.h"
#include "tests/support/TempRunDir.h"
#include "text/PasswordHash.h"
#include "ui_AboutPage.h"
#include "ui_AddPage.h"
#include "ui_LoginWindow.h"
#include "ui_MainWindow.h"
#include "ui_SettingsPage.h"
#include "ui_SwipePage.h"

#include "app/AboutPage.h"
#include "config/SettingsPage.h"
#include "members/AddPage.h"
#include "members/MemberConfirmation.h"
#include "members/SwipePage.h"

#include <QLabel>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolBar>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::test;

namespace {
// Shown when the chosen name has no record in the table; both fields are then cleared.
const QString kUnknown =
    QStringLiteral("管理员名称与密码错误\r\n\r\n     请重新输入！！！\r\n\r\n或者联系超级管理员添加新管理员");
}

class TestLogin : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void firstRunCreatesSeededTable();
    void firstRunCancelCreatesNothing();
    void loginFailures_data();
    void loginFailures();
    void missingAndDamagedTable();
    void emptyTableDoesNothing();
    void enterInPasswordLogsIn();
    void operatorWithoutRightIsRestricted();
    void comboPressReloadsOnlyWithoutModifiers();
    void layoutFollowsResize_data();
    void layoutFollowsResize();
    void closingModes_data();
    void closingModes();
    void userManagementStartsSibling();
    void nothingChosenUntilChosen_data();
    void nothingChosenUntilChosen();
    void passwordShowsStars();
    void storedPasswords_data();
    void storedPasswords();
    void confirmationUsesTheVerifier();

  private:
    void startWith(const QList<OperatorRow>& rows);
    void chooseAndType(const QString& name, const QString& password);

    std::unique_ptr<TempRunDir> m_dir;
    std::unique_ptr<Application> m_app;
    std::unique_ptr<MessageBoxWatcher> m_boxes;
    QStringList m_started;
};

// The starter returns true, so each launch counts as a success. m_started gets the executable path
// of every launch.
void TestLogin::init() {
    m_dir = std::make_unique<TempRunDir>();
    setRunDirectory(m_dir->path());
    m_started.clear();
    program::setStarterForTesting([this](const QString& p) {
        m_started.append(p);
        return true;
    });
    m_boxes = std::make_unique<MessageBoxWatcher>();
}

// The application goes first, and its pending deleteLater deletions are run, before the tables are
// closed and the run directory is dropped.
void TestLogin::cleanup() {
    m_app.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    RecordStore::instance().closeAll();
    m_boxes.reset();
    program::setStarterForTesting({});
    setRunDirectory(QString());
    m_dir.reset();
}

// Because the table is written before start(), the first-run question is not asked and the login
// window must be showing.
void TestLogin::startWith(const QList<OperatorRow>& rows) {
    QVERIFY(makeOperatorTable(m_dir->file("gly.dat"), rows));
    m_app = std::make_unique<Application>();
    m_app->start();
    QVERIFY(m_app->loginWindow());
    QVERIFY(m_app->loginWindow()->isVisible());
}

// findText returns -1 for a name that is not listed, so an empty or unknown name leaves no item
// chosen.
void TestLogin::chooseAndType(const QString& name, const QString& password) {
    auto& ui = m_app->loginWindow()->ui();
    ui.组合框_用户名->setCurrentIndex(ui.组合框_用户名->findText(name));
    ui.编辑框_登录密码->setText(password);
}

void TestLogin::firstRunCreatesSeededTable() {
    // Yes to creating the table, then yes to restarting. The restart appears as one launch of the
    // sibling "quorvel".
    m_boxes->queueAnswers({true, true});
    m_app = std::make_unique<Application>();
    m_app->start();
    QCOMPARE(m_boxes->texts(),
             QStringList({QStringLiteral("第一次启动或者管理员数据库丢失新建初始数据库"),
                          QStringLiteral("管理员数据库初始化成功\r\n软件重新启动才能生效\r\n"
                                         "自动重启点击【确定】否则点击【取消】")}));
    QCOMPARE(m_boxes->seen()[0].icon, QMessageBox::Question);
    QVERIFY(m_boxes->seen()[0].hasCancel);
    QVERIFY(m_app->isEnded());
    QCOMPARE(m_started, QStringList{program::siblingExecutable("quorvel")});

    RecordStore& store = RecordStore::instance();
    const QString path = m_dir->file("gly.dat");
    QVERIFY(store.isEncrypted(path));
    // The table is encrypted, so opening it without kTablePassword fails.
    QVERIFY(!store.openTable(path)); // not without the password
    QVERIFY(store.openTable(path, kTablePassword));
    QCOMPARE(store.recordCount(), 1);
    QVERIFY(store.goToRecord(1));
    QCOMPARE(store.readField("管理员名称"), QStringLiteral("QELV软件"));
    // The seeded password is stored as its hash only.
    const QString seeded = store.readField("管理员密码");
    QVERIFY2(password::isHash(seeded), qPrintable(seeded));
    QVERIFY(password::verify(seeded, "907153"));
    QVERIFY(store.readFlag("管理员权限"));
    QCOMPARE(store.readField("ID"), QString());
    const QList<FieldDef> fields = store.fields();
    // The seeded table has four fields: field 3 is logical, and field 1 holds at most 50
    // characters.
    QCOMPARE(fields.size(), 4);
    QCOMPARE(fields[3].type, int(LogicalField));
    QCOMPARE(fields[1].maxLength, 50);
    store.closeAll();

    // The relaunched program lists the seeded operator, who logs in with the seeded password;
    // a one-line hint says how.
    m_app = std::make_unique<Application>();
    m_app->start();
    QCOMPARE(m_app->loginWindow()->ui().组合框_用户名->count(), 1);
    QVERIFY(m_app->loginWindow()->firstLoginHintShown());
    auto* hint = m_app->loginWindow()->findChild<QLabel*>(QStringLiteral("标签_首次登录提示"));
    QVERIFY(hint && hint->isVisible());
    QVERIFY(hint->text().contains(QStringLiteral("QELV软件")));
    QVERIFY(hint->text().contains(QStringLiteral("907153")));
    QVERIFY(!hint->text().contains(QLatin1Char('\n')));
    // The hint is one line and lies wholly inside the login window.
    QVERIFY(m_app->loginWindow()->rect().contains(hint->geometry()));
    const QString warning =
        QStringLiteral("您正在使用初始管理员“QELV软件”和初始密码登录，任何人都能用它进入软件。\r\n"
                       "请尽快在登录界面点击【用户管理】修改密码。");
    // Warned once at each login while the seeded password stands.
    for (int login = 1; login <= 2; ++login) {
        m_boxes->clear();
        chooseAndType("QELV软件", "907153");
        m_app->loginWindow()->checkLogin();
        QVERIFY(m_app->mainWindow());
        QVERIFY(m_app->mainWindow()->isVisible());
        QCOMPARE(m_boxes->texts(), QStringList{warning});
        QCOMPARE(m_boxes->seen().first().icon, QMessageBox::Warning);
        QVERIFY(!m_boxes->seen().first().hasCancel);
        // Closing the main window leads back to the login window, so the loop can log in again;
        // the warning comes at each login.
        m_app->mainWindow()->close(); // back to the login window
        QVERIFY(m_app->loginWindow()->isVisible());
        QVERIFY(m_app->loginWindow()->firstLoginHintShown());
    }

    // Once the password is changed the hint goes and the logins are quiet.
    m_app.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    store.closeAll();
    QVERIFY(store.openTable(path, kTablePassword));
    QVERIFY(store.goToRecord(1));
    QVERIFY(store.writeField("管理员密码", password::hash("新密码1")));
    store.closeAll();
    m_boxes->clear();
    m_app = std::make_unique<Application>();
    m_app->start();
    QVERIFY(!m_app->loginWindow()->firstLoginHintShown());
    chooseAndType("QELV软件", "新密码1");
    m_app->loginWindow()->checkLogin();
    QVERIFY(m_app->mainWindow());
    QVERIFY(m_boxes->texts().isEmpty());
}

void TestLogin::firstRunCancelCreatesNothing() {
    // Answering No ends the program without creating the table or launching anything.
    m_boxes->queueAnswers({false});
    m_app = std::make_unique<Application>();
    m_app->start();
    QCOMPARE(m_boxes->seen().size(), 1);
    QVERIFY(m_app->isEnded());
    QVERIFY(!QFile::exists(m_dir->file("gly.dat")));
    QVERIFY(m_started.isEmpty());
}

void TestLogin::loginFailures_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("icon");
    QTest::addColumn<bool>("passwordCleared");
    QTest::addColumn<bool>("nameCleared");
    // An empty name chooses nothing, so only the name box ends empty and the password is kept.
    QTest::newRow("no operator") << QString() << "1"
                                 << "请选择管理员" << int(QMessageBox::Question) << false << true;
    QTest::newRow("no password") << "店长" << QString() << "请输入密码" << int(QMessageBox::Critical) << true
                                 << false;
    QTest::newRow("wrong password") << "店长"
                                    << "x"
                                    << "密码不正确" << int(QMessageBox::Critical) << true << false;
    // Two records are named "店长", with "abc" and "2"; typing the second record's password is
    // refused.
    QTest::newRow("second of same name") << "店长"
                                         << "2"
                                         << "密码不正确" << int(QMessageBox::Critical) << true << false;
    QTest::newRow("case differs") << "店长"
                                  << "ABC"
                                  << "密码不正确" << int(QMessageBox::Critical) << true << false;
    // "离职" is added to the list only and is never written to the table.
    QTest::newRow("removed operator") << "离职"
                                      << "9" << kUnknown << int(QMessageBox::Critical) << true << true;
}

void TestLogin::loginFailures() {
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(QString, message);
    QFETCH(int, icon);
    QFETCH(bool, passwordCleared);
    QFETCH(bool, nameCleared);
    startWith({{"店长", "abc"}, {"店长", "2"}, {"收银", "3", false}});
    auto& ui = m_app->loginWindow()->ui();
    if (name == QStringLiteral("离职")) {
        // An operator listed earlier and removed since: the list still offers the name.
        ui.组合框_用户名->addItem(name);
    }
    chooseAndType(name, password);
    m_app->loginWindow()->checkLogin();
    QCOMPARE(m_boxes->texts(), QStringList{message});
    QCOMPARE(int(m_boxes->seen()[0].icon), icon);
    QVERIFY(!m_app->mainWindow());
    QVERIFY(m_app->loginWindow()->isVisible());
    // An empty password box is expected either when the box is cleared after the refusal or when
    // nothing was typed into it.
    QCOMPARE(ui.编辑框_登录密码->text().isEmpty(), passwordCleared || password.isEmpty());
    QCOMPARE(ui.组合框_用户名->currentText().isEmpty(), nameCleared);
}

// First the file is removed, then half of the original bytes are written back. The damaged file
// must stay byte for byte as written, so the login neither repairs nor rewrites it.
void TestLogin::missingAndDamagedTable() {
    startWith({{"店长", "1"}});
    RecordStore::instance().closeAll();
    const QByteArray good = readBytes(m_dir->file("gly.dat"));
    QVERIFY(QFile::remove(m_dir->file("gly.dat")));
    chooseAndType("店长", "1");
    m_app->loginWindow()->checkLogin();
    QCOMPARE(m_boxes->texts(), QStringList{"数据库文件已丢失"});
    QCOMPARE(m_boxes->seen()[0].icon, QMessageBox::NoIcon);

    QByteArray damaged = good;
    damaged.truncate(damaged.size() / 2);
    QVERIFY(writeBytes(m_dir->file("gly.dat"), damaged));
    m_boxes->clear();
    m_app->loginWindow()->checkLogin();
    QCOMPARE(m_boxes->texts(), QStringList{"数据库文件已损坏"});
    QCOMPARE(readBytes(m_dir->file("gly.dat")), damaged);
    QVERIFY(!m_app->mainWindow());
}

void TestLogin::emptyTableDoesNothing() {
    startWith({});
    auto& ui = m_app->loginWindow()->ui();
    ui.组合框_用户名->addItem("店长");
    chooseAndType("店长", "1");
    m_app->loginWindow()->checkLogin();
    // The wait lets any queued event run, so a late message box or window would still be caught.
    QTest::qWait(20);
    QVERIFY(m_boxes->seen().isEmpty());
    QVERIFY(!m_app->mainWindow());
}

void TestLogin::enterInPasswordLogsIn() {
    startWith({{"店长", "abc"}});
    auto& ui = m_app->loginWindow()->ui();
    QCOMPARE(ui.组合框_用户名->count(), 1);
    ui.组合框_用户名->setCurrentIndex(0);
    ui.编辑框_登录密码->setFocus();
    QTest::keyClicks(ui.编辑框_登录密码, "abc");
    QTest::keyClick(ui.编辑框_登录密码, Qt::Key_Return);
    MainWindow* main = m_app->mainWindow();
    QVERIFY(main);
    QVERIFY(main->isVisible());
    QVERIFY(!m_app->loginWindow()->isVisible());
    QCOMPARE(main->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(main->windowTitle(), QStringLiteral("Quorvel软件"));
    QVERIFY(main->isModal());
    QCOMPARE(main->statusPart(1)->text(), QStringLiteral("店长"));
    QCOMPARE(loggedInOperator(), QStringLiteral("店长"));
    // Both login fields are cleared once the main window opens.
    QCOMPARE(ui.组合框_用户名->currentText(), QString());
    QCOMPARE(ui.编辑框_登录密码->text(), QString());
    // Opens on the about page, first inner page.
    QCOMPARE(main->ui().高级选择夹->currentIndex(), 3);
    const QList<QAction*> actions = main->ui().工具条1->actions();
    // Eight actions: the odd ones are separators, and the even ones are the four page buttons.
    QCOMPARE(actions.size(), 8);
    for (int i : {1, 3, 5, 7})
        QVERIFY(actions[i]->isSeparator());
    QCOMPARE(actions[0]->text(), QStringLiteral("软件设置"));
    QCOMPARE(actions[6]->text(), QStringLiteral("关 于"));
    for (int i : {0, 2, 4, 6})
        QVERIFY(actions[i]->isEnabled());
    // The status bar's parts, left to right from a small margin, each wide enough for its text,
    // the operator's and the clock's at least their design widths.
    const QList<int> widths = {40, 80, 40, 180, 0, 0, 0, 0, 0, 0};
    const QList<QLabel*> parts =
        main->ui().状态条_提示->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    // Ten direct child labels lie side by side. Each starts where the one before it ends, and each
    // is wide enough for its text.
    QCOMPARE(parts.size(), 10);
    int x = main->statusPart(0)->x();
    QVERIFY(x > 0);
    for (int i = 0; i < 10; ++i) {
        QLabel* part = main->statusPart(i);
        QVERIFY(part->width() >= widths[i]);
        QCOMPARE(part->x(), x);
        QVERIFY2(part->fontMetrics().horizontalAdvance(part->text()) <= part->contentsRect().width(),
                 qPrintable(part->text()));
        x += part->width();
    }
    QCOMPARE(main->statusPart(0)->text(), QStringLiteral("管理员"));
    QCOMPARE(main->statusPart(2)->text(), QStringLiteral("时间："));
    // The clock part starts with the current year followed by "年".
    QVERIFY(main->statusPart(3)->text().startsWith(QString::number(QDate::currentDate().year()) + "年"));
}

void TestLogin::operatorWithoutRightIsRestricted() {
    startWith({{"店长", "1"}, {"收银", "3", false}});
    chooseAndType("收银", "3");
    m_app->loginWindow()->checkLogin();
    MainWindow* main = m_app->mainWindow();
    QVERIFY(main);
    const QList<QAction*> actions = main->ui().工具条1->actions();
    QVERIFY(!actions[0]->isEnabled());
    QVERIFY(!actions[2]->isEnabled());
    QVERIFY(actions[4]->isEnabled());
    QVERIFY(actions[6]->isEnabled());
    // A disabled button delivers no click: the pages stay out of reach.
    actions[0]->trigger();
    actions[2]->trigger();
    // The tab index stays at 3, the page shown at login; action 4 then moves to index 2.
    QCOMPARE(main->ui().高级选择夹->currentIndex(), 3);
    actions[4]->trigger();
    QCOMPARE(main->ui().高级选择夹->currentIndex(), 2);
}

void TestLogin::comboPressReloadsOnlyWithoutModifiers() {
    startWith({{"店长", "1"}});
    QComboBox* combo = m_app->loginWindow()->ui().组合框_用户名;
    QCOMPARE(combo->count(), 1);
    // Another program adds an operator to the table meanwhile.
    RecordStore& store = RecordStore::instance();
    store.closeAll();
    QVERIFY(store.openTable(m_dir->file("gly.dat"), kTablePassword));
    QVERIFY(store.addBlankRecord());
    QVERIFY(store.writeField("管理员名称", "新人"));
    QVERIFY(store.isOpen(m_dir->file("gly.dat")));

    // A press with Control held does not reload the list and leaves the table open.
    QTest::mousePress(combo, Qt::LeftButton, Qt::ControlModifier);
    QTest::mouseRelease(combo, Qt::LeftButton, Qt::ControlModifier);
    QCOMPARE(combo->count(), 1);
    QVERIFY(store.isOpen(m_dir->file("gly.dat"))); // nothing was closed

    // A plain press reloads the list from the table that is already open, picking up "新人" at index
    // 1.
    QTest::mousePress(combo, Qt::LeftButton);
    combo->hidePopup();
    QCOMPARE(combo->count(), 2);
    QCOMPARE(combo->itemText(1), QStringLiteral("新人"));
    // A login right after finds the table open and uses it.
    chooseAndType("新人", "");
    m_app->loginWindow()->ui().编辑框_登录密码->setText("x");
    m_app->loginWindow()->checkLogin();
    // "新人" has a blank password, so "x" is refused with the wrong-password message; the login used
    // the open table.
    QCOMPARE(m_boxes->texts(), QStringList{"密码不正确"});
}

void TestLogin::layoutFollowsResize_data() {
    QTest::addColumn<QSize>("client");
    QTest::newRow("smaller than designed") << QSize(895, 538);
    QTest::newRow("as designed") << QSize(911, 572);
    QTest::newRow("enlarged") << QSize(1280, 800);
    QTest::newRow("wide and low") << QSize(1600, 500);
}

void TestLogin::layoutFollowsResize() {
    QFETCH(QSize, client);
    startWith({{"店长", "1"}});
    chooseAndType("店长", "1");
    m_app->loginWindow()->checkLogin();
    MainWindow* main = m_app->mainWindow();
    QVERIFY(main);
    // Shows the swipe page first, so the later check of the focused card box applies to it.
    main->onToolbarClick(4);
    // Resizing alone lays the window out again, as a toolbar click does.
    main->resize(client);
    QCOMPARE(main->size(), client);
    const int th = main->ui().工具条1->height();
    const int sh = main->ui().状态条_提示->height();
    // Toolbar 80 and status bar 20. With the 895×538 client, the tabs get 538−80−20 = 438 in
    // height.
    QCOMPARE(th, 80);
    QCOMPARE(sh, 20);
    const int cw = client.width(), ch = client.height();
    QTabWidget* tabs = main->ui().高级选择夹;
    QCOMPARE(tabs->geometry(), QRect(0, th, cw, ch - th - sh));
    QVERIFY(!tabs->tabBar()->isVisible());
    auto& add = main->addPage()->ui();
    const int addWidth = add.分组框_添加会员->width();
    QCOMPARE(addWidth, 203); // no row sets it
    QCOMPARE(add.分组框_添加会员->geometry(), QRect(1, 1, addWidth, tabs->height() - 2));
    QCOMPARE(add.超级列表框_添加->geometry(), QRect(addWidth, 0, tabs->width() - addWidth, tabs->height()));
    auto& swipe = main->swipePage()->ui();
    QCOMPARE(swipe.分组框_刷卡->geometry(), QRect(1, 1, tabs->width(), 120));
    QCOMPARE(swipe.超级列表框_刷卡->geometry(), QRect(1, 120, tabs->width() - 1, tabs->height() - 120));
    // The banner keeps its place and reaches the right edge of a window wider than designed.
    QWidget* picture = main->ui().图片框_主题图片;
    // The banner is at least 590 wide. At 895, 895−315 = 580, so it is 590; at 1280 it is 965.
    QCOMPARE(picture->geometry(), QRect(315, 0, std::max(590, cw - 315), th));
    QCOMPARE(main->ui().透明标签_软件标题->geometry(), QRect(0, 0, picture->width(), picture->height()));
    QCOMPARE(main->ui().工具条1->geometry(), QRect(0, 0, cw, th));
    QCOMPARE(main->ui().状态条_提示->geometry(), QRect(0, ch - sh, cw, sh));
    auto& settings = main->settingsPage()->ui();
    QCOMPARE(settings.分组框_登录界面设置->geometry(), QRect(1, 2, 300, tabs->height() - 3));
    QCOMPARE(settings.分组框_主界面设置->geometry(), QRect(302, 2, 300, tabs->height() - 3));
    auto& about = main->aboutPage()->ui();
    QCOMPARE(about.高级选择夹_关于->geometry(), QRect(1, 1, tabs->width(), tabs->height()));
    QCOMPARE(about.标签_关于->geometry(), QRect(1, 25, tabs->width(), tabs->height()));
    if (client == QSize(895, 538)) {
        // The worked example: the same numbers, written out.
        QCOMPARE(tabs->geometry(), QRect(0, 80, 895, 438));
        QCOMPARE(add.分组框_添加会员->height(), 436);
        QCOMPARE(add.超级列表框_添加->geometry(), QRect(203, 0, 692, 438));
        // 438−120 = 318 is the swipe list's height. The add list's width is 895−203 = 692.
        QCOMPARE(swipe.超级列表框_刷卡->geometry(), QRect(1, 120, 894, 318));
    }
    QCOMPARE(tabs->currentIndex(), 2);
    // The card box has focus, unless the window is not active on this display.
    QCOMPARE(QApplication::focusWidget() == swipe.编辑框_刷卡号 || !main->isActiveWindow(), true);
}

void TestLogin::closingModes_data() {
    // The stored value of "重新登录": absent or "真" goes back to the login, while "假" and any other
    // text end the program.
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("relogin");
    QTest::newRow("absent") << QString("<none>") << true;
    QTest::newRow("true") << QString("真") << true;
    QTest::newRow("false") << QString("假") << false;
    QTest::newRow("other text") << QString("是") << false;
}

void TestLogin::closingModes() {
    QFETCH(QString, stored);
    QFETCH(bool, relogin);
    if (stored != "<none>")
        QVERIFY(writeSetting("重新登录", stored));
    startWith({{"店长", "1"}});
    chooseAndType("店长", "1");
    m_app->loginWindow()->checkLogin();
    QPointer<MainWindow> main = m_app->mainWindow();
    QVERIFY(main);
    QVERIFY(main->close());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(main.isNull());
    // Closing the main window leaves no current table in the store.
    QVERIFY(!RecordStore::instance().hasCurrentTable());
    if (relogin) {
        QVERIFY(!m_app->isEnded());
        QVERIFY(m_app->loginWindow());
        QVERIFY(m_app->loginWindow()->isVisible());
        QVERIFY(m_app->loginWindow()->isEnabled());
        QCOMPARE(m_app->loginWindow()->ui().组合框_用户名->count(), 1);
        // A new login starts again on the about page.
        chooseAndType("店长", "1");
        m_app->loginWindow()->checkLogin();
        QVERIFY(m_app->mainWindow());
        QCOMPARE(m_app->mainWindow()->ui().高级选择夹->currentIndex(), 3);
    } else {
        QVERIFY(m_app->isEnded());
        QVERIFY(!m_app->loginWindow());
    }
}

void TestLogin::userManagementStartsSibling() {
    startWith({{"店长", "1"}});
    // The user-management button launches "quorvel-users" next to this program and shows no
    // message.
    QTest::mouseClick(m_app->loginWindow()->ui().按钮用户管理, Qt::LeftButton);
    QCOMPARE(m_started, QStringList{program::siblingExecutable("quorvel-users")});
    QVERIFY(m_boxes->seen().isEmpty());
    // The exit button ends the program.
    QTest::mouseClick(m_app->loginWindow()->ui().按钮退出, Qt::LeftButton);
    QVERIFY(m_app->isEnded());
}

void TestLogin::nothingChosenUntilChosen_data() {
    QTest::addColumn<QString>("when");
    QTest::newRow("at start") << "start";
    QTest::newRow("after the list is reloaded") << "reload";
    QTest::newRow("after a re-login") << "relogin";
}

void TestLogin::nothingChosenUntilChosen() {
    QFETCH(QString, when);
    startWith({{"店长", "1"}, {"收银", "3", false}});
    auto& ui = m_app->loginWindow()->ui();
    // For "reload", the list is reloaded by a plain press before the choice is checked.
    if (when == "reload") {
        QTest::mousePress(ui.组合框_用户名, Qt::LeftButton);
        ui.组合框_用户名->hidePopup();
        QTest::mouseRelease(ui.组合框_用户名, Qt::LeftButton);
    } else if (when == "relogin") {
        chooseAndType("店长", "1");
        m_app->loginWindow()->checkLogin();
        QPointer<MainWindow> main = m_app->mainWindow();
        QVERIFY(main);
        QVERIFY(main->close());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(main.isNull());
        QVERIFY(m_app->loginWindow()->isVisible());
    }
    QCOMPARE(ui.组合框_用户名->count(), 2);
    // Whichever way the list was filled, no operator is chosen until one is picked.
    QCOMPARE(ui.组合框_用户名->currentIndex(), -1);
    QCOMPARE(ui.组合框_用户名->currentText(), QString());

    // A password alone logs nobody in, whoever is listed first.
    ui.编辑框_登录密码->setFocus();
    // The 100 ms between keys gives each key event time to arrive.
    QTest::keyClicks(ui.编辑框_登录密码, "1", Qt::NoModifier, 100);
    QTest::keyClick(ui.编辑框_登录密码, Qt::Key_Return, Qt::NoModifier, 100);
    QCOMPARE(m_boxes->texts(), QStringList{"请选择管理员"});
    QCOMPARE(m_boxes->seen()[0].icon, QMessageBox::Question);
    QVERIFY(!m_app->mainWindow());

    // Once chosen, the same password logs that operator in.
    ui.组合框_用户名->setFocus();
    // Down from no choice picks the first item, "店长". Enter in the password box then logs in with
    // the "1" already typed.
    QTest::keyClick(ui.组合框_用户名, Qt::Key_Down, Qt::NoModifier, 100);
    QCOMPARE(ui.组合框_用户名->currentText(), QStringLiteral("店长"));
    QTest::keyClick(ui.编辑框_登录密码, Qt::Key_Return, Qt::NoModifier, 100);
    QVERIFY(m_app->mainWindow());
    QCOMPARE(loggedInOperator(), QStringLiteral("店长"));
}

void TestLogin::passwordShowsStars() {
    startWith({{"店长", "1"}});
    QLineEdit* password = m_app->loginWindow()->ui().编辑框_登录密码;
    password->setFocus();
    QTest::keyClicks(password, "a1b", Qt::NoModifier, 100);
    QCOMPARE(password->text(), QStringLiteral("a1b"));
    // The echo mode shows a star for each character while the text is kept as typed.
    QCOMPARE(password->displayText(), QStringLiteral("***"));
}

// stored: "hash:<password>" is a hash as this program writes it, "plain:<password>" an entry
// of an earlier version. typed "<stored>" types the stored text itself.
void TestLogin::storedPasswords_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("hash, exact") << "hash:abc"
                                 << "abc" << true;
    QTest::newRow("hash, Chinese") << "hash:店长一号"
                                   << "店长一号" << true;
    QTest::newRow("hash, wrong") << "hash:abc"
                                 << "abd" << false;
    QTest::newRow("hash, case") << "hash:abc"
                                << "ABC" << false;
    QTest::newRow("hash, trailing space") << "hash:abc"
                                          << "abc " << false;
    QTest::newRow("hash, prefix") << "hash:abc"
                                  << "ab" << false;
    QTest::newRow("hash, the stored text") << "hash:abc"
                                           << "<stored>" << false;
    QTest::newRow("plain, exact") << "plain:abc"
                                  << "abc" << true;
    QTest::newRow("plain, case") << "plain:abc"
                                 << "Abc" << false;
    QTest::newRow("plain, trailing space") << "plain:abc"
                                           << "abc " << false;
}

void TestLogin::storedPasswords() {
    QFETCH(QString, stored);
    QFETCH(QString, typed);
    QFETCH(bool, accepted);
    // Takes the text after the first colon as the clear password. A "hash:" entry is stored as
    // password::hash of it, and a "plain:" entry as the text itself.
    const QString clear = stored.section(':', 1);
    const QString text = stored.startsWith("hash:") ? password::hash(clear) : clear;
    // Typing the stored hash itself must be refused, so a hash taken from the table cannot be used
    // as a password.
    if (typed == "<stored>")
        typed = text;
    startWith({{"店长", text}, {"收银", "other"}});
    chooseAndType("店长", typed);
    m_app->loginWindow()->checkLogin();
    QCOMPARE(bool(m_app->mainWindow()), accepted);
    QCOMPARE(m_boxes->texts(), accepted ? QStringList() : QStringList{"密码不正确"});

    m_app.reset();
    RecordStore& store = RecordStore::instance();
    store.closeAll();
    QVERIFY(store.openTable(m_dir->file("gly.dat"), kTablePassword));
    QVERIFY(store.goToRecord(1));
    const QString after = store.readField("管理员密码");
    // Only an accepted plain entry is rewritten; a refusal, or an entry that is already a hash,
    // leaves the stored text unchanged.
    if (accepted && !password::isHash(text)) {
        // Upgraded at this login: a new hash of what was typed, and it logs in again.
        QVERIFY2(password::isHash(after), qPrintable(after));
        QVERIFY(password::verify(after, typed));
    } else {
        QCOMPARE(after, text);
    }
    QVERIFY(store.goToRecord(2));
    // The other operator's record keeps its plain "other", so the upgrade touches only the record
    // that logged in.
    QCOMPARE(store.readField("管理员密码"), QStringLiteral("other"));
    store.closeAll();
    if (!accepted)
        return;
    m_boxes->clear();
    // A fresh start reads the rewritten entry, and the same password logs in with no message.
    m_app = std::make_unique<Application>();
    m_app->start();
    chooseAndType("店长", typed);
    m_app->loginWindow()->checkLogin();
    QVERIFY(m_app->mainWindow());
    QVERIFY(m_boxes->seen().isEmpty());
}

// The modification's password check compares through the same verifier: after the login has
// upgraded the entry, the right password confirms and a near one is refused.
void TestLogin::confirmationUsesTheVerifier() {
    startWith({{"店长", "abc"}});
    chooseAndType("店长", "abc");
    m_app->loginWindow()->checkLogin();
    QVERIFY(m_app->mainWindow());
    QLineEdit box;
    QDialog window;
    // A trailing space and a change of case are refused, each with the wrong-password message;
    // only the exact "abc" confirms.
    for (const auto& [typed, ok] : {std::pair<QString, bool>{"abc ", false}, {"ABC", false}, {"abc", true}}) {
        m_boxes->clear();
        box.setText(typed);
        QCOMPARE(members::confirmOperatorPassword(&window, &box), ok);
        QCOMPARE(m_boxes->texts(), ok ? QStringList() : QStringList{"密码不正确"});
    }
    RecordStore& store = RecordStore::instance();
    // The table is reopened without any message, and record 1 now holds a hash, written when the
    // plain "abc" was accepted at login.
    QVERIFY(members::openOperatorTableQuietly() == members::OpenResult::Ready);
    QVERIFY(store.goToRecord(1));
    QVERIFY(password::isHash(store.readField("管理员密码")));
}

QTEST_MAIN(TestLogin)
#include "TestLogin.moc"
