// A table file as a restore brings it in: the tables' password is in every copy of the program,
// so anyone can make a file that decrypts correctly and hand it over as a backup. The input is
// the file's decrypted pages (what the engine's parser sees: 1024-byte pages keeping 48 bytes
// for the cipher); the target encrypts them with the tables' key, page by page as they are,
// and opens the result through the store's own open path. Property: the open refuses the file
// or succeeds, and then every record reads, by number, in bulk and through the index, and the
// engine's full check runs, without a crash or a sanitizer report.
#include "fuzz/FuzzTarget.h"
#include "store/RecordStore.h"
#include "text/Gbk.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sqlcipher/sqlite3.h>

using namespace quorvel;

namespace {

// Larger inputs only slow the fuzzer down: the parser's paths are all reached within a few pages.
constexpr std::size_t kMaxInput = 64 * 1024;
constexpr int kMaxRecordsRead = 200;

struct Scratch {
    QTemporaryDir dir;
    QString plain = dir.filePath(QStringLiteral("plain.db"));
    QString table = dir.filePath(QStringLiteral("t.dat"));
    sqlite3* encrypted = nullptr; // stays open: the key is derived once
};

Scratch& scratch() {
    static Scratch* s = [] {
        auto* s = new Scratch;
        const QByteArray key = toGbk(kTablePassword);
        if (sqlite3_open_v2(QFile::encodeName(s->table).constData(), &s->encrypted,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
            sqlite3_key(s->encrypted, key.constData(), int(key.size())) != SQLITE_OK ||
            sqlite3_exec(s->encrypted, "PRAGMA cipher_page_size = 1024; PRAGMA kdf_iter = 64000;", nullptr,
                         nullptr, nullptr) != SQLITE_OK)
            fuzz::broken("cannot prepare the encrypted scratch file", __FILE__, __LINE__);
        return s;
    }();
    return *s;
}

// The pages copied one to one into the keyed file, encrypted by the engine as it writes them.
bool encryptInto(Scratch& s, const QByteArray& pages) {
    QFile::remove(s.plain);
    QFile f(s.plain);
    if (!f.open(QIODevice::WriteOnly) || f.write(pages) != pages.size())
        return false;
    f.close();
    sqlite3* plain = nullptr;
    bool ok = sqlite3_open_v2(QFile::encodeName(s.plain).constData(), &plain, SQLITE_OPEN_READONLY,
                              nullptr) == SQLITE_OK;
    if (ok) {
        // The copy goes by the size the header claims, and a header may claim four billion pages
        // of zeros: only the pages that are there are copied. (The encrypted file's own header is
        // rewritten with its true size when the copy commits, so no open below ever sees the lie.)
        const int pagesThere = int(pages.size() / 1024) + 1;
        sqlite3_backup* b = sqlite3_backup_init(s.encrypted, "main", plain, "main");
        ok = b && sqlite3_backup_step(b, pagesThere) == SQLITE_DONE;
        if (b)
            sqlite3_backup_finish(b);
    }
    sqlite3_close(plain);
    return ok;
}

void readEverything(RecordStore& store) {
    const int count = store.recordCount();
    FUZZ_CHECK(count >= 0);
    const QList<FieldDef> fields = store.fields();
    FUZZ_CHECK(!fields.isEmpty());
    QString firstValue;
    for (int n = 1; n <= std::min(count, kMaxRecordsRead); ++n) {
        FUZZ_CHECK(store.goToRecord(n));
        const QStringList values = store.readRecord();
        FUZZ_CHECK(values.size() == fields.size());
        for (const FieldDef& f : fields)
            f.type == LogicalField ? (void)store.readFlag(f.name) : (void)store.readField(f.name);
        if (n == 1)
            firstValue = values.value(0);
    }
    int seen = 0, last = 0;
    FUZZ_CHECK(store.readRecords(1, count, [&](int record, std::span<const QByteArrayView> values) {
        FUZZ_CHECK(record > last && values.size() == std::size_t(fields.size()));
        last = record;
        ++seen;
    }));
    FUZZ_CHECK(seen == count);
    if (count > 0) {
        // Through the index: the first record holding the first record's value is at most 1.
        // (A crafted index may disagree with its table: quick_check, the open's check, does not
        // compare them. The answer must still be a record of the table, or none.)
        const int found = store.findFirst(fields[0].name, firstValue);
        FUZZ_CHECK(found >= 0 && found <= count);
        store.findAll(fields[0].name, firstValue);
    }
    QString report;
    store.integrityCheck(&report);
}

} // namespace

#ifdef QUORVEL_FUZZ_REGRESSION
// How many inputs opened: the regression test makes sure the seeds reach the reads.
int quorvelFuzz_table_file_opened = 0;
#endif

QUORVEL_FUZZ_TARGET(table_file) {
    if (size < 1024 || size > kMaxInput)
        return 0;
    Scratch& s = scratch();
    if (!encryptInto(s, fuzz::bytesOf(data, size)))
        return 0;
    RecordStore store;
    if (store.openTable(s.table, kTablePassword)) {
#ifdef QUORVEL_FUZZ_REGRESSION
        ++quorvelFuzz_table_file_opened;
#endif
        readEverything(store);
    }
    store.closeAll();
    QFile::remove(s.table + QStringLiteral("-journal"));
    return 0;
}
