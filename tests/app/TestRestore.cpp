// "恢复数据" never loses the shop's data: a folder that is not a whole, sound backup is refused
// before anything is touched; a restore that fails at any step (a copy that fails its check,
// each rename, a full disk) leaves the run directory exactly as it was; what a restore replaces
// is kept in a dated folder that later restores leave alone; restored files get the mode the
// program gives its own tables, whatever mode the backup's files have.
#include "app/DataBackup.h"
#include "app/MainWindow.h"
#include "app/OperatorTable.h"
#include "config/ConfigFile.h"
#include "config/Program.h"
#include "config/RunDirectory.h"
#include "config/SettingsPage.h"
#include "members/History.h"
#include "members/MemberTable.h"
#include "members/SwipePage.h"
#include "store/RecordStore.h"
#include "tests/app/BackupSupport.h"
#include "tests/members/PagesFixture.h"
#include "ui_SettingsPage.h"
#include "ui_SwipePage.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::test;
namespace history = quorvel::members::history;
using backup::RestoreStep;

namespace {

const QStringList kFiles = {"gly.dat", "thy.dat", "mxjl.dat", "配置文件.ini"};

QList<FieldDef> fieldsOf(const QString& name) {
    if (name == "gly.dat")
        return operators::fieldList();
    if (name == "thy.dat")
        return members::memberFields();
    return history::historyFields();
}

// The table at path keyed with another password.
bool rekey(const QString& path, const QString& name) {
    RecordStore store;
    return store.openTable(path, kTablePassword, fieldsOf(name)) &&
           store.setPassword(QStringLiteral("另一把钥匙"));
}

QByteArray flipped(QByteArray bytes, qsizetype at) {
    bytes[at] = char(bytes[at] ^ 0x20);
    return bytes;
}

bool makeFifo(const QString& path) {
    QFile::remove(path);
    return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
}

unsigned modeOf(const QString& path) {
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0xffffu;
}

} // namespace

Q_DECLARE_METATYPE(quorvel::backup::RestoreStep)

class TestRestore : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void cleanupTestCase();
    void notABackup_data();
    void notABackup();
    void failedStepChangesNothing_data();
    void failedStepChangesNothing();
    void fullDiskChangesNothing();
    void keptFolderOutlivesLaterRestores();
    void backupWithoutHistory();
    void restoredFilesGetTheProgramsMode();

  private:
    // Logged in as the administrator, a backup in m_backup, then more changes after it, so the
    // run directory and the backup differ in every file.
    void prepare();
    void charge(const QString& amount);
    // Presses "恢复数据" on the settings page, choosing folder and answering the question OK.
    void pressRestore(const QString& folder);
    QString keptFolder(int which = 0) const;

    std::unique_ptr<PagesFixture> f;
    std::unique_ptr<TempRunDir> m_parent;
    std::unique_ptr<FolderAnswer> m_folders;
    QString m_pristine; // the backup the program made
    QString m_backup;   // the row's copy of it
    QString m_function;
    int m_rows = 0;
    QStringList m_starts;
};

void TestRestore::init() {
    // The rows of one function share the logged-in program: each row proves that it leaves
    // the run directory as it found it, and the start is most of a row's time.
    if (m_function != QTest::currentTestFunction()) {
        f.reset();
        m_parent.reset();
        m_function = QTest::currentTestFunction();
    }
    if (!m_parent)
        m_parent = std::make_unique<TempRunDir>();
    m_folders = std::make_unique<FolderAnswer>();
    m_starts.clear();
}

void TestRestore::cleanup() {
    backup::setRestoreHookForTesting({});
    m_folders.reset();
    if (QTest::currentTestFailed()) {
        f.reset();
        m_parent.reset();
        m_function.clear();
    }
}

void TestRestore::cleanupTestCase() {
    f.reset();
    m_parent.reset();
}

void TestRestore::charge(const QString& amount) {
    f->main().onToolbarClick(4);
    Ui::SwipePage& u = f->swipe().ui();
    u.编辑框_刷卡号->setText("2");
    QTest::keyClick(u.编辑框_刷卡号, Qt::Key_Return);
    u.编辑框_刷去金额->setText(amount);
    u.按钮_手动刷卡->click();
}

void TestRestore::prepare() {
    if (!f) {
        f = std::make_unique<PagesFixture>();
        QVERIFY(f->start({{"店长", "1", true}, {"收银", "2", false}}, twoMembers(), "店长", "1"));
        program::setStarterForTesting([this](const QString& path) {
            m_starts.append(QFileInfo(path).fileName());
            return true;
        });
        charge("30");
        QVERIFY(writeSetting(QStringLiteral("软件标题"), QStringLiteral("备份前")));
        QVERIFY(backup::backUp(m_parent->path(), &m_pristine));
        charge("20");
        QVERIFY(writeSetting(QStringLiteral("软件标题"), QStringLiteral("备份后")));
        // The program's backups carry the history inside the member table's file; a backup (and a
        // run folder) of an earlier release has it in "mxjl.dat" beside it, which a restore
        // handles like the other files.
        RecordStore::instance().closeAll();
        QVERIFY(makeOldHistoryFile(m_pristine));
    }
    // The program sets such a file aside once it finds the history in the member table's file:
    // each row starts with one.
    if (!QFile::exists(f->dir() + "/mxjl.dat")) {
        RecordStore::instance().closeAll();
        QVERIFY(makeOldHistoryFile(f->dir()));
    }
    // A backup of the row's own, to be damaged as the row likes.
    m_backup = m_parent->file(QStringLiteral("备份%1").arg(++m_rows));
    QVERIFY(QDir().mkdir(m_backup));
    for (const QString& name : kFiles)
        QVERIFY(QFile::copy(m_pristine + "/" + name, m_backup + "/" + name));
    for (const QString& name : kFiles)
        QVERIFY2(readBytes(f->dir() + "/" + name) != readBytes(m_backup + "/" + name), qPrintable(name));
    f->boxes().clear();
}

void TestRestore::pressRestore(const QString& folder) {
    f->main().onToolbarClick(0);
    m_folders->answers = {folder};
    f->boxes().queueAnswers({true});
    f->main().settingsPage()->ui().按钮_恢复数据->click();
}

QString TestRestore::keptFolder(int which) const {
    const QStringList kept = QDir(f->dir()).entryList({"恢复前数据_*"}, QDir::Dirs, QDir::Name);
    return which < kept.size() ? f->dir() + "/" + kept[which] : QString();
}

void TestRestore::notABackup_data() {
    QTest::addColumn<QString>("file");   // of the backup
    QTest::addColumn<QString>("damage"); // what is done to it
    QTest::addColumn<QString>("named");  // the file the message names
    for (const char* name : {"gly.dat", "thy.dat", "配置文件.ini"})
        QTest::addRow("%s missing", qPrintable(name)) << name << "remove" << name;
    for (const char* name : {"gly.dat", "thy.dat", "mxjl.dat"}) {
        QTest::addRow("%s under another password", qPrintable(name)) << name << "rekey" << name;
        QTest::addRow("%s truncated", qPrintable(name)) << name << "truncate" << name;
    }
    QTest::newRow("mxjl.dat with a byte flipped") << "mxjl.dat"
                                                  << "flip"
                                                  << "mxjl.dat";
    QTest::newRow("gly.dat empty") << "gly.dat"
                                   << "empty"
                                   << "gly.dat";
    QTest::newRow("thy.dat is a folder") << "thy.dat"
                                         << "folder"
                                         << "thy.dat";
    QTest::newRow("gly.dat is a FIFO") << "gly.dat"
                                       << "fifo"
                                       << "gly.dat";
    QTest::newRow("mxjl.dat links to /dev/zero") << "mxjl.dat"
                                                 << "zero"
                                                 << "mxjl.dat";
    QTest::newRow("thy.dat with a journal beside it") << "thy.dat"
                                                      << "journal"
                                                      << "thy.dat";
    QTest::newRow("gly.dat holds the member table") << "gly.dat"
                                                    << "thy.dat"
                                                    << "gly.dat";
    QTest::newRow("thy.dat holds the history") << "thy.dat"
                                               << "mxjl.dat"
                                               << "thy.dat";
    QTest::newRow("mxjl.dat holds the member table") << "mxjl.dat"
                                                     << "thy.dat"
                                                     << "mxjl.dat";
    QTest::newRow("thy.dat holds the operators") << "thy.dat"
                                                 << "gly.dat"
                                                 << "thy.dat";
    QTest::newRow("settings file is a folder") << "配置文件.ini"
                                               << "folder"
                                               << "配置文件.ini";
    QTest::newRow("settings file is a FIFO") << "配置文件.ini"
                                             << "fifo"
                                             << "配置文件.ini";
    QTest::newRow("settings file links to /dev/zero") << "配置文件.ini"
                                                      << "zero"
                                                      << "配置文件.ini";
    QTest::newRow("settings file past the reader's cap") << "配置文件.ini"
                                                         << "huge"
                                                         << "配置文件.ini";
    QTest::newRow("folder gone") << QString() << "gone" << QString();
}

void TestRestore::notABackup() {
    QFETCH(QString, file);
    QFETCH(QString, damage);
    QFETCH(QString, named);
    prepare();
    if (QTest::currentTestFailed())
        return;
    const QString path = m_backup + "/" + file;
    const QByteArray good = readBytes(path);
    if (damage == "remove") {
        QVERIFY(QFile::remove(path));
    } else if (damage == "rekey") {
        QVERIFY(rekey(path, file));
    } else if (damage == "truncate") {
        QVERIFY(writeBytes(path, good.left(good.size() / 2)));
    } else if (damage == "flip") {
        QVERIFY(writeBytes(path, flipped(good, good.size() / 1024 / 2 * 1024 + 500)));
    } else if (damage == "empty") {
        QVERIFY(writeBytes(path, QByteArray()));
    } else if (damage == "folder") {
        QVERIFY(QFile::remove(path) && QDir().mkdir(path));
    } else if (damage == "fifo") {
        QVERIFY(makeFifo(path));
    } else if (damage == "zero") {
        QVERIFY(QFile::remove(path) && QFile::link("/dev/zero", path));
    } else if (damage == "journal") {
        QVERIFY(writeBytes(path + "-journal", QByteArray(2048, 'j')));
    } else if (damage == "huge") {
        QVERIFY(writeBytes(path, QByteArray(4 * 1024 * 1024 + 1, '#')));
    } else if (damage == "gone") {
        QVERIFY(QDir(m_backup).removeRecursively());
    } else {
        QFile::remove(path);
        QVERIFY(QFile::copy(m_backup + "/" + damage, path));
    }
    const FolderState before = folderState(f->dir());

    pressRestore(m_backup);
    const QString message =
        named.isEmpty() ? backup::kNotABackupText
                        : backup::kNotABackupText + "\r\n" + backup::kBackupFileWantingText.arg(named);
    QCOMPARE(f->boxes().texts(), QStringList{message});
    QCOMPARE(f->boxes().seen()[0].icon, QMessageBox::Critical);
    const FolderState after = folderState(f->dir());
    QVERIFY2(after == before, qPrintable(describeDifference(before, after)));
    QVERIFY(m_starts.isEmpty());
    QVERIFY(f->main().isVisible());
}

void TestRestore::failedStepChangesNothing_data() {
    QTest::addColumn<RestoreStep>("step");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("fault"); // "fail": the step fails; else what is done to the copy
    QTest::newRow("copy of gly.dat truncated") << RestoreStep::CheckCopy << "gly.dat"
                                               << "truncate";
    QTest::newRow("copy of thy.dat with a byte flipped") << RestoreStep::CheckCopy << "thy.dat"
                                                         << "flip";
    QTest::newRow("copy of mxjl.dat truncated") << RestoreStep::CheckCopy << "mxjl.dat"
                                                << "truncate";
    QTest::newRow("copy of the settings replaced by a FIFO") << RestoreStep::CheckCopy << "配置文件.ini"
                                                             << "fifo";
    QTest::newRow("copy of the settings cut short") << RestoreStep::CheckCopy << "配置文件.ini"
                                                    << "truncate";
    QTest::newRow("kept folder cannot be made") << RestoreStep::KeepFolder << QString() << "fail";
    for (const QString& name : kFiles) {
        QTest::addRow("moving %s aside fails", qPrintable(name)) << RestoreStep::MoveAside << name << "fail";
        QTest::addRow("putting %s in place fails", qPrintable(name))
            << RestoreStep::PutInPlace << name << "fail";
    }
    QTest::newRow("syncing the folder fails") << RestoreStep::Finish << QString() << "fail";
}

void TestRestore::failedStepChangesNothing() {
    QFETCH(RestoreStep, step);
    QFETCH(QString, file);
    QFETCH(QString, fault);
    prepare();
    if (QTest::currentTestFailed())
        return;
    // A journal beside a current table belongs to it and must come back with it.
    QVERIFY(writeBytes(f->dir() + "/gly.dat-journal", QByteArray()));
    const FolderState before = folderState(f->dir());
    int met = 0;
    backup::setRestoreHookForTesting([&](RestoreStep s, const QString& name, const QString& path) {
        if (s != step || name != file)
            return true;
        ++met;
        if (fault == "truncate") {
            const QByteArray bytes = readBytes(path);
            return writeBytes(path, bytes.left(bytes.size() / 2));
        }
        if (fault == "flip") {
            const QByteArray bytes = readBytes(path);
            return writeBytes(path, flipped(bytes, bytes.size() - 700));
        }
        if (fault == "fifo")
            return makeFifo(path);
        return false;
    });

    pressRestore(m_backup);
    QCOMPARE(met, 1);
    QCOMPARE(f->boxes().texts(), (QStringList{backup::kRestoreQuestion, backup::kRestoreFailedText}));
    QCOMPARE(f->boxes().seen()[1].icon, QMessageBox::Critical);
    const FolderState after = folderState(f->dir());
    QVERIFY2(after == before, qPrintable(describeDifference(before, after)));
    QVERIFY(m_starts.isEmpty());

    // The program goes on with its own data.
    backup::setRestoreHookForTesting({});
    QFile::remove(f->dir() + "/gly.dat-journal");
    f->boxes().clear();
    const double balance = f->member(2)[VBalance].toDouble();
    charge("1");
    QCOMPARE(f->boxes().texts(), QStringList{"刷卡成功"});
    QCOMPARE(f->member(2)[VBalance].toDouble(), balance - 1);
}

void TestRestore::fullDiskChangesNothing() {
    prepare();
    if (QTest::currentTestFailed())
        return;
    // The run directory on a small disk of its own, holding the current files.
    const QString disk = f->dir() + "/disk";
    QVERIFY(QDir().mkdir(disk));
    SmallDisk small;
    QString why;
    if (!small.mount(disk, &why))
        QSKIP(qPrintable(why));
    RecordStore::instance().closeAll();
    for (const QString& name : kFiles)
        QVERIFY(QFile::copy(f->dir() + "/" + name, disk + "/" + name));
    setRunDirectory(disk);
    // Room for the operator table's copy, not for the member table's after it.
    QVERIFY(small.fillLeaving(QFileInfo(m_backup + "/gly.dat").size() + 4096));
    const FolderState before = folderState(disk);

    pressRestore(m_backup);
    QCOMPARE(f->boxes().texts(), (QStringList{backup::kRestoreQuestion, backup::kRestoreFailedText}));
    const FolderState after = folderState(disk);
    QVERIFY2(after == before, qPrintable(describeDifference(before, after)));
    QVERIFY(m_starts.isEmpty());

    // With room again the same restore goes through.
    small.release();
    f->boxes().clear();
    pressRestore(m_backup);
    QCOMPARE(m_starts, QStringList{program::kMainProgram});
    for (const QString& name : kFiles)
        QVERIFY2(readBytes(disk + "/" + name) == readBytes(m_backup + "/" + name), qPrintable(name));
    setRunDirectory(f->dir());
}

void TestRestore::keptFolderOutlivesLaterRestores() {
    prepare();
    if (QTest::currentTestFailed())
        return;
    // Left by an older version's restore: never removed either.
    QVERIFY(writeBytes(f->dir() + "/thy.dat.bak", "the only copy"));
    const FolderState replaced = folderState(f->dir());

    pressRestore(m_backup);
    const QString first = keptFolder();
    QVERIFY(!first.isEmpty());
    QCOMPARE(f->boxes().texts(),
             (QStringList{backup::kRestoreQuestion, backup::kRestoreDoneText.arg(first)}));
    QCOMPARE(f->boxes().seen()[1].icon, QMessageBox::Information);
    QVERIFY(
        QFileInfo(first).fileName().contains(QRegularExpression("^恢复前数据_\\d{4}-\\d\\d-\\d\\d_\\d{6}$")));
    // The replaced files, byte for byte, in the kept folder; the backup's in their places.
    for (const QString& name : kFiles) {
        QVERIFY2(readBytes(first + "/" + name) == replaced.value(name).bytes, qPrintable(name));
        QVERIFY2(readBytes(f->dir() + "/" + name) == readBytes(m_backup + "/" + name), qPrintable(name));
    }
    QCOMPARE(readBytes(f->dir() + "/thy.dat.bak"), QByteArray("the only copy"));
    QCOMPARE(QDir(f->dir()).entryList({"*.restore-tmp", "*-journal"}, QDir::AllEntries), QStringList{});
    const FolderState keptFirst = folderState(first);

    // Twice more, at once: each keeps its own folder, the earlier ones stay as they were.
    for (int i = 0; i < 2; ++i) {
        QString kept;
        QCOMPARE(backup::restore(m_backup, &kept), backup::RestoreOutcome::Restored);
        QVERIFY(kept != first);
    }
    QCOMPARE(QDir(f->dir()).entryList({"恢复前数据_*"}, QDir::Dirs).size(), 3);
    QVERIFY(folderState(first) == keptFirst);
    QCOMPARE(readBytes(f->dir() + "/thy.dat.bak"), QByteArray("the only copy"));
}

void TestRestore::backupWithoutHistory() {
    // A backup of a shop that had not changed a member yet, or of an older version: accepted;
    // the current history goes into the kept folder, as it would disagree with the members.
    prepare();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(QFile::remove(m_backup + "/mxjl.dat"));
    const QByteArray history = readBytes(f->dir() + "/mxjl.dat");

    pressRestore(m_backup);
    QCOMPARE(m_starts, QStringList{program::kMainProgram});
    const QString kept = keptFolder();
    QCOMPARE(f->boxes().texts(), (QStringList{backup::kRestoreQuestion, backup::kRestoreDoneText.arg(kept)}));
    QVERIFY(!QFileInfo::exists(f->dir() + "/mxjl.dat"));
    QCOMPARE(readBytes(kept + "/mxjl.dat"), history);
    QCOMPARE(records(f->memberPath(), members::memberFields()),
             records(m_backup + "/thy.dat", members::memberFields()));
}

void TestRestore::restoredFilesGetTheProgramsMode() {
    prepare();
    if (QTest::currentTestFailed())
        return;
    const mode_t mask = ::umask(022);
    // The mode the program gives a table it creates.
    const QString made = m_parent->file("made.dat");
    QVERIFY(RecordStore().createTable(made, members::memberFields()));
    const unsigned own = modeOf(made);
    QCOMPARE(own, 0644u);
    for (const QString& name : kFiles)
        QVERIFY(QFile::setPermissions(m_backup + "/" + name, QFileDevice::Permissions(0x7777)));
    QCOMPARE(modeOf(m_backup + "/thy.dat"), 0777u);

    pressRestore(m_backup);
    ::umask(mask);
    QCOMPARE(m_starts, QStringList{program::kMainProgram});
    for (const QString& name : kFiles) {
        QVERIFY2(readBytes(f->dir() + "/" + name) == readBytes(m_backup + "/" + name), qPrintable(name));
        QCOMPARE(modeOf(f->dir() + "/" + name), own);
    }
}

QTEST_MAIN(TestRestore)
#include "TestRestore.moc"
