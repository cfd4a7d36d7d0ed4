// The history inside the member table's file: an earlier run folder's separate history file taken
// over with every entry and its check value, the old file kept aside; a takeover stopped at each
// step leaving a folder that works; a change and its entry committed through one journal.
#include "config/RunDirectory.h"
#include "members/History.h"
#include "members/HistoryChain.h"
#include "members/HistoryCheck.h"
#include "members/HistoryTakeover.h"
#include "members/Ledger.h"
#include "members/LocalStorage.h"
#include "members/MemberTable.h"
#include "store/RecordStore.h"
#include "tests/support/Members.h"
#include "tests/support/Tables.h"
#include "tests/support/TempRunDir.h"
#include "text/Gbk.h"

#include <QtTest>

#include <set>
#include <sys/inotify.h>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::test;
namespace history = quorvel::members::history;
namespace ledger = quorvel::members::ledger;
using history::TakeoverStep;

Q_DECLARE_METATYPE(quorvel::members::history::TakeoverStep)

namespace {

const QString kClerk = QStringLiteral("店员甲");

QList<MemberRow> shop() {
    QList<MemberRow> rows = numberedMembers(4);
    for (MemberRow& r : rows) {
        r.type = QStringLiteral("储蓄卡");
        r.balance = QStringLiteral("100");
        r.points = QStringLiteral("10");
    }
    return rows;
}

// A separate history file as an earlier release made it: created by attaching it beside the
// member table, each entry appended and chained in a transaction of its own.
bool makeOldHistory(int entries) {
    RecordStore& store = RecordStore::instance();
    store.closeAll();
    if (!store.openTable(runPath(QStringLiteral("thy.dat")), kTablePassword) ||
        !store.attachCompanion(history::historyPath(), history::historyFields(), history::historyIndexes()))
        return false;
    for (int i = 0; i < entries; ++i) {
        const history::MemberValues before{QString::number(1 + i % 4),
                                           QStringLiteral("会员%1").arg(1 + i % 4), "",
                                           QString::number(100 + i), "10"};
        history::MemberValues after = before;
        after.balance = QString::number(101 + i);
        RecordStore::Transaction tx(store);
        if (!tx.isActive() ||
            !history::appendChainedEntry(
                store, history::entryTexts(history::kTopUp, "1", before, after, QStringLiteral("店长"))) ||
            !tx.commit())
            return false;
    }
    store.closeAll();
    return true;
}

// An unchained file of the first release's fields, as the history check's tests make one.
bool makeUnchainedHistory(int entries) {
    RecordStore store;
    const QList<FieldDef> fields = history::unchainedHistoryFields();
    if (!store.createTable(history::historyPath(), fields) || !store.openTable(history::historyPath()) ||
        !store.setPassword(kTablePassword))
        return false;
    for (int i = 0; i < entries; ++i) {
        if (!store.addBlankRecord() ||
            !store.writeField(history::kFieldTime, "2024-05-01 09:00:0" + QString::number(i)) ||
            !store.writeField(history::kFieldCard, QString::number(1 + i % 4)) ||
            !store.writeField(history::kFieldKind, history::kTopUp))
            return false;
    }
    store.closeAll();
    return true;
}

// The old file's entries in order, attached to a store of its own as the program attaches it
// (which writes nothing: opening it alone would bring its format up to date).
QList<QStringList> oldEntries(const QList<FieldDef>& fields) {
    RecordStore store;
    QList<QStringList> out;
    if (!store.openTable(runPath(QStringLiteral("thy.dat")), kTablePassword) ||
        !store.attachCompanion(history::historyPath(), fields) ||
        !store.readCompanionRecords({}, QString(), 0, -1, [&](int, std::span<const QByteArrayView> values) {
            QStringList record;
            for (QByteArrayView v : values)
                record.append(fromGbk(v.toByteArray()));
            out.prepend(record);
        }))
        return {{QStringLiteral("unreadable")}};
    return out;
}

QList<QStringList> entriesInside() {
    return recordsInside(runPath(QStringLiteral("thy.dat")), history::historyFields());
}

QStringList filesLike(const QString& pattern) {
    return QDir(runDirectory()).entryList({pattern}, QDir::Files, QDir::Name);
}

bool attachAsAtStart() {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    return members::openMemberTableQuietly() == members::OpenResult::Ready && history::attachHistory();
}

// Findings about the chain itself (not about members, which these made-up entries do not follow).
QStringList chainFindings() {
    QStringList out;
    const history::CheckResult r = history::checkHistory();
    if (r.access != history::Access::Ready)
        out.append(QStringLiteral("access %1").arg(int(r.access)));
    for (const history::Finding& f : r.findings)
        if (f.kind == history::Finding::EntryChanged || f.kind == history::Finding::EntriesRemoved)
            out.append(f.text());
    return out;
}

// The names of the files created or written in a folder while fn runs.
std::set<QString> filesTouched(const QString& folder, const std::function<void()>& fn) {
    std::set<QString> names;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, QFile::encodeName(folder).constData(), IN_CREATE | IN_MODIFY) < 0) {
        names.insert(QStringLiteral("(no inotify)"));
        return names;
    }
    fn();
    alignas(inotify_event) char buffer[64 * 1024];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->len)
                names.insert(QFile::decodeName(e->name));
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(fd);
    return names;
}

} // namespace

class TestHistoryTakeover : public QObject {
    Q_OBJECT

  private slots:
    void init();
    void cleanup();
    void takenOverWithEveryEntry_data();
    void takenOverWithEveryEntry();
    void stoppedTakeoverLeavesAWorkingFolder_data();
    void stoppedTakeoverLeavesAWorkingFolder();
    void damagedOldFileRefusedAndNamed();
    void aChangeWritesOneJournal_data();
    void aChangeWritesOneJournal();

  private:
    std::unique_ptr<TempRunDir> m_dir;
};

void TestHistoryTakeover::init() {
    m_dir = std::make_unique<TempRunDir>();
    setRunDirectory(m_dir->path());
    QVERIFY(makeMemberTable(m_dir->file(QStringLiteral("thy.dat")), shop()));
}

void TestHistoryTakeover::cleanup() {
    history::setTakeoverHookForTesting({});
    RecordStore::instance().closeAll();
    setRunDirectory(QString());
    m_dir.reset();
}

void TestHistoryTakeover::takenOverWithEveryEntry_data() {
    QTest::addColumn<int>("entries");
    QTest::addColumn<bool>("chained");
    QTest::newRow("empty file") << 0 << true;
    QTest::newRow("one entry") << 1 << true;
    QTest::newRow("300 entries") << 300 << true;
    QTest::newRow("first release's fields, unchained") << 5 << false;
}

void TestHistoryTakeover::takenOverWithEveryEntry() {
    QFETCH(int, entries);
    QFETCH(bool, chained);
    QVERIFY(chained ? makeOldHistory(entries) : makeUnchainedHistory(entries));
    const QByteArray oldBytes = readBytes(history::historyPath());
    const QList<QStringList> before =
        oldEntries(chained ? history::historyFields() : history::unchainedHistoryFields());
    QCOMPARE(before.size(), entries);

    QVERIFY(attachAsAtStart());
    RecordStore::instance().closeAll();
    QVERIFY(!QFile::exists(history::historyPath()));
    const QStringList aside = filesLike(history::kTakenOverPrefix + "*");
    QCOMPARE(aside.size(), 1);
    QVERIFY2(QRegularExpression("^mxjl_已并入_\\d{4}-\\d\\d-\\d\\d_\\d{6}\\.dat$").match(aside[0]).hasMatch(),
             qPrintable(aside[0]));
    const QList<QStringList> inside = entriesInside();
    QCOMPARE(inside.size(), entries);
    if (chained) {
        // Every text and check value as it was, in the same order; the old file byte for byte.
        QCOMPARE(inside, before);
        QCOMPARE(readBytes(runPath(aside[0])), oldBytes);
    } else {
        for (int i = 0; i < entries; ++i)
            QCOMPARE(inside[i].mid(0, history::ColChanges), before[i]);
    }
    QCOMPARE(chainFindings(), QStringList());

    // From now on the entries go to the member table's file; the old file is never used again.
    const QByteArray asideBytes = readBytes(runPath(aside[0]));
    members::LocalStorage storage;
    const storage::Lookup l = storage.findMember(storage::Key::Card, QStringLiteral("2"));
    QVERIFY(l.found);
    QVERIFY(ledger::chargeMoney(storage, l.found->member.id, "2", "30", "1", kClerk).done());
    RecordStore::instance().closeAll();
    QCOMPARE(entriesInside().size(), entries + 1);
    QCOMPARE(entriesInside().mid(0, entries), inside);
    QCOMPARE(readBytes(runPath(aside[0])), asideBytes);
    QVERIFY(!QFile::exists(history::historyPath()));
    QCOMPARE(chainFindings(), QStringList());
}

void TestHistoryTakeover::stoppedTakeoverLeavesAWorkingFolder_data() {
    QTest::addColumn<TakeoverStep>("step");
    QTest::newRow("old file attached") << TakeoverStep::OldFileAttached;
    QTest::newRow("entries copied, not committed") << TakeoverStep::BeforeCommit;
    QTest::newRow("committed, old file not yet aside") << TakeoverStep::Committed;
}

void TestHistoryTakeover::stoppedTakeoverLeavesAWorkingFolder() {
    // Stopped as a crash would stop it: nothing undone, the program started again.
    QFETCH(TakeoverStep, step);
    QVERIFY(makeOldHistory(12));
    const QList<QStringList> before = oldEntries(history::historyFields());
    history::setTakeoverHookForTesting([step](TakeoverStep s) { return s != step; });
    QVERIFY(!attachAsAtStart());
    RecordStore::instance().closeAll();
    history::setTakeoverHookForTesting({});

    // Either the old arrangement or the new one, never both halves.
    const bool committed = step == TakeoverStep::Committed;
    QCOMPARE(QFile::exists(history::historyPath()), true);
    QCOMPARE(oldEntries(history::historyFields()), before);
    QCOMPARE(entriesInside(), committed ? before : QList<QStringList>{});
    QVERIFY(filesLike(QStringLiteral("mxjl_*")).isEmpty());

    QVERIFY(attachAsAtStart());
    RecordStore::instance().closeAll();
    QCOMPARE(entriesInside(), before);
    QVERIFY(!QFile::exists(history::historyPath()));
    QCOMPARE(filesLike(history::kTakenOverPrefix + "*").size(), 1);
    QCOMPARE(chainFindings(), QStringList());

    members::LocalStorage storage;
    const storage::Lookup l = storage.findMember(storage::Key::Card, QStringLiteral("3"));
    QVERIFY(l.found);
    QVERIFY(ledger::topUp(storage, l.found->member.id, "3", "", "20", kClerk).done());
    RecordStore::instance().closeAll();
    QCOMPARE(entriesInside().size(), before.size() + 1);
    QCOMPARE(entriesInside().last()[history::ColKind], history::kTopUp);
    QCOMPARE(entriesInside().last()[history::ColBalanceAfter], QStringLiteral("120"));
}

void TestHistoryTakeover::damagedOldFileRefusedAndNamed() {
    // Handled as a damaged history always was: the change refused naming the file, nothing taken
    // over, the file left as it is for the administrator to set aside.
    const QByteArray garbage(8192, 'z');
    QVERIFY(writeBytes(history::historyPath(), garbage));
    members::LocalStorage storage;
    const storage::Lookup l = storage.findMember(storage::Key::Card, QStringLiteral("2"));
    QVERIFY(l.found);
    const ledger::Outcome o = ledger::chargeMoney(storage, l.found->member.id, "2", "30", "1", kClerk);
    QCOMPARE(o.result, ledger::Result::HistoryDamaged);
    QCOMPARE(ledger::outcomeText(o), history::kHistoryDamagedText);
    // A swipe by card is refused the same way, and still tells whom it was for; an unknown card
    // and a money card swiped automatically are told as such, since neither would be written.
    const ledger::SwipeOutcome swiped = ledger::swipeCard(storage, {"2", "1", "30", true, kClerk});
    QCOMPARE(swiped.outcome.result, ledger::Result::HistoryDamaged);
    QCOMPARE(swiped.outcome.member, l.found->member);
    QCOMPARE(swiped.position, l.found->position);
    QCOMPARE(ledger::swipeCard(storage, {"2", "1", "30", false, kClerk}).outcome.result,
             ledger::Result::NotCharged);
    QCOMPARE(ledger::swipeCard(storage, {"99", "1", "30", true, kClerk}).outcome.result,
             ledger::Result::UnknownCard);
    RecordStore::instance().closeAll();
    QCOMPARE(readMember(runPath(QStringLiteral("thy.dat")), 2)[7] /* balance */, QStringLiteral("100"));
    QCOMPARE(entriesInside(), QList<QStringList>{});
    QCOMPARE(readBytes(history::historyPath()), garbage);
}

void TestHistoryTakeover::aChangeWritesOneJournal_data() {
    QTest::addColumn<int>("oldEntries"); // -1: a folder of this release
    QTest::newRow("new folder") << -1;
    QTest::newRow("folder taken over") << 3;
}

void TestHistoryTakeover::aChangeWritesOneJournal() {
    // A change and its entry are one commit of the member table's file: its journal is the only
    // one, and no super-journal (the engine's commit across files) is made.
    QFETCH(int, oldEntries);
    if (oldEntries >= 0)
        QVERIFY(makeOldHistory(oldEntries));
    members::LocalStorage storage;
    using Op = std::function<ledger::Outcome(qint64 id, const QString& card)>;
    const QList<std::pair<QString, Op>> ops = {
        {"charge",
         [&](qint64 id, const QString& card) {
             return ledger::chargeMoney(storage, id, card, "5", "1", kClerk);
         }},
        {"top-up",
         [&](qint64 id, const QString& card) { return ledger::topUp(storage, id, card, "", "5", kClerk); }},
        {"redeem",
         [&](qint64 id, const QString& card) { return ledger::redeem(storage, id, card, "1", kClerk); }},
    };
    // The first change attaches (and takes over); the ones after it are the everyday commit.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [name, op] : ops) {
            const storage::Lookup l = storage.findMember(storage::Key::Card, QStringLiteral("1"));
            QVERIFY(l.found);
            ledger::Outcome o;
            const std::set<QString> touched =
                filesTouched(runDirectory(), [&] { o = op(l.found->member.id, QStringLiteral("1")); });
            QVERIFY2(o.done(), qPrintable(name));
            if (round == 0)
                continue;
            const std::set<QString> expected{QStringLiteral("thy.dat"), QStringLiteral("thy.dat-journal")};
            QStringList seen(touched.begin(), touched.end());
            QVERIFY2(touched == expected, qPrintable(name + ": " + seen.join(' ')));
        }
    }
}

QTEST_GUILESS_MAIN(TestHistoryTakeover)
#include "TestHistoryTakeover.moc"
