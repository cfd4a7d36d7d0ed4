/*
 * Times a full member import for a table of n members. Untimed setup copies a cached member table
 * into a source folder and turns it into a workbook through the program's own export. The single
 * timed iteration empties a target table, then reads that workbook, checks its rows and writes the
 * accepted members. The RecordStore singleton and the run directory are shared, so every switch
 * between folders first closes all tables and then sets the directory. The reported time covers
 * the whole import, while counters split it into read, check and write, plus the write's thread
 * CPU time.
 */
#include "bench/ImportBench.h"

#include "config/RunDirectory.h"
#include "members/MemberImport.h"
#include "members/MemberTable.h"
#include "members/XlsxExport.h"
#include "store/RecordStore.h"

#include <QDir>
#include <QFile>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

namespace quorvel::bench {

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of this thread: on a shared machine the wall time also holds the waits for a core.
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// An empty, protected member table (and no history) in dir, made current.
bool emptyTable(const QString& dir) {
    RecordStore& store = RecordStore::instance();
    // Tables are closed before the run directory changes, so none stays open in the previous
    // folder.
    store.closeAll();
    setRunDirectory(dir);
    // Removing the member table and the history file lets createTable start from nothing on every
    // iteration.
    for (const QString& name : {QStringLiteral("thy.dat"), QStringLiteral("mxjl.dat")})
        QFile::remove(QDir(dir).filePath(name));
    const QString path = members::memberTablePath();
    if (!store.createTable(path, members::memberFields()) || !store.openTable(path) ||
        !store.setPassword(kTablePassword))
        return false;
    // Closing and reopening through the program's quiet open puts the table in the state the
    // import expects, and only Ready counts as success.
    store.closeAll();
    return members::openMemberTableQuietly() == members::OpenResult::Ready;
}

struct ImportCase {
    int n = 0;
    QString workbook;  // the member list of n members, exported once
    QString targetDir; // where it is imported, into an empty table each time
};

} // namespace

bool registerImportBenchmarks(const QString& workDir, const QString& cachedTable, int n) {
    // The case sits in a shared_ptr because the registered lambda copies it and outlives this
    // function.
    auto c = std::make_shared<ImportCase>();
    c->n = n;
    const QString sourceDir = QDir(workDir).filePath(QStringLiteral("import-source-%1").arg(n));
    c->targetDir = QDir(workDir).filePath(QStringLiteral("import-target-%1").arg(n));
    c->workbook = QDir(sourceDir).filePath(QStringLiteral("会员列表.xlsx"));
    if (!QDir().mkpath(sourceDir) || !QDir().mkpath(c->targetDir) ||
        !QFile::copy(cachedTable, QDir(sourceDir).filePath(QStringLiteral("thy.dat"))))
        return false;
    // The workbook the shop would bring: the program's own export of the table (untimed).
    RecordStore::instance().closeAll();
    setRunDirectory(sourceDir);
    int rows = 0;
    // The export must yield exactly n rows, or registration fails before any timing.
    if (!xlsx::exportMembers(c->workbook, &rows) || rows != n)
        return false;
    RecordStore::instance().closeAll();

    const std::string name = "import .xlsx: read, check, write/" + std::to_string(n);
    benchmark::RegisterBenchmark(
        name.c_str(),
        [c](benchmark::State& state) {
            for (auto _ : state) {
                // The table is emptied before start is taken, so this setup is left out of the
                // iteration time.
                if (!emptyTable(c->targetDir)) {
                    state.SkipWithError("cannot make an empty member table");
                    break;
                }
                const Clock::time_point start = Clock::now();
                const members::import::TableRead read = members::import::readTable(c->workbook);
                const double readSeconds = since(start);
                const Clock::time_point checkStart = Clock::now();
                // The mapping is guessed from the workbook's own header, and the cards already
                // present come from the freshly emptied target table.
                const members::import::CheckResult checked = members::import::checkRows(
                    read.table, members::import::guessMapping(read.table.header),
                    members::import::cardsInTable(), QStringLiteral("店长"), QDate::currentDate());
                const double checkSeconds = since(checkStart);
                const Clock::time_point writeStart = Clock::now();
                const double writeCpuStart = threadCpuSeconds();
                const members::import::ImportOutcome out =
                    members::import::writeImportedMembers(checked.accepted, [](int, int) { return true; });
                const double writeSeconds = since(writeStart);
                const double writeCpu = threadCpuSeconds() - writeCpuStart;
                // Manual time runs from the read through the end of the write.
                state.SetIterationTime(since(start));
                // Any read error, any refused row, or a written count other than n marks the run
                // as failed instead of reporting partial work.
                if (!read.error.isEmpty() || !checked.refused.isEmpty() || out.written != c->n) {
                    state.SkipWithError("the import did not take every member");
                    break;
                }
                state.counters["read_s"] = readSeconds;
                state.counters["check_s"] = checkSeconds;
                state.counters["write_s"] = writeSeconds;
                state.counters["write_cpu_s"] = writeCpu;
            }
            RecordStore::instance().closeAll();
        })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    return true;
}

} // namespace quorvel::bench
