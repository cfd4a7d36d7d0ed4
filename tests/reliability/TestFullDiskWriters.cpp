// Every writer of a whole file, through the window that runs it, on a real full disk (a small
// tmpfs): the settings page, both CSV exports of the history window and the update download.
// The file there keeps every byte, the operator is told that nothing was written, no temporary
// file is left, and the same action writes the file once space is back.
#include "app/AboutPage.h"
#include "app/MainWindow.h"
#include "app/UpdatePanel.h"
#include "config/ConfigFile.h"
#include "config/Dialogs.h"
#include "config/RunDirectory.h"
#include "config/SettingsPage.h"
#include "members/HistoryWindow.h"
#include "members/SwipePage.h"
#include "tests/members/PagesFixture.h"
#include "tests/support/FullDisk.h"
#include "tests/update/FtpTestServer.h"
#include "text/Gbk.h"
#include "ui_AboutPage.h"
#include "ui_HistoryWindow.h"
#include "ui_SettingsPage.h"
#include "ui_SwipePage.h"

#include <QDir>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// One value per whole-file writer under test; each is one data row of failureIsReported and picks
// both the target path and the action run by act.
enum class Writer { Settings, MemberExport, HistoryExport, UpdateDownload };

// While alive it is the installed platform dialogs, so a save-file prompt returns the path given
// here at once, with no window shown; the destructor uninstalls it, so it must not outlive the
// action it answers.
class SaveAnswer : public PlatformDialogs {
  public:
    explicit SaveAnswer(QString path) : m_path(std::move(path)) { setPlatformDialogs(this); }
    ~SaveAnswer() override { setPlatformDialogs(nullptr); }
    // Every request is accepted with the same path, whatever the parent, caption or filter.
    bool chooseSaveFile(QWidget*, const QString&, const QString&, const QString&, QString* chosen) override {
        *chosen = m_path;
        return true;
    }

  private:
    QString m_path;
};

// Hidden and system entries are listed too, so a leftover temporary file whose name starts with a
// dot is still counted.
QStringList namesIn(const QString& folder) {
    QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // An entry named "filler" is dropped, so only the writers' own files are compared.
    names.removeAll(QStringLiteral("filler"));
    return names;
}

} // namespace

Q_DECLARE_METATYPE(Writer)

class TestFullDiskWriters : public QObject {
    Q_OBJECT
  private slots:
    void cleanup();
    void failureIsReported_data();
    void failureIsReported();

  private:
    // Runs the writer once; what the operator was told comes back (the update check: the
    // version label, then the boxes).
    void act(Writer writer, QStringList* told);
    QString target(Writer writer) const;

    // Built anew by each row and destroyed in cleanup.
    std::unique_ptr<PagesFixture> f;
    std::unique_ptr<FullDisk> m_disk;
    std::unique_ptr<FtpTestServer> m_server;
    std::unique_ptr<TempRunDir> m_served;
    // The full disk's mount point inside the fixture's folder; every target path is built on it.
    QString m_where;
};

void TestFullDiskWriters::cleanup() {
    // Unmounted first, so that the fixture's folder can go.
    m_disk.reset();
    f.reset();
    // The update row's server and served folder go, and the variables below are cleared, so no
    // later row's update check can reach them.
    m_server.reset();
    m_served.reset();
    for (const char* name :
         {"QUORVEL_UPDATE_HOST", "QUORVEL_UPDATE_PORT", "QUORVEL_UPDATE_USER", "QUORVEL_UPDATE_PASSWORD"})
        qunsetenv(name);
}

// old is what the target holds before the disk fills; after the failed write it must still be
// exactly these bytes.
void TestFullDiskWriters::failureIsReported_data() {
    QTest::addColumn<Writer>("writer");
    QTest::addColumn<QByteArray>("old");
    // GBK, as the success branch compares the rewritten file with GBK bytes; the action changes
    // only 软件标题, so 自动刷卡 must survive the rewrite.
    const QByteArray settings = toGbk(QStringLiteral("[软件配置]\r\n软件标题=旧店\r\n自动刷卡=真\r\n"));
    QTest::newRow("settings file") << Writer::Settings << settings;
    QTest::newRow("member export") << Writer::MemberExport << QByteArray("an older export\r\n");
    QTest::newRow("history export") << Writer::HistoryExport << QByteArray("an older export\r\n");
    // Version 1.0 without notes, while the served copy adds an 更新信息 line: seeing that text on the
    // page proves the later download fetched the served copy.
    QTest::newRow("update download") << Writer::UpdateDownload
                                     << toGbk(QStringLiteral("[更新内容]\r\n版本号=1.0\r\n"));
}

QString TestFullDiskWriters::target(Writer writer) const {
    switch (writer) {
    case Writer::Settings:
        return m_where + QStringLiteral("/配置文件.ini");
    case Writer::MemberExport:
        return m_where + QStringLiteral("/会员.csv");
    case Writer::HistoryExport:
        return m_where + QStringLiteral("/明细.csv");
    case Writer::UpdateDownload:
        return m_where + QStringLiteral("/gx.ini");
    }
    return {};
}

void TestFullDiskWriters::act(Writer writer, QStringList* told) {
    // Cleared first, so told holds only what this one action showed.
    f->boxes().clear();
    MainWindow& main = f->main();
    switch (writer) {
    case Writer::Settings: {
        main.onToolbarClick(0);
        Ui::SettingsPage& ui = main.settingsPage()->ui();
        // A changed title and its button save the settings file into the run directory, which this
        // row points at the full disk.
        ui.编辑框_软件标题->setText(QStringLiteral("新店"));
        ui.按钮_软件标题->click();
        break;
    }
    case Writer::MemberExport:
    case Writer::HistoryExport: {
        // Scoped to this case, so it answers the export's save prompt and is uninstalled at break.
        SaveAnswer answer(target(writer));
        main.onToolbarClick(4);
        // The callback receives the opened history dialog and clicks its member-export or
        // history-export button, according to the row.
        f->runDialog(f->swipe().ui().按钮_消费明细, QStringLiteral("HistoryWindow"), [&](QDialog* dialog) {
            auto* window = qobject_cast<HistoryWindow*>(dialog);
            (writer == Writer::MemberExport ? window->ui().按钮_导出会员 : window->ui().按钮_导出明细)
                ->click();
        });
        break;
    }
    case Writer::UpdateDownload: {
        AboutPage* about = main.aboutPage();
        about->ui().按钮_检查更新->click();
        // The check runs asynchronously; this waits up to 60 s for it to end and fails the row
        // otherwise.
        QTRY_VERIFY_WITH_TIMEOUT(!about->updatePanel()->isChecking(), 60000);
        *told = QStringList{about->ui().标签_当前版本号->text()} + f->boxes().texts();
        return;
    }
    }
    *told = f->boxes().texts();
}

void TestFullDiskWriters::failureIsReported() {
    QFETCH(Writer, writer);
    QFETCH(QByteArray, old);
    f = std::make_unique<PagesFixture>();
    MemberRow member;
    member.card = QStringLiteral("1");
    member.name = QStringLiteral("张三");
    member.phone = QStringLiteral("13800000001");
    member.type = QStringLiteral("储蓄卡");
    member.balance = QStringLiteral("100");
    // One operator, the one that logs in, and the single member above, whose phone number the
    // member export must later contain.
    QVERIFY(f->start({{"店长", "1", true}}, {member}, "店长", "1"));
    m_where = f->dir() + QStringLiteral("/disk");
    QVERIFY(QDir().mkpath(m_where));
    m_disk = std::make_unique<FullDisk>();
    QString why;
    // Mounting needs root; without it the row is skipped with the reason rather than failed.
    if (!m_disk->mount(m_where, &why))
        QSKIP(qPrintable(why + QStringLiteral(" (the full-disk writers need root)")));
    if (writer == Writer::Settings || writer == Writer::UpdateDownload)
        setRunDirectory(m_where); // both write into the run directory
    if (writer == Writer::UpdateDownload) {
        m_served = std::make_unique<TempRunDir>();
        QVERIFY(QDir(m_served->path()).mkpath(QStringLiteral("软件更新")));
        QVERIFY(writeBytes(m_served->file(QStringLiteral("软件更新/gx.ini")),
                           toGbk(QStringLiteral("[更新内容]\r\n版本号=1.0\r\n更新信息=新的说明\r\n"))));
        m_server = std::make_unique<FtpTestServer>();
        QVERIFY2(m_server->start(m_served->path(), m_served->path()), qPrintable(m_server->error()));
        // These point the update check at the local server; cleanup removes them again.
        qputenv("QUORVEL_UPDATE_HOST", "127.0.0.1");
        qputenv("QUORVEL_UPDATE_PORT", QByteArray::number(m_server->port()));
        qputenv("QUORVEL_UPDATE_USER", FtpTestServer::user().toUtf8());
        qputenv("QUORVEL_UPDATE_PASSWORD", FtpTestServer::password().toUtf8());
    }
    const QString path = target(writer);
    // Written before fill, so the file already exists when space runs out and the writer has to
    // replace it.
    QVERIFY(writeBytes(path, old));
    QVERIFY(m_disk->fill());

    QStringList told;
    act(writer, &told);
    switch (writer) {
    case Writer::Settings:
        QCOMPARE(told, QStringList{kSettingsWriteFailedText});
        break;
    case Writer::MemberExport:
    case Writer::HistoryExport:
        // The export message names the path it could not write.
        QCOMPARE(told, QStringList{QStringLiteral("导出失败，文件未写入\r\n") + path});
        break;
    case Writer::UpdateDownload:
        QCOMPARE(told, QStringList{QStringLiteral("刷新失败")});
        break;
    }
    QCOMPARE(readBytes(path), old);
    // Only the target remains in the folder: no temporary file and no second copy.
    QCOMPARE(namesIn(m_where), QStringList{QFileInfo(path).fileName()});

    // Space is back: the same action writes the file.
    m_disk->release();
    QStringList then;
    act(writer, &then);
    switch (writer) {
    case Writer::Settings:
        // A successful settings save shows no message, and the file has the new title and still
        // holds the other key.
        QVERIFY(then.isEmpty());
        QCOMPARE(readBytes(path), toGbk(QStringLiteral("[软件配置]\r\n软件标题=新店\r\n自动刷卡=真\r\n")));
        break;
    case Writer::MemberExport:
        // One record: the single member made above.
        QCOMPARE(then, QStringList{QStringLiteral("导出完成，共 1 条记录\r\n") + path});
        QVERIFY(readBytes(path).contains("13800000001"));
        break;
    case Writer::HistoryExport:
        // No history exists, so zero records, but the file is still rewritten and starts with the
        // UTF-8 byte order mark.
        QCOMPARE(then, QStringList{QStringLiteral("导出完成，共 0 条记录\r\n") + path});
        QVERIFY(readBytes(path).startsWith("\xEF\xBB\xBF"));
        QVERIFY(readBytes(path) != old);
        break;
    case Writer::UpdateDownload:
        // Shown, then deleted as every downloaded copy is.
        QVERIFY(
            f->main().aboutPage()->ui().编辑框_更新说明->toPlainText().contains(QStringLiteral("新的说明")));
        QVERIFY(!QFile::exists(path));
        break;
    }
    const QStringList left = namesIn(m_where);
    // No name containing .tmp is left after success either; the failure message lists everything
    // that is.
    QVERIFY2(left.filter(QStringLiteral(".tmp")).isEmpty(), qPrintable(left.join(u' ')));
    // Puts the run directory back on the fixture's folder for every row, including rows that never
    // moved it.
    setRunDirectory(f->dir());
}

QTEST_MAIN(TestFullDiskWriters)
#include "TestFullDiskWriters.moc"
