// The update check driven through the real windows (login, main window, about page) against a
// GBK FTP server on 127.0.0.1. The notes box is compared through toPlainText(), where every
// "\r\n" the check appends reads as "\n".
#include "app/AboutPage.h"
#include "app/Application.h"
#include "app/LoginWindow.h"
#include "app/MainWindow.h"
#include "app/UpdatePanel.h"
#include "config/ConfigFile.h"
#include "config/RunDirectory.h"
#include "config/SettingsPage.h"
#include "tests/support/MessageBoxWatcher.h"
#include "tests/support/Tables.h"
#include "tests/support/TempRunDir.h"
#include "tests/update/FtpTestServer.h"
#include "text/Gbk.h"
#include "update/FtpClient.h"
#include "update/UpdateCheck.h"
#include "ui_AboutPage.h"
#include "ui_LoginWindow.h"
#include "ui_MainWindow.h"
#include "ui_SettingsPage.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QtTest>

#include <functional>
#include <memory>

using namespace quorvel;
using namespace quorvel::test;

namespace {
// The version the build gives the program (the project's version in CMake).
const QString kProgramVersion = QStringLiteral(QUORVEL_VERSION);

// Headings that open the notes box, the text of the question box, and the version label shown
// after a failed download; the tests compare each of them verbatim with what the page shows.
const QString kFound = QStringLiteral("发现新版本，主要更新如下：");
const QString kNotFound = QStringLiteral("没有发现新版本，上次主要更新如下：");
const QString kQuestion = QStringLiteral("有新版本 需要更新");
const QString kFailed = QStringLiteral("刷新失败");

// Release-note values that every published descriptor carries unless a test passes its own;
// notes() defaults to the same values, so a descriptor and the notes it produces line up.
const QString kDate = QStringLiteral("2024年5月1日");
const QString kInfo = QStringLiteral("会员查询更快；新增积分兑换记录。");
const QString kAddress = QStringLiteral("http://www.quorvel.example/下载/会员卡.exe");

// A descriptor as the maker publishes it; a null version leaves the key out.
QByteArray descriptor(const QString& version, const QString& date = kDate, const QString& info = kInfo,
                      const QString& address = kAddress) {
    // Every key sits on its own CRLF-terminated line under the one section [更新内容], and the whole
    // text goes through toGbk, so the bytes match what the GBK server serves.
    QString text = QStringLiteral("[更新内容]\r\n");
    if (!version.isNull())
        text += QStringLiteral("版本号=") + version + QStringLiteral("\r\n");
    text += QStringLiteral("更新日期=") + date + QStringLiteral("\r\n");
    text += QStringLiteral("更新信息=") + info + QStringLiteral("\r\n");
    text += QStringLiteral("下载地址=") + address + QStringLiteral("\r\n");
    return toGbk(text);
}

// What the notes box shows after a check, heading and release-notes block.
QString notes(const QString& heading, const QString& version, const QString& date = kDate,
              const QString& info = kInfo, const QString& address = kAddress) {
    // Blocks are separated by blank lines. With kFound and version 1.8 this gives kFound, a blank
    // line, 版本号：1.8, a blank line, 更新时间：2024年5月1日, and so on. Empty arguments still keep their
    // labels, which malformedDescriptor relies on.
    return heading + QStringLiteral("\n\n版本号：") + version + QStringLiteral("\n\n更新时间：") + date +
           QStringLiteral("\n\n") + info + QStringLiteral("\n\n下载地址：") + address;
}

// A log entry counts only if it equals the verb or starts with the verb and a space. A bare marker
// such as "<closed>" therefore counts, but a longer word that merely begins with the verb does
// not.
int countCommands(const QStringList& commands, const QString& verb) {
    int n = 0;
    for (const QString& c : commands) {
        if (c.startsWith(verb + u' ') || c == verb)
            ++n;
    }
    return n;
}

// Reports every time a widget becomes disabled.
class DisableSpy : public QObject {
public:
    // The spy installs itself as an event filter on the widget. A QObject filter drops out when it
    // is destroyed, so a spy on the stack stops reporting at the end of its scope.
    DisableSpy(QWidget* widget, std::function<void()> onDisabled) : m_onDisabled(std::move(onDisabled)) {
        widget->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The callback runs synchronously inside the change to disabled, so it sees the tabs
        // exactly as they were when the check began; returning false still lets the widget handle
        // the event.
        if (event->type() == QEvent::EnabledChange && !static_cast<QWidget*>(watched)->isEnabled())
            m_onDisabled();
        return false;
    }

private:
    std::function<void()> m_onDisabled;
};

} // namespace

// init() gives each test function and data row fresh temporary directories, a fresh server and a
// fresh message-box watcher, and cleanup() removes them all, so no state carries over between
// rows.
class TestUpdateCheck : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void offeredVersion_data();
    void offeredVersion();
    void malformedDescriptor_data();
    void malformedDescriptor();
    void nothingToFetch_data();
    void nothingToFetch();
    void downloadFails_data();
    void downloadFails();
    void settingsButtonShowsUpdateTabFirst();
    void secondClickStartsNoSecondCheck();
    void closingDuringDownload_data();
    void closingDuringDownload();
    void silentServerHoldsNothing_data();
    void silentServerHoldsNothing();

  private:
    // The first path is where a check lands the fetched descriptor, and the second is where an
    // accepted descriptor is kept. Every test expects the first to be gone once a check has ended.
    QString downloaded() const { return m_run->file(QStringLiteral("gx.ini")); }
    QString accepted() const { return m_run->file(QStringLiteral("图片/gx.ini")); }
    // This lives in the server's work directory. Tests that pass it as gateFile hold the transfer
    // until they write "open" into it.
    QString gateFile() const { return m_work->file(QStringLiteral("gate")); }
    // Without 图片 an accepted update changes the label but leaves nothing in accepted(), as the
    // last offeredVersion row shows.
    void makePictureFolder() { QVERIFY(QDir(m_run->path()).mkdir(QStringLiteral("图片"))); }
    void publish(const QByteArray& bytes);
    void startServer(const FtpServerOptions& options = {});
    void logIn();
    Ui::AboutPage& about() { return m_app->mainWindow()->aboutPage()->ui(); }
    UpdatePanel* panel() { return m_app->mainWindow()->aboutPage()->updatePanel(); }
    // Clicks 按钮_检查更新 on its tab, as the operator does.
    void clickCheck();
    void waitForCheck();

    std::unique_ptr<TempRunDir> m_run;
    std::unique_ptr<TempRunDir> m_root; // what the server serves
    std::unique_ptr<TempRunDir> m_work; // the server's port file, log and gate
    std::unique_ptr<FtpTestServer> m_server;
    std::unique_ptr<Application> m_app;
    std::unique_ptr<MessageBoxWatcher> m_boxes;
};

// The update host and account point the application at the local test server. The port is cleared
// here and is set only by startServer() or by the closed-port row.
void TestUpdateCheck::init() {
    m_run = std::make_unique<TempRunDir>();
    m_root = std::make_unique<TempRunDir>();
    m_work = std::make_unique<TempRunDir>();
    setRunDirectory(m_run->path());
    m_server = std::make_unique<FtpTestServer>();
    m_boxes = std::make_unique<MessageBoxWatcher>();
    qputenv("QUORVEL_UPDATE_HOST", "127.0.0.1");
    qputenv("QUORVEL_UPDATE_USER", FtpTestServer::user().toUtf8());
    qputenv("QUORVEL_UPDATE_PASSWORD", FtpTestServer::password().toUtf8());
    qunsetenv("QUORVEL_UPDATE_PORT");
}

// Teardown runs in dependency order. The application goes first, and its deferred deletes are
// flushed so its widgets are gone before the box watcher and the server. The run directory is
// unset before its temporary folder is removed.
void TestUpdateCheck::cleanup() {
    m_app.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_boxes.reset();
    m_server.reset();
    for (const char* name : {"QUORVEL_UPDATE_HOST", "QUORVEL_UPDATE_PORT", "QUORVEL_UPDATE_USER",
                             "QUORVEL_UPDATE_PASSWORD"})
        qunsetenv(name);
    setRunDirectory(QString());
    m_work.reset();
    m_root.reset();
    m_run.reset();
}

// The bytes go where the check fetches them, 软件更新/gx.ini under the served root. mkpath succeeds if
// the folder already exists, so publishing a second time simply replaces the file.
void TestUpdateCheck::publish(const QByteArray& bytes) {
    QVERIFY(QDir(m_root->path()).mkpath(QStringLiteral("软件更新")));
    QVERIFY(writeBytes(m_root->file(QStringLiteral("软件更新/gx.ini")), bytes));
}

void TestUpdateCheck::startServer(const FtpServerOptions& options) {
    // The server picks its own port, and the port is exported only after a successful start and
    // before logIn() builds the application.
    QVERIFY2(m_server->start(m_root->path(), m_work->path(), options), qPrintable(m_server->error()));
    qputenv("QUORVEL_UPDATE_PORT", QByteArray::number(m_server->port()));
}

// A one-operator table is written first, then the application starts and logs in through the login
// window's own widgets, so the main window and the about page are built as they are in use.
void TestUpdateCheck::logIn() {
    QVERIFY(makeOperatorTable(m_run->file(QStringLiteral("gly.dat")), {{QStringLiteral("店长"), QStringLiteral("1")}}));
    m_app = std::make_unique<Application>();
    m_app->start();
    QVERIFY(m_app->loginWindow());
    auto& ui = m_app->loginWindow()->ui();
    ui.组合框_用户名->setCurrentIndex(ui.组合框_用户名->findText(QStringLiteral("店长")));
    ui.编辑框_登录密码->setText(QStringLiteral("1"));
    m_app->loginWindow()->checkLogin();
    QVERIFY(m_app->mainWindow());
    QVERIFY(panel());
    // No message box may appear during start-up; otherwise every later count of seen boxes would
    // be off.
    QVERIFY(m_boxes->seen().isEmpty());
    // The page shows the program's own version until an update is accepted.
    QCOMPARE(about().标签_当前版本号->text(), kProgramVersion);
}

void TestUpdateCheck::clickCheck() {
    // Index 2 of 高级选择夹_关于 is the tab the settings-page button also switches to (see
    // settingsButtonShowsUpdateTabFirst).
    about().高级选择夹_关于->setCurrentIndex(2);
    QPushButton* button = about().按钮_检查更新;
    QVERIFY(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    // The button goes grey at once, before anything reaches the network.
    QVERIFY(!button->isEnabled());
    QVERIFY(panel()->isChecking());
}

void TestUpdateCheck::waitForCheck() {
    // This polls while processing events, for up to a minute, so the worker's results are
    // delivered to the page before anything is asserted.
    QTRY_VERIFY_WITH_TIMEOUT(!panel()->isChecking(), 60000);
}

// ---------------------------------------------------------------------------------------------

void TestUpdateCheck::offeredVersion_data() {
    QTest::addColumn<QString>("local");  // null: no local copy
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("pictureFolder");
    QTest::addColumn<bool>("answerOk");
    QTest::addColumn<bool>("newer");
    // Each row traces how the check compares a local version with the server's version.
    QTest::newRow("1.7 to 1.8, OK") << "1.7" << "1.8" << true << true << true;
    QTest::newRow("1.7 to 1.8, Cancel") << "1.7" << "1.8" << true << false << true;
    QTest::newRow("same version") << "1.8" << "1.8" << true << true << false;
    // Versions compare as numbers, not as dotted parts, so 1.10 reads as 1.1, which is below 1.9.
    QTest::newRow("1.10 is not newer than 1.9") << "1.9" << "1.10" << true << true << false;
    QTest::newRow("older on the server") << "2.0" << "1.8" << true << true << false;
    // A missing local copy makes any server version newer. A local version without a number also
    // loses, but a server version without a number never wins.
    QTest::newRow("no local copy") << QString() << "0.5" << true << true << true;
    QTest::newRow("local copy without a number") << "旧版" << "1.0" << true << true << true;
    QTest::newRow("server version without a number") << "1.7" << "新版" << true << true << false;
    // 1.80000009 differs from 1.8 by 9e-8 and counts as equal; 1.8000002 differs by 2e-7 and
    // counts as newer.
    QTest::newRow("within the tolerance") << "1.8" << "1.80000009" << true << true << false;
    QTest::newRow("beyond the tolerance") << "1.8" << "1.8000002" << true << true << true;
    // The full-width digits and point read as 2.0. A number followed by other text is read up to
    // that text.
    QTest::newRow("full-width digits") << "1.9" << "２．０" << true << true << true;
    QTest::newRow("text after the number") << "1.7" << "1.8 正式版" << true << true << true;
    QTest::newRow("accepted without the folder 图片") << QString() << "1.8" << false << true << true;
}

void TestUpdateCheck::offeredVersion() {
    QFETCH(QString, local);
    QFETCH(QString, server);
    QFETCH(bool, pictureFolder);
    QFETCH(bool, answerOk);
    QFETCH(bool, newer);

    if (pictureFolder)
        makePictureFolder();
    // The local copy uses its own date, notes and address, so a test can tell it apart from the
    // published descriptor.
    const QByteArray localBytes =
        local.isNull() ? QByteArray() : descriptor(local, "2023年1月1日", "上一版", "http://old.example/");
    if (!local.isNull())
        QVERIFY(writeBytes(accepted(), localBytes));
    const QByteArray published = descriptor(server);
    publish(published);
    startServer();
    logIn();

    // The box watcher's answer callback fills this in, so it captures the page while the question
    // is open, before the answer takes effect.
    struct AtQuestion {
        QString notes;
        QString label;
        bool buttonEnabled = true;
        QByteArray downloadedBytes;
        QByteArray localBytes;
    } atQuestion;
    m_boxes->setOnAnswered([&](const SeenBox&) {
        atQuestion = {about().编辑框_更新说明->toPlainText(), about().标签_当前版本号->text(),
                      about().按钮_检查更新->isEnabled(), readBytes(downloaded()), readBytes(accepted())};
    });
    m_boxes->queueAnswers({answerOk});
    clickCheck();
    waitForCheck();

    // The notes are shown whether or not a newer version is offered; only the heading changes.
    const QString shown = notes(newer ? kFound : kNotFound, server);
    if (newer) {
        QCOMPARE(m_boxes->texts(), QStringList{kQuestion});
        QCOMPARE(m_boxes->seen()[0].icon, QMessageBox::Question);
        QVERIFY(m_boxes->seen()[0].hasCancel);
        // The question comes after the notes and before anything is recorded.
        QCOMPARE(atQuestion.notes, shown);
        QCOMPARE(atQuestion.label, kProgramVersion);
        QVERIFY(!atQuestion.buttonEnabled);
        QCOMPARE(atQuestion.downloadedBytes, published);
        QCOMPARE(atQuestion.localBytes, localBytes);
    } else {
        QVERIFY(m_boxes->seen().isEmpty());
    }
    // An update is recorded only if it is newer, answered OK and 图片 exists. In the row without 图片,
    // newer and OK hold, so the label shows 1.8, yet accepted() stays absent because there was no
    // local copy to keep.
    const bool recorded = newer && answerOk && pictureFolder;
    QCOMPARE(about().编辑框_更新说明->toPlainText(), shown);
    QCOMPARE(about().标签_当前版本号->text(), newer && answerOk ? server : kProgramVersion);
    QVERIFY(about().按钮_检查更新->isEnabled());
    // The downloaded copy is removed on every outcome, whether the answer was OK or Cancel and
    // whether the update was recorded.
    QVERIFY(!QFile::exists(downloaded()));
    QCOMPARE(QFile::exists(accepted()), recorded || !local.isNull());
    QCOMPARE(readBytes(accepted()), recorded ? published : localBytes);

    // The next check asks again unless the update was recorded; its notes replace the old ones.
    const QString labelBefore = about().标签_当前版本号->text();
    m_boxes->clear();
    m_boxes->queueAnswers({false});
    clickCheck();
    waitForCheck();
    // If the update was cancelled or could not be recorded, the old local copy stays, so the same
    // server version is offered again. The Cancel row is asked twice in total; the OK row with 图片
    // is asked once.
    const bool askedAgain = newer && !recorded;
    QCOMPARE(m_boxes->seen().size(), askedAgain ? 1 : 0);
    QCOMPARE(about().编辑框_更新说明->toPlainText(), notes(askedAgain ? kFound : kNotFound, server));
    QCOMPARE(about().标签_当前版本号->text(), labelBefore);
    QCOMPARE(readBytes(accepted()), recorded ? published : localBytes);
    QVERIFY(!QFile::exists(downloaded()));
    QVERIFY(about().按钮_检查更新->isEnabled());
}

void TestUpdateCheck::malformedDescriptor_data() {
    // No row yields a version under [更新内容]. The rows are unparseable bytes, keys outside any
    // section, keys in another section, no bytes at all, and a single 60000-byte line with no line
    // end.
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("binary junk") << QByteArray("\x00\xff\xfe[\x81\x30junk\n=\n[]]]\r\n\xb0", 20);
    QTest::newRow("no section") << toGbk(QStringLiteral("版本号=9.9\r\n更新信息=无\r\n"));
    QTest::newRow("another section") << toGbk(QStringLiteral("[其它]\r\n版本号=9.9\r\n"));
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("one endless line") << QByteArray(60000, 'x');
}

void TestUpdateCheck::malformedDescriptor() {
    QFETCH(QByteArray, bytes);
    makePictureFolder();
    const QByteArray localBytes = descriptor(QStringLiteral("1.0"));
    QVERIFY(writeBytes(accepted(), localBytes));
    publish(bytes);
    startServer();
    logIn();
    clickCheck();
    waitForCheck();
    // A descriptor without a number offers nothing: its empty values are shown.
    QVERIFY(m_boxes->seen().isEmpty());
    QCOMPARE(about().编辑框_更新说明->toPlainText(), notes(kNotFound, QString(), QString(), QString(), QString()));
    // A descriptor that offers nothing leaves the label at the program's version and keeps the
    // local copy byte for byte.
    QCOMPARE(about().标签_当前版本号->text(), kProgramVersion);
    QCOMPARE(readBytes(accepted()), localBytes);
    QVERIFY(!QFile::exists(downloaded()));
    QVERIFY(about().按钮_检查更新->isEnabled());
}

void TestUpdateCheck::nothingToFetch_data() {
    QTest::addColumn<QString>("situation");
    QTest::newRow("no folder 软件更新") << "no folder";
    QTest::newRow("no gx.ini in it") << "no file";
    QTest::newRow("gx.ini is a folder") << "folder";
    QTest::newRow("server unreachable") << "closed port";
    QTest::newRow("account refused") << "wrong password";
}

void TestUpdateCheck::nothingToFetch() {
    QFETCH(QString, situation);
    makePictureFolder();
    const QByteArray localBytes = descriptor(QStringLiteral("1.0"));
    QVERIFY(writeBytes(accepted(), localBytes));
    // A sibling folder makes 软件更新 exist while gx.ini is absent from it.
    if (situation == "no file")
        QVERIFY(QDir(m_root->path()).mkpath(QStringLiteral("软件更新/其它")));
    if (situation == "folder")
        QVERIFY(QDir(m_root->path()).mkpath(QStringLiteral("软件更新/gx.ini")));
    if (situation == "closed port") {
        // Binding and then closing a listener yields a local port that nobody is listening on. No
        // server is started in this row.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        qputenv("QUORVEL_UPDATE_PORT", QByteArray::number(port));
    } else {
        if (situation == "wrong password") {
            // The descriptor is published, so only the refused login, not a missing file, can stop
            // this check.
            publish(descriptor(QStringLiteral("9.0")));
            qputenv("QUORVEL_UPDATE_PASSWORD", "not-the-password");
        }
        startServer();
    }
    logIn();
    // The page keeps exactly what it showed before.
    about().标签_当前版本号->setText(QStringLiteral("1.5"));
    about().编辑框_更新说明->setPlainText(QStringLiteral("以前的说明\n第二行"));
    clickCheck();
    waitForCheck();
    QVERIFY(m_boxes->seen().isEmpty());
    QCOMPARE(about().标签_当前版本号->text(), QStringLiteral("1.5"));
    QCOMPARE(about().编辑框_更新说明->toPlainText(), QStringLiteral("以前的说明\n第二行"));
    QVERIFY(about().按钮_检查更新->isEnabled());
    QVERIFY(!QFile::exists(downloaded()));
    QCOMPARE(readBytes(accepted()), localBytes);
    if (situation == "closed port")
        QVERIFY(!m_app->ftp().isConnected());
}

void TestUpdateCheck::downloadFails_data() {
    QTest::addColumn<QString>("cause");
    QTest::newRow("refused by the server") << "refused";
    QTest::newRow("larger than a descriptor may be") << "too large";
    QTest::newRow("transfer stalls") << "stall";
}

void TestUpdateCheck::downloadFails() {
    QFETCH(QString, cause);
    makePictureFolder();
    // The local version equals the published one, so the successful retry below asks nothing and
    // shows kNotFound.
    const QByteArray localBytes = descriptor(QStringLiteral("1.8"));
    QVERIFY(writeBytes(accepted(), localBytes));
    const QByteArray good = descriptor(QStringLiteral("1.8"));
    FtpServerOptions options;
    if (cause == "too large")
        publish(good + "; " + QByteArray(int(kMaxDescriptorBytes), 'x') + "\r\n");
    else
        publish(good);
    if (cause == "refused")
        options.failRetr = 1;
    if (cause == "stall")
        options.gateFile = gateFile();
    startServer(options);
    logIn();
    if (cause == "stall")
        m_app->ftp().setTimeouts({10000, 1, 600000}); // idle for a second ends it

    about().编辑框_更新说明->setPlainText(QStringLiteral("以前的说明"));
    clickCheck();
    waitForCheck();
    QVERIFY(m_boxes->seen().isEmpty());
    // A failed download replaces the label with kFailed but leaves the notes untouched.
    QCOMPARE(about().标签_当前版本号->text(), kFailed);
    QCOMPARE(about().编辑框_更新说明->toPlainText(), QStringLiteral("以前的说明"));
    QVERIFY(about().按钮_检查更新->isEnabled());
    QVERIFY(!QFile::exists(downloaded()));
    QCOMPARE(readBytes(accepted()), localBytes);

    // Once the server serves it again, the same button checks again.
    if (cause == "too large")
        publish(good);
    if (cause == "stall")
        QVERIFY(writeBytes(gateFile(), "open"));
    clickCheck();
    waitForCheck();
    QVERIFY(m_boxes->seen().isEmpty());
    QCOMPARE(about().编辑框_更新说明->toPlainText(), notes(kNotFound, QStringLiteral("1.8")));
    QCOMPARE(about().标签_当前版本号->text(), kFailed); // only an accepted update changes it
    QVERIFY(about().按钮_检查更新->isEnabled());
    QVERIFY(!QFile::exists(downloaded()));
}

void TestUpdateCheck::settingsButtonShowsUpdateTabFirst() {
    makePictureFolder();
    QVERIFY(writeBytes(accepted(), descriptor(QStringLiteral("1.8"))));
    publish(descriptor(QStringLiteral("1.8")));
    startServer();
    logIn();
    MainWindow* main = m_app->mainWindow();
    // Toolbar entry 0 resets both tab widgets to index 0, so any switch to the update tab below is
    // caused by the settings button.
    main->onToolbarClick(0);
    QCOMPARE(main->ui().高级选择夹->currentIndex(), 0);
    QCOMPARE(about().高级选择夹_关于->currentIndex(), 0);

    QList<QPair<int, int>> pagesWhenCheckBegan;
    // The spy records both tab indices at the moment the check button goes grey, which is when the
    // check starts.
    DisableSpy spy(about().按钮_检查更新, [&] {
        pagesWhenCheckBegan.append({main->ui().高级选择夹->currentIndex(), about().高级选择夹_关于->currentIndex()});
    });
    QTest::mouseClick(main->settingsPage()->ui().按钮_更新检查, Qt::LeftButton);
    // A single entry {3, 2} means the update tab was already showing when the check began, and
    // only one check started.
    QCOMPARE(pagesWhenCheckBegan, (QList<QPair<int, int>>{{3, 2}}));
    QVERIFY(panel()->isChecking());
    waitForCheck();
    QCOMPARE(about().编辑框_更新说明->toPlainText(), notes(kNotFound, QStringLiteral("1.8")));
    QVERIFY(about().按钮_检查更新->isEnabled());
}

void TestUpdateCheck::secondClickStartsNoSecondCheck() {
    makePictureFolder();
    QVERIFY(writeBytes(accepted(), descriptor(QStringLiteral("1.7"))));
    publish(descriptor(QStringLiteral("1.8")));
    FtpServerOptions options;
    options.gateFile = gateFile();
    startServer(options);
    logIn();
    MainWindow* main = m_app->mainWindow();
    // Spare answers are queued so that any extra question could be answered and then seen in the
    // exact text comparison below.
    m_boxes->queueAnswers({false, false, false});

    clickCheck();
    // The gate holds the first check inside its download, so the clicks below happen while it
    // runs.
    QTRY_VERIFY_WITH_TIMEOUT(countCommands(m_server->commands(), "RETR") == 1, 30000);
    // Only the settings page's button is still live while the first check downloads.
    for (int i = 0; i < 2; ++i) {
        main->onToolbarClick(0);
        QTest::mouseClick(main->settingsPage()->ui().按钮_更新检查, Qt::LeftButton);
        QCOMPARE(main->ui().高级选择夹->currentIndex(), 3);
        QCOMPARE(about().高级选择夹_关于->currentIndex(), 2);
    }
    // startCheck() refuses while a check is running, and the about page's button stays grey.
    QVERIFY(!panel()->startCheck());
    QVERIFY(!about().按钮_检查更新->isEnabled());

    QVERIFY(writeBytes(gateFile(), "open"));
    waitForCheck();
    QCOMPARE(m_boxes->texts(), QStringList{kQuestion});
    QCOMPARE(about().编辑框_更新说明->toPlainText(), notes(kFound, QStringLiteral("1.8")));

    // One more check, after the first: it alone adds a download and a question.
    clickCheck();
    waitForCheck();
    QCOMPARE(m_boxes->texts(), QStringList({kQuestion, kQuestion}));
    const QStringList commands = m_server->commands();
    QCOMPARE(countCommands(commands, "RETR"), 2);
    QCOMPARE(countCommands(commands, "USER"), 2); // each check logs in afresh and then lets go
}

void TestUpdateCheck::closingDuringDownload_data() {
    QTest::addColumn<QString>("how");
    // The first two rows write their value into the 重新登录 setting before login; "end" destroys the
    // whole application instead.
    QTest::newRow("main window closed, re-login") << "真";
    QTest::newRow("main window closed, complete exit") << "假";
    QTest::newRow("program ends") << "end";
}

void TestUpdateCheck::closingDuringDownload() {
    QFETCH(QString, how);
    makePictureFolder();
    const QByteArray localBytes = descriptor(QStringLiteral("1.7"));
    QVERIFY(writeBytes(accepted(), localBytes));
    publish(descriptor(QStringLiteral("1.8")));
    FtpServerOptions options;
    options.gateFile = gateFile();
    startServer(options);
    if (how != "end")
        QVERIFY(writeSetting(QStringLiteral("重新登录"), how));
    logIn();
    // No timeout would end this download: only closing can.
    m_app->ftp().setTimeouts({600000, 3600, 3600000});
    clickCheck();
    QTRY_VERIFY_WITH_TIMEOUT(countCommands(m_server->commands(), "RETR") == 1, 30000);

    if (how == "end") {
        m_app.reset();
    } else {
        QPointer<MainWindow> main = m_app->mainWindow();
        QPointer<UpdatePanel> update = panel();
        // close() returns only after the check has stopped and the connection is gone. The windows
        // themselves are deleted only when deferred deletes run, which is why the flush comes
        // before the QPointer checks.
        QVERIFY(main->close());
        QVERIFY(!update->isChecking());
        QVERIFY(!m_app->ftp().isConnected());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(main.isNull());
        QVERIFY(update.isNull());
    }
    // Whatever the worker had queued is dropped with the page.
    QCoreApplication::processEvents();
    QVERIFY(m_boxes->seen().isEmpty());
    QVERIFY(!QFile::exists(downloaded()));
    QCOMPARE(readBytes(accepted()), localBytes);

    if (how == "真") {
        // The next main window checks afresh over a new connection.
        QVERIFY(writeBytes(gateFile(), "open"));
        m_boxes->queueAnswers({true});
        auto& ui = m_app->loginWindow()->ui();
        ui.组合框_用户名->setCurrentIndex(ui.组合框_用户名->findText(QStringLiteral("店长")));
        ui.编辑框_登录密码->setText(QStringLiteral("1"));
        m_app->loginWindow()->checkLogin();
        QVERIFY(m_app->mainWindow());
        clickCheck();
        waitForCheck();
        QCOMPARE(m_boxes->texts(), QStringList{kQuestion});
        // Answering OK with 图片 present records 1.8 in both the label and accepted().
        QCOMPARE(about().标签_当前版本号->text(), QStringLiteral("1.8"));
        QCOMPARE(readBytes(accepted()), descriptor(QStringLiteral("1.8")));
    } else if (how == "假") {
        // With 假, closing the main window ends the application instead of returning to login.
        QVERIFY(m_app->isEnded());
    }
}

void TestUpdateCheck::silentServerHoldsNothing_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("midway"); // closed while the check still downloads
    QTest::newRow("after a check, re-login") << "真" << false;
    QTest::newRow("after a check, complete exit") << "假" << false;
    QTest::newRow("after a check, program ends") << "end" << false;
    QTest::newRow("during a check, re-login") << "真" << true;
    QTest::newRow("during a check, program ends") << "end" << true;
}

// A server that never answers QUIT: no connection outlives its check, and closing never waits
// for the server (left to itself, libcurl waits for the reply as long as an operation may take).
void TestUpdateCheck::silentServerHoldsNothing() {
    QFETCH(QString, how);
    QFETCH(bool, midway);
    makePictureFolder();
    QVERIFY(writeBytes(accepted(), descriptor(QStringLiteral("1.8"))));
    publish(descriptor(QStringLiteral("1.8")));
    FtpServerOptions options;
    // The server never answers QUIT, so any wait for that reply would last as long as the
    // operation timeout.
    options.silentQuit = true;
    if (midway)
        options.gateFile = gateFile();
    startServer(options);
    if (how != "end")
        QVERIFY(writeSetting(QStringLiteral("重新登录"), how));
    logIn();
    const FtpTimeouts timeouts = m_app->ftp().timeouts();
    // The closing bound below is a third of this timeout, so the timeout must be long for the
    // bound to show that closing skipped a minute-scale wait.
    QVERIFY(timeouts.operationMs >= 60000);

    clickCheck();
    if (midway) {
        QTRY_VERIFY_WITH_TIMEOUT(countCommands(m_server->commands(), "RETR") == 1, 30000);
    } else {
        waitForCheck();
        QCOMPARE(about().编辑框_更新说明->toPlainText(), notes(kNotFound, QStringLiteral("1.8")));
        QVERIFY(!m_app->ftp().isConnected());
        // The server sees the check's connection closed, though it never answered.
        QTRY_COMPARE_WITH_TIMEOUT(countCommands(m_server->commands(), "<closed>"), 1, 10000);
    }

    QElapsedTimer closing;
    closing.start();
    if (how == "end") {
        m_app.reset();
    } else {
        QPointer<MainWindow> main = m_app->mainWindow();
        QVERIFY(main->close());
        QVERIFY(!m_app->ftp().isConnected());
    }
    const qint64 took = closing.elapsed();
    qInfo("closing took %lld ms", took);
    // Generous for a loaded machine, and far from the minute a wait for the reply would take.
    QVERIFY2(took < timeouts.operationMs / 3, qPrintable(QStringLiteral("closing took %1 ms").arg(took)));
    const QStringList commands = m_server->commands();
    // Every login the server saw must be followed by a closed connection. Only one check ran, so
    // there was exactly one login.
    QTRY_COMPARE_WITH_TIMEOUT(countCommands(m_server->commands(), "<closed>"),
                              countCommands(commands, "USER"), 10000);
    QCOMPARE(countCommands(commands, "USER"), 1);
    QVERIFY(!QFile::exists(downloaded()));
    if (how == "真")
        QVERIFY(m_app->loginWindow()->isVisible());
}

QTEST_MAIN(TestUpdateCheck)
#include "TestUpdateCheck.moc"
