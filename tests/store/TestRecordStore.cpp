/*
 * Exercises RecordStore against real table files, each test in its own TempRunDir. initTestCase
 * builds three fixtures once: a plain three-record table, a 200-record password-protected table
 * and a SQLite database with an unrelated schema. It keeps their bytes so each test can write
 * fresh copies. The tests cover refused opens that must leave files and the current table
 * untouched, hot-journal recovery, purge renumbering, which tables count as open and current,
 * locking across threads, and transactions and their nesting. They also cover GBK truncation and
 * whether whole-record and multi-field writes store exactly what field-by-field writes store. The
 * helpers scan in plain record order to give the answers the indexed finds must match, and use raw
 * sqlite3 calls to make crash-like copies. refuseNote, installed through setWriteHookForTesting,
 * counts the writes it is asked about and refuses NOTE.
 */
#include "store/RecordStore.h"
#include "tests/support/TempRunDir.h"
#include "text/Gbk.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtTest>

#include <optional>

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace quorvel;
using quorvel::test::damageInPlace;
using quorvel::test::readBytes;
using quorvel::test::TempRunDir;
using quorvel::test::writeBytes;

namespace {

// The schema of every table made here. Fields are addressed by position 1 to 3 in modifyField and
// modifyFields, and the byte widths (NAME 20, NOTE 30) set the truncation points the GBK tests
// rely on.
const QList<FieldDef> kFields{
    {QStringLiteral("NAME"), TextField, 20},
    {QStringLiteral("NOTE"), TextField, 30},
    {QStringLiteral("VIP"), LogicalField, 1},
};

// Creates a fresh table, appends one blank record per name and writes it into NAME. It returns
// false at the first failing step, logging lastError.
bool createWithNames(RecordStore& store, const QString& file, const QStringList& names) {
    // createTable refuses an existing file, so every call needs a path that does not exist yet.
    if (!store.createTable(file, kFields) || !store.openTable(file)) {
        qWarning() << "cannot create" << file << store.lastError();
        return false;
    }
    for (const QString& n : names) {
        if (!store.addBlankRecord() || !store.writeField(QStringLiteral("NAME"), n)) {
            qWarning() << "cannot fill" << file << store.lastError();
            return false;
        }
    }
    // Closes every table the store holds, so callers start from a store with nothing open.
    store.closeAll();
    return true;
}

// Reads NAME of records 1 to recordCount in order. It moves the current record, which ends on the
// last one; with no records nothing is visited.
QStringList allNames(RecordStore& store) {
    QStringList out;
    for (int n = 1; n <= store.recordCount(); ++n) {
        store.goToRecord(n);
        out << store.readField(QStringLiteral("NAME"));
    }
    return out;
}

// What a plain scan in record order answers; the indexed lookups must agree with it.
int scanFirst(RecordStore& store, const QString& field, const QString& value, int from) {
    // A start of 0 or below begins at record 1, and one past the end returns 0 at once. Values are
    // compared as GBK bytes, the form the store keeps, not as QStrings.
    for (int n = std::max(from, 1); n <= store.recordCount(); ++n) {
        store.goToRecord(n);
        if (toGbk(store.readField(field)) == toGbk(value))
            return n;
    }
    return 0;
}

// Each search restarts one past the previous hit. With hits at 1, 3 and 5 it searches from 1, 2, 4
// and 6, and the last search returns 0, which ends the loop.
QList<int> scanAll(RecordStore& store, const QString& field, const QString& value) {
    QList<int> out;
    for (int n = scanFirst(store, field, value, 1); n != 0;
         n = scanFirst(store, field, value, n + 1))
        out << n;
    return out;
}

// Copies a database in the middle of a write transaction together with its journal, as a
// crash would leave it: the copy's journal is hot and its main file already partly rewritten.
bool makeHotJournalCopy(const QString& source, const QByteArray& key, const QString& dest) {
    // Even on a failed open sqlite3_open_v2 may hand back a handle, hence the close on that path.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(source).constData(), &db, SQLITE_OPEN_READWRITE,
                        nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    // An empty key means a plain database, so sqlite3_key is skipped.
    if (!key.isEmpty())
        sqlite3_key(db, key.constData(), int(key.size()));
    // A five-page cache cannot hold 300 rows of 900 random bytes. The pager spills dirty pages
    // into the main file before any commit, while the journal holds their old contents. BEGIN
    // IMMEDIATE takes the write lock first.
    bool ok = sqlite3_exec(db,
                           "PRAGMA cache_size = 5; BEGIN IMMEDIATE;"
                           "CREATE TABLE junk(x BLOB);"
                           "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
                           "WHERE i < 300) INSERT INTO junk SELECT randomblob(900) FROM c;",
                           nullptr, nullptr, nullptr) == SQLITE_OK;
    // Both copies are made while the transaction is still open, so the copy pairs a partly
    // rewritten file with the journal that undoes it.
    ok = ok && QFile::copy(source, dest) &&
         QFile::copy(source + QStringLiteral("-journal"), dest + QStringLiteral("-journal"));
    // Rolling back restores the source, so only the copy is left mid-write.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return ok;
}

// Makes a valid SQLite file with a one-row people table, used as a database the store must refuse
// as not its own.
bool makeForeignSqlite(const QString& file) {
    sqlite3* db = nullptr;
    const bool ok =
        sqlite3_open_v2(QFile::encodeName(file).constData(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "CREATE TABLE people(name TEXT, age INTEGER);"
                         "INSERT INTO people VALUES('x', 1);",
                     nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Root writes through any file mode; dropping the override capability on this thread lets a
// read-only file be read-only again.
class WithoutDacOverride {
public:
    // Does nothing unless the effective user is root. For anyone else the file mode already binds,
    // and m_dropped stays false, so the destructor does nothing either.
    WithoutDacOverride() {
        if (::geteuid() != 0)
            return;
        // capget fills both 32-bit capability words into m_saved, which the destructor restores.
        if (syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, m_saved, sizeof reduced);
        // CAP_DAC_OVERRIDE is below 32, so its bit lives in the first word; only the effective set
        // is cleared, leaving the permitted set so it can be raised again.
        reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
        // Recorded so the destructor restores only what was actually changed.
        m_dropped = syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~WithoutDacOverride() {
        if (m_dropped)
            syscall(SYS_capset, &m_header, m_saved);
    }

private:
    // Version 3 takes two data words; a pid of 0 names the calling thread.
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_dropped = false;
};

// Counts refuseNote calls; each test that installs the hook resets it first and compares it
// afterwards.
int g_hookCalls = 0;
// Allows every field but NOTE. The tests expect the store to consult it only for writes made
// inside a transaction.
bool refuseNote(const QString& field) {
    ++g_hookCalls;
    return field != QLatin1String("NOTE");
}

} // namespace

class TestRecordStore : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs initTestCase once before the other slots; each slot ending in _data supplies
    // the rows for the slot of the same name.
    void initTestCase();

    void passwordRoundTrip();
    void refusedOpen_data();
    void refusedOpen();
    void hotJournalOfOwnTableIsRecovered();
    void damageAfterACheckIsStillRefused_data();
    void damageAfterACheckIsStillRefused();
    void purgeRenumbers_data();
    void purgeRenumbers();
    void openDiscipline();
    void lockedThreadsKeepTheirRecord();
    void transactionRollsBackWithoutCommit();
    void failedWriteLeavesRecordUnchanged();
    void committedTransactionSurvivesReopen();
    void nestedTransactionJoinsOuter();
    void transactionThatCannotBeginRefusesWrites();
    void longTextIsCutAtCharacterBoundary_data();
    void longTextIsCutAtCharacterBoundary();
    void wholeRecordIsStoredAsFieldWrites_data();
    void wholeRecordIsStoredAsFieldWrites();
    void refusedWholeRecordRollsBack();
    void severalFieldsAreStoredAsFieldWrites_data();
    void severalFieldsAreStoredAsFieldWrites();
    void refusedFieldsWriteNothing_data();
    void refusedFieldsWriteNothing();
    void findMatchesScanInRecordOrder();
    void writeFailureIsReported_data();
    void writeFailureIsReported();

private:
    // Holds the fixture files made in initTestCase for the whole run.
    TempRunDir m_fixtures;
    // Fixture bytes; tests write copies of these into their own directories and never open the
    // fixtures themselves.
    QByteArray m_plainTable;
    QByteArray m_protectedTable;
    QByteArray m_foreign;
};

void TestRecordStore::initTestCase() {
    QVERIFY(m_fixtures.isValid());
    RecordStore store;
    // The third name is non-ASCII so the plain fixture also holds two-byte GBK text.
    const QString plain = m_fixtures.file(QStringLiteral("plain.tbl"));
    QVERIFY(createWithNames(store, plain,
                            {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("三")}));
    m_plainTable = readBytes(plain);

    const QString prot = m_fixtures.file(QStringLiteral("protected.tbl"));
    QStringList many;
    for (int i = 0; i < 200; ++i)
        many << QStringLiteral("member %1").arg(i);
    QVERIFY(createWithNames(store, prot, many));
    // createWithNames closed the table, so it is reopened to set the password.
    QVERIFY(store.openTable(prot));
    QVERIFY(store.setPassword(kTablePassword));
    store.closeAll();
    m_protectedTable = readBytes(prot);
    // Guards that the protected fixture spans several kilobytes, so the truncation and damage
    // offsets in refusedOpen_data land at different places in it.
    QVERIFY(m_protectedTable.size() > 8 * 1024);

    const QString foreign = m_fixtures.file(QStringLiteral("foreign.db"));
    QVERIFY(makeForeignSqlite(foreign));
    m_foreign = readBytes(foreign);
}

// A table made under an awkward name is encrypted while open, stays current and writable, and then
// opens only with the right password; a later password replaces the first.
void TestRecordStore::passwordRoundTrip() {
    TempRunDir dir;
    RecordStore store;
    // Characters that mean something in a file URI must not confuse the engine.
    const QString fileName = QStringLiteral("会员 #1?%20.tbl");
    const QString file = dir.file(fileName);
    QVERIFY(store.createTable(file, kFields));
    // The file already exists from the line before, so this second create must fail.
    QVERIFY(!store.createTable(file, kFields)); // never over an existing file
    QVERIFY(store.openTable(file));
    // A freshly created table carries no password.
    QVERIFY(!store.isEncrypted(file));

    const QString chinese = QStringLiteral("张三丰·会员");
    QVERIFY(store.addBlankRecord());
    QVERIFY(store.writeField(QStringLiteral("NAME"), chinese));
    QVERIFY(store.writeFlag(QStringLiteral("VIP"), true));
    QVERIFY(store.addBlankRecord());
    QVERIFY(store.writeField(QStringLiteral("NAME"), QStringLiteral("plain ascii")));
    QVERIFY(store.modifyField(2, QStringLiteral("备注")));

    QVERIFY(store.setPassword(kTablePassword));
    QVERIFY(store.isEncrypted(file));
    // The plaintext SQLite header is gone once the file is encrypted.
    QVERIFY(!readBytes(file).startsWith(QByteArray("SQLite format 3\0", 16)));
    // Encrypting leaves no side file such as a journal or temporary copy next to the table.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{fileName});
    // Still current, same record, still writable.
    QCOMPARE(store.currentFile(), QFileInfo(file).absoluteFilePath());
    QCOMPARE(store.currentRecord(), 2);
    QCOMPARE(store.readField(QStringLiteral("NOTE")), QStringLiteral("备注"));
    QVERIFY(store.writeField(QStringLiteral("NOTE"), QStringLiteral("加密后")));

    store.closeAll();
    // After closing, neither no password nor a wrong one opens the table.
    QVERIFY(!store.openTable(file));
    QVERIFY(!store.openTable(file, QStringLiteral("wrong")));
    QVERIFY(store.openTable(file, kTablePassword));
    QCOMPARE(store.recordCount(), 2);
    QVERIFY(store.goToRecord(1));
    QCOMPARE(store.readField(QStringLiteral("NAME")), chinese);
    QVERIFY(store.readFlag(QStringLiteral("VIP")));
    // readRecord gives values in field order: the unwritten NOTE as an empty string and the set
    // flag as "1".
    QCOMPARE(store.readRecord(), (QStringList{chinese, QString(), QStringLiteral("1")}));
    QVERIFY(store.goToRecord(2));
    QCOMPARE(store.readField(QStringLiteral("NAME")), QStringLiteral("plain ascii"));
    QCOMPARE(store.readField(QStringLiteral("NOTE")), QStringLiteral("加密后"));
    QVERIFY(!store.readFlag(QStringLiteral("VIP")));

    // A second password replaces the first.
    QVERIFY(store.setPassword(QStringLiteral("other")));
    store.closeAll();
    QVERIFY(!store.openTable(file, kTablePassword));
    QVERIFY(store.openTable(file, QStringLiteral("other")));
    QVERIFY(store.goToRecord(1));
    QCOMPARE(store.readField(QStringLiteral("NAME")), chinese);
}

// Each row names a target the store must refuse to open and leave byte for byte as it was, with
// its journal if it has one.
void TestRecordStore::refusedOpen_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QString>("password"); // "-" for none
    QTest::addColumn<QByteArray>("journal"); // beside the file when not empty

    const QString none = QStringLiteral("-");
    const QByteArray& prot = m_protectedTable;
    QTest::newRow("wrong password") << prot << true << QStringLiteral("~^!6") << QByteArray();
    QTest::newRow("no password for protected") << prot << true << none << QByteArray();
    QTest::newRow("password for plain") << m_plainTable << true << kTablePassword << QByteArray();
    // Cuts of 100, 1024 and 3000 bytes end early in the file; half, 1024 bytes short and one byte
    // short remove later parts only.
    for (const qsizetype cut : {qsizetype(100), qsizetype(1024), qsizetype(3000),
                                prot.size() / 2, prot.size() - 1024, prot.size() - 1})
        QTest::addRow("protected truncated to %lld", qlonglong(cut))
            << prot.left(cut) << true << kTablePassword << QByteArray();
    // 50 bytes ends inside the header; the other two cuts drop one byte or 4096 bytes off the end
    // of the plain table.
    for (const qsizetype cut : {qsizetype(50), m_plainTable.size() - 1,
                                m_plainTable.size() - 4096})
        QTest::addRow("plain truncated to %lld", qlonglong(cut))
            << m_plainTable.left(cut) << true << none << QByteArray();
    QByteArray damaged = prot;
    // XORs bytes 200 to 259 with 0x5a, damaging the start of the protected file without changing
    // its size.
    for (int i = 200; i < 260; ++i)
        damaged[i] = char(damaged[i] ^ 0x5a);
    QTest::newRow("damaged first page") << damaged << true << kTablePassword << QByteArray();
    damaged = prot;
    // Flips the lowest bit of ten bytes starting 300 bytes past the middle.
    for (qsizetype i = prot.size() / 2 + 300; i < prot.size() / 2 + 310; ++i)
        damaged[i] = char(damaged[i] ^ 0x01);
    QTest::newRow("damaged middle page") << damaged << true << kTablePassword << QByteArray();
    QByteArray random(16 * 1024, Qt::Uninitialized);
    // A fixed seed keeps the random file the same on every run; fillRange writes size / 4 = 4096
    // words, covering all 16 KiB.
    QRandomGenerator gen(42);
    gen.fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
    QTest::newRow("random bytes with password") << random << true << kTablePassword << QByteArray();
    QTest::newRow("random bytes without password") << random << true << none << QByteArray();
    // The file exists but is empty.
    QTest::newRow("zero bytes") << QByteArray() << true << none << QByteArray();
    QTest::newRow("zero bytes with password") << QByteArray() << true << kTablePassword
                                              << QByteArray();
    QTest::newRow("other sqlite schema") << m_foreign << true << none << QByteArray();
    // With exists false no file is written, so the open must fail on a missing path.
    QTest::newRow("missing") << QByteArray() << false << none << QByteArray();
    QTest::newRow("missing with password") << QByteArray() << false << kTablePassword
                                           << QByteArray();

    // With a hot journal beside it, a look that let the engine roll it back would rewrite the
    // file: these must be refused before that can happen.
    TempRunDir dir;
    // The hot copies are built in a directory that goes away when this function returns, so their
    // bytes are read into the rows first.
    const QString prot2 = dir.file(QStringLiteral("p.tbl"));
    const QString protHot = dir.file(QStringLiteral("p-hot.tbl"));
    const QString foreign = dir.file(QStringLiteral("f.db"));
    const QString foreignHot = dir.file(QStringLiteral("f-hot.db"));
    // These rows are added only when their hot copy could be made. The key is the GBK encoding of
    // the password, which hotJournalOfOwnTableIsRecovered shows to be the key the store uses.
    if (writeBytes(prot2, prot) &&
        makeHotJournalCopy(prot2, toGbk(kTablePassword), protHot)) {
        QTest::newRow("hot journal, wrong password")
            << readBytes(protHot) << true << QStringLiteral("nope")
            << readBytes(protHot + QStringLiteral("-journal"));
    }
    if (writeBytes(foreign, m_foreign) && makeHotJournalCopy(foreign, QByteArray(), foreignHot)) {
        QTest::newRow("hot journal, other sqlite schema")
            << readBytes(foreignHot) << true << none
            << readBytes(foreignHot + QStringLiteral("-journal"));
    }
}

// Before trying the target it opens a plain copy and moves to record 2, so a refusal can be seen
// to leave the current table, record and value alone.
void TestRecordStore::refusedOpen() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, exists);
    QFETCH(QString, password);
    QFETCH(QByteArray, journal);

    TempRunDir dir;
    RecordStore store;
    const QString current = dir.file(QStringLiteral("current.tbl"));
    QVERIFY(writeBytes(current, m_plainTable));
    QVERIFY(store.openTable(current));
    QVERIFY(store.goToRecord(2));

    const QString target = dir.file(QStringLiteral("target.tbl"));
    const QString journalFile = target + QStringLiteral("-journal");
    // A journal is written only for the hot-journal rows; a rollback by the engine would have
    // rewritten the target and removed it.
    if (exists)
        QVERIFY(writeBytes(target, bytes));
    if (!journal.isEmpty())
        QVERIFY(writeBytes(journalFile, journal));
    const QByteArray before = readBytes(target);

    // "-" stands for giving no password at all; openReplacingCurrent takes a plain string, empty
    // for none.
    const std::optional<QString> pw =
        password == QLatin1String("-") ? std::nullopt : std::optional<QString>(password);
    QVERIFY(!store.openTable(target, pw));
    QVERIFY(!store.lastError().isEmpty());
    // Both ways of opening must refuse the same target.
    QVERIFY(!store.openReplacingCurrent(target, pw.value_or(QString())));

    // Neither attempt may create, change or delete the target or its journal.
    QCOMPARE(QFileInfo::exists(target), exists);
    QCOMPARE(readBytes(target), before);
    QCOMPARE(readBytes(journalFile), journal);
    QVERIFY(!store.isOpen(target));
    QCOMPARE(store.currentFile(), current);
    QCOMPARE(store.currentRecord(), 2);
    QCOMPARE(store.readField(QStringLiteral("NAME")), QStringLiteral("two"));
    QVERIFY(store.isOpen(current));
}

void TestRecordStore::damageAfterACheckIsStillRefused_data() {
    // How the file was last seen sound before another program damaged it in place.
    QTest::addColumn<QString>("seen");
    QTest::newRow("never checked") << QStringLiteral("none");
    QTest::newRow("checked by verifyFile") << QStringLiteral("verify");
    QTest::newRow("opened and closed") << QStringLiteral("open");
    QTest::newRow("checked, then written by the store") << QStringLiteral("write");
}

// Damage done in place after the file last passed a check of some kind must still be caught by
// both verifyFile and openTable.
void TestRecordStore::damageAfterACheckIsStillRefused() {
    QFETCH(QString, seen);
    TempRunDir dir;
    const QString target = dir.file(QStringLiteral("target.tbl"));
    QVERIFY(writeBytes(target, m_protectedTable));
    // A file last changed long ago, so that the check may be trusted for as long as it stays so.
    auto age = [&] {
        // setFileTime needs an open file, hence ReadWrite. The modification time is set an hour
        // back.
        QFile f(target);
        return f.open(QIODevice::ReadWrite) &&
               f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
    };
    QVERIFY(age());
    RecordStore store;
    // The "open" and "write" rows both open the file with the password; "write" also changes
    // record 1 before closing.
    if (seen == QLatin1String("verify")) {
        QVERIFY(store.verifyFile(target, kTablePassword));
    } else if (seen != QLatin1String("none")) {
        QVERIFY(store.openTable(target, kTablePassword));
        if (seen == QLatin1String("write")) {
            QVERIFY(store.goToRecord(1));
            QVERIFY(store.writeField(QStringLiteral("NOTE"), QStringLiteral("看过")));
        }
        store.closeAll();
    }

    // The same size, the same file: only its bytes differ.
    QVERIFY(damageInPlace(target));
    const QByteArray bytes = readBytes(target);
    // Neither the check nor the open may alter the damaged bytes.
    QVERIFY(!store.verifyFile(target, kTablePassword));
    QVERIFY(!store.openTable(target, kTablePassword));
    QCOMPARE(readBytes(target), bytes);
}

// With the right password, a crashed copy of the store's own table is rolled back by the engine on
// open, unlike the refused cases in refusedOpen.
void TestRecordStore::hotJournalOfOwnTableIsRecovered() {
    TempRunDir dir;
    const QString source = dir.file(QStringLiteral("source.tbl"));
    const QString crashed = dir.file(QStringLiteral("crashed.tbl"));
    QVERIFY(writeBytes(source, m_protectedTable));
    QVERIFY(makeHotJournalCopy(source, toGbk(kTablePassword), crashed));
    QVERIFY(readBytes(crashed) != m_protectedTable); // the copy really is mid-write

    RecordStore store;
    // QVERIFY2 prints lastError if the open fails.
    QVERIFY2(store.openTable(crashed, kTablePassword), qPrintable(store.lastError()));
    // Recovery consumes the journal.
    QVERIFY(!QFileInfo::exists(crashed + QStringLiteral("-journal")));
    // All 200 original records are back, the last one intact.
    QCOMPARE(store.recordCount(), 200);
    QVERIFY(store.goToRecord(200));
    QCOMPARE(store.readField(QStringLiteral("NAME")), QStringLiteral("member 199"));
    store.closeAll();
    // Rolled back: the interrupted transaction's table is gone and the size is the old one
    // (the bytes differ: pages written back are encrypted afresh).
    QCOMPARE(QFileInfo(crashed).size(), qint64(m_protectedTable.size()));
    // Reopens the file with raw sqlite3 and the same GBK key, read-only, to look in sqlite_master
    // for the table the interrupted transaction created.
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open_v2(QFile::encodeName(crashed).constData(), &db, SQLITE_OPEN_READONLY,
                             nullptr),
             SQLITE_OK);
    const QByteArray key = toGbk(kTablePassword);
    sqlite3_key(db, key.constData(), int(key.size()));
    sqlite3_stmt* st = nullptr;
    QCOMPARE(sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name = 'junk'", -1,
                                &st, nullptr),
             SQLITE_OK);
    QCOMPARE(sqlite3_step(st), SQLITE_ROW);
    const int junk = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    QCOMPARE(junk, 0);
}

// Columns are the number of records made and the 1-based numbers of the records to delete before
// purging.
void TestRecordStore::purgeRenumbers_data() {
    QTest::addColumn<int>("records");
    QTest::addColumn<QList<int>>("deleted");

    QTest::newRow("middle of three") << 3 << QList<int>{2};
    QTest::newRow("several") << 8 << QList<int>{1, 3, 4, 8};
    QTest::newRow("first") << 3 << QList<int>{1};
    QTest::newRow("last") << 3 << QList<int>{3};
    QTest::newRow("all") << 3 << QList<int>{1, 2, 3};
    QTest::newRow("none") << 3 << QList<int>{};
}

void TestRecordStore::purgeRenumbers() {
    QFETCH(int, records);
    QFETCH(QList<int>, deleted);

    TempRunDir dir;
    RecordStore store;
    const QString file = dir.file(QStringLiteral("t.tbl"));
    QStringList names, kept;
    // kept lists the survivors in original order; with 8 records and {1, 3, 4, 8} it is rec2,
    // rec5, rec6 and rec7.
    for (int i = 1; i <= records; ++i) {
        names << QStringLiteral("rec%1").arg(i);
        if (!deleted.contains(i))
            kept << names.last();
    }
    QVERIFY(createWithNames(store, file, names));
    QVERIFY(store.openTable(file));
    // Every number refers to the original numbering, because nothing is purged until all deletions
    // are marked.
    for (int n : deleted) {
        QVERIFY(store.goToRecord(n));
        QVERIFY(store.deleteRecord());
    }
    QCOMPARE(store.recordCount(), records); // marked only
    QVERIFY(store.purgeDeleted());
    // A purge leaves no current record.
    QCOMPARE(store.currentRecord(), 0);
    // Survivors are renumbered from 1 in their old order, so in the 8-record row rec2 to rec7
    // become records 1 to 4.
    QCOMPARE(store.recordCount(), kept.size());
    QCOMPARE(allNames(store), kept);

    // New records continue the numbering, and all of it is on disk.
    QVERIFY(store.addBlankRecord());
    // In the 8-record row the new record becomes number 5.
    QCOMPARE(store.currentRecord(), kept.size() + 1);
    QVERIFY(store.writeField(QStringLiteral("NAME"), QStringLiteral("new")));
    store.closeAll();
    QVERIFY(store.openTable(file));
    QCOMPARE(allNames(store), kept + QStringList{QStringLiteral("new")});
}

// Checks the open rules: one open per file, the current table moving to the last one opened,
// openReplacingCurrent closing only the current one, and closeAll releasing everything.
void TestRecordStore::openDiscipline() {
    TempRunDir dir;
    RecordStore store;
    const QString a = dir.file(QStringLiteral("shop.tbl"));
    const QString aUpper = dir.file(QStringLiteral("SHOP.TBL")); // a different file here
    const QString b = dir.file(QStringLiteral("b.tbl"));
    const QString c = dir.file(QStringLiteral("c.tbl"));
    // Each table holds its own file name as NAME, so a read shows which file is current.
    for (const QString& f : {a, aUpper, b, c})
        QVERIFY(createWithNames(store, f, {QFileInfo(f).fileName()}));

    QVERIFY(!store.hasCurrentTable());
    QVERIFY(store.openTable(a));
    QVERIFY(store.isOpen(a));
    // Although the two names are separate files on disk, the store counts the differently cased
    // path as the same table, as it does a path with "." and ".." in it.
    QVERIFY(store.isOpen(aUpper));
    QVERIFY(store.isOpen(dir.path() + QStringLiteral("/./sub/../shop.tbl")));
    QVERIFY(!store.isOpen(b));
    // Opening the same table again, under either name, is refused and the current table stays a.
    QVERIFY(!store.openTable(a));
    QVERIFY(!store.openTable(aUpper));
    QCOMPARE(store.currentFile(), a);

    // Opening another table makes it current and keeps a open.
    QVERIFY(store.openTable(b));
    QCOMPARE(store.currentFile(), b);
    QVERIFY(store.isOpen(a));

    // b, the current table, is closed and replaced by c; a stays open.
    QVERIFY(store.openReplacingCurrent(c, QString()));
    QCOMPARE(store.currentFile(), c);
    QVERIFY(!store.isOpen(b));
    QVERIFY(store.isOpen(a));
    QVERIFY(store.goToRecord(1));
    QCOMPARE(store.readField(QStringLiteral("NAME")), QStringLiteral("c.tbl"));

    // A failed replacement leaves the current table in place.
    QVERIFY(!store.openReplacingCurrent(dir.file(QStringLiteral("missing.tbl")), QString()));
    // Refused because a is already open. Neither refusal changes the current table or record.
    QVERIFY(!store.openReplacingCurrent(a, QString()));
    QCOMPARE(store.currentFile(), c);
    QVERIFY(store.isOpen(a));
    QCOMPARE(store.currentRecord(), 1);

    store.closeAll();
    QVERIFY(!store.hasCurrentTable());
    QVERIFY(!store.isOpen(a));
    QVERIFY(!store.isOpen(c));
    // Once closeAll has released a, the differently cased name opens.
    QVERIFY(store.openTable(aUpper));
}

// Two threads share one store; each holds a Lock for a whole round of moving to its own record,
// reading its NOTE counter, yielding, checking NAME and writing counter plus one. Without the lock
// the other thread could move the current record in between, so NAME would differ or an increment
// would land on the wrong record.
void TestRecordStore::lockedThreadsKeepTheirRecord() {
    TempRunDir dir;
    RecordStore store;
    const QString file = dir.file(QStringLiteral("t.tbl"));
    QVERIFY(createWithNames(store, file, {QStringLiteral("A"), QStringLiteral("B")}));
    QVERIFY(store.openTable(file));

    constexpr int rounds = 150;
    std::atomic<int> mixups{0};
    auto work = [&](int record, const QString& name) {
        for (int i = 0; i < rounds; ++i) {
            RecordStore::Lock lock(store);
            if (!store.goToRecord(record)) {
                ++mixups;
                continue;
            }
            // An empty NOTE converts to 0, so each counter starts at 0.
            const int count = store.readField(QStringLiteral("NOTE")).toInt();
            std::this_thread::yield(); // invite the other thread in between
            if (store.readField(QStringLiteral("NAME")) != name ||
                !store.writeField(QStringLiteral("NOTE"), QString::number(count + 1)))
                ++mixups;
        }
    };
    std::thread ta(work, 1, QStringLiteral("A"));
    std::thread tb(work, 2, QStringLiteral("B"));
    ta.join();
    tb.join();

    // Each counter must end at exactly 150 after a reopen, so no increment was lost or misplaced.
    QCOMPARE(mixups.load(), 0);
    store.closeAll();
    QVERIFY(store.openTable(file));
    QVERIFY(store.goToRecord(1));
    QCOMPARE(store.readField(QStringLiteral("NOTE")), QString::number(rounds));
    QVERIFY(store.goToRecord(2));
    QCOMPARE(store.readField(QStringLiteral("NOTE")), QString::number(rounds));
}

// A Transaction that ends without commit undoes its field write and its added record, in memory
// and on disk.
void TestRecordStore::transactionRollsBackWithoutCommit() {
    TempRunDir dir;
    RecordStore store;
    const QString file = dir.file(QStringLiteral("t.tbl"));
    QVERIFY(createWithNames(store, file, {QStringLiteral("before")}));
    QVERIFY(store.openTable(file));
    QVERIFY(store.goToRecord(1));
    {
        RecordStore::Transaction tx(store);
        QVERIFY(tx.isActive());
        QVERIFY(store.writeField(QStringLiteral("NAME"), QStringLiteral("during")));
        QCOMPARE(store.readField(QStringLiteral("NAME")), QStringLiteral("during"));
        QVERIFY(store.addBlankRecord());
        QCOMPARE(store.recordCount(), 2);
        // Going back to record 1 before the block ends leaves it current for the reads after the
        // rollback.
        QVERIFY(store.goToRecord(1));
    }
    QCOMPARE(store.recordCount(), 1);
    QCOMPARE(store.readField(QStringLiteral("NAME")), QStringLiteral("before"));
    store.closeAll();
    QVERIFY(store.openTable(file));
    QCOMPARE(store.recordCount(), 1);
    QVERIFY(store.goToRecord(1));
    QCOMPARE(store.readField(QStringLiteral("NAME")), QStringLiteral("before"));
}

void TestRecordStore::failedWriteLeavesRecordUnchanged() {
    TempRunDir dir;
    RecordStore store;
    const QString file = dir.file(QStringLiteral("t.tbl"));
    QVERIFY(createWithNames(store, file, {QStringLiteral("before")}));
    // Passing nullopt explicitly behaves like giving no password.
    QVERIFY(store.openTable(file, std::nullopt));
    QVERIFY(store.goToRecord(1));
    QVERIFY(store.writeField(QStringLiteral("NOTE"), QStringLiteral("old note")));

    // Outside a transaction the hook is not consulted, so NOTE becomes "outside" for good. Inside
    // one, NAME passes the hook (call 1) and NOTE is refused (call 2). The commit then fails and
    // "half" is rolled back.
    g_hookCalls = 0;
    store.setWriteHookForTesting(&refuseNote);
    QVERIFY(store.writeField(QStringLiteral("NOTE"), QStringLiteral("outside"))); // not consulted
    QCOMPARE(g_hookCalls, 0);
    {
        RecordStore::Transaction tx(store);
        QVERIFY(store.writeField(QStringLiteral("NAME"), QStringLiteral("half")));
        QVERIFY(!store.writeField(QStringLiteral("NOTE"), QStringLiteral("never")));
        QVERIFY(!store.lastError().isEmpty());
        QVERIFY(!tx.commit());
    }
    QCOMPARE(g_hookCalls, 2);
    store.setWriteHookForTesting(nullptr);
    QCOMPARE(store.readField(QStringLiteral("NAME")), QStringLiteral("before"));

    store.closeAll();
    QVERIFY(store.openTable(file));
    QVERIFY(store.goToRecord(1));
    QCOMPARE(store.readField(QStringLiteral("NAME")), QStringLiteral("before"));
    QCOMPARE(store.readField(QStringLiteral("NOTE")), QStringLiteral("outside"));
}

// A committed transaction on an encrypted table keeps its change and its added record after a
// reopen with the password.
void TestRecordStore::committedTransactionSurvivesReopen() {
    TempRunDir dir;
    RecordStore store;
    const QString file = dir.file(QStringLiteral("t.tbl"));
    QVERIFY(createWithNames(store, file, {QStringLiteral("x")}));
    QVERIFY(store.openTable(file));
    QVERIFY(store.setPassword(kTablePassword));
    {
        RecordStore::Transaction tx(store);
        QVERIFY(store.goToRecord(1));
        QVERIFY(store.writeField(QStringLiteral("NAME"), QStringLiteral("李四")));
        QVERIFY(store.addBlankRecord());
        QVERIFY(store.writeField(QStringLiteral("NAME"), QStringLiteral("王五")));
        QVERIFY(store.writeFlag(QStringLiteral("VIP"), true));
        QVERIFY(tx.commit());
        // After commit the transaction is no longer active.
        QVERIFY(!tx.isActive());
    }
    store.closeAll();
    QVERIFY(store.openTable(file, kTablePassword));
    QCOMPARE(allNames(store), (QStringList{QStringLiteral("李四"), QStringLiteral("王五")}));
    // allNames leaves record 2 current, whose flag was set inside the transaction.
    QVERIFY(store.readFlag(QStringLiteral("VIP")));
}

void TestRecordStore::nestedTransactionJoinsOuter() {
    TempRunDir dir;
    RecordStore store;
    const QString file = dir.file(QStringLiteral("t.tbl"));
    QVERIFY(createWithNames(store, file, {QStringLiteral("before")}));
    QVERIFY(store.openTable(file));
    QVERIFY(store.goToRecord(1));

    // The inner commit does not make anything durable: the outer one decides.
    {
        RecordStore::Transaction outer(store);
        {
            RecordStore::Transaction inner(store);
            QVERIFY(store.writeField(QStringLiteral("NAME"), QStringLiteral("inner")));
            QVERIFY(inner.commit());
        }
    }
    QCOMPARE(store.readField(QStringLiteral("NAME")), QStringLiteral("before"));

    // An inner rollback takes the whole transaction with it.
    {
        RecordStore::Transaction outer(store);
        QVERIFY(store.writeField(QStringLiteral("NAME"), QStringLiteral("outer")));
        {
            RecordStore::Transaction inner(store);
            QVERIFY(store.writeField(QStringLiteral("NOTE"), QStringLiteral("inner")));
        }
        // Once the inner transaction has ended without commit, the outer one refuses further
        // writes and its commit fails.
        QVERIFY(!store.writeField(QStringLiteral("NOTE"), QStringLiteral("later")));
        QVERIFY(!outer.commit());
    }
    QCOMPARE(store.readField(QStringLiteral("NAME")), QStringLiteral("before"));
    QCOMPARE(store.readField(QStringLiteral("NOTE")), QString());

    {
        // Only when both commit does the write reach the file, checked after a reopen.
        RecordStore::Transaction outer(store);
        {
            RecordStore::Transaction inner(store);
            QVERIFY(store.writeField(QStringLiteral("NAME"), QStringLiteral("both")));
            QVERIFY(inner.commit());
        }
        QVERIFY(outer.commit());
    }
    store.closeAll();
    QVERIFY(store.openTable(file));
    QVERIFY(store.goToRecord(1));
    QCOMPARE(store.readField(QStringLiteral("NAME")), QStringLiteral("both"));
}

void TestRecordStore::transactionThatCannotBeginRefusesWrites() {
    TempRunDir dir;
    RecordStore store;
    const QString file = dir.file(QStringLiteral("t.tbl"));
    QVERIFY(createWithNames(store, file, {QStringLiteral("before")}));
    QVERIFY(store.openTable(file));
    QVERIFY(store.goToRecord(1));

    // Another program holds the write lock until the store gives up waiting.
    sqlite3* other = nullptr;
    QCOMPARE(sqlite3_open_v2(QFile::encodeName(file).constData(), &other, SQLITE_OPEN_READWRITE,
                             nullptr),
             SQLITE_OK);
    // A second connection takes the write lock with BEGIN IMMEDIATE, so the store's transaction
    // cannot begin.
    QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    {
        RecordStore::Transaction tx(store);
        QVERIFY(!tx.isActive());
        // Writes meant for the transaction must not slip through one by one.
        QVERIFY(!store.writeField(QStringLiteral("NAME"), QStringLiteral("alone")));
        // Releasing the lock does not revive the failed transaction; its writes stay refused until
        // it ends.
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        QVERIFY(!store.writeField(QStringLiteral("NAME"), QStringLiteral("alone")));
        QVERIFY(!tx.commit());
    }
    // With the transaction gone, an ordinary write succeeds again.
    sqlite3_close(other);
    QCOMPARE(store.readField(QStringLiteral("NAME")), QStringLiteral("before"));
    QVERIFY(store.writeField(QStringLiteral("NAME"), QStringLiteral("after")));
    store.closeAll();
    QVERIFY(store.openTable(file));
    QVERIFY(store.goToRecord(1));
    QCOMPARE(store.readField(QStringLiteral("NAME")), QStringLiteral("after"));
}

// NOTE holds 30 bytes. han is made of two-byte GBK characters, so a cut that would split one drops
// the whole character instead.
void TestRecordStore::longTextIsCutAtCharacterBoundary_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");

    const QString han = QStringLiteral("会员卡积分余额充值消费记录查询打印");
    // Guards the arithmetic below: at least 16 characters, each two bytes in GBK.
    QVERIFY(han.size() >= 16 && gbkLength(han) == 2 * han.size());
    // 15 × 2 + 1 = 31 bytes, so the trailing 'x' no longer fits.
    QTest::newRow("15 two-byte chars + 1 byte") << han.left(15) + QLatin1Char('x') << han.left(15);
    QTest::newRow("1 byte + 15 two-byte chars")
        << QLatin1Char('x') + han.left(15) << QLatin1Char('x') + han.left(14);
    // 32 bytes are cut to the first 15 characters, exactly 30.
    QTest::newRow("16 two-byte chars") << han.left(16) << han.left(15);
    const QString ascii = QStringLiteral("abcdefghijklmnopqrstuvwxyz01234");
    QTest::newRow("31 ascii") << ascii << ascii.left(30);
    // 30 bytes fit, so nothing is cut.
    QTest::newRow("fits exactly") << han.left(15) << han.left(15);
}

void TestRecordStore::longTextIsCutAtCharacterBoundary() {
    QFETCH(QString, value);
    QFETCH(QString, expected);

    TempRunDir dir;
    RecordStore store;
    const QString file = dir.file(QStringLiteral("t.tbl"));
    QVERIFY(createWithNames(store, file, {QStringLiteral("x")}));
    QVERIFY(store.openTable(file));
    QVERIFY(store.goToRecord(1));
    // Too long a value is cut, not refused, so the write still succeeds.
    QVERIFY(store.writeField(QStringLiteral("NOTE"), value)); // a 30-byte field
    QCOMPARE(store.readField(QStringLiteral("NOTE")), expected);
    store.closeAll();
    QVERIFY(store.openTable(file));
    QVERIFY(store.goToRecord(1));
    const QString stored = store.readField(QStringLiteral("NOTE"));
    QCOMPARE(stored, expected);
    // The reopened value must fit the field and be encodable in GBK.
    QVERIFY(gbkLength(stored) <= 30);
    QVERIFY(canEncodeGbk(stored));
}

namespace {
// Every stored byte of records from..to, the identity included, as one text per record.
QList<QByteArray> rawRecords(RecordStore& store, int from, int to) {
    // readRecords covers from through to inclusive. Each value is hex-encoded and ended with '|',
    // so empty values and value boundaries still show in the comparison.
    QList<QByteArray> out;
    store.readRecords(from, to, [&](int, std::span<const QByteArrayView> values) {
        QByteArray row;
        for (QByteArrayView v : values)
            row += v.toByteArray().toHex() + '|';
        out.append(row);
    });
    return out;
}
} // namespace

// Rows hold values for NAME, NOTE and VIP. A short list leaves later fields to values.value, which
// gives an empty string, on the field-by-field side.
void TestRecordStore::wholeRecordIsStoredAsFieldWrites_data() {
    QTest::addColumn<QStringList>("values"); // NAME (20 bytes), NOTE (30 bytes), VIP

    const QString han = QStringLiteral("会员卡积分余额充值消费记录查询打印");
    QTest::newRow("plain") << QStringList{"张三", "note", "1"};
    QTest::newRow("every field empty") << QStringList{"", "", ""};
    QTest::newRow("fewer values than fields") << QStringList{"只有名字"};
    QTest::newRow("cut inside a two-byte character")
        << QStringList{QLatin1Char('x') + han.left(10), QLatin1Char('x') + han.left(15), ""};
    QTest::newRow("cut after a two-byte character") << QStringList{han.left(11), han.left(16), "1"};
    // Any flag value other than "1" leaves VIP clear.
    QTest::newRow("flag set by anything but 1 is clear") << QStringList{"a", "b", "yes"};
    // Whatever the field writes do with text GBK cannot hold, a whole-record append must do the
    // same.
    QTest::newRow("text GBK cannot hold") << QStringList{QStringLiteral("😀名"), QStringLiteral("é"), "1"};
}

// A record appended whole holds exactly what a blank record and a write of each field hold,
// read back now and after a reopen, and takes the next number and identity.
void TestRecordStore::wholeRecordIsStoredAsFieldWrites() {
    QFETCH(QStringList, values);
    TempRunDir dir;
    RecordStore store;
    const QString file = dir.file(QStringLiteral("t.tbl"));
    QVERIFY(createWithNames(store, file, {QStringLiteral("first")}));
    QVERIFY(store.openTable(file));
    {
        // The reference record 2 is built as a blank record plus one write per field, inside a
        // transaction.
        RecordStore::Transaction tx(store);
        QVERIFY(store.addBlankRecord());
        for (int i = 0; i < kFields.size(); ++i)
            QVERIFY(store.writeField(kFields[i].name, values.value(i)));
        QVERIFY(tx.commit());
    }
    // appendRecord must give record 3 the identity just after this one.
    const qint64 byFields = store.currentRecordId();
    const QStringList readByFields = store.readRecord();
    QVERIFY(store.appendRecord(values)); // on its own, durable at once
    QCOMPARE(store.recordCount(), 3);
    QCOMPARE(store.currentRecord(), 3);
    QCOMPARE(store.currentRecordId(), byFields + 1);
    QCOMPARE(store.readRecord(), readByFields);
    QCOMPARE(store.readFlag(QStringLiteral("VIP")), values.value(2) == QLatin1String("1"));

    // The stored bytes of both records, as rawRecords gives them, must match exactly, now and
    // after a reopen.
    const QList<QByteArray> now = rawRecords(store, 2, 3);
    QCOMPARE(now.size(), 2);
    QCOMPARE(now[1], now[0]);
    store.closeAll();
    QVERIFY(store.openTable(file));
    QCOMPARE(rawRecords(store, 2, 3), now);
    // goToRecordId finds the appended record by identity and returns its number, 3.
    QCOMPARE(store.goToRecordId(byFields + 1), 3);
    QCOMPARE(store.readRecord(), readByFields);
    QVERIFY(store.integrityCheck());
}

// A refused write of any field of a whole record rolls the transaction back, the records
// appended before it in the same transaction too.
void TestRecordStore::refusedWholeRecordRollsBack() {
    TempRunDir dir;
    RecordStore store;
    const QString file = dir.file(QStringLiteral("t.tbl"));
    QVERIFY(createWithNames(store, file, {QStringLiteral("before")}));
    QVERIFY(store.openTable(file));
    g_hookCalls = 0;
    store.setWriteHookForTesting(&refuseNote);
    {
        RecordStore::Transaction tx(store);
        // NAME is written, NOTE is refused: nothing of it may stay.
        QVERIFY(!store.appendRecord({"one", "note", "1"}));
        QVERIFY(!store.appendRecord({"two"}));
        QVERIFY(!tx.commit());
    }
    QCOMPARE(g_hookCalls, 2);
    store.setWriteHookForTesting(nullptr);
    // Neither appended record survives the rollback.
    QCOMPARE(store.recordCount(), 1);
    store.closeAll();
    QVERIFY(store.openTable(file));
    QCOMPARE(allNames(store), QStringList{"before"});
    // The identity the refused record would have had is still free to give.
    QVERIFY(store.appendRecord({"after"}));
    QCOMPARE(allNames(store), (QStringList{"before", "after"}));
}

using FieldChanges = QList<std::pair<int, QString>>;

void TestRecordStore::severalFieldsAreStoredAsFieldWrites_data() {
    QTest::addColumn<FieldChanges>("changes"); // positions: NAME (20 bytes), NOTE (30 bytes), VIP

    const QString han = QStringLiteral("会员卡积分余额充值消费记录查询打印");
    QTest::newRow("one field") << FieldChanges{{2, "new note"}};
    // An empty value for VIP clears the flag.
    QTest::newRow("every field") << FieldChanges{{1, "张三"}, {2, "note"}, {3, ""}};
    QTest::newRow("in another order") << FieldChanges{{3, "1"}, {1, "李四"}};
    QTest::newRow("emptied") << FieldChanges{{1, ""}, {2, ""}};
    QTest::newRow("cut inside a two-byte character")
        << FieldChanges{{1, QLatin1Char('x') + han.left(10)}, {2, QLatin1Char('x') + han.left(15)}};
    QTest::newRow("cut after a two-byte character") << FieldChanges{{1, han.left(11)}, {2, han.left(16)}};
    QTest::newRow("flag cleared by anything but 1") << FieldChanges{{3, "yes"}, {1, "a"}};
    QTest::newRow("text GBK cannot hold")
        << FieldChanges{{1, QStringLiteral("😀名")}, {2, QStringLiteral("é")}};
    // An empty list of changes must still succeed.
    QTest::newRow("nothing") << FieldChanges{};
}

// Fields written together hold exactly what a write of each holds, read back now and after a
// reopen; the other fields and the other records stay as they were.
void TestRecordStore::severalFieldsAreStoredAsFieldWrites() {
    QFETCH(FieldChanges, changes);
    TempRunDir dir;
    RecordStore store;
    const QString file = dir.file(QStringLiteral("t.tbl"));
    // Records 1 and 2 start identical (same NAME, then the same NOTE and flag below), so after the
    // same changes by two routes their bytes can be compared. Record 3 is the untouched witness.
    QVERIFY(createWithNames(store, file,
                            {QStringLiteral("张大"), QStringLiteral("张大"), QStringLiteral("last")}));
    QVERIFY(store.openTable(file));
    for (int record : {1, 2}) {
        QVERIFY(store.goToRecord(record));
        QVERIFY(store.writeField(QStringLiteral("NOTE"), QStringLiteral("备注")));
        QVERIFY(store.writeFlag(QStringLiteral("VIP"), true));
    }
    const QList<QByteArray> untouched = rawRecords(store, 3, 3);
    QVERIFY(store.goToRecord(1));
    {
        // The reference result on record 1, one modifyField per change, inside a transaction.
        RecordStore::Transaction tx(store);
        for (const auto& [position, value] : changes)
            QVERIFY(store.modifyField(position, value));
        QVERIFY(tx.commit());
    }
    const QStringList byField = store.readRecord();

    QVERIFY(store.goToRecord(2));
    QVERIFY(store.modifyFields(changes)); // on its own, durable at once
    QCOMPARE(store.readRecord(), byField);
    const QList<QByteArray> now = rawRecords(store, 1, 2);
    // Records 1 and 2 must now be byte-identical, and record 3 unchanged.
    QCOMPARE(now.size(), 2);
    QCOMPARE(now[1], now[0]);
    QCOMPARE(rawRecords(store, 3, 3), untouched);

    // Inside a transaction too, on the record that was written field by field: nothing moves.
    QVERIFY(store.goToRecord(1));
    {
        RecordStore::Transaction tx(store);
        QVERIFY(store.modifyFields(changes));
        QVERIFY(tx.commit());
    }
    // Applying the same changes again inside a transaction leaves both records byte for byte as
    // they were.
    QCOMPARE(rawRecords(store, 1, 2), now);

    store.closeAll();
    QVERIFY(store.openTable(file));
    QCOMPARE(rawRecords(store, 1, 2), now);
    QCOMPARE(rawRecords(store, 3, 3), untouched);
    QVERIFY(store.goToRecord(2));
    QCOMPARE(store.readRecord(), byField);
    QVERIFY(store.integrityCheck());
}

void TestRecordStore::refusedFieldsWriteNothing_data() {
    QTest::addColumn<FieldChanges>("changes");
    QTest::addColumn<bool>("inTransaction");
    QTest::addColumn<QString>("otherProcess"); // "": none; "remove": removes the record meanwhile
    QTest::addColumn<int>("hookCalls");        // the hook refuses NOTE inside a transaction
    QTest::addColumn<bool>("commits");         // the transaction, when there is one

    // NAME is allowed by the hook, NOTE refused, and VIP would follow.
    const FieldChanges noteAmong{{1, "written"}, {2, "refused"}, {3, "1"}};
    // The earlier write in the transaction, then NAME, then NOTE refused.
    QTest::newRow("a refused field rolls the transaction back") << noteAmong << true << "" << 3 << false;
    // Rows that are not in a transaction are not shown to the hook, so they expect 0 calls.
    // Position 0, a position past VIP and a repeated position are each refused as a whole, and the
    // NAME change before them is not written.
    QTest::newRow("position 0") << FieldChanges{{1, "written"}, {0, "x"}} << false << "" << 0 << false;
    QTest::newRow("position past the last field")
        << FieldChanges{{1, "written"}, {4, "x"}} << false << "" << 0 << false;
    QTest::newRow("a field named twice")
        << FieldChanges{{1, "written"}, {3, "1"}, {1, "again"}} << false << "" << 0 << false;
    // The current record 2 is deleted and purged through a second store, so the write has no
    // record to go to.
    QTest::newRow("record removed by another process")
        << FieldChanges{{1, "written"}, {3, ""}} << false << "remove" << 0 << false;
    // The transaction's start finds the record gone: nothing to write, nothing written.
    QTest::newRow("record removed by another process, in a transaction")
        << FieldChanges{{1, "written"}, {3, ""}} << true << "remove" << 0 << true;
}

// A refused multi-field write leaves every record as it was, in the file too; inside a
// transaction it takes the transaction's earlier writes with it.
void TestRecordStore::refusedFieldsWriteNothing() {
    QFETCH(FieldChanges, changes);
    QFETCH(bool, inTransaction);
    QFETCH(QString, otherProcess);
    QFETCH(int, hookCalls);
    QFETCH(bool, commits);
    TempRunDir dir;
    RecordStore store;
    const QString file = dir.file(QStringLiteral("t.tbl"));
    QVERIFY(createWithNames(store, file,
                            {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")}));
    QVERIFY(store.openTable(file));
    // The baseline, taken before any other store can remove record 2.
    const QList<QByteArray> before = rawRecords(store, 1, 3);
    QVERIFY(store.goToRecord(2));
    if (otherProcess == QLatin1String("remove")) {
        // The second store opens the same file, purges record 2 and closes when this block ends,
        // while store still has record 2 current.
        RecordStore other;
        QVERIFY(other.openTable(file));
        QVERIFY(other.goToRecord(2));
        QVERIFY(other.deleteRecord());
        QVERIFY(other.purgeDeleted());
    }
    // After the removal only the old records 1 and 3 remain.
    const QList<QByteArray> expected =
        otherProcess.isEmpty() ? before : QList<QByteArray>{before[0], before[2]};
    g_hookCalls = 0;
    store.setWriteHookForTesting(&refuseNote);
    {
        // The optional lets the same body run with or without a transaction; when there is one, it
        // ends with the block.
        std::optional<RecordStore::Transaction> tx;
        if (inTransaction)
            tx.emplace(store);
        // The earlier write to record 3 makes the first hook call; then the record-2 write is
        // refused at NOTE, which takes the earlier write back with it.
        if (inTransaction && otherProcess.isEmpty()) {
            QVERIFY(store.goToRecord(3));
            QVERIFY(store.writeField(QStringLiteral("NAME"), QStringLiteral("earlier")));
            QVERIFY(store.goToRecord(2));
        }
        QVERIFY(!store.modifyFields(changes));
        QVERIFY(!store.lastError().isEmpty());
        if (tx)
            QCOMPARE(tx->commit(), commits);
    }
    store.setWriteHookForTesting(nullptr);
    QCOMPARE(g_hookCalls, hookCalls);
    // Checked in memory and again after a reopen.
    QCOMPARE(rawRecords(store, 1, 3), expected);
    store.closeAll();
    QVERIFY(store.openTable(file));
    QCOMPARE(rawRecords(store, 1, 3), expected);
}

// findFirst, goToFirst and findAll must agree with the plain scans for every probe and every
// start. The check runs on fresh data, after rewrites, after a purge and after an append.
void TestRecordStore::findMatchesScanInRecordOrder() {
    TempRunDir dir;
    RecordStore store;
    const QString file = dir.file(QStringLiteral("t.tbl"));
    const QString a = QStringLiteral("张三");
    // The names include near-misses of the probes: other case, a trailing space, a different first
    // character and an empty name.
    const QStringList names{a, QStringLiteral("abc"), a, QStringLiteral("ABC"), a,
                            QStringLiteral("abc "), QStringLiteral("張三"), QString()};
    QVERIFY(createWithNames(store, file, names));
    QVERIFY(store.openTable(file));

    const QStringList probes{a, QStringLiteral("abc"), QStringLiteral("ABC"),
                             QStringLiteral("張三"), QString(), QStringLiteral("none")};
    // Starts run from 0 to one past the last record, so starts below 1 and past the end are
    // covered too.
    auto checkAll = [&] {
        for (const QString& p : probes) {
            for (int from = 0; from <= store.recordCount() + 1; ++from) {
                const int want = scanFirst(store, QStringLiteral("NAME"), p, from);
                if (store.findFirst(QStringLiteral("NAME"), p, from) != want)
                    return false;
                // goToFirst: the same record, made current with its values, and the next match.
                const int wantNext = want ? scanFirst(store, QStringLiteral("NAME"), p, want + 1) : 0;
                // scanFirst moves the current record itself, so the expected values are read
                // before calling goToFirst, which must make the match current on its own.
                QStringList wantValues;
                if (want && store.goToRecord(want))
                    wantValues = store.readRecord();
                // -1 is not a possible answer, so the check fails if goToFirst leaves next unset;
                // with no further match it must write 0.
                int next = -1;
                if (store.goToFirst(QStringLiteral("NAME"), p, from, &next) != want || next != wantNext ||
                    store.currentRecord() != want || store.readRecord() != wantValues)
                    return false;
            }
            if (store.findAll(QStringLiteral("NAME"), p) != scanAll(store, QStringLiteral("NAME"), p))
                return false;
        }
        return true;
    };
    QVERIFY(checkAll());
    // The name occurs at records 1, 3 and 5.
    QVERIFY(store.findAll(QStringLiteral("NAME"), a).size() == 3);
    QCOMPARE(store.findFirst(QStringLiteral("NAME"), a), store.findAll(QStringLiteral("NAME"), a).first());
    // An unknown field finds nothing.
    QCOMPARE(store.findFirst(QStringLiteral("NOSUCH"), a), 0);

    // Record 1 stops matching and record 4 starts, so lookups must follow the rewritten values;
    // the name is now at 3, 4 and 5.
    QVERIFY(store.goToRecord(1));
    QVERIFY(store.writeField(QStringLiteral("NAME"), QStringLiteral("abc")));
    QVERIFY(store.goToRecord(4));
    QVERIFY(store.writeField(QStringLiteral("NAME"), a));
    QVERIFY(checkAll());

    // Records 2 and 3 go. The purge renumbers 4 and 5 as 2 and 3, which is why two matches remain.
    QVERIFY(store.goToRecord(3));
    QVERIFY(store.deleteRecord());
    QVERIFY(store.goToRecord(2));
    QVERIFY(store.deleteRecord());
    QVERIFY(store.purgeDeleted());
    QVERIFY(checkAll());
    QCOMPARE(store.findAll(QStringLiteral("NAME"), a).size(), 2);

    QVERIFY(store.addBlankRecord());
    QVERIFY(store.writeField(QStringLiteral("NAME"), a));
    QVERIFY(checkAll());
    // A record appended and named afterwards is the last match.
    QCOMPARE(store.findAll(QStringLiteral("NAME"), a).last(), store.recordCount());
}

void TestRecordStore::writeFailureIsReported_data() {
    QTest::addColumn<QString>("cause");
    QTest::newRow("read-only file") << QStringLiteral("read-only");
    QTest::newRow("file removed") << QStringLiteral("removed");
}

// With the file read-only, or removed while open, every kind of write is refused with an error and
// the stored record stays readable as before.
void TestRecordStore::writeFailureIsReported() {
    QFETCH(QString, cause);

    TempRunDir dir;
    RecordStore store;
    const QString file = dir.file(QStringLiteral("t.tbl"));
    QVERIFY(createWithNames(store, file, {QStringLiteral("kept")}));

    // Taken before the permission change so the read-only mode binds even when run as root; the
    // override comes back when the test ends.
    WithoutDacOverride asOrdinaryUser;
    if (cause == QLatin1String("read-only")) {
        // The owner loses write permission, but opening for reading still succeeds.
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        QVERIFY(store.openTable(file));
    } else {
        QVERIFY(store.openTable(file));
        // The file is unlinked while the store holds it open.
        QVERIFY(QFile::remove(file));
    }
    QVERIFY(store.goToRecord(1));
    QVERIFY(!store.writeField(QStringLiteral("NAME"), QStringLiteral("changed")));
    QVERIFY(!store.lastError().isEmpty());
    QCOMPARE(store.readField(QStringLiteral("NAME")), QStringLiteral("kept"));
    QVERIFY(!store.writeFlag(QStringLiteral("VIP"), true));
    QVERIFY(!store.addBlankRecord());
    QCOMPARE(store.recordCount(), 1);
    {
        RecordStore::Transaction tx(store);
        // The transaction may fail to begin, or the write or commit may fail; only all three
        // succeeding fails the test.
        QVERIFY(!(tx.isActive() && store.writeField(QStringLiteral("NAME"), QStringLiteral("tx")) &&
                  tx.commit()));
    }
    QCOMPARE(store.readField(QStringLiteral("NAME")), QStringLiteral("kept"));
}

// Runs the suite under a core application without a GUI.
QTEST_GUILESS_MAIN(TestRecordStore)
#include "TestRecordStore.moc"
