// The storage interface over the local tables, checked by what its callers rely on: positions
// that move with a removal and identities that do not, lookups in position order, writes that
// are all-or-nothing and keep what the table keeps, the history's filters and order, operators,
// and the backup copy.
#include "config/RunDirectory.h"
#include "members/History.h"
#include "members/LocalStorage.h"
#include "members/MemberConfirmation.h"
#include "store/RecordStore.h"
#include "tests/support/Members.h"
#include "tests/support/Tables.h"
#include "tests/support/TempRunDir.h"

#include <QtTest>

using namespace quorvel;
using namespace quorvel::test;
using quorvel::storage::HistoryEntry;
using quorvel::storage::Key;
using quorvel::storage::Member;
using quorvel::storage::MemberAt;

// Lets Key be a column type for QTest::addColumn and QFETCH in lookups.
Q_DECLARE_METATYPE(quorvel::storage::Key)

namespace {

// Cards 7, 8, 7, 9, 7: a number held twice is found in position order.
QList<MemberRow> rows() {
    QList<MemberRow> out;
    const char* cards[] = {"7", "8", "7", "9", "7"};
    for (int i = 0; i < 5; ++i) {
        MemberRow r;
        r.card = QString::fromLatin1(cards[i]);
        r.name = QStringLiteral("会员%1").arg(i + 1);
        r.phone = QStringLiteral("1390000000%1").arg(i + 1);
        r.type = QStringLiteral("储蓄卡");
        // Balances 10, 20, …, 50 tell each row's original position, which positionsAndIdentities
        // checks.
        r.balance = QString::number(10 * (i + 1));
        out.append(r);
    }
    out[3].name = out[1].name; // a name held twice too
    return out;
}

// Builds a 13-field entry: time first, card third, kind fifth, then the fixed "1" and seven empty
// fields. readHistory's callers check that size.
HistoryEntry entry(const QString& time, const QString& card, const QString& kind) {
    return {time, QStringLiteral("店长"),
            card, QStringLiteral("某人"),
            kind, QStringLiteral("1"),
            {},   {},
            {},   {},
            {},   {},
            {}};
}

} // namespace

// init gives each test, and each data row, a fresh run directory holding the five rows. m_storage
// stays the same object throughout and follows the run directory.
class TestLocalStorage : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void positionsAndIdentities();
    void lookups_data();
    void lookups();
    void writesAreAllOrNothing();
    void historyFiltersAndOrder_data();
    void historyFiltersAndOrder();
    void operators();
    void backupCopy();
    void missingAndDamagedTables();

  private:
    QString path(const QString& name = QStringLiteral("thy.dat")) const { return m_dir->file(name); }
    QList<MemberAt> all();

    std::unique_ptr<TempRunDir> m_dir;
    members::LocalStorage m_storage;
};

// makeMemberTable writes thy.dat, the file path() names by default.
void TestLocalStorage::init() {
    m_dir = std::make_unique<TempRunDir>();
    QVERIFY(m_dir->isValid());
    setRunDirectory(m_dir->path());
    QVERIFY(makeMemberTable(path(), rows()));
}

// The tables are closed before the directory is deleted, so no table file is still held when
// TempRunDir removes it.
void TestLocalStorage::cleanup() {
    RecordStore::instance().closeAll();
    m_dir.reset();
}

// Reads positions 1 to memberCount. On a failed read it warns and returns what it gathered, so the
// callers' comparisons fail rather than the helper stopping the test.
QList<MemberAt> TestLocalStorage::all() {
    QList<MemberAt> out;
    if (!m_storage.readMembers(1, m_storage.memberCount(), [&](const MemberAt& at) { out.append(at); }))
        qWarning("members could not be read");
    return out;
}

void TestLocalStorage::positionsAndIdentities() {
    const QList<MemberAt> before = all();
    QCOMPARE(before.size(), 5);
    QSet<qint64> ids;
    for (int i = 0; i < before.size(); ++i) {
        // Positions start at 1 and follow table order, as the balances from rows() show.
        QCOMPARE(before[i].position, i + 1);
        QCOMPARE(before[i].member.balance, QString::number(10 * (i + 1)));
        QVERIFY(before[i].member.id > 0);
        ids.insert(before[i].member.id);
        const std::optional<MemberAt> byId = m_storage.memberById(before[i].member.id);
        QVERIFY(byId);
        QCOMPARE(byId->position, i + 1);
        QCOMPARE(byId->member, before[i].member);
    }
    // Five distinct identities for five members.
    QCOMPARE(ids.size(), 5);

    // Another program removes the second member: the later ones move up, nobody's identity moves.
    {
        // A RecordStore of its own, apart from RecordStore::instance(), as another program would
        // use. Deleting record 2 and purging moves records 3 to 5 up to 2 to 4.
        RecordStore other;
        QVERIFY(other.openTable(path(), kTablePassword) && other.goToRecord(2) && other.deleteRecord() &&
                other.purgeDeleted());
    }
    QCOMPARE(m_storage.memberCount(), 4);
    const QList<MemberAt> after = all();
    QCOMPARE(after.size(), 4);
    for (int i = 0; i < after.size(); ++i) {
        // after[0] is before[0]. From index 1 on, after[i] is before[i + 1], so position 2 now
        // holds the former third member.
        const MemberAt& was = before[i < 1 ? i : i + 1];
        QCOMPARE(after[i].position, i + 1);
        QCOMPARE(after[i].member, was.member);
        QCOMPARE(m_storage.memberById(was.member.id)->position, i + 1);
    }
    // The removed member's identity finds nothing, and neither does 0, since every identity above
    // is greater than 0.
    QVERIFY(!m_storage.memberById(before[1].member.id));
    QVERIFY(!m_storage.memberById(0));
    // A range reads only what is there.
    QList<int> positions;
    // Asking for positions 3 to 99 of four members succeeds and gives only 3 and 4.
    QVERIFY(m_storage.readMembers(3, 99, [&](const MemberAt& at) { positions.append(at.position); }));
    QCOMPARE(positions, (QList<int>{3, 4}));
    // A read of a range leaves the store's current record where it was.
    RecordStore& store = RecordStore::instance();
    // The shared store is set on record 2 beforehand, and a full read must leave both that record
    // number and its identity in place.
    QVERIFY(store.goToRecord(2));
    const qint64 current = store.currentRecordId();
    QCOMPARE(all(), after);
    QCOMPARE(store.currentRecord(), 2);
    QCOMPARE(store.currentRecordId(), current);
}

// from is the first position searched. position is the match, or 0 for none. next is the following
// match, or 0. For card "7" at positions 1, 3 and 5: from 2 finds 3 with next 5, from 4 finds 5
// with next 0, and from 6 finds nothing.
void TestLocalStorage::lookups_data() {
    QTest::addColumn<Key>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("next");
    QTest::newRow("first of three") << Key::Card << "7" << 1 << 1 << 3;
    QTest::newRow("second of three") << Key::Card << "7" << 2 << 3 << 5;
    QTest::newRow("last of three") << Key::Card << "7" << 4 << 5 << 0;
    QTest::newRow("past the last") << Key::Card << "7" << 6 << 0 << 0;
    QTest::newRow("held once") << Key::Card << "9" << 1 << 4 << 0;
    QTest::newRow("nobody's") << Key::Card << "6" << 1 << 0 << 0;
    QTest::newRow("an empty card number") << Key::Card << "" << 1 << 0 << 0;
    // Rows 2 and 4 share a name through the copy in rows().
    QTest::newRow("name held twice") << Key::Name << "会员2" << 1 << 2 << 4;
    QTest::newRow("phone") << Key::Phone << "13900000005" << 1 << 5 << 0;
    // Each key compares only its own field: "7" is a card number but no phone.
    QTest::newRow("a card number is no phone") << Key::Phone << "7" << 1 << 0 << 0;
}

void TestLocalStorage::lookups() {
    QFETCH(Key, key);
    QFETCH(QString, value);
    QFETCH(int, from);
    QFETCH(int, position);
    QFETCH(int, next);
    // Besides the match, the lookup reports the table's open state and member count.
    const storage::Lookup l = m_storage.findMember(key, value, from);
    QCOMPARE(l.open, storage::Open::Ready);
    QCOMPARE(l.memberCount, 5);
    // A missing match is written as position 0 so it compares with the data column.
    QCOMPARE(l.found ? l.found->position : 0, position);
    QCOMPARE(l.nextPosition, next);
    if (l.found)
        QCOMPARE(l.found->member, m_storage.memberById(l.found->member.id)->member);
}

// First a transaction is dropped uncommitted. Then a second one updates, removes and adds before
// its commit, and only that one's effects must remain.
void TestLocalStorage::writesAreAllOrNothing() {
    const QList<MemberAt> before = all();
    Member added;
    added.card = QStringLiteral("100");
    // 16 characters of two GBK bytes each: the table keeps 30 bytes, cut between characters.
    added.name = QString(16, QChar(0x4F1A));
    added.type = QStringLiteral("次卡");
    added.visits = QStringLiteral("3");
    {
        std::unique_ptr<storage::WriteTransaction> tx = m_storage.beginWrite();
        QVERIFY(tx);
        QVERIFY(tx->add(added));
        // add gives the member its identity at once, inside the still-uncommitted transaction.
        QVERIFY(added.id > 0);
        // 16 characters of 2 bytes each make 32 bytes. The table keeps 30, so 15 whole characters
        // remain, and add writes the stored value back into added.
        QCOMPARE(added.name, QString(15, QChar(0x4F1A)));
        QVERIFY(tx->appendHistory(entry("2024-05-01 10:00:00", added.card, QStringLiteral("新会员"))));
        // Ends without a commit: neither the member nor its entry is kept.
    }
    // The transaction was destroyed without a commit, so the table is as before and the history
    // holds no entry.
    QCOMPARE(all(), before);
    QCOMPARE(m_storage.countHistory({}), 0);

    std::unique_ptr<storage::WriteTransaction> tx = m_storage.beginWrite();
    QVERIFY(tx);
    // The rolled-back card 100 is gone. Card 7, held at positions 1, 3 and 5, is found at its
    // first position.
    QVERIFY(!tx->memberWithCard(QStringLiteral("100")));
    QCOMPARE(tx->memberWithCard(QStringLiteral("7")), std::optional<storage::MemberAt>(before[0]));
    Member second = *tx->member(before[1].member.id);
    second.balance = QStringLiteral("19.5");
    second.phone = QStringLiteral("1");
    QVERIFY(tx->update(second));
    // Within the transaction its own removal is visible at once through member().
    QVERIFY(tx->remove(before[0].member.id));
    QVERIFY(!tx->member(before[0].member.id));
    QVERIFY(tx->add(added));
    QVERIFY(tx->appendHistory(entry("2024-05-01 10:00:00", added.card, QStringLiteral("新会员"))));
    QVERIFY(tx->commit());
    // A transaction commits only once. The second commit reports failure.
    QVERIFY(!tx->commit());
    tx.reset();

    // Position 1 was removed, so the updated second member is now first and the former third is
    // second. The added member is appended last, giving five again.
    const QList<MemberAt> after = all();
    QCOMPARE(after.size(), 5);
    QCOMPARE(after[0].member, second);
    QCOMPARE(after[1].member, before[2].member);
    QCOMPARE(after[4].member, added);
    QVERIFY(added.id != before[0].member.id); // an identity is never given again
    // Only the committed entry counts. The one from the rolled-back transaction is gone.
    QCOMPARE(m_storage.countHistory({}), 1);
}

// Four entries are written in historyFiltersAndOrder. A null QDate leaves that end of the date
// range open, and a to day includes up to its last second, 23:59:59.
void TestLocalStorage::historyFiltersAndOrder_data() {
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QDate>("from");
    QTest::addColumn<QDate>("to");
    QTest::addColumn<QStringList>("times"); // of the entries found, newest first
    const QDate d1(2024, 5, 1), d2(2024, 5, 2);
    QTest::newRow("everything") << QString() << QString() << QDate() << QDate()
                                << QStringList{"2024-05-02 09:00:00", "2024-05-01 23:59:59",
                                               "2024-05-01 12:00:00", "2024-05-01 08:00:00"};
    QTest::newRow("one card") << "7" << QString() << QDate() << QDate()
                              << QStringList{"2024-05-02 09:00:00", "2024-05-01 08:00:00"};
    QTest::newRow("one kind") << QString() << "充值" << QDate() << QDate()
                              << QStringList{"2024-05-01 23:59:59", "2024-05-01 08:00:00"};
    QTest::newRow("one day, to its last second")
        << QString() << QString() << d1 << d1
        << QStringList{"2024-05-01 23:59:59", "2024-05-01 12:00:00", "2024-05-01 08:00:00"};
    QTest::newRow("from a day on") << QString() << QString() << d2 << QDate()
                                   << QStringList{"2024-05-02 09:00:00"};
    QTest::newRow("card and kind") << "7"
                                   << "刷卡" << QDate() << QDate() << QStringList{"2024-05-02 09:00:00"};
    // Card 8 has only a 刷卡 entry, so adding the 充值 kind leaves nothing.
    QTest::newRow("nothing") << "8"
                             << "充值" << QDate() << QDate() << QStringList{};
}

void TestLocalStorage::historyFiltersAndOrder() {
    QFETCH(QString, card);
    QFETCH(QString, kind);
    QFETCH(QDate, from);
    QFETCH(QDate, to);
    QFETCH(QStringList, times);
    // Each row starts with a fresh directory, so no history exists until the first commit makes it
    // Ready.
    QCOMPARE(m_storage.historyAccess(), storage::HistoryAccess::NoHistory);
    {
        // Written out of time order: the reads order them.
        std::unique_ptr<storage::WriteTransaction> tx = m_storage.beginWrite();
        QVERIFY(tx);
        QVERIFY(tx->appendHistory(entry("2024-05-01 12:00:00", "8", "刷卡")));
        QVERIFY(tx->appendHistory(entry("2024-05-02 09:00:00", "7", "刷卡")));
        QVERIFY(tx->appendHistory(entry("2024-05-01 08:00:00", "7", "充值")));
        QVERIFY(tx->appendHistory(entry("2024-05-01 23:59:59", "9", "充值")));
        QVERIFY(tx->commit());
    }
    QCOMPARE(m_storage.historyAccess(), storage::HistoryAccess::Ready);
    storage::HistoryFilter filter;
    filter.card = card;
    filter.kind = kind;
    // Only valid dates are set, so a null date leaves that bound unset.
    if (from.isValid())
        filter.from = from;
    if (to.isValid())
        filter.to = to;
    QCOMPARE(m_storage.countHistory(filter), times.size());
    QStringList found;
    // Offset 0 with count -1 reads every matching entry, newest first.
    QVERIFY(m_storage.readHistory(filter, 0, -1, [&](const HistoryEntry& e) {
        QCOMPARE(e.size(), 13);
        found.append(e.first());
    }));
    QCOMPARE(found, times);
    // A window of them: the first skipped, at most two given.
    QStringList window;
    // Offset 1 and count 2 give times.mid(1, 2). For "everything" that is the second and third
    // newest. For a single match it is empty.
    QVERIFY(m_storage.readHistory(filter, 1, 2, [&](const HistoryEntry& e) { window.append(e.first()); }));
    QCOMPARE(window, times.mid(1, 2));
}

void TestLocalStorage::operators() {
    // Each row is name, password and administrator flag.
    QVERIFY(makeOperatorTable(path(QStringLiteral("gly.dat")),
                              {{QStringLiteral("店长"), QStringLiteral("a"), true},
                               {QStringLiteral("店员"), QStringLiteral("b"), false}}));
    QList<storage::Operator> ops;
    QCOMPARE(m_storage.readOperators(&ops), storage::Open::Ready);
    QCOMPARE(ops.size(), 2);
    QCOMPARE(ops[0].name, QStringLiteral("店长"));
    QCOMPARE(ops[0].password, QStringLiteral("a"));
    QVERIFY(ops[0].administrator);
    QCOMPARE(ops[1].name, QStringLiteral("店员"));
    QVERIFY(!ops[1].administrator);
    QVERIFY(ops[0].id != ops[1].id);

    // Replaced only while the record still holds what was read.
    storage::Operator stale = ops[1];
    stale.password = QStringLiteral("old");
    QVERIFY(!m_storage.replaceOperatorPassword(stale, QStringLiteral("c")));
    QVERIFY(m_storage.replaceOperatorPassword(ops[1], QStringLiteral("c")));
    QVERIFY(!m_storage.replaceOperatorPassword(ops[1], QStringLiteral("d")));
    QList<storage::Operator> again;
    QCOMPARE(m_storage.readOperators(&again), storage::Open::Ready);
    // The other operator's record is untouched by the replacement.
    QCOMPARE(again[0], ops[0]);
    QCOMPARE(again[1].password, QStringLiteral("c"));

    QVERIFY(QFile::remove(path(QStringLiteral("gly.dat"))));
    // A missing operator table also empties the list, which held two entries before.
    QCOMPARE(m_storage.readOperators(&again), storage::Open::Missing);
    QVERIFY(again.isEmpty());
}

void TestLocalStorage::backupCopy() {
    QVERIFY(makeOperatorTable(path(QStringLiteral("gly.dat")),
                              {{QStringLiteral("店长"), QStringLiteral("a"), true}}));
    {
        std::unique_ptr<storage::WriteTransaction> tx = m_storage.beginWrite();
        QVERIFY(tx && tx->appendHistory(entry("2024-05-01 12:00:00", "8", "刷卡")) && tx->commit());
    }
    const QList<MemberAt> members = all();
    QTemporaryDir target;
    // Checked by reading the copies back: the run directory points at target, and the open tables
    // are closed so the reads come from the copies.
    QVERIFY(m_storage.copyTablesTo(target.path()));
    QVERIFY(QFile::exists(target.filePath(QStringLiteral("gly.dat"))));
    // The copies, as the run directory of another program, hold the same.
    setRunDirectory(target.path());
    RecordStore::instance().closeAll();
    QCOMPARE(all(), members);
    QCOMPARE(m_storage.countHistory({}), 1);
    QList<storage::Operator> ops;
    QCOMPARE(m_storage.readOperators(&ops), storage::Open::Ready);
    QCOMPARE(ops.size(), 1);
    // The copies are closed before switching back, so the later file removal acts on the shop's
    // own tables.
    RecordStore::instance().closeAll();
    setRunDirectory(m_dir->path());

    // Without the operators there is nothing a restore could use.
    QVERIFY(QFile::remove(path(QStringLiteral("gly.dat"))));
    QTemporaryDir second;
    // Without gly.dat the copy is refused.
    QVERIFY(!m_storage.copyTablesTo(second.path()));
}

void TestLocalStorage::missingAndDamagedTables() {
    // Closed before the rename so the table file is not held open.
    RecordStore::instance().closeAll();
    QVERIFY(QFile::rename(path(), path() + QStringLiteral(".aside")));
    // Preset to Ready so the check shows beginWrite set the status itself.
    storage::WriteStart status = storage::WriteStart::Ready;
    QVERIFY(!m_storage.beginWrite(&status));
    QCOMPARE(status, storage::WriteStart::Missing);
    QCOMPARE(m_storage.openMembers(), storage::Open::Missing);
    // -1 marks an unusable table, apart from 0 for an empty one.
    QCOMPARE(m_storage.memberCount(), -1);
    QCOMPARE(m_storage.findMember(Key::Card, "7").open, storage::Open::Missing);
    // History access reports the member table's state when that table is unusable.
    QCOMPARE(m_storage.historyAccess(), storage::HistoryAccess::MembersMissing);

    // 8192 filler bytes with no table in them.
    QVERIFY(writeBytes(path(), QByteArray(8192, '\x5a')));
    QVERIFY(!m_storage.beginWrite(&status));
    QCOMPARE(status, storage::WriteStart::Damaged);
    QCOMPARE(m_storage.openMembers(), storage::Open::Damaged);
    QVERIFY(!m_storage.readMembers(1, 5, [](const MemberAt&) {}));
    QCOMPARE(m_storage.historyAccess(), storage::HistoryAccess::MembersDamaged);
    // None of the calls rewrote the damaged file: it is byte for byte as written.
    QCOMPARE(readBytes(path()), QByteArray(8192, '\x5a'));
}

QTEST_GUILESS_MAIN(TestLocalStorage)
#include "TestLocalStorage.moc"
