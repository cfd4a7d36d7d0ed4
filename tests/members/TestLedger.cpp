// The ledger's table of cases over the local table files: the shop in one protected table, a
// removal made by another program through a store of its own, writes failing in the store.
#include "config/RunDirectory.h"
#include "members/History.h"
#include "members/LocalStorage.h"
#include "store/RecordStore.h"
#include "tests/members/LedgerCases.h"
#include "tests/support/TempRunDir.h"

#include <QtTest>

#include <memory>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Failing mode last set by makeWritesFail. writeAllowed is handed to the store as a plain
// function, so it reads the mode from here.
LedgerFixture::Failing g_failing = LedgerFixture::Failing::Nothing;
// Every write fails for the member's writes; only the history entry's first field for its own.
bool writeAllowed(const QString& field) {
    // Any mode other than HistoryWrites gives false for every field. HistoryWrites refuses only
    // the kFieldTime field.
    return g_failing == LedgerFixture::Failing::HistoryWrites && field != members::history::kFieldTime;
}

// Backs LedgerCases with members::LocalStorage over table files in temporary run directories:
// m_dir for the shop, and m_own while useOwn is in effect.
class LocalLedger final : public LedgerFixture {
  public:
    // why is set before anything is checked, so every false return carries that reason.
    bool start(const QList<MemberRow>& rows, QString* why) override {
        *why = QStringLiteral("the shop's table could not be made");
        if (!m_dir.isValid())
            return false;
        setRunDirectory(m_dir.path());
        return makeMemberTable(m_dir.file(QStringLiteral("thy.dat")), rows);
    }
    storage::Storage& storage() override { return m_storage; }

    // A second call replaces m_own, which drops the earlier own directory. Tables are closed
    // before the directory changes so none stays open from the shop's directory.
    bool useOwn(const QList<MemberRow>& rows) override {
        m_own = std::make_unique<TempRunDir>();
        RecordStore::instance().closeAll();
        setRunDirectory(m_own->path());
        return m_own->isValid() && makeMemberTable(m_own->file(QStringLiteral("thy.dat")), rows);
    }
    // Does nothing unless useOwn ran. Closes the tables and switches back before the own directory
    // is dropped.
    void backToShop() override {
        if (!m_own)
            return;
        RecordStore::instance().closeAll();
        setRunDirectory(m_dir.path());
        m_own.reset();
    }

    // By its position, as a program that knows no identities does.
    bool removeElsewhere(qint64 id) override {
        // The position comes from m_storage. The removal goes through a separate store that checks
        // the record at that position still has this id, so a stale position removes nothing.
        // purgeDeleted moves the later records up.
        const std::optional<storage::MemberAt> at = m_storage.memberById(id);
        RecordStore other;
        return at && other.openTable(runPath(QStringLiteral("thy.dat")), kTablePassword) &&
               other.goToRecord(at->position) && other.currentRecordId() == id && other.deleteRecord() &&
               other.purgeDeleted();
    }

    bool makeWritesFail(Failing which) override {
        g_failing = which;
        // Nothing clears the hook, so writes are no longer filtered.
        RecordStore::instance().setWriteHookForTesting(which == Failing::Nothing ? nullptr : writeAllowed);
        return true;
    }

    // A renamed-away file must give Missing and a table-less file Damaged, each with the message
    // paired here.
    QList<Breakage> breakages() const override {
        return {{QStringLiteral("file missing"), members::ledger::Result::Missing,
                 QStringLiteral("数据库文件已丢失")},
                {QStringLiteral("no table at all"), members::ledger::Result::Damaged,
                 QStringLiteral("数据库文件已损坏")}};
    }
    bool breakData(const QString& name) override {
        const QString file = runPath(QStringLiteral("thy.dat"));
        // Closed first so the rename or overwrite acts on a file the store no longer holds.
        RecordStore::instance().closeAll();
        if (name == QLatin1String("file missing"))
            return QFile::rename(file, file + QStringLiteral(".aside"));
        // Any name other than "file missing" overwrites the table with junk.
        return writeBytes(file, junk());
    }
    bool untouched(const QString& name) override {
        const QString file = runPath(QStringLiteral("thy.dat"));
        // For a missing file it must still be absent. Otherwise it must still hold exactly junk(),
        // that is, the ledger wrote nothing into the broken file.
        return name == QLatin1String("file missing") ? !QFile::exists(file) : readBytes(file) == junk();
    }

  private:
    // 4096 bytes of 'x': a file that holds no table.
    static QByteArray junk() { return QByteArray(4096, 'x'); }

    TempRunDir m_dir;
    std::unique_ptr<TempRunDir> m_own;
    members::LocalStorage m_storage;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    LocalLedger fixture;
    LedgerCases cases(fixture);
    return QTest::qExec(&cases, argc, argv);
}
