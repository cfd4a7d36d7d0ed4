/*
 * Builds and drives the raw SQLCipher side of the ledger benchmarks. cachedLedgerTable fills a
 * member table with one bulk insert, then checks that the program's own store opens it.
 * DirectLedger holds one keyed connection to thy.dat and caches its prepared statements by SQL
 * text. It wraps each update, insert or remove in its own BEGIN IMMEDIATE transaction, optionally
 * appends a chained history entry, and lets finish commit or roll back. addLedgerStep registers a
 * Google Benchmark that times ours and both limits in every iteration, storing samples in a
 * process-wide list that printLedgerSummary reduces to medians.
 */
#include "bench/LedgerBench.h"

#include "bench/BenchData.h"
#include "members/HistoryChain.h"
#include "members/MemberTable.h"
#include "store/RecordStore.h"
#include "store/Sql.h"
#include "text/Gbk.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

namespace quorvel::bench {

namespace {

// Prints the statement and SQLite's message to stderr on failure. sqlite3_free of a null message
// does nothing, so the free runs on both paths.
bool execSql(sqlite3* db, const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK)
        std::fprintf(stderr, "%s: %s\n", sql, message ? message : "?");
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

// The store's key and settings on a connection of its own (as DirectTable does).
sqlite3* openKeyed(const QString& path) {
    // Opens only an existing file, since SQLITE_OPEN_CREATE is not passed, so a missing path fails
    // here. The handle is closed even on failure because sqlite3_open_v2 can hand one back.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    // The key is the GBK encoding of kTablePassword, set before any statement touches the file.
    const QByteArray key = toGbk(kTablePassword);
    sqlite3_key(db, key.constData(), int(key.size()));
    // Order matters: the cipher settings must be in place before the first page is read, and the
    // closing count of sqlite_master is that first read. A wrong key or setting therefore fails
    // here, and the connection is closed rather than returned.
    static const char* const pragmas[] = {
        "PRAGMA cipher = 'aes-256-cbc'",  "PRAGMA kdf_iter = 64000",
        "PRAGMA cipher_page_size = 1024", "PRAGMA cipher_use_hmac = ON",
        "PRAGMA busy_timeout = 5000",     "PRAGMA synchronous = EXTRA",
        "PRAGMA journal_mode = DELETE",   "SELECT count(*) FROM sqlite_master",
    };
    for (const char* sql : pragmas) {
        if (!execSql(db, sql)) {
            sqlite3_close_v2(db);
            return nullptr;
        }
    }
    return db;
}

} // namespace

// The lambda is the filler handed to cachedTable for a path under cacheRoot named after n. It
// prints why and returns false on any failure; members get rn and uid both equal to i, from 1 to
// n.
QString cachedLedgerTable(const QString& cacheRoot, int n) {
    return cachedTable(
        QStringLiteral("%1/ledger-%2-v3").arg(cacheRoot).arg(n), n,
        [n](const QString& path, const QElapsedTimer& timer) {
            {
                // The block ends the RecordStore before the raw connection opens, so the program's
                // store creates the file but a separate connection fills it.
                RecordStore store;
                if (!createEmptyMemberTable(store, path))
                    return false;
            }
            sqlite3* db = openKeyed(path);
            // Uses a large page cache and one IMMEDIATE transaction for all n rows. ok
            // short-circuits every later step once one fails, so db can be null only while ok is
            // false.
            bool ok = db && execSql(db, "PRAGMA cache_size = -262144") && execSql(db, "BEGIN IMMEDIATE");
            sqlite3_stmt* insert = nullptr;
            ok = ok && sqlite3_prepare_v2(
                           db,
                           "INSERT INTO records(rn, uid, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12) "
                           "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &insert, nullptr) == SQLITE_OK;
            for (int i = 1; ok && i <= n; ++i) {
                const std::vector<QString> v = memberValues(i, n);
                sqlite3_bind_int64(insert, 1, i);
                sqlite3_bind_int64(insert, 2, i);
                // The twelve values become f1..f12 as GBK blobs, and an empty value is stored as a
                // zero-length blob rather than NULL. SQLITE_TRANSIENT makes SQLite copy the bytes,
                // which is needed because bytes dies at the end of each loop pass.
                for (int f = 0; f < 12; ++f) {
                    const QByteArray bytes = toGbk(v[size_t(f)]);
                    if (bytes.isEmpty())
                        sqlite3_bind_zeroblob(insert, 3 + f, 0);
                    else
                        sqlite3_bind_blob(insert, 3 + f, bytes.constData(), int(bytes.size()),
                                          SQLITE_TRANSIENT);
                }
                ok = sqlite3_step(insert) == SQLITE_DONE;
                // Resetting lets the one prepared insert serve the next member, whose bindings
                // overwrite these.
                sqlite3_reset(insert);
                // Progress goes to stderr every 100,000 members, and only for tables at least that
                // large; a 1,000,000-member table prints ten lines.
                if (ok && n >= 100000 && i % 100000 == 0)
                    std::fprintf(stderr, "  %d members, %.0f s\n", i, timer.elapsed() / 1000.0);
            }
            sqlite3_finalize(insert);
            // last_id is set to n in the same transaction. A later DirectLedger::insert increments
            // last_id first, so its member gets uid n+1.
            ok = ok &&
                 execSql(db, ("UPDATE quorvel_meta SET value = " + QByteArray::number(n) +
                              " WHERE key = 'last_id'")
                                 .constData()) &&
                 execSql(db, "COMMIT");
            if (db)
                sqlite3_close_v2(db);
            // The connection is already closed here, so a failed fill leaves no open handle on
            // path.
            if (!ok) {
                std::fprintf(stderr, "filling %s failed\n", qPrintable(path));
                return false;
            }
            {
                // The program's own check of the result: it must open as the program opens it.
                RecordStore store;
                // Opening through the store with the member fields checks the format, and
                // comparing recordCount with n checks the rows; either mismatch rejects the table.
                if (!store.openTable(path, kTablePassword, members::memberFields()) ||
                    store.recordCount() != n) {
                    std::fprintf(stderr, "%s does not open: %s\n", qPrintable(path),
                                 qPrintable(store.lastError()));
                    return false;
                }
            }
            return true;
        });
}

// --- DirectLedger -----------------------------------------------------------------------------

DirectLedger::~DirectLedger() {
    close();
}

// Any earlier connection is released first. The history table is then found by reading its column
// list, and open fails unless it has exactly ColChain + 1 columns named f…, the last of which
// appendEntry reads as the chain value.
bool DirectLedger::open(const QString& runDir) {
    close();
    m_db = openKeyed(runDir + QStringLiteral("/thy.dat"));
    if (!m_db)
        return false;
    store_detail::pinDefaultCipherSettings(m_db);
    // The history is a table of the member table's own file: one file, one journal.
    bool ok = true;
    // The entry's columns as the file has them; with identities, the counter follows as the
    // program keeps it.
    bool identity = false;
    int fields = 0;
    sqlite3_stmt* info = nullptr;
    // table_info yields one row per column, with the name in column 1, and a uid column anywhere
    // turns on the identity handling. If the table is absent no rows come back, fields stays 0 and
    // open fails.
    if (ok && sqlite3_prepare_v2(m_db, "PRAGMA main.table_info(companion_records)", -1, &info, nullptr) ==
                  SQLITE_OK) {
        while (sqlite3_step(info) == SQLITE_ROW) {
            const QByteArray name(reinterpret_cast<const char*>(sqlite3_column_text(info, 1)));
            identity = identity || name == "uid";
            fields += name.startsWith('f') ? 1 : 0;
        }
    }
    sqlite3_finalize(info);
    if (!ok || fields != members::history::ColChain + 1) {
        std::fprintf(stderr, "direct ledger: cannot attach the history (%d fields)\n", fields);
        close();
        return false;
    }
    // Builds the entry insert once. rn is given NULL, uid (when present) is last_id + 1 read
    // inside the same statement, and each f column gets a parameter. With uid and three f columns
    // the text is INSERT INTO companion_records(rn, uid, f1, f2, f3) VALUES(NULL, (SELECT …), ?,
    // ?, ?).
    QByteArray columns = "rn", params = "NULL";
    if (identity) {
        columns += ", uid";
        params += ", (SELECT coalesce(CAST(value AS INTEGER), 0) + 1 FROM companion_quorvel_meta WHERE key = "
                  "'last_id')";
        // m_entryCount then raises last_id to the largest uid, so the next entry's uid follows the
        // one just written.
        m_entryCount = "UPDATE companion_quorvel_meta SET value = (SELECT coalesce(max(uid), 0) FROM "
                       "companion_records) WHERE key = 'last_id'";
    }
    for (int i = 1; i <= fields; ++i) {
        columns += ", f" + QByteArray::number(i);
        params += ", ?";
    }
    m_entryInsert = "INSERT INTO companion_records(" + columns + ") VALUES(" + params + ")";
    return true;
}

// Every cached statement is finalized before the connection closes. Once m_db is null and the
// cache is empty, further calls do nothing.
void DirectLedger::close() {
    for (auto& [sql, s] : m_statements)
        sqlite3_finalize(s);
    m_statements.clear();
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_entryCount.clear();
}

QString DirectLedger::error() const {
    return m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("not open");
}

// Statements are cached by exact SQL text in a linear list and kept until close, so repeated calls
// with one text reuse one prepared statement. A statement that fails to prepare is reported and
// not cached, so the next call tries again.
sqlite3_stmt* DirectLedger::prepared(const QByteArray& sql) {
    for (auto& [text, s] : m_statements)
        if (text == sql)
            return s;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.constData(), int(sql.size()), &s, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "direct ledger: %s: %s\n", sql.constData(), sqlite3_errmsg(m_db));
        return nullptr;
    }
    m_statements.emplace_back(sql, s);
    return s;
}

bool DirectLedger::step(const QByteArray& sql, const std::vector<QByteArray>& blobs, qint64 number,
                        bool bindNumber) {
    sqlite3_stmt* s = prepared(sql);
    if (!s)
        return false;
    // Blobs bind to parameters 1..k in order, and the number (when bindNumber is set) binds to
    // k+1. An update of f3 and f5 binds the two blobs to 1 and 2 and rn to 3; empty blobs become
    // zero-length blobs, not NULL.
    int i = 1;
    for (const QByteArray& b : blobs) {
        if (b.isEmpty())
            sqlite3_bind_zeroblob(s, i++, 0);
        else
            sqlite3_bind_blob(s, i++, b.constData(), int(b.size()), SQLITE_STATIC);
    }
    if (bindNumber)
        sqlite3_bind_int64(s, i, number);
    const int rc = sqlite3_step(s);
    // SQLITE_STATIC skips a copy because blobs outlives the step. Reset and clear_bindings leave
    // the cached statement ready for the next caller and holding no pointer into blobs.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    // Only SQLITE_DONE counts as success, so a statement that yields a row fails here.
    return rc == SQLITE_DONE;
}

// Matches card against f2 as a blob and takes the lowest rn. Returns -1 when the query cannot be
// prepared, and 0 with values untouched when no member matches; values must point to a vector
// whenever a row is found.
qint64 DirectLedger::find(const QByteArray& card, std::vector<QByteArray>* values) {
    sqlite3_stmt* s = prepared("SELECT rn, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12 FROM records "
                               "WHERE f2 = ? ORDER BY rn LIMIT 1");
    if (!s)
        return -1;
    sqlite3_bind_blob(s, 1, card.constData(), int(card.size()), SQLITE_STATIC);
    qint64 rn = 0;
    if (sqlite3_step(s) == SQLITE_ROW) {
        rn = sqlite3_column_int64(s, 0);
        values->resize(12);
        for (int c = 0; c < 12; ++c) {
            // A NULL column gives a null pointer and becomes an empty array.
            const void* p = sqlite3_column_blob(s, 1 + c);
            (*values)[size_t(c)] =
                QByteArray(static_cast<const char*>(p), p ? sqlite3_column_bytes(s, 1 + c) : 0);
        }
    }
    sqlite3_reset(s);
    return rn;
}

// The latest entry's check value, the new entry's, and the entry appended.
bool DirectLedger::appendEntry(const QList<QByteArray>& entry) {
    // Reads the chain column of the entry with the highest rn; with an empty history, previous
    // stays empty. It runs inside the caller's IMMEDIATE transaction, so no other writer can
    // append between this read and the insert.
    sqlite3_stmt* latest = prepared("SELECT f" + QByteArray::number(members::history::ColChain + 1) +
                                    " FROM companion_records ORDER BY rn DESC LIMIT 1");
    if (!latest)
        return false;
    QByteArray previous;
    if (sqlite3_step(latest) == SQLITE_ROW)
        previous = QByteArray(static_cast<const char*>(sqlite3_column_blob(latest, 0)),
                              sqlite3_column_bytes(latest, 0));
    sqlite3_reset(latest);
    // views point into entry, which outlives chainValue. values copies the entry and adds the new
    // chain value as its last column, matching the ColChain + 1 columns that open checked.
    std::vector<QByteArrayView> views(entry.begin(), entry.end());
    std::vector<QByteArray> values(entry.begin(), entry.end());
    values.push_back(members::history::chainValue(previous, views));
    // With identity, the counter update runs after the insert; without it, only the insert runs.
    return step(m_entryInsert, values) && (m_entryCount.isEmpty() || step(m_entryCount, {}));
}

// Commits only when ok. On failure, or when COMMIT itself fails, a still-open transaction
// (autocommit off) is rolled back, and the result is false either way.
bool DirectLedger::finish(bool ok) {
    if (ok && execSql(m_db, "COMMIT"))
        return true;
    if (!sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

bool DirectLedger::update(qint64 rn, const std::vector<std::pair<int, QByteArray>>& columns,
                          const QList<QByteArray>* entry) {
    // Columns {(3, x), (5, y)} give UPDATE records SET f3 = ?, f5 = ? WHERE rn = ?. Each distinct
    // column set is a distinct text and so its own cached statement.
    QByteArray sql = "UPDATE records SET ";
    std::vector<QByteArray> values;
    for (const auto& [column, value] : columns) {
        sql += (values.empty() ? "f" : ", f") + QByteArray::number(column) + " = ?";
        values.push_back(value);
    }
    sql += " WHERE rn = ?";
    // BEGIN IMMEDIATE takes the write lock up front; if it fails, no transaction exists and
    // nothing needs rolling back.
    if (!execSql(m_db, "BEGIN IMMEDIATE"))
        return false;
    return finish(step(sql, values, rn, true) && (!entry || appendEntry(*entry)));
}

bool DirectLedger::insert(const std::vector<QByteArray>& values, const QList<QByteArray>* entry) {
    if (!execSql(m_db, "BEGIN IMMEDIATE"))
        return false;
    // last_id is incremented first so the record's uid reads the new value. rn is one past the
    // largest rn in records and quorvel_gaps, so removed numbers are not reused: with 500 in
    // records and 502 in gaps, the new member gets 503.
    const bool ok =
        step("UPDATE quorvel_meta SET value = value + 1 WHERE key = 'last_id'", {}) &&
        step("INSERT INTO records(rn, uid, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12) VALUES("
             "max((SELECT coalesce(max(rn), 0) FROM records), (SELECT coalesce(max(rn), 0) FROM "
             "quorvel_gaps)) + 1, "
             "(SELECT value FROM quorvel_meta WHERE key = 'last_id'), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             values) &&
        (!entry || appendEntry(*entry));
    return finish(ok);
}

bool DirectLedger::remove(qint64 rn, const QList<QByteArray>* entry) {
    if (!execSql(m_db, "BEGIN IMMEDIATE"))
        return false;
    // sqlite3_changes must be exactly 1, so an rn that matches no member fails and rolls back
    // instead of recording a gap. The removed rn goes into quorvel_gaps, which insert consults.
    const bool ok = step("DELETE FROM records WHERE rn = ?", {}, rn, true) && sqlite3_changes(m_db) == 1 &&
                    step("INSERT INTO quorvel_gaps(rn) VALUES(?)", {}, rn, true) &&
                    (!entry || appendEntry(*entry));
    return finish(ok);
}

// --- the steps --------------------------------------------------------------------------------

namespace {

// Holds one row of results per registered step: per-iteration seconds for ours and the two limits,
// ours' times to a message when the step reports them, and the first error.
struct Samples {
    std::string step;
    int n = 0;
    std::vector<double> ours, a, b;
    std::vector<double> shown; // a page's step: ours to its message
    std::string error;
};
// A function-local static, so registration and the later summary share one list.
std::vector<Samples>& ledgerRows() {
    static std::vector<Samples> rows;
    return rows;
}

// Sorts a copy and, for an even count, returns the upper middle: {3, 1, 2, 4} sorts to {1, 2, 3,
// 4} and gives 3. An empty list gives -1, which timeText prints as "-".
double median(std::vector<double> v) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Picks the unit by size: 0.0005 gives "500.0 us", 0.25 gives "250.00 ms" and 2 gives "2.00 s".
std::string timeText(double s) {
    char buf[64];
    if (s < 0)
        return "-";
    if (s < 1e-3)
        std::snprintf(buf, sizeof buf, "%.1f us", s * 1e6);
    else if (s < 1)
        std::snprintf(buf, sizeof buf, "%.2f ms", s * 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.2f s", s);
    return buf;
}

} // namespace

void addLedgerStep(const std::string& step, int n, LedgerStep ours, LedgerStep limitA, LedgerStep limitB) {
    // The row is added now and reached by index, not reference, because later registrations grow
    // the vector and may move its elements.
    ledgerRows().push_back(Samples{step, n, {}, {}, {}, {}, {}});
    const size_t row = ledgerRows().size() - 1;
    const std::string name = step + "/" + std::to_string(n);
    benchmark::internal::Benchmark* bm =
        benchmark::RegisterBenchmark(name.c_str(),
                                     [=](benchmark::State& state) {
                                         Samples& rec = ledgerRows()[row];
                                         // order points at the lambda's own copies of the three
                                         // steps, and each row is a rotation, so over three
                                         // iterations each step runs first, second and third once.
                                         // got is indexed by which step ran, not by position, so
                                         // slot 0 always holds ours.
                                         const LedgerStep* order[3][3] = {{&ours, &limitA, &limitB},
                                                                          {&limitA, &limitB, &ours},
                                                                          {&limitB, &ours, &limitA}};
                                         int turn = 0;
                                         double a = 0, b = 0, o = 0;
                                         for (auto _ : state) {
                                             LedgerSample got[3];
                                             for (const LedgerStep* s : order[turn % 3])
                                                 got[s == &ours ? 0 : s == &limitA ? 1 : 2] = (*s)();
                                             ++turn;
                                             for (const LedgerSample& g : got) {
                                                 // The first error from any of the three ends the
                                                 // benchmark and is kept for the summary; that
                                                 // iteration's samples are dropped.
                                                 if (!g.error.empty()) {
                                                     rec.error = g.error;
                                                     state.SkipWithError(g.error.c_str());
                                                     return;
                                                 }
                                             }
                                             // Manual time reports only ours to the framework; the
                                             // limits are recorded and summed but not reported as
                                             // iteration time.
                                             state.SetIterationTime(got[0].seconds);
                                             rec.ours.push_back(got[0].seconds);
                                             if (got[0].shown >= 0)
                                                 rec.shown.push_back(got[0].shown);
                                             rec.a.push_back(got[1].seconds);
                                             rec.b.push_back(got[2].seconds);
                                             o += got[0].seconds;
                                             a += got[1].seconds;
                                             b += got[2].seconds;
                                         }
                                         // The ratios divide sums over all iterations and are set
                                         // only when both limits took time, so there is no
                                         // division by zero.
                                         if (state.iterations() > 0 && a > 0 && b > 0) {
                                             state.counters["ratio_a"] = o / a;
                                             state.counters["ratio_b"] = o / b;
                                         }
                                     })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    // Every removal takes a member for good: a small table gives out when a fast step runs many
    // iterations (each removes three members, in every repetition).
    if (step.rfind("remove", 0) == 0)
        bm->Iterations(std::min(100, std::max(1, n / 40)));
}

// Prints one line per step in registration order, with medians and ours' ratio to each limit.
// Failed steps print their error and count toward the result, steps without samples print nothing,
// and the message columns appear only when ours reported shown times.
int printLedgerSummary() {
    int failures = 0;
    // Ours is timed to the commit, as the limits are; a page's step also to its message.
    std::printf("\n%-34s %9s %11s %11s %8s %11s %8s %11s %8s\n", "write step (medians)", "members", "ours",
                "limit (a)", "ours/a", "limit (b)", "ours/b", "to message", "msg/b");
    for (const Samples& r : ledgerRows()) {
        if (!r.error.empty()) {
            ++failures;
            std::printf("%-34s %9d  FAILED: %s\n", r.step.c_str(), r.n, r.error.c_str());
            continue;
        }
        if (r.ours.empty())
            continue;
        const double o = median(r.ours), a = median(r.a), b = median(r.b);
        std::printf("%-34s %9d %11s %11s %8.2f %11s %8.2f", r.step.c_str(), r.n, timeText(o).c_str(),
                    timeText(a).c_str(), o / a, timeText(b).c_str(), o / b);
        if (!r.shown.empty())
            std::printf(" %11s %8.2f", timeText(median(r.shown)).c_str(), median(r.shown) / b);
        std::printf("\n");
    }
    return failures;
}

} // namespace quorvel::bench
