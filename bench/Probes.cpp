/*
 * Runs measurements that need a fresh process. The measure functions restart this executable, or a
 * copy of the program, with a probe flag, wait under a timeout, and parse one stdout line with a
 * regular expression. The lines printed by runMemoryProbe and runFirstSwipeProbe must therefore
 * keep the exact form those expressions match. The child sides open the member table through the
 * run directory, drive a real page, and exit 0 only on success. StallProbe ticks a 2 ms timer on
 * the GUI thread to find the longest event-loop stall and the thread CPU time within it.
 */
#include "bench/Probes.h"

#include "bench/BenchData.h"
#include "config/Dialogs.h"
#include "config/RunDirectory.h"
#include "members/AddPage.h"
#include "members/HistoryCheckReport.h"
#include "members/ListLoader.h"
#include "members/MemberListModel.h"
#include "members/MemberTable.h"
#include "members/MemberWorker.h"
#include "members/SwipePage.h"
#include "store/FileChecks.h"
#include "store/RecordStore.h"
#include "ui_AddPage.h"
#include "ui_SwipePage.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <time.h>

namespace quorvel::bench {

namespace {

// Reads a field of /proc/self/status (Linux only), in kB: for a line "VmRSS:   123456 kB" it
// returns 123456. Returns -1 when the file cannot be read or no line starts with key.
double statusKb(const char* key) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray k(key);
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(k))
            return line.mid(k.size()).trimmed().split(' ').value(0).toDouble();
    return -1;
}

// Gives steady_clock nanoseconds. measureStartup subtracts this from the child's printed
// login-window-shown-at-ns, so both must come from the same monotonic clock.
qint64 monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Gives the CPU time of the calling thread only, in ms: 2 s plus 500,000,000 ns gives 2500.
double threadCpuMs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

} // namespace

StallProbe::StallProbe() {
    // While the event loop runs, ticks of this precise 2 ms timer arrive about every 2 ms, so a
    // much longer gap between ticks means the loop was blocked that long.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(2);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
}

// Resets the maximum and the reference point, so each start/stop pair measures on its own.
void StallProbe::start() {
    m_last = std::chrono::steady_clock::now();
    m_lastCpuMs = threadCpuMs();
    m_max = Gap{};
    m_timer.start();
}

StallProbe::Gap StallProbe::stop() {
    // The closing tick counts a gap still open at stop, which would otherwise be lost if a stall
    // ran up to the end.
    tick();
    m_timer.stop();
    return m_max;
}

// Keeps only the largest gap, paired with the thread CPU time spent in that same gap.
void StallProbe::tick() {
    const auto now = std::chrono::steady_clock::now();
    const double cpu = threadCpuMs();
    const double gap = std::chrono::duration<double, std::milli>(now - m_last).count();
    if (gap > m_max.ms)
        m_max = Gap{gap, cpu - m_lastCpuMs};
    m_last = now;
    m_lastCpuMs = cpu;
}

int runMemoryProbe(const QString& runDir) {
    // The table is opened before the page, so before_kb includes the open table and the shown page
    // but not the list.
    setRunDirectory(runDir);
    if (members::openMemberTableQuietly() != members::OpenResult::Ready) {
        std::printf("memory-probe error=open\n");
        return 1;
    }
    // n is the row count the list must reach for the probe to succeed.
    const int n = RecordStore::instance().recordCount();
    double seconds = 0;
    double before = 0;
    int rows = 0;
    {
        AddPage page;
        page.show();
        QCoreApplication::processEvents();
        before = statusKb("VmRSS:");
        MemberListModel* list = page.memberList();
        const auto t0 = std::chrono::steady_clock::now();
        page.restartListLoad();
        // The wait ends when the load label shows kLoadedText and the model holds at least n rows,
        // or after 30 minutes, waiting up to 5 ms for events per pass. measureMemory's own timeout
        // is also 30 minutes.
        const auto giveUp = t0 + std::chrono::minutes(30);
        while ((page.ui().透明标签_会员加载数据->text() != kLoadedText || list->rowCount() < n) &&
               std::chrono::steady_clock::now() < giveUp)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Let the view lay out and paint what it shows.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        rows = list->rowCount();
        // VmHWM is read after the page is gone, but as the peak it still covers the load.
        page.endListLoad();
    }
    std::printf("memory-probe rows=%d load_s=%.6f before_kb=%.0f hwm_kb=%.0f\n", rows, seconds, before,
                statusKb("VmHWM:"));
    std::fflush(stdout);
    RecordStore::instance().closeAll();
    // Exits 0 only when every member reached the list.
    return rows == n ? 0 : 1;
}

int runFirstSwipeProbe(const QString& runDir, const QString& card) {
    setRunDirectory(runDir);
    QString done;
    std::chrono::steady_clock::time_point doneAt;
    // The hook keeps only the first message and its time, and returns true for every message.
    setMessageHookForTesting([&](QWidget*, const QString& text, MessageIcon, bool) {
        if (done.isEmpty()) {
            done = text;
            doneAt = std::chrono::steady_clock::now();
        }
        return true;
    });
    double ms = -1;
    StallProbe::Gap gap;
    {
        // The main window's pages exist by the time the login has started the check.
        SwipePage page;
        page.show();
        QCoreApplication::processEvents();
        // With auto swipe on and the card preset, swipeLookup acts as a scan of that card.
        page.ui().选择框_自动刷卡->setChecked(true);
        page.ui().编辑框_刷卡号->setText(card);
        StallProbe stalls;
        // The stall probe starts before the two background checks, so any stall they cause on the
        // GUI thread is counted.
        stalls.start();
        // What the login starts: the member table's check and the history's.
        members::checkMemberTableAhead();
        members::history::checkInBackground(&page, members::history::Report::ProblemsOnly);
        const auto t0 = std::chrono::steady_clock::now();
        // The scanner's Enter, as the event loop delivers it.
        QTimer::singleShot(0, &page, [&page] { page.swipeLookup(); });
        while (done.isEmpty() && std::chrono::steady_clock::now() - t0 < std::chrono::minutes(10))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        gap = stalls.stop();
        // ms stays -1 unless the first message is the success text, so any other first message
        // counts as failure.
        if (done == QStringLiteral("刷卡成功"))
            ms = std::chrono::duration<double, std::milli>(doneAt - t0).count();
        // The history's check has done its work before the file is checked and closed below.
        MemberWorker::instance().waitIdle();
        QCoreApplication::sendPostedEvents();
    }
    // As a counter that has worked a while: the file checked, then closed, which leaves the
    // record that spares the next run its check.
    const bool sound = RecordStore::instance().verifyFile(members::memberTablePath(), kTablePassword);
    RecordStore::instance().closeAll();
    std::printf("first-swipe ms=%.3f gap_ms=%.3f gap_cpu_ms=%.3f message=%s sound=%d\n", ms, gap.ms,
                gap.cpuMs, done.toUtf8().constData(), int(sound));
    std::fflush(stdout);
    // Success needs both a timed swipe and a sound file.
    return ms >= 0 && sound ? 0 : 1;
}

FirstSwipeResult measureFirstSwipe(const QString& runDir, const QString& card) {
    FirstSwipeResult r;
    // Another program changed the file since this one closed it: the check must run, and runs
    // beside the swipe. Then the run after it, which finds the file as it was left.
    QFile::remove(store_detail::closedRecordPath(QDir::cleanPath(runDir + QStringLiteral("/thy.dat"))));
    for (auto [out, gap] :
         {std::pair{&r.checkingMs, &r.checkingGap}, std::pair{&r.asClosedMs, &r.asClosedGap}}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--first-swipe-probe=") + runDir, QStringLiteral("--card=") + card});
        // 600000 ms is ten minutes, matching the child's own wait for a message.
        if (!child.waitForFinished(600000)) {
            child.kill();
            child.waitForFinished();
            r.error = QStringLiteral("the probe did not finish");
            return r;
        }
        const QString text = QString::fromUtf8(child.readAllStandardOutput());
        const QRegularExpressionMatch m =
            QRegularExpression(
                QStringLiteral("first-swipe ms=([0-9.]+) gap_ms=([0-9.]+) gap_cpu_ms=([0-9.]+)"))
                .match(text);
        // A nonzero exit or output without the line stops the loop at once, keeping the child's
        // output in the error; the second run is then not made.
        if (child.exitCode() != 0 || !m.hasMatch()) {
            r.error =
                QStringLiteral("the probe failed (exit %1): %2").arg(child.exitCode()).arg(text.trimmed());
            return r;
        }
        *out = m.captured(1).toDouble();
        *gap = StallProbe::Gap{m.captured(2).toDouble(), m.captured(3).toDouble()};
    }
    r.ok = true;
    return r;
}

MemoryResult measureMemory(const QString& runDir, int n) {
    MemoryResult r;
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--memory-probe=") + runDir});
    // 1800000 ms is 30 minutes, matching the child's wait for the load.
    if (!child.waitForFinished(1800000)) {
        child.kill();
        child.waitForFinished();
        r.error = QStringLiteral("the probe did not finish");
        return r;
    }
    const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
    const QRegularExpression re(
        QStringLiteral("memory-probe rows=(\\d+) load_s=([0-9.]+) before_kb=([0-9.]+) hwm_kb=([0-9.]+)"));
    const QRegularExpressionMatch m = re.match(out);
    // Also rejects an abnormal exit and a row count other than n.
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0 || !m.hasMatch() ||
        m.captured(1).toInt() != n) {
        r.error = QStringLiteral("the probe failed (exit %1): %2").arg(child.exitCode()).arg(out.trimmed());
        return r;
    }
    r.ok = true;
    r.loadSeconds = m.captured(2).toDouble();
    r.beforeKb = m.captured(3).toDouble();
    r.peakKb = m.captured(4).toDouble();
    return r;
}

StartupResult measureStartup(const QString& dir, int runs) {
    StartupResult r;
    // The program is looked for beside this executable. An existing copy or operator table in dir
    // is reused, not replaced.
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/quorvel");
    const QString copy = dir + QStringLiteral("/quorvel");
    // The program keeps its data beside itself: a copy of it, with an operator table, in a
    // folder of its own.
    if (!QDir().mkpath(dir) || (!QFile::exists(copy) && !QFile::copy(program, copy)) ||
        (!QFile::exists(dir + QStringLiteral("/gly.dat")) &&
         !makeOperatorTable(dir + QStringLiteral("/gly.dat")))) {
        r.error = QStringLiteral("cannot prepare %1 from %2").arg(dir, program);
        return r;
    }
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // t0 is taken just before start, so each time includes process creation and start-up up to
        // the moment the child reports.
        const qint64 t0 = monotonicNs();
        child.start(copy, {QStringLiteral("--measure-startup")});
        if (!child.waitForFinished(60000)) {
            child.kill();
            child.waitForFinished();
            r.error = QStringLiteral("quorvel --measure-startup did not end");
            return r;
        }
        const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("login-window-shown-at-ns (\\d+)")).match(out);
        if (!m.hasMatch()) {
            r.error = QStringLiteral("quorvel --measure-startup printed: %1").arg(out.trimmed());
            return r;
        }
        // A child reporting 1,500,000,000 ns after t0 gives 1.5 s.
        times.push_back((m.captured(1).toLongLong() - t0) / 1e9);
    }
    // A runs of 0 or less gives ok false with no error text. firstSeconds keeps the first run from
    // before sorting, and the median is the upper middle for an even count.
    r.ok = !times.empty();
    r.runs = int(times.size());
    if (r.ok) {
        r.firstSeconds = times.front();
        std::sort(times.begin(), times.end());
        r.medianSeconds = times[times.size() / 2];
    }
    return r;
}

} // namespace quorvel::bench
