// Whether opening a table file reads it through, from one run of the program to the next: a file
// this program closed as it had checked it (and as its own writes left it) is not read again; any
// other change, or a missing or damaged record of the close, means a full check.
#include "store/FileChecks.h"
#include "store/RecordStore.h"
#include "tests/support/Members.h"
#include "tests/support/TempRunDir.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QtTest>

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
void noteReadThrough(const QString& path) {
    g_readThrough.append(QFileInfo(path).fileName());
}

// Sets the file's modification time an hour back: a file last changed long ago.
bool age(const QString& path) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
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
    void init() {
        g_readThrough.clear();
        RecordStore::setFullCheckHookForTesting(&noteReadThrough);
    }
    void cleanup() { RecordStore::setFullCheckHookForTesting(nullptr); }

    void nextRunChecksAllButAFileLeftAsClosed_data();
    void nextRunChecksAllButAFileLeftAsClosed();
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
    } else if (after == QLatin1String("damage")) {
        QByteArray bytes = readBytes(path);
        for (qsizetype i = bytes.size() / 2 + 300; i < bytes.size() / 2 + 310; ++i)
            bytes[i] = char(bytes[i] ^ 0x01);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QCOMPARE(f.write(bytes), bytes.size());
    }

    g_readThrough.clear();
    RecordStore next;
    QCOMPARE(next.openTable(path, kTablePassword), opens);
    QCOMPARE(!g_readThrough.isEmpty(), readThrough);
    if (!opens)
        return;
    // What the next run reads is the file as it is, whichever way it was opened.
    QVERIFY(next.goToRecord(5));
    QCOMPARE(next.readField(kName),
             during == QLatin1String("write") ? QStringLiteral("改过的名字") : QStringLiteral("会员5"));
    QVERIFY(next.goToRecord(7));
    QCOMPARE(next.readField(kName),
             after == QLatin1String("other") ? QStringLiteral("别人写的") : QStringLiteral("会员7"));
    QCOMPARE(next.recordCount(), 300);
}

QTEST_GUILESS_MAIN(TestCheckedFiles)
#include "TestCheckedFiles.moc"
