// Renders the program's windows to PNG files from the real forms, with sample data in a
// temporary run directory:  quorvel-screenshots OUTPUT_FOLDER
#include "app/AboutPage.h"
#include "app/Application.h"
#include "app/LoginWindow.h"
#include "app/MainWindow.h"
#include "app/UsersWindow.h"
#include "config/Dialogs.h"
#include "config/ProgramLook.h"
#include "config/RunDirectory.h"
#include "config/SettingsPage.h"
#include "members/AddPage.h"
#include "members/HistoryWindow.h"
#include "members/MemberTable.h"
#include "members/SwipePage.h"
#include "store/RecordStore.h"
#include "ui_AboutPage.h"
#include "ui_AddPage.h"
#include "ui_HistoryWindow.h"
#include "ui_LoginWindow.h"
#include "ui_SettingsPage.h"
#include "ui_SwipePage.h"
#include "ui_UsersLoginWindow.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QFileDialog>
#include <QFontDialog>
#include <QMessageBox>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace quorvel;

namespace {

// The operator table as the first start leaves it: the seeded operator with its password.
bool makeSeededOperatorTable(const QString& dir) {
    RecordStore& store = RecordStore::instance();
    const QString gly = dir + "/gly.dat";
    QList<FieldDef> ops = {{"ID", TextField, 50},
                           {"管理员名称", TextField, 50},
                           {"管理员密码", TextField, 50},
                           {"管理员权限", LogicalField, 20}};
    if (!store.createTable(gly, ops) || !store.openTable(gly) || !store.setPassword(kTablePassword))
        return false;
    store.addBlankRecord();
    store.writeField("管理员名称", "QELV软件");
    store.writeField("管理员密码", "907153");
    store.writeFlag("管理员权限", true);
    store.closeAll();
    return true;
}

bool makeTables(const QString& dir) {
    RecordStore& store = RecordStore::instance();
    const QString gly = dir + "/gly.dat";
    QList<FieldDef> ops = {{"ID", TextField, 50}, {"管理员名称", TextField, 50}, {"管理员密码", TextField, 50},
                           {"管理员权限", LogicalField, 20}};
    if (!store.createTable(gly, ops) || !store.openTable(gly) || !store.setPassword(kTablePassword))
        return false;
    store.addBlankRecord();
    store.writeField("管理员名称", "店长");
    store.writeField("管理员密码", "1");
    store.writeFlag("管理员权限", true);
    store.closeAll();
    const QString thy = dir + "/thy.dat";
    if (!store.createTable(thy, members::memberFields()) || !store.openTable(thy) ||
        !store.setPassword(kTablePassword))
        return false;
    const QList<QStringList> rows = {
        {"0", "10001", "张三", "男", "13800000001", "次卡", "9", "", "店长", "200", "2026年12月1日", "3"},
        {"0", "10002", "李四", "女", "13800000002", "储蓄卡", "", "350", "店长", "500", "2026年12月3日", "2"},
        {"0", "10003", "王五", "男", "13800000003", "无限卡", "", "1000", "店长", "1000", "2026年12月8日", ""},
    };
    for (const QStringList& r : rows) {
        store.addBlankRecord();
        for (int i = 0; i < r.size(); ++i)
            store.modifyField(i + 1, r[i]);
    }
    store.closeAll();
    return true;
}

// With a window manager (openbox on Xvfb) the picture includes the window's frame and title,
// taken from the screen; without one, the window's own contents.
void grab(QWidget* w, const QString& file) {
    w->repaint();
    QTest::qWait(QGuiApplication::platformName() == QLatin1String("xcb") ? 300 : 50);
    if (QGuiApplication::platformName() == QLatin1String("xcb") && w->isWindow()) {
        const QRect frame = w->frameGeometry();
        if (QScreen* screen = w->screen()) {
            screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).save(file);
            return;
        }
    }
    w->grab().save(file);
}

// Clicks a button that runs a modal dialog, takes the dialog's picture and closes it.
void grabDialog(QAbstractButton* opener, const QString& file) {
    QTimer::singleShot(200, [file] {
        if (QWidget* dialog = QApplication::activeModalWidget()) {
            grab(dialog, file);
            dialog->close();
        }
    });
    opener->click();
}

// Types like a bar-code scanner or the operator: the text, then Enter.
void type(QWidget* box, const QString& text) {
    box->setFocus();
    QTest::keyClicks(box, text);
    QTest::keyClick(box, Qt::Key_Return);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    setUpProgramLook();
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    QDir().mkpath(out);
    QTemporaryDir dir;
    setRunDirectory(dir.path());
    if (!makeTables(dir.path()))
        return 1;
    // Answer message boxes with OK, after a picture of the first one.
    QTimer answer;
    answer.setInterval(20);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                // Taking the picture lets events run: this box is not taken twice meanwhile.
                static bool busy = false;
                static int n = 0;
                if (busy)
                    return;
                busy = true;
                grab(box, out + QString("/message-%1.png").arg(++n));
                box->accept();
                busy = false;
            }
    });
    answer.start();

    // The first start: the login window's hint and the warning at the login.
    {
        QTemporaryDir first;
        setRunDirectory(first.path());
        if (!makeSeededOperatorTable(first.path()))
            return 1;
        Application seeded;
        seeded.start();
        if (LoginWindow* login = seeded.loginWindow()) {
            grab(login, out + "/login-first-start.png");
            login->ui().组合框_用户名->setCurrentIndex(0);
            login->ui().编辑框_登录密码->setText("907153");
            login->checkLogin();
            // The add page before the member data is made.
            if (MainWindow* main = seeded.mainWindow()) {
                main->onToolbarClick(2);
                QTest::qWait(500);
                main->close();
            }
        }
        RecordStore::instance().closeAll();
        setRunDirectory(dir.path());
    }

    Application program;
    program.start();
    LoginWindow* login = program.loginWindow();
    login->ui().组合框_用户名->setCurrentIndex(0);
    login->ui().编辑框_登录密码->setText("1");
    grab(login, out + "/login.png");
    login->checkLogin();
    MainWindow* main = program.mainWindow();
    if (!main)
        return 2;
    grab(main, out + "/main-about.png");
    QTabWidget* aboutTabs = main->aboutPage()->ui().高级选择夹_关于;
    aboutTabs->setCurrentIndex(1);
    grab(main, out + "/main-about-help.png");
    aboutTabs->setCurrentIndex(2);
    grab(main, out + "/main-about-update.png");
    aboutTabs->setCurrentIndex(0);
    main->onToolbarClick(0);
    grab(main, out + "/main-settings.png");
    // The section "数据库服务器" as a shop with a server fills it in.
    {
        auto* server = main->settingsPage()->findChild<QLineEdit*>(QStringLiteral("编辑框_数据库服务器"));
        auto* counter = main->settingsPage()->findChild<QLineEdit*>(QStringLiteral("编辑框_柜台名称"));
        if (server && counter) {
            server->setText(QStringLiteral("host=192.168.1.10 dbname=quorvel user=shop"));
            server->setCursorPosition(0);
            counter->setText(QStringLiteral("一号柜台"));
            grab(main, out + "/main-settings-server.png");
            server->clear();
            counter->clear();
        }
    }
    // Qt's own dialogs, in Chinese: the font dialog of the title, the picture dialog.
    SettingsPage* settings = main->settingsPage();
    grabDialog(settings->ui().按钮_软件标题字体选择, out + "/dialog-font.png");
    grabDialog(settings->ui().按钮_主题图片, out + "/dialog-picture.png");
    // The member data exists already: the initialisation says so.
    settings->ui().按钮_初始化会员数据->click();
    QTest::qWait(100);

    main->onToolbarClick(2);
    QTest::qWait(500);
    grab(main, out + "/main-add.png");
    // Maximised: the banner, the pages and the lists follow the window.
    const QRect normal = main->geometry();
    main->showMaximized();
    QTest::qWait(400);
    grab(main, out + "/main-maximised.png");
    main->showNormal();
    main->setGeometry(normal);
    QTest::qWait(400);
    // A member recognised by its card: the dialogs that act on it.
    AddPage* add = main->addPage();
    type(add->ui().编辑框_入会卡号, "10001");
    add->settleCardChecks();
    QTest::qWait(100);
    grab(main, out + "/main-add-recognised.png");
    grabDialog(add->ui().按钮_会员信息修改, out + "/dialog-modify.png");
    grabDialog(add->ui().按钮_注销会员, out + "/dialog-cancel.png");
    // A stored-value card charged by hand: looked up by its number, then the amount.
    main->onToolbarClick(4);
    SwipePage* swipe = main->swipePage();
    type(swipe->ui().编辑框_刷卡号, "10002");
    type(swipe->ui().编辑框_刷去金额, "25");
    QTest::qWait(300);
    grab(main, out + "/main-swipe.png");
    // The query's progress text as it shows while a query runs.
    const QString progressBefore = swipe->ui().透明标签_会员刷卡加载->text();
    swipe->ui().透明标签_会员刷卡加载->setText(QStringLiteral("正在核实数据，请稍候操作"));
    grab(main, out + "/main-swipe-query.png");
    swipe->ui().透明标签_会员刷卡加载->setText(progressBefore);
    // The history of the charge just made, with its time of day.
    grabDialog(swipe->ui().按钮_消费明细, out + "/history.png");
    main->close();
    RecordStore::instance().closeAll();

    // The operator program.
    UsersLoginWindow users;
    users.show();
    users.ui().组合框_用户名->setCurrentIndex(0);
    users.ui().编辑框_登录密码->setText("1");
    grab(&users, out + "/users-login.png");
    users.checkLogin();
    if (UsersWindow* list = users.usersWindow())
        grab(list, out + "/users.png");
    RecordStore::instance().closeAll();
    return 0;
}
