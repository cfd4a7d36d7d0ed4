// A table file that other connections (another copy of the program, a checker, a second
// companion creator) use at the same time: records keep their identity across removals, caches
// follow the other connections' commits, the pre-open check never takes a commit under way for
// damage, and the memory of a checked file never vouches for changes made by someone else.
#include "store/RecordStore.h"
#include "store/TableFile.h"
#include "tests/support/TempRunDir.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace quorvel;
using quorvel::test::TempRunDir;

namespace {

const QString kPassword = QStringLiteral("~^!5");
const QString kName = QStringLiteral("NAME");
const QString kNote = QStringLiteral("NOTE");
const QList<FieldDef> kFields{{kName, TextField, 20}, {kNote, TextField, 30}};

// A protected table holding records named 1..n.
bool makeTable(const QString& path, int n) {
    RecordStore store;
    if (!store.createTable(path, kFields) || !store.openTable(path) || !store.setPassword(kPassword))
        return false;
    RecordStore::Transaction tx(store);
    for (int i = 1; i <= n; ++i)
        if (!store.addBlankRecord() || !store.writeField(kName, QString::number(i)))
            return false;
    return tx.commit();
}

// A table of n records named "1" to "n", open on two connections of its own.
struct TwoConnections {
    TempRunDir dir;
    const QString path = dir.file(QStringLiteral("t.dat"));
    RecordStore mine, other;
    bool open(int n) {
        return makeTable(path, n) && mine.openTable(path, kPassword) && other.openTable(path, kPassword);
    }
    // The other connection writes a note into its record n, committed at once.
    bool otherNotes(int n, const QString& text) { return other.goToRecord(n) && other.writeField(kNote, text); }
};

bool removeRecord(RecordStore& store, int n) {
    RecordStore::Transaction tx(store);
    return store.goToRecord(n) && store.deleteRecord() && store.purgeDeleted() && tx.commit();
}

QByteArray metaValue(const QString& path, const char* key) {
    using namespace quorvel::store_detail;
    QString error;
    DbPtr db = openConnection(QFile::encodeName(path), SQLITE_OPEN_READONLY, kPassword.toUtf8(), &error);
    QByteArray value;
    if (db)
        queryText(db.get(), QByteArray("SELECT value FROM quorvel_meta WHERE key = '") + key + "'", &value,
                  &error);
    return value;
}

} // namespace

class TestSharedFiles : public QObject {
    Q_OBJECT
  private slots:
    void identitySurvivesRemovalsByAnotherConnection();
    void recordLastSeenIsFoundAgainAfterOthersRemove();
    void transactionStartFollowsOthersWrites();
    void countFollowsOthersAfterChangesOfEveryKind();
    void firstFormatFileGetsIdentitiesInPlace();
    void checkWhileAnotherConnectionCommits();
    void twoCreatorsOfOneCompanion();
    void pageOverwrittenWhileOpenIsCheckedAtTheNextOpen();
};

void TestSharedFiles::identitySurvivesRemovalsByAnotherConnection() {
    TwoConnections t;
    QVERIFY(t.open(5));
    RecordStore& mine = t.mine;
    RecordStore& other = t.other;
    QCOMPARE(mine.recordCount(), 5);
    QVERIFY(mine.goToRecord(4));
    const qint64 fourth = mine.currentRecordId();
    QVERIFY(mine.goToRecord(2));
    const qint64 second = mine.currentRecordId();
    QVERIFY(mine.goToRecord(5));
    const qint64 fifth = mine.currentRecordId();
    QVERIFY(fourth > 0 && second > 0 && fifth > 0 && fourth != second);

    // The other connection removes record 2: the count this one reports follows, the fourth
    // record is found under its new number, the removed one nowhere.
    QVERIFY(removeRecord(other, 2));
    QCOMPARE(mine.recordCount(), 4);
    QCOMPARE(mine.goToRecordId(fourth), 3);
    QCOMPARE(mine.readField(kName), QStringLiteral("4"));
    QCOMPARE(mine.currentRecord(), 3);
    QCOMPARE(mine.goToRecordId(second), 0);
    QCOMPARE(mine.currentRecord(), 0);

    // A write to a record the other connection removed meanwhile fails and touches nothing.
    QCOMPARE(mine.goToRecordId(fourth), 3);
    QVERIFY(removeRecord(other, 3));
    QVERIFY(!mine.writeField(kNote, QStringLiteral("lost")));
    {
        RecordStore::Transaction tx(mine); // reads the file again: the record is gone
        QCOMPARE(mine.currentRecord(), 0);
        QVERIFY(!mine.writeField(kNote, QStringLiteral("lost")));
    }
    for (int n = 1; n <= other.recordCount(); ++n) {
        QVERIFY(other.goToRecord(n));
        QCOMPARE(other.readField(kNote), QString());
    }

    // An identity is never given again, not even that of the last record once it is removed.
    QVERIFY(removeRecord(other, other.recordCount()));
    QVERIFY(mine.addBlankRecord());
    QVERIFY(mine.currentRecordId() > fifth);
    QCOMPARE(mine.currentRecord(), 3);
    QCOMPARE(other.recordCount(), 3);
}

// A record is read again first by the number it was last seen at (a charge right after the
// lookup): that must still give its new position, its own values, or nothing once it is gone.
void TestSharedFiles::recordLastSeenIsFoundAgainAfterOthersRemove() {
    TwoConnections t;
    QVERIFY(t.open(6));
    RecordStore& mine = t.mine;
    RecordStore& other = t.other;
    QVERIFY(mine.goToRecord(2));
    const qint64 second = mine.currentRecordId();
    QVERIFY(mine.goToRecord(5));
    const qint64 fifth = mine.currentRecordId();

    QVERIFY(removeRecord(other, 1));
    QVERIFY(removeRecord(other, 2)); // the third as first made
    QCOMPARE(mine.goToRecordId(fifth), 3);
    QCOMPARE(mine.readField(kName), QStringLiteral("5"));
    {
        RecordStore::Transaction tx(mine);
        QCOMPARE(mine.goToRecordId(fifth), 3);
        QVERIFY(mine.writeField(kNote, QStringLiteral("seen")));
        QVERIFY(tx.commit());
    }
    QVERIFY(other.goToRecord(3));
    QCOMPARE(other.readField(kNote), QStringLiteral("seen"));

    QCOMPARE(mine.goToRecordId(second), 1);
    QVERIFY(removeRecord(other, 1));
    QCOMPARE(mine.goToRecordId(second), 0);
    QCOMPARE(mine.currentRecord(), 0);
    QCOMPARE(mine.goToRecordId(fifth), 2);
    QCOMPARE(mine.readField(kName), QStringLiteral("5"));
}

// A transaction starts from the file as others left it: the current record is read again, or,
// for a caller that makes its own record current first, none is current (never stale values).
void TestSharedFiles::transactionStartFollowsOthersWrites() {
    TwoConnections t;
    QVERIFY(t.open(3));
    RecordStore& mine = t.mine;
    RecordStore& other = t.other;
    QVERIFY(mine.goToRecord(2));
    const qint64 second = mine.currentRecordId();

    QVERIFY(t.otherNotes(2, QStringLiteral("a")));
    {
        RecordStore::Transaction tx(mine);
        QVERIFY(tx.isActive());
        QCOMPARE(mine.currentRecordId(), second);
        QCOMPARE(mine.readField(kNote), QStringLiteral("a"));
    }
    QVERIFY(t.otherNotes(2, QStringLiteral("b")));
    {
        RecordStore::Transaction tx(mine, RecordStore::Transaction::Current::Replaced);
        QVERIFY(tx.isActive());
        QCOMPARE(mine.currentRecord(), 0);
        QCOMPARE(mine.readField(kNote), QString());
        QVERIFY(!mine.writeField(kNote, QStringLiteral("lost")));
    }
    QCOMPARE(mine.goToRecordId(second), 2);
    QCOMPARE(mine.readField(kNote), QStringLiteral("b"));
    {
        // Nobody wrote since: the record stays current, as read.
        RecordStore::Transaction tx(mine, RecordStore::Transaction::Current::Replaced);
        QCOMPARE(mine.currentRecordId(), second);
        QCOMPARE(mine.readField(kNote), QStringLiteral("b"));
        QVERIFY(mine.writeField(kNote, QStringLiteral("c")));
        QVERIFY(tx.commit());
    }
    QVERIFY(other.goToRecord(2));
    QCOMPARE(other.readField(kNote), QStringLiteral("c"));
}

// Another connection's commit may change values only, or add or remove records: the count and
// the numbers follow each, whatever this connection did itself in between.
void TestSharedFiles::countFollowsOthersAfterChangesOfEveryKind() {
    TwoConnections t;
    QVERIFY(t.open(4));
    RecordStore& mine = t.mine;
    RecordStore& other = t.other;
    QCOMPARE(mine.recordCount(), 4);

    QVERIFY(t.otherNotes(2, QStringLiteral("a")));
    QCOMPARE(mine.recordCount(), 4);
    QVERIFY(mine.goToRecord(2));
    QCOMPARE(mine.readField(kNote), QStringLiteral("a"));

    QVERIFY(other.addBlankRecord());
    QCOMPARE(mine.recordCount(), 5);
    QVERIFY(t.otherNotes(1, QStringLiteral("b")));
    QVERIFY(removeRecord(other, 1));
    QCOMPARE(mine.recordCount(), 4);
    QVERIFY(mine.goToRecord(1));
    QCOMPARE(mine.readField(kName), QStringLiteral("2"));

    // Its own addition, then another's change of values, then another's removal.
    QVERIFY(mine.addBlankRecord());
    QCOMPARE(mine.recordCount(), 5);
    QVERIFY(t.otherNotes(2, QStringLiteral("c")));
    QCOMPARE(mine.recordCount(), 5);
    QVERIFY(removeRecord(other, 5));
    QCOMPARE(mine.recordCount(), 4);
    QVERIFY(t.otherNotes(3, QStringLiteral("d")));
    QCOMPARE(mine.recordCount(), 4);
    QVERIFY(mine.goToRecord(3));
    QCOMPARE(mine.readField(kName), QStringLiteral("4"));
    QCOMPARE(mine.readField(kNote), QStringLiteral("d"));
    QVERIFY(mine.goToRecord(2));
    QCOMPARE(mine.readField(kNote), QStringLiteral("c"));
    QVERIFY(!mine.goToRecord(5));
}

void TestSharedFiles::firstFormatFileGetsIdentitiesInPlace() {
    using namespace quorvel::store_detail;
    TempRunDir dir;
    const QString path = dir.file(QStringLiteral("old.dat"));
    const QByteArray key = kPassword.toUtf8();
    // A file as the first format made it: no identity column.
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QString error;
    QVERIFY2(buildTable(QFile::encodeName(path), key, kFields, nullptr, false, &error), qPrintable(error));
    {
        DbPtr db = openConnection(QFile::encodeName(path), SQLITE_OPEN_READWRITE, key, &error);
        QVERIFY(db);
        QVERIFY(exec(db.get(),
                     "INSERT INTO records(rn, f1, f2) VALUES(1, 'a', 'x'), (2, 'b', 'y'), (3, 'c', 'z')",
                     &error));
    }
    QCOMPARE(metaValue(path, "version"), QByteArray("1"));

    RecordStore store;
    QVERIFY2(store.openTable(path, kPassword, kFields), qPrintable(store.lastError()));
    QCOMPARE(metaValue(path, "version"), QByteArray("3"));
    QCOMPARE(store.recordCount(), 3);
    for (int n = 1; n <= 3; ++n) {
        QVERIFY(store.goToRecord(n));
        QCOMPARE(store.currentRecordId(), qint64(n));
        QCOMPARE(store.readRecord(),
                 (QStringList{QString(QChar(u'a' + n - 1)), QString(QChar(u'x' + n - 1))}));
    }
    QVERIFY(store.addBlankRecord());
    QCOMPARE(store.currentRecordId(), qint64(4));
    QVERIFY(store.goToRecord(1) && store.deleteRecord() && store.purgeDeleted());
    QCOMPARE(store.goToRecordId(3), 2);
    QCOMPARE(store.readField(kName), QStringLiteral("c"));
    store.closeAll();
    // Opens again as it is now, and the engine finds it sound.
    QVERIFY(store.verifyFile(path, kPassword));
    QVERIFY(store.openTable(path, kPassword, kFields));
    QVERIFY(store.integrityCheck());
    QCOMPARE(store.recordCount(), 3);
}

void TestSharedFiles::checkWhileAnotherConnectionCommits() {
    TempRunDir dir;
    const QString path = dir.file(QStringLiteral("busy.dat"));
    QVERIFY(makeTable(path, 1000));
    std::atomic<bool> stop{false};
    std::atomic<int> commits{0};
    std::atomic<bool> writerFailed{false};
    // Removals, additions, and a third of the table rewritten in one commit: large commits.
    std::thread writer([&] {
        RecordStore store;
        if (!store.openTable(path, kPassword)) {
            writerFailed = true;
            return;
        }
        for (int i = 0; i < 150 && !stop; ++i) {
            bool ok = removeRecord(store, 1 + i % 50);
            RecordStore::Transaction tx(store);
            ok = ok && store.addBlankRecord() && store.writeField(kName, QStringLiteral("new"));
            for (int n = 1 + i % 3; ok && n <= store.recordCount(); n += 3)
                ok = store.goToRecord(n) && store.writeField(kNote, QString::number(i));
            ok = ok && tx.commit();
            if (!ok) {
                writerFailed = true;
                return;
            }
            ++commits;
        }
    });
    int checks = 0, refused = 0;
    QString why;
    RecordStore checker;
    while (commits < 150 && !writerFailed) {
        if (!checker.verifyFile(path, kPassword)) {
            ++refused;
            why = QStringLiteral("verifyFile");
        }
        if (!checker.openTable(path, kPassword)) {
            ++refused;
            why = checker.lastError();
        }
        checker.closeAll();
        ++checks;
    }
    stop = true;
    writer.join();
    QVERIFY(!writerFailed);
    qInfo("%d checks and opens during %d commits", checks, commits.load());
    QVERIFY2(refused == 0, qPrintable(QStringLiteral("%1 refused, last: %2").arg(refused).arg(why)));
    QVERIFY(checks > 10);
}

void TestSharedFiles::twoCreatorsOfOneCompanion() {
    TempRunDir dir;
    const QString path = dir.file(QStringLiteral("main.dat"));
    const QString companion = dir.file(QStringLiteral("entries.dat"));
    QVERIFY(makeTable(path, 2));
    const QList<FieldDef> entryFields{{QStringLiteral("TIME"), TextField, 19}, {kNote, TextField, 30}};
    for (int round = 0; round < 12; ++round) {
        QFile::remove(companion);
        RecordStore first, second;
        QVERIFY(first.openTable(path, kPassword) && second.openTable(path, kPassword));
        std::atomic<int> ready{0};
        bool ok[2] = {false, false};
        auto create = [&](RecordStore* store, bool* result) {
            ++ready;
            while (ready < 2) {
            }
            *result = store->attachCompanion(companion, entryFields, {{QStringLiteral("TIME")}});
        };
        std::thread a(create, &first, &ok[0]);
        std::thread b(create, &second, &ok[1]);
        a.join();
        b.join();
        QVERIFY2(ok[0] && ok[1], qPrintable(first.lastError() + QStringLiteral(" / ") + second.lastError()));
        {
            RecordStore::Transaction tx(first);
            QVERIFY(
                first.appendCompanionRecord({QStringLiteral("2024-01-01 00:00:00"), QStringLiteral("a")}));
            QVERIFY(tx.commit());
        }
        QCOMPARE(second.countCompanionRecords({}), 1);
    }
    // No half-made file is left behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 2);
}

void TestSharedFiles::pageOverwrittenWhileOpenIsCheckedAtTheNextOpen() {
    TempRunDir dir;
    const QString path = dir.file(QStringLiteral("t.dat"));
    QVERIFY(makeTable(path, 400));
    RecordStore store;
    QVERIFY(store.verifyFile(path, kPassword));
    QThread::msleep(100); // past the file clock's granularity
    QVERIFY(store.openTable(path, kPassword));
    QVERIFY(store.goToRecord(1));
    QVERIFY(store.writeField(kNote, QStringLiteral("ours"))); // our own write keeps the memory
    QThread::msleep(100);
    store.closeAll();
    QVERIFY(store.openTable(path, kPassword));
    // Someone else overwrites a page while the table is open.
    const qint64 size = QFileInfo(path).size();
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.seek((size / 2048) * 1024 + 100)); // a page in the middle, which an open does not read
        QVERIFY(f.write(QByteArray(64, '\x5a')) == 64);
    }
    QThread::msleep(100);
    store.closeAll();
    QVERIFY(!store.openTable(path, kPassword));
    QVERIFY(!store.verifyFile(path, kPassword));
}

QTEST_GUILESS_MAIN(TestSharedFiles)
#include "TestSharedFiles.moc"
