// Record numbers after removals: positions 1..N in insertion order, every other record keeping
// its values and identity, the same numbering seen by a second connection and after a reopen; a
// file of the earlier format brought up to date with its indexes; a damaged numbering refused.
#include "store/RecordStore.h"
#include "store/TableFile.h"
#include "tests/support/TempRunDir.h"
#include "text/Gbk.h"

#include <QFile>
#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <vector>

using namespace quorvel;
using quorvel::test::readBytes;
using quorvel::test::TempRunDir;
using quorvel::test::writeBytes;

namespace {

// The key that makeTable sets on each new table and that every later open uses, whether through
// RecordStore or through the raw connections below, so all of them reach the same file.
const QString kPassword = QStringLiteral("~^!5");
const QString kCard = QStringLiteral("CARD");
const QString kName = QStringLiteral("NAME");
const QString kNote = QStringLiteral("NOTE");

// CARD and NAME are looked up, NOTE never.
QList<FieldDef> fieldList() {
    // The fields go in file order, which the index names records_f1 to records_f3 checked below
    // follow; only the third is unsearched, so a newly made table gets no index on it.
    QList<FieldDef> f{{kCard, TextField, 20}, {kName, TextField, 20}, {kNote, TextField, 20}};
    f[2].searched = false;
    return f;
}

#ifdef QUORVEL_SMALL_TABLES
// The record count of the shared table; every position list in removalKeepsEveryOtherRecord_data
// is derived from it.
constexpr int kLarge = 3000;
#else
constexpr int kLarge = 20000;
#endif

// What a record holds, by its tag (1, 2, ... in insertion order).
QString cardOf(int tag) {
    // Cards are unique per tag (tag 7 gives 50000007), so a card lookup has at most one answer,
    // which comparePositions relies on when it expects findAll to return exactly one position.
    return QString::number(50000000 + tag);
}
QString nameOf(int tag) {
    // Names are unique per tag as well, so a name lookup also has one answer.
    return QStringLiteral("会员%1").arg(tag);
}
QString noteOf(int tag) {
    // Notes repeat every 97 tags (tags 3 and 100 both give n3), so a note lookup can match several
    // records and the next match has to be worked out from the model.
    return QStringLiteral("n%1").arg(tag % 97);
}

// The blank record becomes current and is then filled; the && chain stops at the first failing
// call and returns false.
bool append(RecordStore& store, int tag) {
    return store.addBlankRecord() && store.writeField(kCard, cardOf(tag)) &&
           store.writeField(kName, nameOf(tag)) && store.writeField(kNote, noteOf(tag));
}

// The same record appended whole, in one statement.
bool appendWhole(RecordStore& store, int tag) {
    // The values are listed in field order: card, name, note.
    return store.appendRecord({cardOf(tag), nameOf(tag), noteOf(tag)});
}

// How the additions of a case are made.
enum class Adding { FieldByField, Whole, SeveralWhole };

// Creates, opens and keys the table, then adds tags 1 to n in one transaction, so each position
// starts out equal to its tag; any failure returns before the commit.
bool makeTable(const QString& path, int n) {
    RecordStore store;
    if (!store.createTable(path, fieldList()) || !store.openTable(path) || !store.setPassword(kPassword))
        return false;
    RecordStore::Transaction tx(store);
    for (int tag = 1; tag <= n; ++tag)
        if (!append(store, tag))
            return false;
    return tx.commit();
}

// Removes the records at these positions (1-based, as they are before the removal) in one purge.
bool removeAt(RecordStore& store, QList<int> positions) {
    // Every goToRecord runs before purgeDeleted, so all positions refer to the numbering as it was
    // before this removal, and callers may pass them in any order.
    RecordStore::Transaction tx(store);
    for (int p : positions)
        if (!store.goToRecord(p) || !store.deleteRecord())
            return false;
    return store.purgeDeleted() && tx.commit();
}

// Every record read by one statement against the model: position p holds tag model[p - 1].
QString compareAll(RecordStore& store, const std::vector<int>& model) {
    // Checked first, so a wrong count is reported plainly rather than as a mismatch at some
    // position.
    if (store.recordCount() != int(model.size()))
        return QStringLiteral("count %1, expected %2").arg(store.recordCount()).arg(model.size());
    QString problem;
    int expectedRecord = 1;
    const bool read =
        store.readRecords(1, int(model.size()), [&](int record, std::span<const QByteArrayView> v) {
            // Only the first mismatch is kept, so the message names the earliest bad record.
            if (!problem.isEmpty())
                return;
            // Records are 1-based: record 1 holds model[0].
            const int tag = model[size_t(record - 1)];
            // expectedRecord makes sure the callbacks arrive in ascending order with no skips;
            // values arrive as raw bytes, so the expected text is encoded with toGbk before
            // comparing.
            if (record != expectedRecord++ || v[0] != toGbk(cardOf(tag)) || v[1] != toGbk(nameOf(tag)) ||
                v[2] != toGbk(noteOf(tag)))
                problem = QStringLiteral("record %1 holds %2, expected tag %3")
                              .arg(record)
                              .arg(QString::fromLatin1(v[0].toByteArray()))
                              .arg(tag);
        });
    if (!read)
        return QStringLiteral("readRecords failed: ") + store.lastError();
    // Catches a read that succeeded but delivered fewer records than asked for: after all N
    // callbacks, expectedRecord is N + 1.
    if (problem.isEmpty() && expectedRecord != int(model.size()) + 1)
        problem = QStringLiteral("readRecords gave %1 records").arg(expectedRecord - 1);
    // An empty string means agreement; callers compare it with QString().
    return problem;
}

// Lookups and go-tos at these positions agree with the model.
QString comparePositions(RecordStore& store, const std::vector<int>& model, const QList<int>& positions) {
    for (int p : positions) {
        // Positions from around() can fall outside the table, such as 0 or count + 1, and are
        // skipped here.
        if (p < 1 || p > int(model.size()))
            continue;
        const int tag = model[size_t(p - 1)];
        if (!store.goToRecord(p) || store.readField(kCard) != cardOf(tag) || store.currentRecord() != p)
            return QStringLiteral("goToRecord(%1) does not give tag %2").arg(p).arg(tag);
        // A start of p must still find p, so the start position counts as part of the search.
        if (store.findFirst(kCard, cardOf(tag)) != p || store.findFirst(kName, nameOf(tag), p) != p ||
            store.findAll(kCard, cardOf(tag)) != QList<int>{p})
            return QStringLiteral("lookup of tag %1 does not give %2").arg(tag).arg(p);
        // Starting one past p must find nothing, because cards are unique; 0 means no match.
        if (store.findFirst(kCard, cardOf(tag), p + 1) != 0)
            return QStringLiteral("lookup of tag %1 after %2 finds one").arg(tag).arg(p);
        // The unindexed field is looked up by a scan: the same answer.
        int next = -1;
        // next starts at -1 so that a call which never sets it shows up as a mismatch.
        const int byNote = store.goToFirst(kNote, noteOf(tag), p, &next);
        if (byNote != p || store.readField(kName) != nameOf(tag))
            return QStringLiteral("lookup by note from %1 gives %2").arg(p).arg(byNote);
        const auto later =
            std::find_if(model.begin() + p, model.end(), [&](int t) { return noteOf(t) == noteOf(tag); });
        // Turns the found index back into a 1-based position (index 99 gives 100), or 0 when no
        // later record shares the note.
        const int expectedNext = later == model.end() ? 0 : int(later - model.begin()) + 1;
        if (next != expectedNext)
            return QStringLiteral("next match after %1 is %2, expected %3")
                .arg(p)
                .arg(next)
                .arg(expectedNext);
    }
    return {};
}

QList<int> around(const QList<int>& spots, int count) {
    // Both ends, the two positions next to the ends, and two on either side of each spot;
    // duplicates and out-of-range values are left for the callers to skip.
    QList<int> out{1, 2, count - 1, count};
    for (int s : spots)
        for (int d = -2; d <= 2; ++d)
            out.append(s + d);
    return out;
}

// Uses its own read-only connection rather than RecordStore, so the list shows what the file
// holds; automatic sqlite_ indexes are left out, and ORDER BY keeps the list comparable. On
// failure the list is empty.
QList<QByteArray> indexNames(const QString& path) {
    using namespace quorvel::store_detail;
    QString error;
    DbPtr db = openConnection(QFile::encodeName(path), SQLITE_OPEN_READONLY, kPassword.toUtf8(), &error);
    QList<QByteArray> out;
    Stmt s;
    if (db &&
        s.prepare(db.get(), "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'records' "
                            "AND name NOT LIKE 'sqlite_%' ORDER BY name"))
        while (s.step() == SQLITE_ROW)
            out.append(s.columnBlob(0));
    return out;
}

// Runs SQL text, which may hold several statements, on a read-write connection; on failure it
// warns with the error and returns false.
bool runSql(const QString& path, const char* sql) {
    using namespace quorvel::store_detail;
    QString error;
    DbPtr db = openConnection(QFile::encodeName(path), SQLITE_OPEN_READWRITE, kPassword.toUtf8(), &error);
    if (!db || !exec(db.get(), sql, &error)) {
        qWarning() << error;
        return false;
    }
    return true;
}

// Returns an empty array if the open or the query fails.
QByteArray version(const QString& path) {
    using namespace quorvel::store_detail;
    QString error;
    DbPtr db = openConnection(QFile::encodeName(path), SQLITE_OPEN_READONLY, kPassword.toUtf8(), &error);
    QByteArray v;
    if (db)
        queryText(db.get(), "SELECT value FROM quorvel_meta WHERE key = 'version'", &v, &error);
    return v;
}

// The file as the previous version of the program left it: contiguous numbers, no gap list, no
// index of marked records, an index on every text field.
const char* const kEarlierFormat = "BEGIN;"
                                   "DROP TABLE quorvel_gaps;"
                                   "DROP INDEX records_deleted;"
                                   "CREATE INDEX IF NOT EXISTS records_f3 ON records(f3);"
                                   "UPDATE quorvel_meta SET value = CAST('2' AS BLOB) WHERE key = 'version';"
                                   "COMMIT;";

} // namespace

// Lets Adding be used as a data column with QTest::addColumn and QFETCH.
Q_DECLARE_METATYPE(Adding)

class TestRecordNumbers : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void removalKeepsEveryOtherRecord_data();
    void removalKeepsEveryOtherRecord();
    void removalsAndAdditionsFollowAModel_data();
    void removalsAndAdditionsFollowAModel();
    void removingTheLastRecordDoesNotGiveItsNumberAgain();
    void earlierFormatIsBroughtUpOnOpen();
    void damagedNumberingIsRefused_data();
    void damagedNumberingIsRefused();

  private:
    // Holds the large table for the whole run.
    TempRunDir m_dir;
    QString m_large; // kLarge records, made once and copied by each case
};

void TestRecordNumbers::initTestCase() {
    m_large = m_dir.file(QStringLiteral("large.dat"));
    // Built once because it is large; each case copies it before changing anything.
    QVERIFY(makeTable(m_large, kLarge));
}

void TestRecordNumbers::removalKeepsEveryOtherRecord_data() {
    QTest::addColumn<QList<int>>("positions");
    // Each list is in ascending order, which the spots calculation in the test relies on.
    QTest::newRow("end") << QList<int>{kLarge};
    QTest::newRow("middle") << QList<int>{kLarge / 2};
    QTest::newRow("start") << QList<int>{1};
    QTest::newRow("start, middle and end at once") << QList<int>{1, kLarge / 2, kLarge};
    QTest::newRow("neighbours") << QList<int>{kLarge / 3, kLarge / 3 + 1, kLarge / 3 + 2};
}

void TestRecordNumbers::removalKeepsEveryOtherRecord() {
    QFETCH(QList<int>, positions);
    TempRunDir dir;
    const QString path = dir.file(QStringLiteral("t.dat"));
    // Works on a copy so the shared file stays whole for the following rows.
    QVERIFY(QFile::copy(m_large, path));

    // Before any removal, each position holds the tag with the same number.
    std::vector<int> model(kLarge);
    for (int i = 0; i < kLarge; ++i)
        model[size_t(i)] = i + 1;
    RecordStore mine, other;
    QVERIFY2(mine.openTable(path, kPassword, fieldList()), qPrintable(mine.lastError()));
    QVERIFY(other.openTable(path, kPassword, fieldList()));
    // This connection reads before the removal, so the test also checks that it sees the change
    // made by the other connection.
    QCOMPARE(other.recordCount(), kLarge); // the other connection has looked before the removal

    // Identities of records around the removed ones, to be found again at their new numbers.
    std::vector<std::pair<int, qint64>> kept; // tag, identity
    for (int p : around(positions, kLarge)) {
        if (p < 1 || p > kLarge || positions.contains(p))
            continue;
        QVERIFY(mine.goToRecord(p));
        // While the model still equals the positions, p is also the record's tag.
        kept.push_back({p, mine.currentRecordId()});
    }
    QVERIFY(mine.goToRecord(positions.first()));
    // With positions equal to tags, this is the identity of the record whose tag is
    // positions.first().
    const qint64 removedId = mine.currentRecordId();

    QVERIFY2(removeAt(mine, positions), qPrintable(mine.lastError()));
    QList<int> descending = positions;
    // Erased from the back so that earlier erasures do not shift later ones; erasing {1, 10000}
    // from the front would remove what was position 10001.
    std::sort(descending.begin(), descending.end(), std::greater<>());
    for (int p : descending)
        model.erase(model.begin() + (p - 1));
    QList<int> spots;
    // The new position of the record that followed each removed one: {1, 10000, 20000} gives {1,
    // 9999, 19998}.
    for (int i = 0; i < positions.size(); ++i)
        spots.append(positions[i] - i);

    // Both the connection that removed and the one that only looked must give the same answers.
    for (RecordStore* store : {&mine, &other}) {
        QCOMPARE(compareAll(*store, model), QString());
        QCOMPARE(comparePositions(*store, model, around(spots, int(model.size()))), QString());
        for (const auto& [tag, id] : kept) {
            // The new position of the tag in the model, which goToRecordId must return for its
            // kept identity.
            const int expected = int(std::find(model.begin(), model.end(), tag) - model.begin()) + 1;
            QCOMPARE(store->goToRecordId(id), expected);
            QCOMPARE(store->readField(kCard), cardOf(tag));
        }
        // The removed identity is no longer found, and its card, the tag equal to its old
        // position, is gone too.
        QCOMPARE(store->goToRecordId(removedId), 0);
        QCOMPARE(store->findFirst(kCard, cardOf(positions.first())), 0);
    }

    // The numbering is the file's: a store opening it afresh sees the same.
    mine.closeAll();
    other.closeAll();
    RecordStore fresh;
    QVERIFY(fresh.openTable(path, kPassword, fieldList()));
    QCOMPARE(compareAll(fresh, model), QString());
    QVERIFY(fresh.integrityCheck());
    // A new record goes after every other.
    QVERIFY(append(fresh, kLarge + 1));
    model.push_back(kLarge + 1);
    // The new tag has to land at the last position, one past the survivors.
    QCOMPARE(fresh.currentRecord(), int(model.size()));
    QCOMPARE(comparePositions(fresh, model, {int(model.size()), int(model.size()) - 1}), QString());
}

void TestRecordNumbers::removalsAndAdditionsFollowAModel_data() {
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("initial");
    QTest::addColumn<Adding>("adding");
    QTest::newRow("small table, many removals") << quint32(7) << 40 << Adding::FieldByField;
    QTest::newRow("empties itself") << quint32(11) << 12 << Adding::FieldByField;
    QTest::newRow("larger table") << quint32(2024) << 400 << Adding::FieldByField;
    QTest::newRow("whole records, small table") << quint32(7) << 40 << Adding::Whole;
    QTest::newRow("whole records, empties itself") << quint32(11) << 12 << Adding::Whole;
    QTest::newRow("several whole records a transaction") << quint32(2024) << 400 << Adding::SeveralWhole;
    QTest::newRow("several whole records, empties itself") << quint32(11) << 12 << Adding::SeveralWhole;
}

// Adds and removals in random order, some outside a transaction, some several in one purge; after
// each, both connections and every lookup agree with a plain list.
void TestRecordNumbers::removalsAndAdditionsFollowAModel() {
    QFETCH(quint32, seed);
    QFETCH(int, initial);
    QFETCH(Adding, adding);
    TempRunDir dir;
    const QString path = dir.file(QStringLiteral("t.dat"));
    QVERIFY(makeTable(path, initial));
    std::vector<int> model(static_cast<size_t>(initial));
    for (int i = 0; i < initial; ++i)
        model[size_t(i)] = i + 1;
    int nextTag = initial + 1;
    QRandomGenerator rng(seed);
    RecordStore a, b;
    QVERIFY(a.openTable(path, kPassword, fieldList()));
    QVERIFY(b.openTable(path, kPassword, fieldList()));
    // A random writer each step; kind 0 out of 5 adds (and so does an empty table), kind 1 removes
    // one record, and kinds 2 to 4 remove a batch.
    for (int step = 0; step < 40; ++step) {
        RecordStore& writer = rng.bounded(2) ? a : b;
        const int n = int(model.size());
        const int kind = rng.bounded(5);
        if (n == 0 || kind == 0) {
            RecordStore::Transaction tx(writer);
            // SeveralWhole adds three records in one transaction; the other modes add one.
            const int added = adding == Adding::SeveralWhole ? 3 : 1;
            for (int k = 0; k < added; ++k) {
                QVERIFY(adding == Adding::FieldByField ? append(writer, nextTag)
                                                       : appendWhole(writer, nextTag));
                // Each added record must become current at the last position.
                QCOMPARE(writer.currentRecord(), int(model.size()) + 1);
                QCOMPARE(writer.readField(kName), nameOf(nextTag));
                model.push_back(nextTag++);
            }
            QVERIFY(tx.commit());
        } else if (kind == 1) {
            // One removal without a transaction of its own.
            const int p = 1 + int(rng.bounded(n));
            QVERIFY(writer.goToRecord(p) && writer.deleteRecord() && writer.purgeDeleted());
            model.erase(model.begin() + (p - 1));
        } else {
            QList<int> ps;
            // One to three random positions; repeats are dropped, so the batch can come out
            // smaller.
            for (int k = 0, m = 1 + int(rng.bounded(3)); k < m; ++k) {
                const int p = 1 + int(rng.bounded(n));
                if (!ps.contains(p))
                    ps.append(p);
            }
            QVERIFY2(removeAt(writer, ps), qPrintable(writer.lastError()));
            // removeAt takes the unsorted list because its positions are all read before the
            // purge; the model needs them from the back.
            std::sort(ps.begin(), ps.end(), std::greater<>());
            for (int p : ps)
                model.erase(model.begin() + (p - 1));
        }
        for (RecordStore* store : {&a, &b}) {
            const QString all = compareAll(*store, model);
            QVERIFY2(all.isEmpty(), qPrintable(QStringLiteral("step %1: %2").arg(step).arg(all)));
            const int count = int(model.size());
            // count / 2 is 0 for a single record and everything is 0 for an empty table;
            // comparePositions skips those.
            const QString some = comparePositions(*store, model, {1, count / 2, count});
            QVERIFY2(some.isEmpty(), qPrintable(QStringLiteral("step %1: %2").arg(step).arg(some)));
        }
    }
    a.closeAll();
    b.closeAll();
    RecordStore fresh;
    QVERIFY(fresh.openTable(path, kPassword, fieldList()));
    // The final numbering must survive closing both connections.
    QCOMPARE(compareAll(fresh, model), QString());
}

void TestRecordNumbers::removingTheLastRecordDoesNotGiveItsNumberAgain() {
    TempRunDir dir;
    const QString path = dir.file(QStringLiteral("t.dat"));
    QVERIFY(makeTable(path, 3));
    RecordStore store;
    QVERIFY(store.openTable(path, kPassword, fieldList()));
    QVERIFY(store.goToRecord(3));
    const qint64 third = store.currentRecordId();
    QVERIFY(removeAt(store, {3}));
    // After the last record is removed, the new record takes position 3 again but must get a
    // newer, greater identity.
    QVERIFY(append(store, 4));
    QCOMPARE(store.currentRecord(), 3);
    QVERIFY(store.currentRecordId() > third);
    QCOMPARE(store.goToRecordId(third), 0);
    // Then the first: the rest move up by one.
    QVERIFY(removeAt(store, {1}));
    // Tags 2 and 4 now sit at positions 1 and 2.
    QCOMPARE(compareAll(store, {2, 4}), QString());
    store.closeAll();
    RecordStore again;
    QVERIFY(again.openTable(path, kPassword, fieldList()));
    QCOMPARE(compareAll(again, {2, 4}), QString());
    // A whole record appended after the last one was removed: the same rule.
    QVERIFY(again.goToRecord(2));
    const qint64 fourth = again.currentRecordId();
    QVERIFY(removeAt(again, {2}));
    // The same rule for a record appended whole: position 2 is reused, but the identity is not.
    QVERIFY(appendWhole(again, 5));
    QCOMPARE(again.currentRecord(), 2);
    QVERIFY(again.currentRecordId() > fourth);
    QCOMPARE(again.goToRecordId(fourth), 0);
    QCOMPARE(compareAll(again, {2, 5}), QString());
}

void TestRecordNumbers::earlierFormatIsBroughtUpOnOpen() {
    TempRunDir dir;
    const QString path = dir.file(QStringLiteral("t.dat"));
    QVERIFY(makeTable(path, 50));
    // A table made with fieldList has indexes on f1 and f2 but none on the unsearched f3.
    const QList<QByteArray> made = indexNames(path);
    QVERIFY2(made.contains("records_f1") && made.contains("records_f2") && !made.contains("records_f3"),
             made.join(' ').constData());
    QVERIFY(runSql(path, kEarlierFormat));
    QCOMPARE(version(path), QByteArray("2"));
    QVERIFY(indexNames(path).contains("records_f3"));

    // Opened with the caller's field list, the unsearched field's index goes; the records and
    // their numbers stay.
    const QString copy = dir.file(QStringLiteral("copy.dat"));
    // Copied before any open, so the second half starts from an earlier-format file no store has
    // touched.
    QVERIFY(QFile::copy(path, copy));
    {
        RecordStore store;
        // Opening with a field list raises the version to 3, adds records_deleted and records_uid,
        // and drops records_f3.
        QVERIFY2(store.openTable(path, kPassword, fieldList()), qPrintable(store.lastError()));
        QCOMPARE(version(path), QByteArray("3"));
        QCOMPARE(indexNames(path),
                 (QList<QByteArray>{"records_deleted", "records_f1", "records_f2", "records_uid"}));
        std::vector<int> model(50);
        for (int i = 0; i < 50; ++i)
            model[size_t(i)] = i + 1;
        QCOMPARE(compareAll(store, model), QString());
        QVERIFY(removeAt(store, {10}));
        // Tag 10 sat at position 10, which is index 9; positions 9 and 10 now lie on either side
        // of the gap and 49 is the new last.
        model.erase(model.begin() + 9);
        QCOMPARE(comparePositions(store, model, {9, 10, 49}), QString());
        QVERIFY(store.integrityCheck());
    }
    // Without it, the indexes stay as they are; and a file already up to date keeps its own
    // indexes whatever the caller's list says (opening it changes nothing).
    {
        RecordStore store;
        // Without a field list the file is still raised to version 3, but the f3 index stays.
        QVERIFY(store.openTable(copy, kPassword));
        QCOMPARE(version(copy), QByteArray("3"));
        QVERIFY(indexNames(copy).contains("records_f3"));
    }
    // Taken after the upgrade, so the next open, with a field list, is expected not to change a
    // single byte.
    const QByteArray upToDate = readBytes(copy);
    RecordStore store;
    QVERIFY(store.openTable(copy, kPassword, fieldList()));
    QVERIFY(indexNames(copy).contains("records_f3"));
    // Tag 12 is the first record noted n12; the next would be tag 109, beyond the 50 records.
    QCOMPARE(store.findFirst(kNote, noteOf(12)), 12);
    store.closeAll();
    QCOMPARE(readBytes(copy), upToDate);
}

void TestRecordNumbers::damagedNumberingIsRefused_data() {
    // Earlier format: the file as the previous version left it, whose upgrade takes the numbers
    // to be 1..count; otherwise one record removed (a gap at 2) before the tampering.
    QTest::addColumn<bool>("earlier");
    QTest::addColumn<QByteArray>("tampering");
    QTest::newRow("a gap that is a record's number") << false << QByteArray("INSERT INTO quorvel_gaps VALUES(5);");
    QTest::newRow("more gaps than numbers") << false << QByteArray("INSERT INTO quorvel_gaps VALUES(0);");
    QTest::newRow("a number missing without its gap") << false << QByteArray("DELETE FROM records WHERE rn = 4;");
    QTest::newRow("a record numbered 0 in place of 1") << false << QByteArray("UPDATE records SET rn = 0 WHERE rn = 1;");
    QTest::newRow("earlier format, a number skipped")
        << true << QByteArray("UPDATE records SET rn = 39 WHERE rn = 3;");
    QTest::newRow("earlier format, a number missing") << true << QByteArray("DELETE FROM records WHERE rn = 4;");
    QTest::newRow("earlier format, numbered from 0")
        << true << QByteArray("UPDATE records SET rn = 0 WHERE rn = 1; UPDATE records SET rn = 1 WHERE rn = 8;");
}

void TestRecordNumbers::damagedNumberingIsRefused() {
    QFETCH(bool, earlier);
    QFETCH(QByteArray, tampering);
    TempRunDir dir;
    const QString path = dir.file(QStringLiteral("t.dat"));
    // Eight records: in the non-earlier rows one is removed before the tampering.
    QVERIFY(makeTable(path, 8));
    if (earlier) {
        QVERIFY(runSql(path, kEarlierFormat));
    } else {
        RecordStore store;
        // Opened without a field list, so only the removal changes the file.
        QVERIFY(store.openTable(path, kPassword));
        QVERIFY(removeAt(store, {2}));
    }
    QVERIFY(runSql(path, tampering.constData()));
    // Snapshot, so the refused open can be shown to leave the file untouched.
    const QByteArray before = readBytes(path);
    RecordStore store;
    // The open fails and leaves no current table.
    QVERIFY(!store.openTable(path, kPassword, fieldList()));
    QVERIFY(!store.hasCurrentTable());
    QCOMPARE(readBytes(path), before);
}

QTEST_GUILESS_MAIN(TestRecordNumbers)
#include "TestRecordNumbers.moc"
