// Whether opening a table file reads it through, from one run of the program to the next: a file
// this program closed as it had checked it (and as its own writes left it) is not read again; any
// other change, or a missing or damaged record of the close, means a full check.
#include "store/DerivedKeys.h"
#include "store/FileChecks.h"
#include "store/RecordStore.h"
#include "tests/support/Members.h"
#include "tests/support/TempRunDir.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Where the store keeps the record of its last close of the table file at path.
QString closedRecord(const QString& path) {
    return store_detail::closedRecordPath(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

QStringList g_readThrough;
QMutex g_readThroughMutex;
QThread* g_main = nullptr;
int g_readThroughsOnMain = 0;
std::atomic<int> g_backgroundDelayMs{0};
void noteReadThrough(const QString& path) {
    {
        QMutexLocker lock(&g_readThroughMutex);
        g_readThrough.append(QFileInfo(path).fileName());
        if (QThread::currentThread() == g_main)
            ++g_readThroughsOnMain;
    }
    // As a large file: a check on another thread still reads when the open comes.
    if (QThread::currentThread() != g_main && g_backgroundDelayMs > 0)
        QThread::msleep(g_backgroundDelayMs);
}

// Sets the file's times to those of at: the same modification time, a later change time.
bool setTimes(const QString& path, const struct timespec at[2]) {
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), at, 0) == 0;
}

bool timesOf(const QString& path, struct timespec at[2]) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    at[0] = st.st_atim;
    at[1] = st.st_mtim;
    return true;
}

// Sets the file's modification time an hour back: a file last changed long ago.
bool age(const QString& path) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    return setTimes(path, times);
}

// Writes bytes over the file in place (same inode) and gives it its times back.
bool overwriteKeepingTimes(const QString& path, const QByteArray& bytes) {
    struct timespec times[2];
    if (!timesOf(path, times))
        return false;
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    return setTimes(path, times);
}

// A close is only trusted for a state older than the file clock's resolution: a record of a close
// right after a write would not spare the next run its check (and need not be tested so).
void pastTheFileClock() {
    QThread::msleep(80);
}

const QString kName = QStringLiteral("会员姓名");

// Another program (one that keeps no record of its closes) writes a member's name.
bool otherProgramWrites(const QString& path, int record) {
    const QString recordPath = closedRecord(path);
    const bool hadRecord = QFile::exists(recordPath);
    const QByteArray kept = readBytes(recordPath);
    bool written = false;
    {
        RecordStore other;
        written = other.openTable(path, kTablePassword) && other.goToRecord(record) &&
                  other.writeField(kName, QStringLiteral("别人写的"));
        other.closeAll();
    }
    return written && (hadRecord ? writeBytes(recordPath, kept) : QFile::remove(recordPath));
}

} // namespace

class TestCheckedFiles : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() { g_main = QThread::currentThread(); }
    void init() {
        g_readThrough.clear();
        g_readThroughsOnMain = 0;
        g_backgroundDelayMs = 0;
        RecordStore::setFullCheckHookForTesting(&noteReadThrough);
    }
    void cleanup() { RecordStore::setFullCheckHookForTesting(nullptr); }

    void nextRunChecksAllButAFileLeftAsClosed_data();
    void nextRunChecksAllButAFileLeftAsClosed();
    void openJoinsTheRunningCheck_data();
    void openJoinsTheRunningCheck();
};

void TestCheckedFiles::nextRunChecksAllButAFileLeftAsClosed_data() {
    QTest::addColumn<QString>("during");   // what the last run did with the file open
    QTest::addColumn<QString>("after");    // what happened to it between the runs
    QTest::addColumn<bool>("readThrough"); // the next run's open reads it through
    QTest::addColumn<bool>("opens");
    QTest::newRow("read only, untouched since") << "read"
                                                << "nothing" << false << true;
    QTest::newRow("written by this program, untouched since") << "write"
                                                              << "nothing" << false << true;
    QTest::newRow("another program wrote while it was open") << "other"
                                                             << "nothing" << true << true;
    QTest::newRow("another program wrote since") << "read"
                                                 << "other" << true << true;
    QTest::newRow("record of the close removed") << "read"
                                                 << "no record" << true << true;
    QTest::newRow("record of the close garbled") << "read"
                                                 << "garbled record" << true << true;
    QTest::newRow("damaged in place since, size kept") << "read"
                                                       << "damage" << true << false;
    QTest::newRow("damaged in place since, size and times kept") << "read"
                                                                 << "damage, times kept" << true << false;
    QTest::newRow("another table of the same size and times put in its place") << "read"
                                                                               << "replaced" << true << true;
    QTest::newRow("an earlier copy written back in place, times kept") << "write"
                                                                       << "earlier copy" << true << true;
}

void TestCheckedFiles::nextRunChecksAllButAFileLeftAsClosed() {
    QFETCH(QString, during);
    QFETCH(QString, after);
    QFETCH(bool, readThrough);
    QFETCH(bool, opens);
    TempRunDir dir;
    const QString path = dir.file(QStringLiteral("thy.dat"));
    QVERIFY(makeMemberTable(path, numberedMembers(300)));
    QVERIFY(age(path));
    const QByteArray earlier = readBytes(path);

    g_readThrough.clear();
    {
        // The last run: checks the file at its first open, works, closes.
        RecordStore last;
        QVERIFY(last.openTable(path, kTablePassword));
        QCOMPARE(g_readThrough, QStringList{QStringLiteral("thy.dat")});
        QVERIFY(last.goToRecord(5));
        if (during == QLatin1String("write"))
            QVERIFY(last.writeField(kName, QStringLiteral("改过的名字")));
        if (during == QLatin1String("other"))
            QVERIFY(otherProgramWrites(path, 6));
        pastTheFileClock();
        last.closeAll();
    }
    const QString recordPath = closedRecord(path);
    if (after == QLatin1String("other")) {
        QVERIFY(otherProgramWrites(path, 7));
    } else if (after == QLatin1String("no record")) {
        QVERIFY(QFile::remove(recordPath));
    } else if (after == QLatin1String("garbled record")) {
        QByteArray bytes = readBytes(recordPath);
        QVERIFY(bytes.size() > 40);
        bytes[bytes.size() - 5] = bytes[bytes.size() - 5] == '0' ? '1' : '0';
        QVERIFY(writeBytes(recordPath, bytes));
    } else if (after == QLatin1String("damage, times kept")) {
        QByteArray bytes = readBytes(path);
        for (qsizetype i = bytes.size() / 2 + 300; i < bytes.size() / 2 + 310; ++i)
            bytes[i] = char(bytes[i] ^ 0x01);
        QVERIFY(overwriteKeepingTimes(path, bytes));
    } else if (after == QLatin1String("earlier copy")) {
        QCOMPARE(earlier.size(), QFileInfo(path).size());
        QVERIFY(overwriteKeepingTimes(path, earlier));
    } else if (after == QLatin1String("replaced")) {
        // Another table made alike: the same size, given the same times, renamed into place.
        const QString other = dir.file(QStringLiteral("other.dat"));
        QVERIFY(makeMemberTable(other, numberedMembers(300)));
        QCOMPARE(QFileInfo(other).size(), QFileInfo(path).size());
        struct timespec times[2];
        QVERIFY(timesOf(path, times));
        QVERIFY(setTimes(other, times));
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
    } else if (after == QLatin1String("damage")) {
        QVERIFY(damageInPlace(path));
    }

    g_readThrough.clear();
    RecordStore next;
    QCOMPARE(next.openTable(path, kTablePassword), opens);
    QCOMPARE(!g_readThrough.isEmpty(), readThrough);
    if (!opens)
        return;
    // What the next run reads is the file as it is, whichever way it was opened.
    QVERIFY(next.goToRecord(5));
    const bool written = during == QLatin1String("write") && after != QLatin1String("earlier copy");
    QCOMPARE(next.readField(kName), written ? QStringLiteral("改过的名字") : QStringLiteral("会员5"));
    QVERIFY(next.goToRecord(7));
    QCOMPARE(next.readField(kName),
             after == QLatin1String("other") ? QStringLiteral("别人写的") : QStringLiteral("会员7"));
    QCOMPARE(next.recordCount(), 300);
}

void TestCheckedFiles::openJoinsTheRunningCheck_data() {
    QTest::addColumn<bool>("damaged");
    QTest::newRow("sound") << false;
    QTest::newRow("damaged in a middle page") << true;
}

// An open while the check started in the background still reads the file waits for that check
// and takes its outcome: the file is read through once, by the check, and its key derived once.
void TestCheckedFiles::openJoinsTheRunningCheck() {
    QFETCH(bool, damaged);
    TempRunDir dir;
    const QString path = dir.file(QStringLiteral("thy.dat"));
    // Its salt is new to this run: the one derivation is the first open's, when it is made.
    const int derivedBefore = store_detail::keyDerivationCount();
    QVERIFY(makeMemberTable(path, numberedMembers(300)));
    if (damaged) {
        QByteArray bytes = readBytes(path);
        bytes[bytes.size() / 2 + 300] = char(bytes[bytes.size() / 2 + 300] ^ 0x01);
        QVERIFY(writeBytes(path, bytes));
    }
    QVERIFY(age(path));
    QFile::remove(closedRecord(path));
    g_readThrough.clear();
    g_readThroughsOnMain = 0;
    g_backgroundDelayMs = 300;

    RecordStore store;
    store.verifyFileInBackground(path, kTablePassword);
    QVERIFY(store.checkRunning(path));
    // Asked again (the login window, then the login): the one under way serves.
    store.verifyFileInBackground(path, kTablePassword);
    QCOMPARE(store.openTable(path, kTablePassword), !damaged);
    QVERIFY(!store.checkRunning(path));
    QCOMPARE(g_readThrough, QStringList{QStringLiteral("thy.dat")});
    QCOMPARE(g_readThroughsOnMain, 0);
    QCOMPARE(store_detail::keyDerivationCount() - derivedBefore, 1);
    if (damaged) {
        // Refused again at once while the file stays as the check read it.
        QVERIFY(!store.openTable(path, kTablePassword));
        QCOMPARE(g_readThrough.size(), 1);
        return;
    }
    QVERIFY(store.goToRecord(300));
    QCOMPARE(store.readField(kName), QStringLiteral("会员300"));
    store.closeAll();
    // Opened again in this run: neither read through nor keyed again.
    QVERIFY(store.openTable(path, kTablePassword));
    QCOMPARE(g_readThrough.size(), 1);
    QCOMPARE(store_detail::keyDerivationCount() - derivedBefore, 1);
}

QTEST_GUILESS_MAIN(TestCheckedFiles)
#include "TestCheckedFiles.moc"
