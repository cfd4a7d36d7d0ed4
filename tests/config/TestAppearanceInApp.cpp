// The settings page inside the real program: the main window styled at login, the hidden login
// window restyled, the closing mode and the member-data initialisation.
#include "app/Application.h"
#include "app/LoginWindow.h"
#include "app/MainWindow.h"
#include "config/ColourPicker.h"
#include "config/PictureBox.h"
#include "config/Program.h"
#include "config/RunDirectory.h"
#include "config/Settings.h"
#include "config/SettingsPage.h"
#include "members/AddPage.h"
#include "store/RecordStore.h"
#include "tests/app/AppLogin.h"
#include "tests/config/FakeDialogs.h"
#include "tests/support/Members.h"
#include "tests/support/MessageBoxWatcher.h"
#include "tests/support/Tables.h"
#include "tests/support/TempRunDir.h"
#include "ui_LoginWindow.h"
#include "ui_MainWindow.h"
#include "ui_SettingsPage.h"

#include <QBuffer>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::test;

class TestAppearanceInApp : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void mainWindowStyledAtLogin();
    void hiddenLoginWindowRestyled();
    void closingMode_data();
    void closingMode();
    void initialiseMemberDataEndsProgram();
    void initialiseWhenTheTableExists();
    void loginPictureMissing_data();
    void loginPictureMissing();
    void memberTableNotYetMadeOrLost();

  private:
    void logIn();
    // Reaches the settings page through the main window, so it is valid only after a successful
    // logIn.
    Ui::SettingsPage& page() { return m_app->mainWindow()->settingsPage()->ui(); }

    std::unique_ptr<TempRunDir> m_dir;
    std::unique_ptr<FakeDialogs> m_dialogs;
    std::unique_ptr<MessageBoxWatcher> m_boxes;
    std::unique_ptr<Application> m_app;
    // Paths the program asked to start, collected by the replacement starter.
    QStringList m_started;
};

void TestAppearanceInApp::init() {
    m_dir = std::make_unique<TempRunDir>();
    setRunDirectory(m_dir->path());
    m_started.clear();
    // The replacement records each path and reports success without starting anything; cleanup
    // removes it.
    program::setStarterForTesting([this](const QString& p) {
        m_started.append(p);
        return true;
    });
    m_dialogs = std::make_unique<FakeDialogs>();
    m_boxes = std::make_unique<MessageBoxWatcher>();
}

void TestAppearanceInApp::cleanup() {
    m_app.reset();
    // Delivers the deferred deletes so the application's windows are gone before the tables close
    // and the directory is removed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    RecordStore::instance().closeAll();
    m_boxes.reset();
    m_dialogs.reset();
    program::setStarterForTesting({});
    setRunDirectory(QString());
    m_dir.reset();
}

void TestAppearanceInApp::logIn() {
    startAndLogInAsManager(*m_dir, m_app);
    // A failed check inside the helper returns only from the helper, so each caller checks
    // currentTestFailed again.
    if (QTest::currentTestFailed())
        return;
    QVERIFY(m_app->mainWindow()->isVisible());
    QVERIFY(!m_app->loginWindow()->isVisible());
}

void TestAppearanceInApp::mainWindowStyledAtLogin() {
    logIn();
    if (QTest::currentTestFailed())
        return;
    MainWindow* main = m_app->mainWindow();
    QLabel* title = main->ui().透明标签_软件标题;
    QCOMPARE(title->text(), QStringLiteral("Corvane"));
    QCOMPARE(title->font().family(), QStringLiteral("楷体"));
    QCOMPARE(title->font().pointSize(), 25);
    QVERIFY(title->font().bold());
    QCOMPARE(title->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    QCOMPARE(main->ui().图片框_主题图片->backgroundColour(), QColor(218, 228, 0));
    QVERIFY(page().单选框_重新登录->isChecked());
    QVERIFY(page().单选框_主题动态->isChecked());
    QCOMPARE(page().编辑框_软件标题->text(), QStringLiteral("Corvane"));
    // The page controls the window it lives in and the login window behind it.
    QCOMPARE(main->settingsPage()->mainWindow(), main);
    QCOMPARE(main->settingsPage()->loginWindow(), m_app->loginWindow());
}

void TestAppearanceInApp::hiddenLoginWindowRestyled() {
    // A 5x7 picture, so the size checks identify this file.
    QImage image(5, 7, QImage::Format_RGB32);
    image.fill(Qt::white);
    const QString picture = m_dir->file(QStringLiteral("背景.png"));
    QVERIFY(image.save(picture));
    logIn();
    if (QTest::currentTestFailed())
        return;
    Ui::LoginWindow& login = m_app->loginWindow()->ui();
    // Each click that opens a dialog takes the next queued answer of its kind: colour, file, font.
    m_dialogs->colourAnswers = {QColor(0, 0, 200)};
    page().颜色选择器_启动字体颜色->click();
    page().组合框_启动标题对齐方式->setCurrentIndex(0);
    // setCurrentIndex does not emit activated, which Qt emits only for user choices, so it is
    // emitted by hand.
    emit page().组合框_启动标题对齐方式->activated(0);
    m_dialogs->fileAnswers = {picture};
    page().按钮_选择启动背景->click();
    m_dialogs->fontAnswers = {[] {
        FontChoice f;
        f.family = QStringLiteral("DejaVu Serif");
        f.pointSize = 16;
        return f;
    }()};
    page().按钮_启动字体选择->click();
    page().编辑框_启动软件标题->setText(QStringLiteral("欢迎"));
    page().按钮_启动标题->click();

    // Restyled while hidden; the slogan waits for the next preparation.
    QVERIFY(!m_app->loginWindow()->isVisible());
    QLabel* slogan = login.透明标签_软件启动标语;
    QCOMPARE(slogan->palette().color(QPalette::WindowText), QColor(0, 0, 200));
    QCOMPARE(slogan->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    QCOMPARE(slogan->font().family(), QStringLiteral("DejaVu Serif"));
    QCOMPARE(slogan->font().pointSize(), 16);
    QCOMPARE(login.图片框_启动背景->pictureSize(), QSize(5, 7));
    QCOMPARE(slogan->text(), QStringLiteral("Corvane"));

    // Back at the login window everything shows, the slogan too, and stays as it was set.
    m_app->mainWindow()->close();
    QVERIFY(m_app->loginWindow()->isVisible());
    QCOMPARE(slogan->text(), QStringLiteral("欢迎"));
    QCOMPARE(slogan->palette().color(QPalette::WindowText), QColor(0, 0, 200));
    QCOMPARE(slogan->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    QCOMPARE(slogan->font().family(), QStringLiteral("DejaVu Serif"));
    QCOMPARE(slogan->font().pointSize(), 16);
    QCOMPARE(login.图片框_启动背景->pictureSize(), QSize(5, 7));
    // Display mode 1 is the mode expected after the background was chosen through the page.
    QCOMPARE(login.图片框_启动背景->displayMode(), 1);
}

void TestAppearanceInApp::closingMode_data() {
    QTest::addColumn<bool>("fullExit");
    QTest::newRow("完全退出") << true;
    QTest::newRow("重新登录") << false;
}

void TestAppearanceInApp::closingMode() {
    QFETCH(bool, fullExit);
    logIn();
    if (QTest::currentTestFailed())
        return;
    // The false row clicks full exit and then re-login, so switching back is tested and not only
    // the default.
    page().单选框_完全退出->click();
    if (!fullExit)
        page().单选框_重新登录->click();
    m_app->mainWindow()->close();
    QCOMPARE(m_app->isEnded(), fullExit);
    // On full exit no login window remains; otherwise it stays for the next login.
    QCOMPARE(m_app->loginWindow() != nullptr, !fullExit);
}

void TestAppearanceInApp::initialiseMemberDataEndsProgram() {
    logIn();
    if (QTest::currentTestFailed())
        return;
    // The no answer declines the restart, so the program ends and m_started stays empty.
    m_boxes->queueAnswers({false});
    page().按钮_初始化会员数据->click();
    QCOMPARE(m_boxes->texts(),
             QStringList{QStringLiteral(
                 "软件数据初始化成功\r\n重新启动生效\r\n自动重启点击【确定】否则点击【取消】")});
    QVERIFY(QFile::exists(m_dir->file("thy.dat")));
    QVERIFY(m_app->isEnded());
    QVERIFY(m_started.isEmpty());
}

void TestAppearanceInApp::initialiseWhenTheTableExists() {
    MemberRow member;
    member.card = QStringLiteral("1001");
    member.name = QStringLiteral("张三");
    QVERIFY(makeMemberTable(m_dir->file("thy.dat"), {member}));
    logIn();
    if (QTest::currentTestFailed())
        return;
    // Closes the table so its bytes are read as they are on disk.
    RecordStore::instance().closeAll();
    const QByteArray before = readBytes(m_dir->file("thy.dat"));
    m_boxes->clear();
    page().按钮_初始化会员数据->click();
    // Said, not silent; nothing changed and the program goes on.
    QCOMPARE(m_boxes->texts(),
             QStringList{QStringLiteral(
                 "会员数据已经存在，没有做任何改动\r\n\r\n如需重新建立，请先备份并移走现有数据")});
    QCOMPARE(m_boxes->seen().first().icon, QMessageBox::Information);
    // Information only, with no cancel button.
    QVERIFY(!m_boxes->seen().first().hasCancel);
    RecordStore::instance().closeAll();
    QCOMPARE(readBytes(m_dir->file("thy.dat")), before);
    // The one member written at the start is still the only one.
    QCOMPARE(memberCount(m_dir->file("thy.dat")), 1);
    QVERIFY(!m_app->isEnded());
    QVERIFY(m_app->mainWindow());
    QVERIFY(m_started.isEmpty());
}

void TestAppearanceInApp::loginPictureMissing_data() {
    QTest::addColumn<bool>("present");
    QTest::addColumn<QColor>("slogan");
    QTest::newRow("picture kept beside the tables") << true << QColor(255, 255, 255);
    // Without the picture the slogan falls back to red, and the stored colour setting stays as
    // written.
    QTest::newRow("picture gone") << false << QColor(255, 0, 0);
}

void TestAppearanceInApp::loginPictureMissing() {
    QFETCH(bool, present);
    QFETCH(QColor, slogan);
    QVERIFY(makeOperatorTable(m_dir->file("gly.dat"), {{QStringLiteral("店长"), QStringLiteral("1"), true}}));
    if (present) {
        QVERIFY(QDir().mkpath(m_dir->file(QStringLiteral("图片"))));
        QImage image(4, 3, QImage::Format_RGB32);
        image.fill(Qt::darkBlue);
        QVERIFY(image.save(m_dir->file(QStringLiteral("图片/背景.png"))));
    }
    // White text chosen to stand on the picture, which the settings name relative to the tables.
    QVERIFY(settings::write(settings::kLoginPicture, QStringLiteral("图片/背景.png")));
    // 16777215 is 0xFFFFFF, the white of the first row.
    QVERIFY(settings::write(settings::kSloganColour, QStringLiteral("16777215")));
    m_app = std::make_unique<Application>();
    m_app->start();
    Ui::LoginWindow& login = m_app->loginWindow()->ui();
    QCOMPARE(login.图片框_启动背景->hasPicture(), present);
    QCOMPARE(login.透明标签_软件启动标语->palette().color(QPalette::WindowText), slogan);
    QCOMPARE(settings::read(settings::kSloganColour), QStringLiteral("16777215"));
}

void TestAppearanceInApp::memberTableNotYetMadeOrLost() {
    const QString notMade =
        QStringLiteral("会员数据尚未建立\r\n请管理员在【软件设置】页点击【初始化会员数据】建立会员数据");
    // The first start: the operator table is made, the program would start again.
    m_boxes->queueAnswers({true, false});
    m_app = std::make_unique<Application>();
    m_app->start();
    QVERIFY(m_app->isEnded());
    QVERIFY(QFile::exists(m_dir->file("gly.dat")));
    // Destroys the application, delivers deferred deletes and closes tables before starting a new
    // one, then logs in with the first listed name and that password.
    auto logInAgain = [this] {
        m_app.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        RecordStore::instance().closeAll();
        m_app = std::make_unique<Application>();
        m_app->start();
        auto& ui = m_app->loginWindow()->ui();
        ui.组合框_用户名->setCurrentIndex(0);
        ui.编辑框_登录密码->setText(QStringLiteral("907153"));
        m_app->loginWindow()->checkLogin();
        m_boxes->clear(); // the warning about the first password
    };
    logInAgain();
    QVERIFY(m_app->mainWindow());
    // Never made: where to make it.
    m_app->mainWindow()->onToolbarClick(2);
    QVERIFY(m_boxes->waitForBoxes(1));
    QCOMPARE(m_boxes->texts(), QStringList{notMade});
    m_boxes->clear();
    m_boxes->queueAnswers({false}); // no restart
    page().按钮_初始化会员数据->click();
    // Initialising writes the member table and, with the restart declined, ends the program.
    QVERIFY(m_app->isEnded());
    QVERIFY(QFile::exists(m_dir->file("thy.dat")));

    // Made, then gone: lost.
    RecordStore::instance().closeAll();
    // Removing the table after it was made turns the not-made message into the missing-file one.
    QVERIFY(QFile::remove(m_dir->file("thy.dat")));
    logInAgain();
    QVERIFY(m_app->mainWindow());
    m_app->mainWindow()->onToolbarClick(2);
    QVERIFY(m_boxes->waitForBoxes(1));
    QCOMPARE(m_boxes->texts(), QStringList{QStringLiteral("数据库文件已丢失")});
}

QTEST_MAIN(TestAppearanceInApp)
#include "TestAppearanceInApp.moc"
