// Companion tables: a second table file committed together with the current table, its reads,
// and the copy of a table file taken while the program has it open.
#include "store/RecordStore.h"
#include "tests/support/TempRunDir.h"
#include "text/Gbk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <sqlcipher/sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace quorvel;
using quorvel::test::TempRunDir;

// Registers RecordStore::Condition with Qt's meta-type system, so that reads_data can declare a
// QList of conditions as a data column and reads can fetch it.
Q_DECLARE_METATYPE(quorvel::RecordStore::Condition)
using quorvel::test::writeBytes;

namespace {

// The password makeMainTable sets on the main table. Every later open here uses it, and the
// companion opens alone with it too.
const QString kPassword = QStringLiteral("~^!5");
const QString kCard = QStringLiteral("卡号");
const QString kBalance = QStringLiteral("余额");
// The main table's two text fields, each 30 wide. refusedCompanion and companionInsideTheTable
// also offer this list as a wrong field list for a companion.
const QList<FieldDef> kMainFields{{kCard, TextField, 30}, {kBalance, TextField, 30}};

const QString kTime = QStringLiteral("时间");
const QString kEntryCard = QStringLiteral("会员卡号");
const QString kAmount = QStringLiteral("数额");
// The entry fields. The amount is 8 wide, so the five-character amount appended in
// appendCommitsWithTheTable reads back as four characters. Each of those characters takes two
// bytes in GBK, the encoding the values are read back from.
const QList<FieldDef> kEntryFields{
    {kTime, TextField, 19}, {kEntryCard, TextField, 30}, {kAmount, TextField, 8}};
// Two indexes: one by time alone, one by card then time. Every attach in this file passes them,
// except the ones that are meant to be refused.
const QList<QStringList> kEntryIndexes{{kTime}, {kEntryCard, kTime}};

// A protected main table of two members: card "1" with balance "100", card "2" with "50".
bool makeMainTable(const QString& path) {
    RecordStore store;
    if (!store.createTable(path, kMainFields) || !store.openTable(path) || !store.setPassword(kPassword))
        return false;
    // Each pair holds two C strings, converted with fromUtf8 when written.
    for (const auto& [card, balance] : {std::pair{"1", "100"}, std::pair{"2", "50"}}) {
        if (!store.addBlankRecord() || !store.writeField(kCard, QString::fromUtf8(card)) ||
            !store.writeField(kBalance, QString::fromUtf8(balance)))
            return false;
    }
    store.closeAll();
    return true;
}

// One companion record as read back: its record number and its field values in field order,
// decoded from GBK.
struct Entry {
    int record = 0;
    QStringList values;
};

// Passes each record to the callback and collects it. With the defaults there are no conditions
// and the order is the latest record first; offset 0 and limit -1 take every record. A failed read
// only warns and returns what was collected, so callers see it as a size or order mismatch.
QList<Entry> entries(const RecordStore& store, const QList<RecordStore::Condition>& where = {},
                     const QString& descendingBy = QString(), qint64 offset = 0, qint64 limit = -1) {
    QList<Entry> out;
    const bool ok = store.readCompanionRecords(where, descendingBy, offset, limit,
                                               [&](int record, std::span<const QByteArrayView> values) {
                                                   Entry e{record, {}};
                                                   for (QByteArrayView v : values)
                                                       e.values << fromGbk(v.toByteArray());
                                                   out << e;
                                               });
    if (!ok)
        qWarning() << "read failed:" << store.lastError();
    return out;
}

// Reduces a read to its record numbers, in the order read, for comparison with the expected lists.
QList<int> recordNumbers(const QList<Entry>& list) {
    QList<int> out;
    for (const Entry& e : list)
        out << e.record;
    return out;
}

// What the parent finds after a child changed member 1 and appended an entry in one transaction.
struct Outcome {
    QString balance;
    // -1 means an existing companion that could not be attached; 0 is also used when there is no
    // companion file at all.
    qint64 entries = -1;
};

// Reads the state through a fresh store, after the child has ended, so it sees only what reached
// the files, plus whatever rollback the open applies.
Outcome readOutcome(const QString& main, const QString& companion) {
    RecordStore store;
    Outcome o;
    // Returns the empty Outcome at once when the main table won't open or has no member 1.
    if (!store.openTable(main, kPassword) || !store.goToRecord(1))
        return o;
    o.balance = store.readField(kBalance);
    // The existence check comes first because attachCompanion creates a missing file. Counting
    // through it would create the companion as a side effect of looking.
    if (QFile::exists(companion) && store.attachCompanion(companion, kEntryFields, kEntryIndexes))
        o.entries = store.countCompanionRecords({});
    else if (!QFile::exists(companion))
        o.entries = 0;
    return o;
}

// --- a file system that ends the process at a chosen step -----------------------------------
// Wraps the default one; once armed, every write, sync, truncation or deletion counts one step,
// and the process exits at once, without any clean-up, when the countdown reaches zero.

sqlite3_vfs* g_real = nullptr;
// 0 means disarmed. runCharge sets it only after opening and attaching, so the counted steps are
// those of the transaction alone.
int g_countdown = 0;

// With the countdown at 1, the decrement reaches 0 and the process exits with 77 before the
// operation is forwarded. So crashing at step k means the earlier k-1 steps reached the system and
// the k-th never did. _exit runs no destructors, so no rollback or store clean-up happens.
void step() {
    if (g_countdown > 0 && --g_countdown == 0)
        ::_exit(77);
}

// base comes first so SQLite's sqlite3_file pointer can be cast to ShimFile. The real VFS's file
// struct sits right after it, which is why szOsFile adds both sizes.
struct ShimFile {
    sqlite3_file base;
    sqlite3_file* real; // follows this struct in the same allocation
};

// Recovers the real file struct that shimOpen placed behind the shim.
sqlite3_file* real(sqlite3_file* f) {
    return reinterpret_cast<ShimFile*>(f)->real;
}

// Closes the real file only when it was given methods. Otherwise there is nothing to close.
int shimClose(sqlite3_file* f) {
    return real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK;
}
// Reads, size queries, locks and controls are forwarded without counting, so the steps swept are
// only the ones that change files.
int shimRead(sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
    return real(f)->pMethods->xRead(real(f), p, n, o);
}
// The step is counted before forwarding, so the write at which the countdown ends is never done.
int shimWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
    step();
    return real(f)->pMethods->xWrite(real(f), p, n, o);
}
// Truncations count as steps, like writes.
int shimTruncate(sqlite3_file* f, sqlite3_int64 size) {
    step();
    return real(f)->pMethods->xTruncate(real(f), size);
}
// Syncs count too, so the sweep also ends the process between a write and the sync that makes it
// durable.
int shimSync(sqlite3_file* f, int flags) {
    step();
    return real(f)->pMethods->xSync(real(f), flags);
}
int shimFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
}
int shimLock(sqlite3_file* f, int l) {
    return real(f)->pMethods->xLock(real(f), l);
}
int shimUnlock(sqlite3_file* f, int l) {
    return real(f)->pMethods->xUnlock(real(f), l);
}
int shimCheckReservedLock(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int shimFileControl(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int shimSectorSize(sqlite3_file* f) {
    return real(f)->pMethods->xSectorSize(real(f));
}
int shimDeviceCharacteristics(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}

// Version 1 methods only: no shared memory (rollback journals) and no memory mapping.
const sqlite3_io_methods kShimMethods = {
    1,
    shimClose,
    shimRead,
    shimWrite,
    shimTruncate,
    shimSync,
    shimFileSize,
    shimLock,
    shimUnlock,
    shimCheckReservedLock,
    shimFileControl,
    shimSectorSize,
    shimDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The real file struct is placed in the same allocation, directly after the shim. Its methods are
// cleared first, so a failed real open can be detected.
int shimOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    auto* shim = reinterpret_cast<ShimFile*>(f);
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    shim->real->pMethods = nullptr;
    const int rc = g_real->xOpen(g_real, name, shim->real, flags, outFlags);
    // The shim reports methods only when the real open produced a file. Otherwise pMethods stays
    // null and SQLite treats nothing as open. The real return code is passed on unchanged.
    f->pMethods = shim->real->pMethods ? &kShimMethods : nullptr;
    return rc;
}
// Deletions count as steps. Deleting a rollback journal is what commits in SQLite's default
// journal mode, so crashes just before and just after that deletion are among the steps swept.
int shimDelete(sqlite3_vfs*, const char* name, int syncDir) {
    step();
    return g_real->xDelete(g_real, name, syncDir);
}
int shimAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_real->xAccess(g_real, name, flags, out);
}
// Path handling, randomness, sleep and time go straight to the real VFS.
int shimFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_real->xFullPathname(g_real, name, n, out);
}
int shimRandomness(sqlite3_vfs*, int n, char* out) {
    return g_real->xRandomness(g_real, n, out);
}
int shimSleep(sqlite3_vfs*, int us) {
    return g_real->xSleep(g_real, us);
}
int shimCurrentTime(sqlite3_vfs*, double* out) {
    return g_real->xCurrentTime(g_real, out);
}
// The real VFS may leave xGetLastError unset. 0 is then returned, as if there were no error text.
int shimGetLastError(sqlite3_vfs*, int n, char* out) {
    return g_real->xGetLastError ? g_real->xGetLastError(g_real, n, out) : 0;
}

// Wraps whichever VFS is the default at the time of the call and registers the shim as the new
// default, so stores opened afterwards in this process go through it. The struct is static because
// SQLite keeps the pointer after registration. Only the forked child calls it, so the parent's
// stores keep the real VFS.
void installShim() {
    static sqlite3_vfs shim;
    g_real = sqlite3_vfs_find(nullptr);
    shim = sqlite3_vfs{};
    // Version 1, so SQLite reads no later members, which are all left zeroed by the
    // value-initialisation above.
    shim.iVersion = 1;
    // Room for the shim header followed by the real file struct.
    shim.szOsFile = int(sizeof(ShimFile)) + g_real->szOsFile;
    shim.mxPathname = g_real->mxPathname;
    shim.zName = "crash-shim";
    shim.xOpen = shimOpen;
    shim.xDelete = shimDelete;
    shim.xAccess = shimAccess;
    shim.xFullPathname = shimFullPathname;
    shim.xDlOpen = g_real->xDlOpen;
    shim.xDlError = g_real->xDlError;
    shim.xDlSym = g_real->xDlSym;
    shim.xDlClose = g_real->xDlClose;
    shim.xRandomness = shimRandomness;
    shim.xSleep = shimSleep;
    shim.xCurrentTime = shimCurrentTime;
    shim.xGetLastError = shimGetLastError;
    sqlite3_vfs_register(&shim, 1);
}

// Child: charges member 1 thirty and appends the entry in one transaction; exits 77 when the
// countdown ends it first, 0 when the commit went through, 1 when something failed.
[[noreturn]] void runCharge(const QString& main, const QString& companion, int crashAtStep) {
    // Installed before the store opens anything, so both the main table and the companion are
    // opened through the shim.
    installShim();
    RecordStore store;
    // Stays 1 when opening, attaching or any step of the transaction fails. The process ends with
    // _exit either way, so the parent's test state is not torn down in the child.
    int code = 1;
    if (store.openTable(main, kPassword) && store.attachCompanion(companion, kEntryFields, kEntryIndexes) &&
        store.goToRecord(1)) {
        // Armed only now, so the steps that opening and attaching take are not counted.
        g_countdown = crashAtStep;
        RecordStore::Transaction tx(store);
        if (tx.isActive() && store.writeField(kBalance, QStringLiteral("70")) &&
            store.appendCompanionRecord(
                {QStringLiteral("2024-05-01 10:00:00"), QStringLiteral("1"), QStringLiteral("30")}) &&
            tx.commit())
            code = 0;
    }
    ::_exit(code);
}

// Returns the child's exit code, or -1 if the fork or the wait fails or the child did not exit
// normally, for example on a signal. runCharge never returns, so the child never gets past the
// branch below.
int runChild(const QString& main, const QString& companion, int crashAtStep) {
    const pid_t pid = ::fork();
    if (pid == 0)
        runCharge(main, companion, crashAtStep);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The field whose writes the hook refuses; cleanup empties it.
QString g_failingField;
// The write hook. It returns false for the named field only, and that write then fails while every
// other write goes ahead.
bool failNamedWrite(const QString& field) {
    return field != g_failingField;
}

} // namespace

// Each test and each data row gets a fresh directory holding only the protected main table.
class TestCompanion : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void appendCommitsWithTheTable();
    void appendNeedsATransaction();
    void failedWriteLeavesNeither_data();
    void failedWriteLeavesNeither();
    void crashAtEveryStepOfTheCommitLeavesBothOrNeither_data();
    void crashAtEveryStepOfTheCommitLeavesBothOrNeither();
    void refusedCompanion_data();
    void refusedCompanion();
    void companionInsideTheTable();
    void companionMovedInside_data();
    void companionMovedInside();
    void companionGainsFieldsAddedSince();
    void reads_data();
    void reads();
    void copyWhileOpenIsIdentical();
    void copyRefusals_data();
    void copyRefusals();

  private:
    QString mainPath() const { return m_dir->file(QStringLiteral("main.dat")); }
    QString companionPath() const { return m_dir->file(QStringLiteral("entries.dat")); }
    // Opens the main table with its password and attaches the companion. A missing companion file
    // is created. Returns false at the first failure.
    bool openBoth(RecordStore& store) {
        return store.openTable(mainPath(), kPassword) &&
               store.attachCompanion(companionPath(), kEntryFields, kEntryIndexes);
    }
    // Recreated in init and dropped in cleanup, which removes the files each test made.
    std::unique_ptr<TempRunDir> m_dir;
};

void TestCompanion::init() {
    m_dir = std::make_unique<TempRunDir>();
    QVERIFY(makeMainTable(mainPath()));
}

// The failing field is emptied so that no later test inherits it.
void TestCompanion::cleanup() {
    g_failingField.clear();
    m_dir.reset();
}

void TestCompanion::appendCommitsWithTheTable() {
    {
        RecordStore store;
        QVERIFY(!QFile::exists(companionPath()));
        // The store's last error is shown if the open or the attach fails.
        QVERIFY2(openBoth(store), qPrintable(store.lastError()));
        // Created on demand, protected like the table it belongs to.
        QVERIFY(store.isEncrypted(companionPath()));
        QCOMPARE(QFileInfo(store.companionFile()).fileName(), QStringLiteral("entries.dat"));
        QVERIFY(store.attachCompanion(companionPath(), kEntryFields, kEntryIndexes)); // again: a no-op
        QCOMPARE(store.countCompanionRecords({}), 0);
        QVERIFY(store.goToRecord(2));
        // The member change and the entry only become durable together through commit.
        RecordStore::Transaction tx(store);
        QVERIFY(store.writeField(kBalance, QStringLiteral("20")));
        // A text longer than its field is cut, as writeField cuts it.
        QVERIFY(store.appendCompanionRecord(
            {QStringLiteral("2024-05-01 09:30:00"), QStringLiteral("2"), QStringLiteral("一二三四五")}));
        QVERIFY(tx.commit());
    }
    // A fresh store after the first one was destroyed, so both values come from disk.
    RecordStore reopened;
    QVERIFY(openBoth(reopened));
    QVERIFY(reopened.goToRecord(2));
    QCOMPARE(reopened.readField(kBalance), QStringLiteral("20"));
    const QList<Entry> all = entries(reopened);
    QCOMPARE(all.size(), 1);
    // Companion record numbers start at 1.
    QCOMPARE(all[0].record, 1);
    QCOMPARE(all[0].values, (QStringList{"2024-05-01 09:30:00", "2", "一二三四"}));
    // The companion is a table file of its own: it opens alone too.
    RecordStore alone;
    // Opening with the main table's password proves the companion shares its protection.
    QVERIFY(alone.openTable(companionPath(), kPassword));
    QCOMPARE(alone.recordCount(), 1);
}

void TestCompanion::appendNeedsATransaction() {
    RecordStore store;
    QVERIFY(store.openTable(mainPath(), kPassword));
    QVERIFY(!store.appendCompanionRecord({"t", "1", "1"})); // nothing attached
    QVERIFY(store.attachCompanion(companionPath(), kEntryFields, kEntryIndexes));
    QVERIFY(!store.appendCompanionRecord({"t", "1", "1"})); // outside a transaction
    QCOMPARE(store.countCompanionRecords({}), 0);
    {
        RecordStore::Transaction tx(store);
        // Attaching happens outside transactions only.
        QVERIFY(!store.attachCompanion(m_dir->file(QStringLiteral("other.dat")), kEntryFields));
        QVERIFY(store.appendCompanionRecord({"t", "1", "1"}));
        // Without commit() the entry goes with the transaction.
    }
    // The transaction was destroyed without commit, so the appended entry is gone.
    QCOMPARE(store.countCompanionRecords({}), 0);
    // The refused attach inside the transaction created no file.
    QVERIFY(!QFile::exists(m_dir->file(QStringLiteral("other.dat"))));
    // Closing the table takes its companion with it.
    store.closeAll();
    QVERIFY(store.openTable(mainPath(), kPassword));
    QVERIFY(store.companionFile().isEmpty());
    // -1 tells "nothing attached" apart from 0, "attached but empty".
    QCOMPARE(store.countCompanionRecords({}), -1);
}

void TestCompanion::failedWriteLeavesNeither_data() {
    QTest::addColumn<QString>("failing");
    QTest::newRow("member write fails") << kBalance;
    QTest::newRow("entry write fails") << kTime;
}

// The first block commits balance 40 on record 2 together with one entry. The second block must
// then leave both files exactly as they were.
void TestCompanion::failedWriteLeavesNeither() {
    QFETCH(QString, failing);
    RecordStore store;
    QVERIFY(openBoth(store));
    {
        // One entry already there, committed with its change.
        QVERIFY(store.goToRecord(2));
        RecordStore::Transaction tx(store);
        QVERIFY(store.writeField(kBalance, QStringLiteral("40")) &&
                store.appendCompanionRecord({"2024-05-01 08:00:00", "2", "10"}) && tx.commit());
    }
    g_failingField = failing;
    store.setWriteHookForTesting(failNamedWrite);
    QVERIFY(store.goToRecord(1));
    {
        RecordStore::Transaction tx(store);
        // Short-circuiting decides the case. With the balance failing, no append is tried. With
        // the time failing, the balance is already written when the append fails.
        const bool written = store.writeField(kBalance, QStringLiteral("70")) &&
                             store.appendCompanionRecord({"2024-05-01 10:00:00", "1", "30"});
        QVERIFY(!written);
        // A transaction in which a write failed does not commit.
        QVERIFY(!tx.commit());
    }
    store.setWriteHookForTesting(nullptr);
    // Reading "100" in the same store shows the balance write was rolled back, not just left
    // unsaved.
    QCOMPARE(store.readField(kBalance), QStringLiteral("100"));
    QCOMPARE(store.countCompanionRecords({}), 1);
    store.closeAll();
    const Outcome after = readOutcome(mainPath(), companionPath());
    QCOMPARE(after.balance, QStringLiteral("100"));
    QCOMPARE(after.entries, 1);
}

void TestCompanion::crashAtEveryStepOfTheCommitLeavesBothOrNeither_data() {
    QTest::addColumn<bool>("splitting");
    QTest::newRow("first entry") << false;
    // The entry's pages are rewritten in page order: a crash can leave a parent page pointing at
    // a page not yet written. Only the roll-back makes such a file readable again.
    QTest::newRow("entry that splits a page") << true;
}

// For each crash step, one child charges member 1, is ended at that step, and the files are then
// checked to hold either the whole charge or none of it.
void TestCompanion::crashAtEveryStepOfTheCommitLeavesBothOrNeither() {
    QFETCH(bool, splitting);
    // The companion exists before the children run, so that every step counted is the charge's.
    qint64 before = 0;
    {
        RecordStore store;
        QVERIFY(openBoth(store));
        QVERIFY(store.goToRecord(2));
        // Entries one by one until the next one makes the file grow; the files as they were
        // just before that one are where the children start.
        QByteArray lastMain = quorvel::test::readBytes(mainPath());
        QByteArray lastCompanion = quorvel::test::readBytes(companionPath());
        // Runs only for the splitting case. It appends entries one per transaction until an append
        // makes the companion file grow.
        while (splitting) {
            const qint64 size = QFileInfo(companionPath()).size();
            RecordStore::Transaction tx(store);
            // The same sizes as the child's entry, so that its entry is the one that grows the file.
            QVERIFY(store.appendCompanionRecord(
                {QStringLiteral("2024-04-01 10:00:00"), QStringLiteral("1"), QStringLiteral("30")}));
            QVERIFY(tx.commit());
            // The growing entry is neither counted nor saved. If the 40th append grows the file,
            // before is 39 and the saved files are those after the 39th commit.
            if (QFileInfo(companionPath()).size() > size)
                break;
            ++before;
            lastMain = quorvel::test::readBytes(mainPath());
            lastCompanion = quorvel::test::readBytes(companionPath());
            // Bounds the loop in case the file never grows.
            QVERIFY(before < 10000);
        }
        store.closeAll();
        // Restores the files saved before the growing entry. This is done after closeAll, so no
        // open store holds them.
        QVERIFY(writeBytes(mainPath(), lastMain) && writeBytes(companionPath(), lastCompanion));
    }
    // Every child starts from this exact pair of files.
    const QByteArray pristineMain = quorvel::test::readBytes(mainPath());
    const QByteArray pristineCompanion = quorvel::test::readBytes(companionPath());
    int crashes = 0;
    // Crashes after the member file itself was rewritten on disk but before the entry file was:
    // the moment a commit of one file after the other would lose the entry.
    int memberFileOnly = 0;
    // The crash step rises by one per run until a child gets through its commit with code 0.
    for (int crashAt = 1;; ++crashAt) {
        QVERIFY(writeBytes(mainPath(), pristineMain) && writeBytes(companionPath(), pristineCompanion));
        // Journals left by the previous child are removed. Before that, readOutcome used them to
        // roll back, and they must not reach the next child's files.
        for (const QString& leftover : QDir(m_dir->path()).entryList({"*-journal", "*-mj*"}, QDir::Files))
            QVERIFY(QFile::remove(m_dir->file(leftover)));
        const int code = runChild(mainPath(), companionPath(), crashAt);
        QVERIFY2(code == 0 || code == 77, qPrintable(QStringLiteral("child ended with %1").arg(code)));
        if (code == 77) {
            ++crashes;
            // Member file changed on disk while the entry file is still untouched.
            if (quorvel::test::readBytes(mainPath()) != pristineMain &&
                quorvel::test::readBytes(companionPath()) == pristineCompanion)
                ++memberFileOnly;
        }
        const Outcome o = readOutcome(mainPath(), companionPath());
        // Before any entries, neither means balance 100 with 0 entries and both means balance 70
        // with 1 entry. The splitting case shifts the counts by the entries made above.
        const bool neither = o.balance == QStringLiteral("100") && o.entries == before;
        const bool both = o.balance == QStringLiteral("70") && o.entries == before + 1;
        QVERIFY2(neither || both, qPrintable(QStringLiteral("crash at step %1: balance %2, %3 entries")
                                                 .arg(crashAt)
                                                 .arg(o.balance)
                                                 .arg(o.entries)));
        // The first step number past the commit's last counted step lets the child finish, which
        // ends the sweep.
        if (code == 0) {
            QVERIFY(both);
            // The charge's entry is the one that grows the file, as the case has it.
            QCOMPARE(QFileInfo(companionPath()).size() > pristineCompanion.size(), splitting);
            break;
        }
        // Bounds the sweep if the child never finishes.
        QVERIFY(crashAt < 500);
    }
    // The sweep passed the moments that matter: before anything, and with one file rewritten.
    QVERIFY(crashes > 5);
    // At least one crash must have caught the main file rewritten while the companion was not.
    QVERIFY(memberFileOnly > 0);
    if (splitting)
        qInfo("%lld entries before; the commit was cut at each of its %d steps", before, crashes);
}

void TestCompanion::refusedCompanion_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("other fields") << "fields";
    QTest::newRow("more fields than asked") << "more fields";
    QTest::newRow("garbage file") << "garbage";
    QTest::newRow("other password") << "password";
}

// Each case leaves at the companion path a file the attach must refuse, without changing its
// bytes.
void TestCompanion::refusedCompanion() {
    QFETCH(QString, kind);
    QString file = companionPath();
    if (kind == "fields") {
        RecordStore other;
        QVERIFY(other.createTable(file, kMainFields) && other.openTable(file) &&
                other.setPassword(kPassword));
    } else if (kind == "more fields") {
        RecordStore other;
        QVERIFY(other.createTable(file,
                                  kEntryFields + QList<FieldDef>{{QStringLiteral("备注"), TextField, 60}}) &&
                other.openTable(file) && other.setPassword(kPassword));
    } else if (kind == "garbage") {
        // 4096 bytes of 'x': no table at all.
        QVERIFY(writeBytes(file, QByteArray(4096, 'x')));
    } else {
        RecordStore other;
        QVERIFY(other.createTable(file, kEntryFields) && other.openTable(file) &&
                other.setPassword(QStringLiteral("another")));
    }
    // Kept so the check below can confirm the refused attach wrote nothing to the file.
    const QByteArray bytes = quorvel::test::readBytes(file);
    RecordStore store;
    QVERIFY(store.openTable(mainPath(), kPassword));
    QVERIFY(!store.attachCompanion(file, kEntryFields, kEntryIndexes));
    QVERIFY(store.companionFile().isEmpty());
    QCOMPARE(quorvel::test::readBytes(file), bytes);
    // The table itself goes on working.
    QVERIFY(store.goToRecord(1));
    QVERIFY(store.writeField(kBalance, QStringLiteral("99")));
    QCOMPARE(store.readField(kBalance), QStringLiteral("99"));
}

// Attaching the table's own path keeps the entries inside the main table file.
void TestCompanion::companionInsideTheTable() {
    {
        RecordStore store;
        QVERIFY(store.openTable(mainPath(), kPassword));
        QVERIFY(!store.holdsCompanion());
        QVERIFY2(store.attachCompanion(mainPath(), kEntryFields, kEntryIndexes),
                 qPrintable(store.lastError()));
        QVERIFY(store.holdsCompanion());
        QCOMPARE(store.companionFile(), mainPath());
        // The entries stored inside do not add to the member count.
        QCOMPARE(store.recordCount(), 2);
        // Three transactions, with the middle one rolled back. Only the amounts 90 and 80 remain
        // for card "1".
        for (const auto& [balance, commit] :
             {std::pair{"90", true}, std::pair{"10", false}, std::pair{"80", true}}) {
            RecordStore::Transaction tx(store);
            QVERIFY(tx.isActive() && store.goToRecord(1) &&
                    store.writeField(kBalance, QString::fromUtf8(balance)));
            QVERIFY(store.appendCompanionRecord({"2024-05-01 09:00:00", "1", QString::fromUtf8(balance)}));
            if (commit)
                QVERIFY(tx.commit());
            else
                tx.rollback();
        }
        QCOMPARE(store.countCompanionRecords({{kEntryCard, RecordStore::Condition::Equal, "1"}}), qint64(2));
    }
    // No other file; a store of its own finds both the member and the entries, in their order.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList{"main.dat"});
    RecordStore again;
    QVERIFY(again.openTable(mainPath(), kPassword));
    QVERIFY(again.goToRecord(1));
    QCOMPARE(again.readField(kBalance), QStringLiteral("80"));
    QVERIFY(again.holdsCompanion());
    QVERIFY(again.attachCompanion(mainPath(), kEntryFields, kEntryIndexes));
    const QList<Entry> stored = entries(again);
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored[0].values[2], QStringLiteral("80"));
    QCOMPARE(stored[1].values[2], QStringLiteral("90"));
    // Latest first: 80 is record 2 and 90 is record 1, so the rolled-back entry took no record
    // number.
    QCOMPARE(recordNumbers(stored), (QList<int>{2, 1}));
    // Fields other than those it holds are refused; nothing is written.
    RecordStore other;
    QVERIFY(other.openTable(mainPath(), kPassword));
    const QByteArray bytes = quorvel::test::readBytes(mainPath());
    // The entries held inside have other fields, so an attach asking for the main fields is
    // refused.
    QVERIFY(!other.attachCompanion(mainPath(), kMainFields));
    QVERIFY(other.companionFile().isEmpty());
    QCOMPARE(quorvel::test::readBytes(mainPath()), bytes);
}

void TestCompanion::companionMovedInside_data() {
    QTest::addColumn<int>("records");
    QTest::addColumn<bool>("stopped");
    QTest::newRow("none") << 0 << false;
    QTest::newRow("three") << 3 << false;
    QTest::newRow("2000") << 2000 << false;
    QTest::newRow("three, stopped before the commit") << 3 << true;
}

// Moves a separate companion into the main table, checking entries, numbering and counts. In the
// stopped case nothing may change.
void TestCompanion::companionMovedInside() {
    QFETCH(int, records);
    QFETCH(bool, stopped);
    RecordStore store;
    QVERIFY(store.openTable(mainPath(), kPassword));
    QVERIFY(store.attachCompanion(companionPath(), kEntryFields, kEntryIndexes));
    {
        RecordStore::Transaction tx(store);
        for (int i = 0; i < records; ++i)
            QVERIFY(store.appendCompanionRecord(
                {"2024-05-01 09:00:00", QString::number(i % 7), QString::number(i)}));
        QVERIFY(tx.commit());
    }
    const QList<Entry> before = entries(store);
    const QByteArray fileBytes = quorvel::test::readBytes(companionPath());
    const QByteArray mainBytes = quorvel::test::readBytes(mainPath());
    // Returning false from the callback stops the move, which then reports failure.
    const bool moved = store.moveCompanionInside(kEntryIndexes, [stopped] { return !stopped; });
    QCOMPARE(moved, !stopped);
    // Either way the companion file keeps its bytes: the move copies the entries out of it.
    QCOMPARE(quorvel::test::readBytes(companionPath()), fileBytes);
    if (stopped) {
        QCOMPARE(quorvel::test::readBytes(mainPath()), mainBytes);
        QVERIFY(!store.holdsCompanion());
        return;
    }
    QCOMPARE(store.companionFile(), mainPath());
    QCOMPARE(entries(store).size(), before.size());
    for (qsizetype i = 0; i < before.size(); ++i) {
        QCOMPARE(entries(store)[i].record, before[i].record);
        QCOMPARE(entries(store)[i].values, before[i].values);
    }
    // Cards are i % 7 for i from 0 to records - 1, so card "3" comes up at 3, 10, 17 and so on.
    // For 2000 records that is 286, which is 2003 / 7. For 3 records it is 0.
    QCOMPARE(store.countCompanionRecords({{kEntryCard, RecordStore::Condition::Equal, "3"}}),
             qint64((records + 3) / 7));
    // The next record follows the moved ones, and goes into the table's file only.
    {
        RecordStore::Transaction tx(store);
        QVERIFY(store.appendCompanionRecord({"2024-05-02 09:00:00", "1", "x"}));
        QVERIFY(tx.commit());
    }
    // Latest first, a window of one gives the newest record, numbered records + 1.
    QCOMPARE(entries(store, {}, QString(), 0, 1)[0].record, records + 1);
    QCOMPARE(quorvel::test::readBytes(companionPath()), fileBytes);
}

void TestCompanion::companionGainsFieldsAddedSince() {
    // A companion written by a release that knew fewer fields.
    {
        RecordStore store;
        QVERIFY(openBoth(store));
        RecordStore::Transaction tx(store);
        QVERIFY(store.appendCompanionRecord(
            {QStringLiteral("2024-05-01 09:30:00"), QStringLiteral("1"), QStringLiteral("5")}));
        QVERIFY(tx.commit());
    }
    const QList<FieldDef> grown = kEntryFields + QList<FieldDef>{{QStringLiteral("备注"), TextField, 60}};
    {
        RecordStore store;
        QVERIFY(store.openTable(mainPath(), kPassword));
        // Asked for the longer list, the file is refused as it stands; the caller extends it.
        const QByteArray before = quorvel::test::readBytes(companionPath());
        // The longer list is refused, and the file is left byte for byte as it was.
        QVERIFY(!store.attachCompanion(companionPath(), grown, kEntryIndexes));
        QCOMPARE(quorvel::test::readBytes(companionPath()), before);
        QVERIFY2(store.attachCompanion(companionPath(), kEntryFields, kEntryIndexes),
                 qPrintable(store.lastError()));
        // Only the fields beyond the original ones are passed to the extension.
        QVERIFY2(store.extendCompanion(grown.mid(kEntryFields.size())), qPrintable(store.lastError()));
        RecordStore::Transaction tx(store);
        QVERIFY(store.appendCompanionRecord({QStringLiteral("2024-05-02 10:00:00"), QStringLiteral("2"),
                                             QStringLiteral("7"), QStringLiteral("改名")}));
        QVERIFY(tx.commit());
        // Descending by time, so the new entry comes first.
        const QList<Entry> all = entries(store, {}, kTime);
        QCOMPARE(all.size(), 2);
        QCOMPARE(all[0].values, (QStringList{"2024-05-02 10:00:00", "2", "7", "改名"}));
        // The earlier entries are kept, with the new field empty.
        QCOMPARE(all[1].values, (QStringList{"2024-05-01 09:30:00", "1", "5", ""}));
    }
    // The file now holds the new field for good: it opens with it, alone or attached.
    RecordStore alone;
    // The extended file opens alone when given the grown field list.
    QVERIFY(alone.openTable(companionPath(), kPassword, grown));
    QCOMPARE(alone.recordCount(), 2);
    alone.closeAll();
    RecordStore store;
    QVERIFY(store.openTable(mainPath(), kPassword));
    QVERIFY(store.attachCompanion(companionPath(), grown, kEntryIndexes));
    QCOMPARE(store.countCompanionRecords({{kEntryCard, RecordStore::Condition::Equal, QStringLiteral("1")}}),
             1);
    QString report;
    RecordStore check;
    QVERIFY(check.openTable(companionPath(), kPassword));
    QVERIFY2(check.integrityCheck(&report), qPrintable(report));
}

// The expected orders follow from the times. With equal times, the later record comes first: 11:00
// gives 4 before 3.
void TestCompanion::reads_data() {
    using C = RecordStore::Condition;
    QTest::addColumn<QList<C>>("where");
    QTest::addColumn<QString>("descendingBy");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QList<int>>("want");

    // Entries 1..6 (time, card): 1 (10:00, A), 2 (09:00, B), 3 (11:00, A), 4 (11:00, B),
    // 5 (12:00, A), 6 (08:00, C).
    const QList<C> none;
    QTest::newRow("all, latest record first")
        << none << QString() << qint64(0) << qint64(-1) << QList<int>{6, 5, 4, 3, 2, 1};
    QTest::newRow("all, by time") << none << kTime << qint64(0) << qint64(-1) << QList<int>{5, 4, 3, 1, 2, 6};
    // Descending by time the order is 5,4,3,1,2,6. Skipping 2 and taking 2 leaves 3,1.
    QTest::newRow("window of two") << none << kTime << qint64(2) << qint64(2) << QList<int>{3, 1};
    // Skipping 5 leaves only 6, and the limit of 10 just takes what is left.
    QTest::newRow("window past the end") << none << kTime << qint64(5) << qint64(10) << QList<int>{6};
    QTest::newRow("one card") << QList<C>{{kEntryCard, C::Equal, "A"}} << kTime << qint64(0) << qint64(-1)
                              << QList<int>{5, 3, 1};
    QTest::newRow("time range") << QList<C>{{kTime, C::AtLeast, "2024-05-01 09:00:00"},
                                            {kTime, C::AtMost, "2024-05-01 11:00:00"}}
                                << kTime << qint64(0) << qint64(-1) << QList<int>{4, 3, 1, 2};
    QTest::newRow("card and range") << QList<C>{{kEntryCard, C::Equal, "B"},
                                                {kTime, C::AtLeast, "2024-05-01 10:00:00"}}
                                    << kTime << qint64(0) << qint64(-1) << QList<int>{4};
    // "a" matches none of the "A" cards: the comparison tells case apart.
    QTest::newRow("no match") << QList<C>{{kEntryCard, C::Equal, "a"}} << kTime << qint64(0) << qint64(-1)
                              << QList<int>{};
}

// Appends the six entries and reads them with each case's conditions, order and window.
void TestCompanion::reads() {
    QFETCH(QList<RecordStore::Condition>, where);
    QFETCH(QString, descendingBy);
    QFETCH(qint64, offset);
    QFETCH(qint64, limit);
    QFETCH(QList<int>, want);
    RecordStore store;
    QVERIFY(openBoth(store));
    const QList<std::pair<const char*, const char*>> rows = {{"10:00", "A"}, {"09:00", "B"}, {"11:00", "A"},
                                                             {"11:00", "B"}, {"12:00", "A"}, {"08:00", "C"}};
    {
        RecordStore::Transaction tx(store);
        for (const auto& [time, card] : rows)
            QVERIFY(store.appendCompanionRecord({QStringLiteral("2024-05-01 ") + time + QStringLiteral(":00"),
                                                 QString::fromUtf8(card), "1"}));
        QVERIFY(tx.commit());
    }
    const QList<Entry> got = entries(store, where, descendingBy, offset, limit);
    QCOMPARE(recordNumbers(got), want);
    // Record n was appended from rows[n - 1], so its card must match that row.
    for (const Entry& e : got)
        QCOMPARE(e.values[1], QString::fromUtf8(rows[e.record - 1].second));
    // The count ignores the window.
    qint64 matching = 0;
    // Counts the matches by reading every record without a window.
    for (int i = 0; i < rows.size(); ++i)
        matching += recordNumbers(entries(store, where)).contains(i + 1) ? 1 : 0;
    QCOMPARE(store.countCompanionRecords(where), matching);
    // A condition on a field the companion lacks gives -1.
    QCOMPARE(store.countCompanionRecords({{QStringLiteral("无此字段"), RecordStore::Condition::Equal, "x"}}),
             -1);
}

void TestCompanion::copyWhileOpenIsIdentical() {
    RecordStore store;
    QVERIFY(openBoth(store));
    {
        QVERIFY(store.goToRecord(1));
        RecordStore::Transaction tx(store);
        QVERIFY(store.writeField(kBalance, QStringLiteral("75")) &&
                store.appendCompanionRecord({"2024-05-01 10:00:00", "1", "25"}) && tx.commit());
    }
    const QString copyMain = m_dir->file(QStringLiteral("copy-main.dat"));
    const QString copyCompanion = m_dir->file(QStringLiteral("copy-entries.dat"));
    {
        // Both copies are taken under one Lock on the store, so no write goes between them.
        RecordStore::Lock lock(store);
        QVERIFY2(store.copyTableFile(mainPath(), copyMain, kPassword), qPrintable(store.lastError()));
        QVERIFY2(store.copyTableFile(companionPath(), copyCompanion, kPassword),
                 qPrintable(store.lastError()));
    }
    // The open table went on working while it was copied, and the copies hold what it held.
    QVERIFY(store.goToRecord(2));
    // The store still writes after the copy. The copy keeps balance 50 for card "2".
    QVERIFY(store.writeField(kBalance, QStringLiteral("1")));
    RecordStore copy;
    QVERIFY(copy.openTable(copyMain, kPassword));
    QCOMPARE(copy.recordCount(), 2);
    QVERIFY(copy.goToRecord(1));
    // The committed charge is in the copy.
    QCOMPARE(copy.readRecord(), (QStringList{"1", "75"}));
    QVERIFY(copy.goToRecord(2));
    QCOMPARE(copy.readRecord(), (QStringList{"2", "50"}));
    QVERIFY(copy.attachCompanion(copyCompanion, kEntryFields, kEntryIndexes));
    const QList<Entry> copied = entries(copy);
    QCOMPARE(copied.size(), 1);
    QCOMPARE(copied[0].values, (QStringList{"2024-05-01 10:00:00", "1", "25"}));
}

void TestCompanion::copyRefusals_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("target exists") << "exists";
    QTest::newRow("wrong password") << "password";
    QTest::newRow("inside a transaction") << "transaction";
    QTest::newRow("not a table") << "garbage";
}

void TestCompanion::copyRefusals() {
    QFETCH(QString, kind);
    const QString target = m_dir->file(QStringLiteral("copy.dat"));
    QString source = mainPath();
    QString password = kPassword;
    if (kind == "exists")
        QVERIFY(writeBytes(target, "keep"));
    if (kind == "password")
        password = QStringLiteral("wrong");
    if (kind == "garbage") {
        source = m_dir->file(QStringLiteral("garbage.dat"));
        QVERIFY(writeBytes(source, QByteArray(4096, 'x')));
    }
    RecordStore store;
    QVERIFY(store.openTable(mainPath(), kPassword));
    // A transaction is open only in the "transaction" case.
    std::optional<RecordStore::Transaction> tx;
    if (kind == "transaction")
        tx.emplace(store);
    QVERIFY(!store.copyTableFile(source, target, password));
    // Ends the transaction without a commit before the target is checked.
    tx.reset();
    // A target that already existed keeps its bytes. Otherwise no file may be left.
    if (kind == "exists")
        QCOMPARE(quorvel::test::readBytes(target), QByteArray("keep"));
    else
        QVERIFY(!QFile::exists(target));
}

// Runs the slots with a non-GUI application object.
QTEST_GUILESS_MAIN(TestCompanion)
#include "TestCompanion.moc"
