// Writes the seeds of fuzz_table_file: the program's own table files (members, history,
// operators), made through the real store and history code, decrypted page by page.
//
//   make_table_seeds FOLDER      (e.g. build/tests/make_table_seeds fuzz/corpus/table_file)
#include "config/RunDirectory.h"
#include "members/History.h"
#include "members/MemberConfirmation.h"
#include "members/MemberTable.h"
#include "members/Session.h"
#include "store/RecordStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sqlcipher/sqlite3.h>

#include <cstdio>

using namespace quorvel;
using namespace quorvel::members;

namespace {

// Prints what failed with the store's last error and exits with status 1, so each failed step in
// main stops the run with a nonzero exit before a further seed is written.
[[noreturn]] void fail(const QString& what) {
    std::fprintf(stderr, "make_table_seeds: %s (%s)\n", qPrintable(what),
                 qPrintable(RecordStore::instance().lastError()));
    std::exit(1);
}

// The decrypted pages of a table file, as the engine's parser reads them.
void writeDecrypted(const QString& table, const QString& seed) {
    // Removes any earlier seed so the backup below fills a freshly created plain file.
    QFile::remove(seed);
    sqlite3* keyed = nullptr;
    sqlite3* plain = nullptr;
    // The fuzz target keys its file with the GBK bytes of the same password; the two byte strings
    // agree only while the password is plain ASCII.
    const QByteArray key = kTablePassword.toLocal8Bit(); // ASCII
    // The steps short-circuit: the keyed file is opened read-only and keyed before the plain file
    // is created, and a failed step skips the rest.
    bool ok = sqlite3_open_v2(QFile::encodeName(table).constData(), &keyed, SQLITE_OPEN_READONLY, nullptr) ==
                  SQLITE_OK &&
              sqlite3_key(keyed, key.constData(), int(key.size())) == SQLITE_OK &&
              sqlite3_open_v2(QFile::encodeName(seed).constData(), &plain,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    if (ok) {
        // The destination has no key, so the engine writes the source's pages to it decrypted,
        // which is the form the fuzz target takes as input.
        sqlite3_backup* b = sqlite3_backup_init(plain, "main", keyed, "main");
        // A step count of -1 copies every page in one step; only SQLITE_DONE means the copy is
        // complete.
        ok = b && sqlite3_backup_step(b, -1) == SQLITE_DONE;
        if (b)
            sqlite3_backup_finish(b);
    }
    // Both handles are closed on every path; closing a null handle is a harmless no-op in SQLite.
    sqlite3_close(plain);
    sqlite3_close(keyed);
    if (!ok)
        fail(QStringLiteral("cannot decrypt ") + table);
    // Each written seed's path goes to standard output, one per line.
    std::printf("%s\n", qPrintable(seed));
}

// Appends a blank record and writes values[i] into field i + 1, so the list must follow the
// table's field order.
void addMember(RecordStore& store, const QStringList& values) {
    if (!store.addBlankRecord())
        fail(QStringLiteral("cannot add a member"));
    for (int i = 0; i < values.size(); ++i)
        if (!store.modifyField(i + 1, values[i]))
            fail(QStringLiteral("cannot write a member"));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_table_seeds FOLDER\n");
        return 1;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    QTemporaryDir dir;
    // Tables are made inside the temporary folder; the fixed operator and clock make every history
    // entry the same on each run, so the seeds come out the same each time.
    setRunDirectory(dir.path());
    setLoggedInOperator(QStringLiteral("店长"));
    history::setClockForTesting([] { return QDateTime(QDate(2026, 1, 2), QTime(10, 0)); });
    RecordStore& store = RecordStore::instance();

    // Created, opened and keyed, then closed and decrypted with no record added: the empty-table
    // seed.
    const QString members = memberTablePath();
    if (!store.createTable(members, memberFields()) || !store.openTable(members) ||
        !store.setPassword(kTablePassword))
        fail(QStringLiteral("cannot create the member table"));
    store.closeAll();
    writeDecrypted(members, out + QStringLiteral("/members-empty"));

    if (!store.openTable(members, kTablePassword))
        fail(QStringLiteral("cannot open the member table"));
    addMember(store, {"0", "900001", "会员甲", "男", "13900000001", "次卡", "3", "", "店长", "50",
                      "2026-01-02", "4"});
    addMember(store, {"0", "900002", "会员乙", "女", "13900000002", "储蓄卡", "", "100.5", "店长", "100.5",
                      "2026-01-02", ""});
    addMember(store, {"0", "900003", "会员丙", "男", "13900000003", "无限卡", "", "40", "店长", "0",
                      "2026-01-02", "2"});
    // One marked deleted and not purged: a state a commit cut short never leaves, but a file can hold.
    addMember(store, {"0", "900004", "会员丁", "女", "13900000004", "储蓄卡", "", "7", "店长", "7",
                      "2026-01-02", ""});
    // Acts on the current record, the fourth member just added.
    if (!store.deleteRecord())
        fail(QStringLiteral("cannot mark a member"));
    // History entries, as the program appends them with each change.
    if (!history::attachHistory())
        fail(QStringLiteral("cannot create the history"));
    // For records 1 to 3, each change sets the points to 10, 20 and 30 and appends a redemption
    // entry holding the values before and after, both in one transaction.
    for (int n = 1; n <= 3; ++n) {
        if (!store.goToRecord(n))
            fail(QStringLiteral("cannot go to a member"));
        const history::MemberValues before = history::currentValues(store);
        RecordStore::Transaction tx(store);
        if (!store.modifyField(PosPoints, QString::number(n * 10)) ||
            !history::appendEntry(history::kRedemption, QString::number(n), before,
                                  history::currentValues(store)) ||
            !tx.commit())
            fail(QStringLiteral("cannot append an entry"));
    }
    // The tables are closed before their files are decrypted.
    store.closeAll();
    writeDecrypted(members, out + QStringLiteral("/members-4"));
    writeDecrypted(history::historyPath(), out + QStringLiteral("/history-3"));

    // Two operators: the first with a password and the right flag set, the second with a name
    // only.
    const QString operators = runPath(kOperatorTableFile);
    if (!store.createTable(operators, operatorFieldList()) || !store.openTable(operators) ||
        !store.setPassword(kTablePassword) || !store.addBlankRecord() ||
        !store.writeField(operatorFields::kName, QStringLiteral("店长")) ||
        !store.writeField(operatorFields::kPassword, QStringLiteral("8888")) ||
        !store.writeFlag(operatorFields::kRight, true) || !store.addBlankRecord() ||
        !store.writeField(operatorFields::kName, QStringLiteral("收银")))
        fail(QStringLiteral("cannot create the operator table"));
    store.closeAll();
    writeDecrypted(operators, out + QStringLiteral("/operators-2"));
    return 0;
}
