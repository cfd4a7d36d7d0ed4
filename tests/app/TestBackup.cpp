// "备份数据" and "恢复数据" on the settings page of the running program: a backup taken while
// the tables are open restores to the very data it was taken of; the operator's right is
// checked in the operator table; what is not a backup is refused without touching anything.
#include "app/DataBackup.h"
#include "app/MainWindow.h"
#include "app/OperatorTable.h"
#include "config/ConfigFile.h"
#include "config/Dialogs.h"
#include "config/Program.h"
#include "config/SettingsPage.h"
#include "members/History.h"
#include "members/HistoryChain.h"
#include "members/HistoryTakeover.h"
#include "members/MemberTable.h"
#include "members/MemberWorker.h"
#include "members/SwipePage.h"
#include "store/RecordStore.h"
#include "tests/app/BackupSupport.h"
#include "tests/members/PagesFixture.h"
#include "ui_SettingsPage.h"
#include "ui_SwipePage.h"

#include <QDir>
#include <QFile>
#include <QThreadPool>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::test;
namespace history = quorvel::members::history;

namespace {

// What the run directory holds, file by file: the tables' records and the settings' bytes.
struct DataSnapshot {
    // entries is the history as historyIn reads it; settings is the settings file's raw bytes. The
    // defaulted == lets QCOMPARE compare whole snapshots.
    QList<QStringList> operators, members, entries;
    QByteArray settings;
    bool operator==(const DataSnapshot&) const = default;
};

// Each table is read through a store of its own, so a folder without a table gives an empty list
// for it rather than failing.
DataSnapshot snapshot(const QString& dir) {
    const QDir d(dir);
    return {records(d.filePath("gly.dat"), operators::fieldList()),
            records(d.filePath("thy.dat"), members::memberFields()), historyIn(dir),
            readBytes(d.filePath("配置文件.ini"))};
}

} // namespace

// Each test starts the program with two operators, "店长" with the right and "收银" without, and the
// two members of twoMembers. Folder choosers answer from m_folders, and the program's restarts are
// only recorded in m_starts.
class TestBackup : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void backupWhileOpenRestoresIdentically();
    void withoutTheRight_data();
    void withoutTheRight();
    void refusedRestore_data();
    void refusedRestore();
    void backupIntoAMissingFolder();
    void backupOfAnEarlierHistoryRestores();
    void picturesTravelWithTheBackup();

  private:
    bool start(const QString& login);
    // A charge of member 2 through the swipe page: the member table and the history are open.
    void charge(const QString& amount);
    Ui::SettingsPage& settingsPage() { return f->main().settingsPage()->ui(); }
    // The one backup folder made under m_parent.
    QString madeFolder() const;

    std::unique_ptr<PagesFixture> f;
    std::unique_ptr<TempRunDir> m_parent; // where the operator keeps backups
    std::unique_ptr<FolderAnswer> m_folders;
    QStringList m_starts;
};

// Fresh for every test function and data row. FolderAnswer installs itself as the platform dialogs
// when constructed.
void TestBackup::init() {
    m_parent = std::make_unique<TempRunDir>();
    m_folders = std::make_unique<FolderAnswer>();
    m_starts.clear();
}

// The program goes first, so it no longer uses the dialog hook or a backup folder when these are
// removed.
void TestBackup::cleanup() {
    f.reset();
    m_folders.reset();
    m_parent.reset();
}

// The password matches the operator table given: "1" for 店长, "2" for 收银.
bool TestBackup::start(const QString& login) {
    f = std::make_unique<PagesFixture>();
    if (!f->start({{"店长", "1", true}, {"收银", "2", false}}, twoMembers(), login,
                  login == QStringLiteral("店长") ? "1" : "2"))
        return false;
    // From here on, a restart asked for by the program records the started file's name and reports
    // success instead of launching anything.
    program::setStarterForTesting([this](const QString& path) {
        m_starts.append(QFileInfo(path).fileName());
        return true;
    });
    return true;
}

// Toolbar button 4 opens the swipe page. Return on the card field looks up member 2 before the
// amount is entered and the manual swipe is clicked.
void TestBackup::charge(const QString& amount) {
    f->main().onToolbarClick(4);
    Ui::SwipePage& u = f->swipe().ui();
    u.编辑框_刷卡号->setText("2");
    QTest::keyClick(u.编辑框_刷卡号, Qt::Key_Return);
    u.编辑框_刷去金额->setText(amount);
    u.按钮_手动刷卡->click();
}

// Empty when no folder or more than one was made, so a caller's non-empty check also catches a
// backup that made more than one folder.
QString TestBackup::madeFolder() const {
    const QStringList made = QDir(m_parent->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return made.size() == 1 ? m_parent->file(made.first()) : QString();
}

void TestBackup::backupWhileOpenRestoresIdentically() {
    QVERIFY(start("店长"));
    // The charge leaves one history entry, and the setting makes the settings file's bytes
    // non-empty; both are checked on the snapshot below.
    charge("30");
    QVERIFY(writeSetting(QStringLiteral("软件标题"), QStringLiteral("备份前")));
    QVERIFY(!RecordStore::instance().companionFile().isEmpty()); // the history is open too
    const DataSnapshot taken = snapshot(f->dir());
    QCOMPARE(taken.entries.size(), 1);
    QVERIFY(!taken.settings.isEmpty());
    // Cleared so that only the backup's own message is compared below.
    f->boxes().clear();

    // Button 0 shows the settings page with the backup and restore buttons.
    f->main().onToolbarClick(0);
    m_folders->answers = {m_parent->path()};
    settingsPage().按钮_备份数据->click();
    const QString folder = madeFolder();
    QVERIFY(!folder.isEmpty());
    QVERIFY(QFileInfo(folder).fileName().startsWith(QStringLiteral("会员数据备份_")));
    QCOMPARE(f->boxes().texts(), QStringList{backup::kBackupDoneText.arg(folder)});
    // The history travels inside the member table's file.
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
             (QStringList{"gly.dat", "thy.dat", "配置文件.ini"}));
    // The backup holds the very data it was taken of, history included, though the tables were
    // open while it was made.
    QCOMPARE(snapshot(folder), taken);

    // Life goes on after the backup.
    charge("20");
    QVERIFY(writeSetting(QStringLiteral("软件标题"), QStringLiteral("备份后")));
    const DataSnapshot later = snapshot(f->dir());
    // A second charge and a new title make later differ from taken in members, history and
    // settings, so the restore's result cannot be mistaken for doing nothing.
    QVERIFY(later.members != taken.members && later.entries.size() == 2 && later.settings != taken.settings);
    f->boxes().clear();

    f->main().onToolbarClick(0);
    m_folders->answers = {folder};
    // true answers the restore question with yes.
    f->boxes().queueAnswers({true});
    settingsPage().按钮_恢复数据->click();
    QDir run(f->dir());
    // The restore keeps what it replaced in exactly one "恢复前数据_" folder in the run directory.
    const QStringList kept = run.entryList({"恢复前数据_*"}, QDir::Dirs);
    QCOMPARE(kept.size(), 1);
    QCOMPARE(f->boxes().texts(), (QStringList{backup::kRestoreQuestion,
                                              backup::kRestoreDoneText.arg(run.filePath(kept.first()))}));
    // After a restore the program asks to start its main program again; the starter records that
    // name.
    QCOMPARE(m_starts, QStringList{program::kMainProgram});
    // Objects scheduled for deletion during the restore are deleted now, before the run directory
    // is read again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QCOMPARE(snapshot(f->dir()), taken);
    // What was replaced is kept beside the tables, as it was.
    QCOMPARE(snapshot(run.filePath(kept.first())), later);
    // The restore leaves no temporary, journal or .bak files behind.
    QCOMPARE(run.entryList({"*.restore-tmp", "*-journal", "*.bak"}, QDir::Files), QStringList{});
}

// Two ways of lacking the right: an operator who never had it, and the administrator whose right
// is removed after logging in.
void TestBackup::withoutTheRight_data() {
    QTest::addColumn<QString>("login");
    QTest::addColumn<bool>("rightTakenAway"); // by the operator program after the login
    QTest::addColumn<QString>("button");
    QTest::newRow("operator without the right, backup") << "收银" << false << "按钮_备份数据";
    QTest::newRow("operator without the right, restore") << "收银" << false << "按钮_恢复数据";
    QTest::newRow("right taken away, backup") << "店长" << true << "按钮_备份数据";
    QTest::newRow("right taken away, restore") << "店长" << true << "按钮_恢复数据";
}

void TestBackup::withoutTheRight() {
    QFETCH(QString, login);
    QFETCH(bool, rightTakenAway);
    QFETCH(QString, button);
    QVERIFY(start(login));
    // A second store clears the right of record 1, 店长, behind the program's back. The button must
    // therefore read the operator table at the click, not rely on what the login found.
    if (rightTakenAway) {
        RecordStore other;
        QVERIFY(other.openTable(f->operatorPath(), kTablePassword, operators::fieldList()) &&
                other.goToRecord(1) && other.writeFlag(operators::kFieldRight, false));
    }
    // A valid backup to restore, made behind the program's back.
    const QString folder = m_parent->file("backup");
    QVERIFY(QDir().mkdir(folder));
    QVERIFY(QFile::copy(f->operatorPath(), folder + "/gly.dat"));
    const DataSnapshot before = snapshot(f->dir());
    m_folders->answers = {m_parent->path(), folder};

    f->main().settingsPage()->findChild<QPushButton*>(button)->click();
    QCOMPARE(f->boxes().texts(), QStringList{backup::kNoRightText});
    QCOMPARE(f->boxes().seen()[0].icon, QMessageBox::Critical);
    // The refusal comes before the folder chooser is shown.
    QCOMPARE(m_folders->asked, 0);
    // Only the folder this test made is under the parent: the backup button made none.
    QCOMPARE(QDir(m_parent->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"backup"});
    QCOMPARE(snapshot(f->dir()), before);
    QVERIFY(m_starts.isEmpty());
}

void TestBackup::refusedRestore_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("chooser cancelled") << "cancel" << QStringList{};
    // %1 names the backup file found wanting. It is gly.dat for an empty folder and when gly.dat
    // holds the member table, and thy.dat when the member table is cut short.
    const QString wanting = backup::kNotABackupText + QStringLiteral("\r\n") + backup::kBackupFileWantingText;
    QTest::newRow("empty folder") << "empty" << QStringList{wanting.arg("gly.dat")};
    QTest::newRow("damaged member table") << "damaged" << QStringList{wanting.arg("thy.dat")};
    QTest::newRow("member table as operator table") << "swapped" << QStringList{wanting.arg("gly.dat")};
    QTest::newRow("question answered Cancel") << "no" << QStringList{backup::kRestoreQuestion};
}

void TestBackup::refusedRestore() {
    QFETCH(QString, kind);
    QFETCH(QStringList, messages);
    QVERIFY(start("店长"));
    charge("30");
    const QString folder = m_parent->file("backup");
    QVERIFY(QDir().mkdir(folder));
    if (kind == "damaged" || kind == "no") {
        QVERIFY(QFile::copy(f->operatorPath(), folder + "/gly.dat"));
        QVERIFY(QFile::copy(f->memberPath(), folder + "/thy.dat"));
        QVERIFY(writeBytes(folder + "/配置文件.ini", QByteArray()));
    }
    if (kind == "damaged")
        QVERIFY(writeBytes(folder + "/thy.dat", readBytes(folder + "/thy.dat").left(3000)));
    if (kind == "swapped")
        QVERIFY(QFile::copy(f->memberPath(), folder + "/gly.dat"));
    const DataSnapshot before = snapshot(f->dir());
    f->boxes().clear();
    // An empty answer makes the chooser return false, as a cancelled dialog does.
    m_folders->answers = {kind == "cancel" ? QString() : folder};
    // Only the "no" row reaches the restore question; the other rows are refused before it is
    // asked, so this answer goes unused.
    f->boxes().queueAnswers({false});

    f->main().onToolbarClick(0);
    settingsPage().按钮_恢复数据->click();
    QCOMPARE(f->boxes().texts(), messages);
    QCOMPARE(snapshot(f->dir()), before);
    QVERIFY(m_starts.isEmpty());
    QVERIFY(f->main().isVisible());
    // A refused restore leaves no backup copy, temporary file or kept folder.
    QCOMPARE(QDir(f->dir()).entryList({"*.bak", "*.restore-tmp", "恢复前数据_*"}, QDir::AllEntries),
             QStringList{});
}

void TestBackup::backupIntoAMissingFolder() {
    QVERIFY(start("店长"));
    // A folder that does not exist: the backup fails and creates nothing under the parent.
    m_folders->answers = {m_parent->file("gone")};
    f->main().onToolbarClick(0);
    settingsPage().按钮_备份数据->click();
    QCOMPARE(f->boxes().texts(), QStringList{backup::kBackupFailedText});
    QCOMPARE(QDir(m_parent->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});
}

void TestBackup::backupOfAnEarlierHistoryRestores() {
    QVERIFY(start("店长"));
    // A backup made before history entries said what a modification changed: twelve fields.
    const QString folder = m_parent->file("backup");
    QVERIFY(QDir().mkdir(folder));
    QVERIFY(QFile::copy(f->operatorPath(), folder + "/gly.dat"));
    QVERIFY(QFile::copy(f->memberPath(), folder + "/thy.dat"));
    QFile settings(folder + "/配置文件.ini");
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.close();
    // The fields before the changes column; the entry below gives one value for each.
    const QList<FieldDef> earlier = history::historyFields().first(history::ColChanges);
    const QStringList entry = {
        "2024-05-01 09:00:00", "店长", "2", "会员2", "充值", "30", "", "", "70", "100", "70", "100"};
    {
        RecordStore old;
        // The file is made with the earlier layout, keyed with the table password, and given one
        // blank record. modifyField numbers fields from 1, hence c + 1. The block closes the store
        // before the restore.
        QVERIFY(old.createTable(folder + "/mxjl.dat", earlier) && old.openTable(folder + "/mxjl.dat") &&
                old.setPassword(kTablePassword) && old.addBlankRecord());
        for (int c = 0; c < entry.size(); ++c)
            QVERIFY(old.modifyField(c + 1, entry[c]));
    }
    f->boxes().clear();
    f->main().onToolbarClick(0);
    m_folders->answers = {folder};
    f->boxes().queueAnswers({true});
    settingsPage().按钮_恢复数据->click();
    const QStringList kept = QDir(f->dir()).entryList({"恢复前数据_*"}, QDir::Dirs);
    QCOMPARE(kept.size(), 1);
    QCOMPARE(f->boxes().texts(),
             (QStringList{backup::kRestoreQuestion,
                          backup::kRestoreDoneText.arg(QDir(f->dir()).filePath(kept.first()))}));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The restored file as it was, unless the program's background work (the list load, the
    // file check) has opened the member table and taken it over already.
    MemberWorker::instance().waitIdle();
    QThreadPool::globalInstance()->waitForDone();
    if (QFile::exists(f->dir() + "/mxjl.dat"))
        QCOMPARE(records(f->dir() + "/mxjl.dat", earlier), QList<QStringList>{entry});

    // The program takes it on: attached, it gains the new fields and keeps the entry, chained.
    {
        RecordStore& store = RecordStore::instance();
        // Under the shared store's lock, the member table is opened and the history attached,
        // which takes the old file over. closeAll releases the files, so the checks below read
        // them through stores of their own.
        RecordStore::Lock lock(store);
        QCOMPARE(members::openMemberTableQuietly(), members::OpenResult::Ready);
        QVERIFY(history::attachHistory());
        store.closeAll();
    }
    // The earlier twelve values gain an empty changes field and then a chain value. That value is
    // computed from an empty predecessor, because this is the first entry, and the row's stored
    // bytes.
    QStringList chained = entry + QStringList{""};
    chained.append(QString::fromLatin1(history::chainValue(QByteArrayView(), history::storedBytes(chained))));
    // Taken over into the member table's file; the old file kept aside, no longer used.
    QCOMPARE(recordsInside(f->dir() + "/thy.dat", history::historyFields()), QList<QStringList>{chained});
    QVERIFY(!QFile::exists(f->dir() + "/mxjl.dat"));
    // The old file is renamed aside with the taken-over prefix, exactly once.
    QCOMPARE(QDir(f->dir()).entryList({history::kTakenOverPrefix + "*"}, QDir::Files).size(), 1);
}

void TestBackup::picturesTravelWithTheBackup() {
    QVERIFY(start("店长"));
    const QDir run(f->dir());
    QVERIFY(run.mkpath(QStringLiteral("图片")));
    const QByteArray picture("\x89PNG picture bytes", 19);
    writeBytes(run.filePath(QStringLiteral("图片/标题.png")), picture);
    // The accepted update descriptor lives there too; it describes this installation only.
    writeBytes(run.filePath(QStringLiteral("图片/gx.ini")), QByteArray("[软件更新]\r\n版本号=1.0\r\n"));
    // The theme picture setting refers to the picture by its path relative to the run directory.
    QVERIFY(writeSetting(QStringLiteral("主题图片"), QStringLiteral("图片/标题.png")));
    f->boxes().clear();

    f->main().onToolbarClick(0);
    m_folders->answers = {m_parent->path()};
    settingsPage().按钮_备份数据->click();
    const QString folder = madeFolder();
    QVERIFY(!folder.isEmpty());
    // Only the picture travels with the backup; gx.ini in the same folder is left out.
    QCOMPARE(QDir(folder + QStringLiteral("/图片")).entryList(QDir::Files),
             QStringList{QStringLiteral("标题.png")});
    QCOMPARE(readBytes(folder + QStringLiteral("/图片/标题.png")), picture);

    // The picture is lost from the run directory; the restore brings it back.
    QVERIFY(QFile::remove(run.filePath(QStringLiteral("图片/标题.png"))));
    f->boxes().clear();
    f->main().onToolbarClick(0);
    m_folders->answers = {folder};
    f->boxes().queueAnswers({true});
    settingsPage().按钮_恢复数据->click();
    // The two messages are the restore question and the done message.
    QCOMPARE(f->boxes().texts().size(), 2);
    QCOMPARE(readBytes(run.filePath(QStringLiteral("图片/标题.png"))), picture);
    // The restore does not remove gx.ini, though the backup did not hold it.
    QVERIFY(QFile::exists(run.filePath(QStringLiteral("图片/gx.ini"))));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QTEST_MAIN(TestBackup)
#include "TestBackup.moc"
