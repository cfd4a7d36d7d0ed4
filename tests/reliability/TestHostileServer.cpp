// The update check of the running program against a hostile FTP server on 127.0.0.1: a
// descriptor without end, one sent a byte every ten seconds, a connection dropped mid-download,
// listings naming "../" and "/" paths, a listing of 100,000 entries and one over the cap. The
// window stays responsive while the check runs, the check ends within the client's time limits,
// and nothing is written outside the program's folder, nor left inside it.
#include "app/AboutPage.h"
#include "app/Application.h"
#include "app/LoginWindow.h"
#include "app/MainWindow.h"
#include "app/UpdatePanel.h"
#include "config/RunDirectory.h"
#include "tests/support/MessageBoxWatcher.h"
#include "tests/support/Tables.h"
#include "tests/support/TempRunDir.h"
#include "tests/update/FtpTestServer.h"
#include "text/Gbk.h"
#include "ui_AboutPage.h"
#include "ui_LoginWindow.h"
#include "update/FtpClient.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// What the version label shows after a check that failed.
const QString kFailed = QStringLiteral("刷新失败");
// The start of the notes when the check got through and found nothing newer.
const QString kNotFound = QStringLiteral("没有发现新版本，上次主要更新如下：");
// Served by the server and also kept in the program's folder as the accepted descriptor; its size
// is the size every stub listing line claims.
const QByteArray kDescriptor =
    toGbk(QStringLiteral("[更新内容]\r\n版本号=1.8\r\n更新日期=2024年5月1日\r\n"
                         "更新信息=修正\r\n下载地址=http://www.quorvel.example/\r\n"));

// One hostile server behaviour per row of updateCheck.
enum class Mode {
    Endless,
    Trickle,
    Dropped,
    HostileNamesOnly,
    HostileNamesAndDescriptor,
    ManyEntries,
    TooManyEntries
};

// Listing lines in both forms for the names given.
QByteArray mlsdLines(const QStringList& names) {
    // Each line claims the descriptor's size, so every listed name looks like a file the client
    // could fetch.
    QByteArray out;
    for (const QString& n : names)
        out += "type=file;size=" + QByteArray::number(kDescriptor.size()) + ";modify=20240501120000; " +
               toGbk(n) + "\r\n";
    return out;
}
// The same names as LIST lines in the long Unix form, for a client that asks with LIST instead of
// MLSD.
QByteArray listLines(const QStringList& names) {
    QByteArray out;
    for (const QString& n : names)
        out += "-rw-r--r--    1 ftp      ftp      " + QByteArray::number(kDescriptor.size()) +
               " May 01 12:00 " + toGbk(n) + "\r\n";
    return out;
}

// Parent steps, absolute paths, backslash and drive-letter forms, a subfolder and a name that
// climbs back out; none is a plain name inside the listed folder.
const QStringList kHostileNames = {QStringLiteral("../gx.ini"),   QStringLiteral("../../gx.ini"),
                                   QStringLiteral("/gx.ini"),     QStringLiteral("/tmp/gx.ini"),
                                   QStringLiteral("..\\gx.ini"),  QStringLiteral("sub/gx.ini"),
                                   QStringLiteral("gx.ini/../x"), QStringLiteral("C:\\gx.ini")};

// Every file under dir with its size, relative to dir.
QStringList snapshot(const QString& dir) {
    // Recurses into subfolders; the size is kept so a file rewritten with another length also
    // differs, and the list is sorted so iteration order does not matter.
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        out.append(QDir(dir).relativeFilePath(it.filePath()) + u' ' + QString::number(it.fileInfo().size()));
    }
    out.sort();
    return out;
}

} // namespace

Q_DECLARE_METATYPE(Mode)

class TestHostileServer : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void updateCheck_data();
    void updateCheck();
    void folderDownloadRefusesPathNames();

  private:
    void startServer(const FtpServerOptions& options);
    void logIn();

    std::unique_ptr<TempRunDir> m_box; // holds the program's folder and nothing else
    // The program's folder sits inside m_box, so a snapshot of m_box also catches a file written
    // beside it.
    QString m_run;
    // The served root; m_work is the second folder the server is started with.
    std::unique_ptr<TempRunDir> m_root;
    std::unique_ptr<TempRunDir> m_work;
    std::unique_ptr<FtpTestServer> m_server;
    // Records every message box shown; no row may show one.
    std::unique_ptr<MessageBoxWatcher> m_boxes;
    std::unique_ptr<Application> m_app;
};

void TestHostileServer::init() {
    m_box = std::make_unique<TempRunDir>();
    m_run = m_box->file(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(m_run + QStringLiteral("/图片")));
    // The served version is the one accepted already: a check that gets through only shows notes.
    QVERIFY(writeBytes(m_run + QStringLiteral("/图片/gx.ini"), kDescriptor));
    m_root = std::make_unique<TempRunDir>();
    m_work = std::make_unique<TempRunDir>();
    QVERIFY(QDir(m_root->path()).mkpath(QStringLiteral("软件更新")));
    // The served copy holds the same bytes as the accepted one.
    QVERIFY(writeBytes(m_root->file(QStringLiteral("软件更新/gx.ini")), kDescriptor));
    setRunDirectory(m_run);
    m_server = std::make_unique<FtpTestServer>();
    m_boxes = std::make_unique<MessageBoxWatcher>();
    // The port is set later, in startServer, once the server has one.
    qputenv("QUORVEL_UPDATE_HOST", "127.0.0.1");
    qputenv("QUORVEL_UPDATE_USER", FtpTestServer::user().toUtf8());
    qputenv("QUORVEL_UPDATE_PASSWORD", FtpTestServer::password().toUtf8());
}

void TestHostileServer::cleanup() {
    m_app.reset();
    // Runs the deferred deletions the application queued, so its widgets are gone before the
    // watcher and the server are destroyed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_boxes.reset();
    m_server.reset();
    for (const char* name :
         {"QUORVEL_UPDATE_HOST", "QUORVEL_UPDATE_PORT", "QUORVEL_UPDATE_USER", "QUORVEL_UPDATE_PASSWORD"})
        qunsetenv(name);
    // The run directory is cleared before the temporary folders holding it are removed.
    setRunDirectory(QString());
    m_work.reset();
    m_root.reset();
    m_box.reset();
}

void TestHostileServer::startServer(const FtpServerOptions& options) {
    QVERIFY2(m_server->start(m_root->path(), m_work->path(), options), qPrintable(m_server->error()));
    // The port is known only after start, so its variable is set here and not in init.
    qputenv("QUORVEL_UPDATE_PORT", QByteArray::number(m_server->port()));
}

void TestHostileServer::logIn() {
    // One operator, with the password the login below types.
    QVERIFY(makeOperatorTable(m_run + QStringLiteral("/gly.dat"),
                              {{QStringLiteral("店长"), QStringLiteral("1")}}));
    m_app = std::make_unique<Application>();
    // The whole application starts, so the check runs through its own FTP client and windows.
    m_app->start();
    QVERIFY(m_app->loginWindow());
    auto& ui = m_app->loginWindow()->ui();
    ui.组合框_用户名->setCurrentIndex(ui.组合框_用户名->findText(QStringLiteral("店长")));
    ui.编辑框_登录密码->setText(QStringLiteral("1"));
    m_app->loginWindow()->checkLogin();
    QVERIFY(m_app->mainWindow());
}

void TestHostileServer::updateCheck_data() {
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<QString>("label");   // 标签_当前版本号 afterwards
    QTest::addColumn<bool>("notesShown"); // the release notes reached the page
    // The three broken transfers fail the check: the label shows kFailed and the notes stay as
    // they were.
    QTest::newRow("descriptor without end") << Mode::Endless << kFailed << false;
    QTest::newRow("one byte every 10 s") << Mode::Trickle << kFailed << false;
    QTest::newRow("connection dropped mid-download") << Mode::Dropped << kFailed << false;
    // Nothing accepted: the page keeps showing the program's own version.
    const QString own = QStringLiteral(QUORVEL_VERSION);
    // With only path names there is nothing to fetch: no failure, and no notes shown.
    QTest::newRow("only names with ../ and /") << Mode::HostileNamesOnly << own << false;
    // The plain gx.ini beside them is fetched and its notes shown; the path names are passed over.
    QTest::newRow("names with ../ and / beside the descriptor") << Mode::HostileNamesAndDescriptor << own << true;
    // Within the cap the listing is read in full and the descriptor found; one entry more and the
    // listing is refused, so no notes appear.
    QTest::newRow("100,000 entries") << Mode::ManyEntries << own << true;
    QTest::newRow("100,001 entries") << Mode::TooManyEntries << own << false;
}

void TestHostileServer::updateCheck() {
    QFETCH(Mode, mode);
    QFETCH(QString, label);
    QFETCH(bool, notesShown);

    FtpServerOptions options;
    const QString dir = QStringLiteral("/软件更新");
    // Replaces the listing of /软件更新 in both forms, so whichever command the client sends sees the
    // same names.
    auto stub = [&](const QStringList& names) {
        options.stubDir = dir;
        options.stubMlsd = mlsdLines(names);
        options.stubList = listLines(names);
    };
    QStringList many;
    switch (mode) {
    case Mode::Endless:
        options.endlessFile = QStringLiteral("gx.ini");
        break;
    case Mode::Trickle:
        options.trickleFile = QStringLiteral("gx.ini");
        options.trickleSeconds = 10;
        break;
    case Mode::Dropped:
        options.dropFile = QStringLiteral("gx.ini");
        options.dropAfter = 20;
        break;
    case Mode::HostileNamesOnly:
        stub(kHostileNames);
        break;
    case Mode::HostileNamesAndDescriptor:
        stub(kHostileNames + QStringList{QStringLiteral("gx.ini")});
        break;
    case Mode::ManyEntries:
    case Mode::TooManyEntries:
        // i runs from 1 to MaxListingEntries − 1; with gx.ini that makes exactly MaxListingEntries
        // entries, and the extra name makes one over. Six-digit zero padding gives names such as
        // f000001.txt.
        for (int i = 1; i < FtpClient::MaxListingEntries; ++i)
            many.append(QStringLiteral("f%1.txt").arg(i, 6, 10, QLatin1Char('0')));
        many.append(QStringLiteral("gx.ini"));
        if (mode == Mode::TooManyEntries)
            many.append(QStringLiteral("one-too-many.txt"));
        stub(many);
        break;
    }
    startServer(options);
    logIn();
    // Taken after login, so files the program writes at start do not count against the check.
    const QStringList before = snapshot(m_box->path());
    // Whether the root already had a gx.ini, so that only one the check writes there would count.
    const bool rootHadOne = QFileInfo::exists(QStringLiteral("/gx.ini"));

    // Read before the check: the client answers nothing while a transfer holds it.
    const FtpTimeouts limits = m_app->ftp().timeouts();
    // The check may take no longer than a connect plus one operation: with, say, 5000 and 30000 ms
    // that is 35000 ms, and the wait below allows 45000, so an overrun is reported by the duration
    // check rather than by a timeout.
    const qint64 limitMs = limits.connectMs + limits.operationMs;
    Ui::AboutPage& about = m_app->mainWindow()->aboutPage()->ui();
    UpdatePanel* panel = m_app->mainWindow()->aboutPage()->updatePanel();
    about.高级选择夹_关于->setCurrentIndex(2);
    // Seeded so a check that must not show notes can be seen to leave them untouched.
    about.编辑框_更新说明->setPlainText(QStringLiteral("earlier notes"));

    // The window's own timer keeps running while the check waits on the server.
    QElapsedTimer clock, sinceTick;
    qint64 longestGap = 0;
    int ticks = 0;
    // Every 20 ms the gap since the previous tick is taken; a gap of 2 s or more means the event
    // loop was blocked.
    QTimer heartbeat;
    heartbeat.setInterval(20);
    connect(&heartbeat, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, sinceTick.restart());
        ++ticks;
    });
    clock.start();
    sinceTick.start();
    heartbeat.start();
    QTest::mouseClick(about.按钮_检查更新, Qt::LeftButton);
    // Still checking right after the click: the click returned before the check ended.
    QVERIFY(panel->isChecking());
    QTRY_VERIFY_WITH_TIMEOUT(!panel->isChecking(), int(limitMs) + 10000);
    const qint64 tookMs = clock.elapsed();
    heartbeat.stop();
    qInfo("check ended after %lld ms (limit %lld ms); %d heartbeats, longest gap %lld ms", tookMs, limitMs,
          ticks, longestGap);

    QVERIFY2(tookMs < limitMs, "the check outlived the client's time limits");
    QVERIFY2(longestGap < 2000, "the window stopped answering during the check");
    // The button is enabled again once the check has ended.
    QVERIFY(about.按钮_检查更新->isEnabled());
    QCOMPARE(about.标签_当前版本号->text(), label);
    const QString notes = about.编辑框_更新说明->toPlainText();
    QCOMPARE(notes.startsWith(kNotFound), notesShown);
    if (!notesShown)
        QCOMPARE(notes, QStringLiteral("earlier notes"));
    // No row may end in a message box, failed checks included.
    QCOMPARE(m_boxes->seen().size(), 0);
    // Nothing new anywhere: no download left behind, no half-written file, nothing beside the
    // program's folder.
    QCOMPARE(snapshot(m_box->path()), before);
    QCOMPARE(QFileInfo::exists(QStringLiteral("/gx.ini")), rootHadOne);
}

// The server really holds ok.txt and gx.ini, and the listing names ok.txt beside the path names,
// so a download that wrote the good entries first would leave ok.txt behind.
void TestHostileServer::folderDownloadRefusesPathNames() {
    // A folder whose listing names paths: the whole download is refused before anything is written.
    for (const QString& name : {QStringLiteral("ok.txt"), QStringLiteral("gx.ini")})
        QVERIFY(writeBytes(m_root->file(QStringLiteral("软件更新/") + name), "x"));
    FtpServerOptions options;
    options.stubDir = QStringLiteral("/软件更新");
    options.stubMlsd = mlsdLines(QStringList{QStringLiteral("ok.txt")} + kHostileNames);
    options.stubList = listLines(QStringList{QStringLiteral("ok.txt")} + kHostileNames);
    startServer(options);
    const QString target = m_run + QStringLiteral("/下载");
    const QStringList before = snapshot(m_box->path());
    // A client of its own, without the application; the folders and variables from init are still
    // in place.
    FtpClient ftp;
    QVERIFY(ftp.connect(QStringLiteral("127.0.0.1"), FtpTestServer::user(), FtpTestServer::password(),
                        m_server->port()));
    // The download fails as a whole and sets an error text.
    QVERIFY(!ftp.downloadDirectory(QStringLiteral("/软件更新"), target));
    QVERIFY(!ftp.lastError().isEmpty());
    ftp.close();
    // At most the empty target folder exists; no file at all was written.
    QCOMPARE(snapshot(m_box->path()), before);
    QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

QTEST_MAIN(TestHostileServer)
#include "TestHostileServer.moc"
