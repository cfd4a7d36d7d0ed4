// quorvel-bench: times the member operations of the counter on tables of 10,000 to 1,000,000
// members, each beside the same work done by the thinnest direct SQLCipher code, and prints
// ours/limit. See docs/benchmarks.md for what each row means and the results.
//
//   quorvel-bench [--sizes=10000,100000[,1000000]] [--ledger-sizes=1000[,1000000]] [--cache=DIR]
//                 [--smoke] [--startup-runs=N] [--no-startup] [--no-memory] [--no-first-swipe]
//                 [benchmark flags...]
#include "bench/BenchData.h"
#include "bench/ImportBench.h"
#include "bench/LedgerBench.h"
#include "bench/Probes.h"
#include "members/Ledger.h"
#include "members/LocalStorage.h"

#include "config/Dialogs.h"
#include "config/RunDirectory.h"
#include "members/AddOperations.h"
#include "members/AddPage.h"
#include "members/History.h"
#include "members/ListLoader.h"
#include "members/MemberListModel.h"
#include "members/MemberModification.h"
#include "members/MemberQuery.h"
#include "members/MemberTable.h"
#include "members/MemberWorker.h"
#include "members/SwipePage.h"
#include "store/RecordStore.h"
#include "text/Gbk.h"
#include "ui_AddPage.h"
#include "ui_SwipePage.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace quorvel;
using namespace quorvel::bench;
namespace history = quorvel::members::history;
using Clock = std::chrono::steady_clock;

namespace {

// Time from a to b in seconds, as a double; it is negative if b is earlier than a.
double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// One timed run of a step: its time, the longest the GUI thread went without running its
// event loop (where that is measured), or what went wrong.
struct Sample {
    // Stays 0 on a failed sample, so only the error text of a failure counts.
    double seconds = 0;
    double shown = -1; // a write step's time to the message the operator sees, after its commit
    // -1 means the step measured no stall; addPair only reports a stall when some iteration gave
    // one of 0 or more.
    double stallMs = -1;
    double stallCpuMs = -1; // the GUI thread's own CPU time within that longest gap
    // A non-empty error marks the sample as failed; addPair then stops the benchmark with this
    // text.
    std::string error;
};
using Step = std::function<Sample()>;

// Builds a successful sample. shown stays -1 here; only tookToCommit gives a time to the message.
Sample took(double secs, double stallMs = -1, double stallCpuMs = -1) {
    Sample s;
    s.seconds = secs;
    s.stallMs = stallMs;
    s.stallCpuMs = stallCpuMs;
    return s;
}

// Takes the stall and its CPU time from a StallProbe gap.
Sample took(double secs, const StallProbe::Gap& gap) {
    return took(secs, gap.ms, gap.cpuMs);
}

// A failed sample keeps seconds at 0 and every other field at its default.
Sample failed(const std::string& why) {
    Sample s;
    s.error = why;
    return s;
}

// The message boxes the operations ask for, answered at once (OK) and timed.
struct Messages {
    // Each message text with the moment the hook in main recorded it, in the order the messages
    // came; cleared before each timed step.
    std::vector<std::pair<QString, Clock::time_point>> seen;
    void clear() { seen.clear(); }
    // Returns the time of the first message with exactly this text, or null if none came; the
    // pointer is valid only until seen changes.
    const Clock::time_point* at(const QString& text) const {
        for (const auto& [t, when] : seen)
            if (t == text)
                return &when;
        return nullptr;
    }
    // Joins every recorded text with " | ", for the error of a step that saw the wrong messages.
    std::string all() const {
        QStringList texts;
        for (const auto& m : seen)
            texts.append(m.first);
        return texts.join(QStringLiteral(" | ")).toStdString();
    }
};
// Filled by the message hook main installs, which answers each message box at once.
Messages g_messages;

// One table size under test: its member count, its own run directory with a copied thy.dat, the
// targets picked for that count, and a direct connection to the same file.
struct Size {
    int n = 0;
    QString runDir;
    QString file;
    Targets t;
    // Opened on first use by a limit step or useSize and then kept open across iterations.
    DirectTable direct;
};

// The real add and swipe pages, made once in main and shared by every step of every size.
struct Pages {
    std::unique_ptr<AddPage> add;
    std::unique_ptr<SwipePage> swipe;
};
Pages g_pages;

// Makes this size's table the program's current one, as an operation would find it.
bool useSize(Size& s) {
    // When the size changes, the list load is ended and the worker left idle before the store
    // closes, so no load still reads the old table when the run directory moves.
    RecordStore& store = RecordStore::instance();
    if (runDirectory() != s.runDir) {
        g_pages.add->endListLoad();
        MemberWorker::instance().waitIdle();
        store.closeAll();
        setRunDirectory(s.runDir);
    }
    // The direct connection is opened here too, so a step of ours fails as well when the limit
    // could not open the file.
    if (!s.direct.isOpen() && !s.direct.open(s.file))
        return false;
    // True only when the program's own open reports Ready for the run directory just set.
    return members::openMemberTableQuietly() == members::OpenResult::Ready;
}

// One buffer shared by the direct lookups for the found record's field values, read with the
// column number minus one as index.
std::vector<QByteArray> g_values;

// --- the steps, ours and the limit ---------------------------------------------------------

Sample openOurs(Size& s) {
    // useSize first checks that the table opens at all. closeAll then drops every open handle, so
    // the timed call reopens a file this process has already opened once.
    if (!useSize(s))
        return failed("cannot open the table");
    RecordStore::instance().closeAll();
    const auto t0 = Clock::now();
    const members::OpenResult r = members::openMemberTableQuietly();
    const auto t1 = Clock::now();
    if (r != members::OpenResult::Ready)
        return failed("openMemberTable failed");
    return took(seconds(t0, t1));
}

// The first open of the file in a session: a store that has not seen it yet.
Sample openFirstOurs(Size& s) {
    RecordStore fresh;
    const auto t0 = Clock::now();
    // The fresh store is destroyed when the function returns, so each iteration's open again meets
    // a store that has not seen the file.
    const bool ok = fresh.openReplacingCurrent(s.file, kTablePassword);
    const auto t1 = Clock::now();
    return ok ? took(seconds(t0, t1)) : failed("first open failed");
}

Sample openLimit(Size& s) {
    // A new DirectTable per call, closed when it goes out of scope, so each limit open is a whole
    // open.
    DirectTable d;
    const auto t0 = Clock::now();
    const bool ok = d.open(s.file);
    const auto t1 = Clock::now();
    return ok ? took(seconds(t0, t1)) : failed("direct open failed");
}

// expected is the record number of the member the card belongs to, or 0 when the card must find
// nobody; a wrong result fails the step instead of giving a time.
Sample cardCheckOurs(Size& s, const QString& card, int expected) {
    if (!useSize(s))
        return failed("cannot open the table");
    const auto t0 = Clock::now();
    const members::CardLookup l = members::lookUpCard(card);
    const auto t1 = Clock::now();
    // No member counts as record 0, the value the absent cases are registered with.
    if ((l.member ? l.member->record : 0) != expected)
        return failed("card check found the wrong member");
    return took(seconds(t0, t1));
}

Sample swipeLookupOurs(Size& s, const QString& card, bool present) {
    if (!useSize(s))
        return failed("cannot open the table");
    Ui::SwipePage& ui = g_pages.swipe->ui();
    // Automatic swiping off, so entering the number only looks the card up and charges nothing.
    ui.选择框_自动刷卡->setChecked(false);
    ui.编辑框_刷卡号->setText(card);
    g_messages.clear();
    const auto t0 = Clock::now();
    g_pages.swipe->swipeLookup();
    const auto t1 = Clock::now();
    // Passes only with one list row for a present card and none for an absent one, and with no
    // message box shown at all.
    if (g_pages.swipe->swipeList().rowCount() != (present ? 1 : 0) || !g_messages.seen.empty())
        return failed("swipe lookup showed the wrong result: " + g_messages.all());
    return took(seconds(t0, t1));
}

// The value is turned into GBK bytes to compare with the stored field; findFirst returns the
// matching record number, and 0 is what the absent cases expect.
Sample lookupLimit(Size& s, int column, const QString& value, int expected) {
    if (!s.direct.isOpen() && !s.direct.open(s.file))
        return failed("direct open failed");
    const auto t0 = Clock::now();
    const int rn = s.direct.findFirst(column, toGbk(value), &g_values);
    const auto t1 = Clock::now();
    return rn == expected ? took(seconds(t0, t1)) : failed("direct lookup found the wrong record");
}

// The swipe page's success message; when it came marks the end of a charge's time to the message.
const QString kSwipeDone = QStringLiteral("刷卡成功");

// The moment the store's last COMMIT returned: a page's write step is timed from Enter to its
// commit, as the direct code is; what the page does after it (emptying its boxes, the message)
// is given beside, as the time to the message.
std::atomic<Clock::time_point> g_committedAt{};

// From t0 to the commit made since, and to the message done.
Sample tookToCommit(Clock::time_point t0, const Clock::time_point* done, const std::string& what) {
    // A null done means the expected message never came; the messages that did come go into the
    // error.
    if (!done)
        return failed(what + " did not succeed: " + g_messages.all());
    // The commit hook stamps this at each store commit. It must fall between t0 and the message,
    // or the commit seen belongs to an earlier step or came after the message.
    const Clock::time_point committed = g_committedAt.load();
    if (committed < t0 || committed > *done)
        return failed(what + ": no commit before its message");
    // seconds runs to the commit and shown to the message: Enter at 0, commit at 4 ms and message
    // at 6 ms give 0.004 s and 0.006 s.
    Sample r = took(seconds(t0, committed));
    r.shown = seconds(t0, *done);
    return r;
}

Sample chargeCountOurs(Size& s) {
    if (!useSize(s))
        return failed("cannot open the table");
    Ui::SwipePage& ui = g_pages.swipe->ui();
    // Automatic swiping: the count card is charged as soon as its number is entered.
    ui.选择框_自动刷卡->setChecked(true);
    ui.编辑框_刷卡号->setText(s.t.countCard);
    g_messages.clear();
    const auto t0 = Clock::now();
    // With automatic swiping on, this lookup itself makes the charge, so it is the call that is
    // timed.
    g_pages.swipe->swipeLookup();
    return tookToCommit(t0, g_messages.at(kSwipeDone), "count charge");
}

Sample chargeMoneyOurs(Size& s) {
    if (!useSize(s))
        return failed("cannot open the table");
    Ui::SwipePage& ui = g_pages.swipe->ui();
    ui.选择框_自动刷卡->setChecked(false);
    ui.编辑框_刷卡号->setText(s.t.moneyCard);
    // One unit of money taken per charge.
    ui.编辑框_刷去金额->setText(QStringLiteral("1"));
    g_messages.clear();
    const auto t0 = Clock::now();
    // manualSwipe takes the amount in the box from the card; this call is timed to its commit and
    // message.
    g_pages.swipe->manualSwipe();
    return tookToCommit(t0, g_messages.at(kSwipeDone), "money charge");
}

// The thinnest complete charge: the indexed lookup, then one UPDATE transaction.
Sample chargeLimit(Size& s, const QString& card, int counted, int step) {
    if (!s.direct.isOpen() && !s.direct.open(s.file))
        return failed("direct open failed");
    const auto t0 = Clock::now();
    // counted is the column the charge takes from and step how much it takes; the swipes column
    // always rises by one.
    const int rn = s.direct.findFirst(ColCard, toGbk(card), &g_values);
    if (rn <= 0)
        return failed("direct lookup found nothing");
    // Fields are text: each is read as a number, changed and written back as text, so a swipes
    // field of 7 becomes 8 and, with step 1, a visits field of 12 becomes 11.
    const QByteArray swipes = QByteArray::number(g_values[ColSwipes - 1].toDouble() + 1);
    const QByteArray left = QByteArray::number(g_values[counted - 1].toDouble() - step);
    // Both columns in one update; the time covers the lookup and the write, as ours covers the
    // swipe to its commit.
    const bool ok = s.direct.update2(rn, ColSwipes, swipes, counted, left);
    const auto t1 = Clock::now();
    return ok ? took(seconds(t0, t1)) : failed("direct charge failed: " + s.direct.error().toStdString());
}

Sample topUpOurs(Size& s) {
    if (!useSize(s))
        return failed("cannot open the table");
    AddPage& page = *g_pages.add;
    Ui::AddPage& ui = page.ui();
    // The card check first, as the operator's Enter in the card box runs it: top-up mode.
    ui.编辑框_入会卡号->setText(s.t.topUpCard);
    // The check is settled before the caption is read; a caption other than the top-up one means
    // the card was not taken as a member's.
    page.checkCardNumber();
    page.settleCardChecks();
    if (ui.按钮_添加会员->text() != AddPage::kTopUpCaption)
        return failed("the card check did not recognise the member");
    // Ten units topped up per iteration.
    ui.编辑框_入金额->setText(QStringLiteral("10"));
    g_messages.clear();
    const auto t0 = Clock::now();
    page.addOrTopUp();
    // Times from the press to the commit, and to the top-up success message.
    Sample r = tookToCommit(t0, g_messages.at(QStringLiteral("充值成功")), "top-up");
    // The top-up starts a list reload; it belongs to the next screen, not to this step.
    page.endListLoad();
    return r;
}

Sample topUpLimit(Size& s) {
    if (!s.direct.isOpen() && !s.direct.open(s.file))
        return failed("direct open failed");
    const int rn = s.t.topUpRecord;
    const auto t0 = Clock::now();
    // The record number comes from the targets; its card is compared so that a different member in
    // that row fails the step instead of being changed.
    if (!s.direct.readRecord(rn, &g_values) || g_values[ColCard - 1] != toGbk(s.t.topUpCard))
        return failed("direct read failed");
    // Balance and points each rise by 10 in one update.
    const bool ok =
        s.direct.update2(rn, ColBalance, QByteArray::number(g_values[ColBalance - 1].toDouble() + 10),
                         ColPoints, QByteArray::number(g_values[ColPoints - 1].toDouble() + 10));
    const auto t1 = Clock::now();
    return ok ? took(seconds(t0, t1)) : failed("direct top-up failed");
}

Sample queryOurs(Size& s, int kind, const QString& text, int expected) {
    if (!useSize(s))
        return failed("cannot open the table");
    // Never set, so the query always runs to its end.
    const std::atomic<bool> cancelled{false};
    members::QueryStep last;
    const auto t0 = Clock::now();
    // Only the last step the query reports is kept; its outcome is in that step.
    members::runMemberQuery(kind, text, cancelled, [&](members::QueryStep step) { last = std::move(step); });
    const auto t1 = Clock::now();
    // A Found step gives its record; when expected is 0, the last step must also be NotFound, not
    // merely anything other than Found.
    const int found = last.kind == members::QueryStep::Found ? last.record : 0;
    if (found != expected || (expected == 0 && last.kind != members::QueryStep::NotFound))
        return failed("query gave the wrong result");
    return took(seconds(t0, t1));
}

// Waits (running the event loop) until the list load has ended with every row in, then paints the
// list view once: the list is on screen and can be scrolled. False when it did not get there.
bool loadShown(AddPage& page, int n) {
    QTableView* view = page.ui().超级列表框_添加;
    QElapsedTimer guard;
    guard.start();
    // Done only when the label reads the loaded text and the model holds all n rows; either alone
    // may come before the other.
    while (page.ui().透明标签_会员加载数据->text() != kLoadedText || page.memberList()->rowCount() != n) {
        // Gives up after 600000 ms, ten minutes.
        if (guard.elapsed() > 600000)
            return false;
        // Waits up to 5 ms at a time for events, so the rows and label changes the load posts to
        // the GUI thread are delivered.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    // repaint paints at once, so the timed load includes painting the rows on screen.
    view->viewport()->repaint();
    return true;
}

// Before a timed load: nothing in the list, the label as before any load.
void emptyList(AddPage& page) {
    // Ends any load still running and delivers its posted events before clearing, so no late rows
    // land in the emptied list.
    page.endListLoad();
    QCoreApplication::sendPostedEvents();
    page.memberList()->clear();
    // The label goes back to its starting text, so loadShown cannot mistake an earlier load's
    // loaded text for this load's.
    page.ui().透明标签_会员加载数据->setText(kInitialLabelText);
}

// The shown list reads the right rows at its end too (untimed).
bool listEndsRight(AddPage& page, int n) {
    QTableView* view = page.ui().超级列表框_添加;
    view->scrollToBottom();
    view->viewport()->repaint();
    // The bottom row, index n - 1, must show n - 1 in its first column and, in its second, the
    // card memberValues gives for member n of an n-member table.
    const std::vector<QString> last = memberValues(n, n);
    const bool right = page.memberList()->cell(n - 1, 0) == QString::number(n - 1) &&
                       page.memberList()->cell(n - 1, 1) == last[ColCard - 1];
    // Back to the top, so the next timed load starts from the same scroll position.
    view->scrollToTop();
    return right;
}

// The toolbar's load: on the member worker, until the real list view (offscreen, shown) has
// painted the rows it shows.
Sample loadOurs(Size& s) {
    if (!useSize(s))
        return failed("cannot open the table");
    AddPage& page = *g_pages.add;
    emptyList(page);
    // The probe records the longest gap in the GUI thread's event loop during the load, with that
    // gap's CPU time.
    StallProbe probe;
    probe.start();
    const auto t0 = Clock::now();
    // The toolbar's load, run on the member worker.
    page.restartListLoad();
    const bool shown = loadShown(page, s.n);
    const auto t1 = Clock::now();
    const Sample r = took(seconds(t0, t1), probe.stop());
    // The ending check runs after the time is taken, so its scrolling and painting are not timed.
    if (!shown || !listEndsRight(page, s.n))
        return failed("the list load did not complete");
    return r;
}

// The same load run directly on the GUI thread (after a redemption, a change, a removal).
Sample loadNowOurs(Size& s) {
    if (!useSize(s))
        return failed("cannot open the table");
    AddPage& page = *g_pages.add;
    emptyList(page);
    StallProbe probe;
    probe.start();
    const auto t0 = Clock::now();
    // Same as loadOurs, but the load runs on the GUI thread, so the stall figures show what that
    // costs the event loop.
    page.loadMemberListNow();
    const bool shown = loadShown(page, s.n);
    const auto t1 = Clock::now();
    const Sample r = took(seconds(t0, t1), probe.stop());
    if (!shown || !listEndsRight(page, s.n))
        return failed("the list load did not complete");
    return r;
}

// The count, then one screen of rows: all a shown list needs.
Sample loadLimit(Size& s) {
    if (!s.direct.isOpen() && !s.direct.open(s.file))
        return failed("direct open failed");
    // Rows on one screen at 20 pixels a row plus one partly shown: a 400-pixel view gives 21, and
    // never fewer than 1.
    const int screen = std::max(1, g_pages.add->ui().超级列表框_添加->height() / 20 + 1);
    qint64 bytes = 0;
    const auto t0 = Clock::now();
    const int count = s.direct.countAndScreen(screen, &bytes);
    const auto t1 = Clock::now();
    // Keeps the compiler from discarding the read whose result is otherwise unused.
    benchmark::DoNotOptimize(bytes);
    // Fails unless the count read equals the table's size.
    return count == s.n ? took(seconds(t0, t1)) : failed("direct count read the wrong count");
}

// --- registration and the summary ----------------------------------------------------------

struct Row {
    // One summary row per registered pair, in the order registered; name is step/size, the key its
    // result is found by.
    std::string step;
    int n = 0;
    std::string name; // the benchmark's
};
std::vector<Row> g_rows;

// -1 marks a time or stall that is not known; the summary then prints "-" or leaves the stall
// blank.
struct Result {
    double seconds = -1;
    double limitSeconds = -1;
    double stallMs = -1;
    double stallCpuMs = -1;
    std::string error;
};
// The median of each benchmark when the library reports aggregates, or the error of a failed
// benchmark.
std::map<std::string, Result> g_results;
// Each single run's result, kept so resultOf can take a median itself when no aggregate came.
std::map<std::string, std::vector<Result>> g_samples;

// One benchmark per step: each iteration runs ours and the limit, in alternating order, so
// both see the same machine (this one is shared); ours is the benchmark's time, the limit and
// the ratio are counters.
void addPair(Size& s, const std::string& step, Step ours, Step limit, benchmark::TimeUnit unit) {
    // The benchmark's name is the step and size, such as "top-up/10000"; the summary row keeps it
    // to find the result.
    const std::string name = step + "/" + std::to_string(s.n);
    g_rows.push_back(Row{step, s.n, name});
    benchmark::RegisterBenchmark(
        name.c_str(),
        [ours, limit](benchmark::State& state) {
            double stall = -1, stallCpu = -1, oursTotal = 0, limitTotal = 0;
            bool oursFirst = true;
            for (auto _ : state) {
                Sample a, b;
                // Alternates which goes first: ours then the limit in the first iteration, the
                // limit then ours in the second, and so on.
                if (oursFirst) {
                    a = ours();
                    b = limit();
                } else {
                    b = limit();
                    a = ours();
                }
                oursFirst = !oursFirst;
                // The first error in either stops the benchmark; ours' error is shown when both
                // failed.
                if (!a.error.empty() || !b.error.empty()) {
                    state.SkipWithError((a.error.empty() ? b.error : a.error).c_str());
                    break;
                }
                // With manual time, only ours' own measured seconds count as the iteration's time,
                // not the limit's run or the checks around it.
                state.SetIterationTime(a.seconds);
                oursTotal += a.seconds;
                limitTotal += b.seconds;
                // Keeps the worst stall over all iterations together with the CPU time of that
                // same gap.
                if (a.stallMs > stall) {
                    stall = a.stallMs;
                    stallCpu = a.stallCpuMs;
                }
            }
            // No counters when nothing ran or the limit's total is not positive, which also keeps
            // the ratio from dividing by zero.
            if (state.iterations() == 0 || limitTotal <= 0)
                return;
            // The limit's mean in microseconds: 3 iterations totalling 0.006 s give 2000.
            state.counters["limit_us"] = limitTotal / double(state.iterations()) * 1e6;
            // Compares the totals: ours 0.03 s against the limit's 0.01 s gives 3.
            state.counters["ratio"] = oursTotal / limitTotal;
            if (stall >= 0) {
                state.counters["gui_stall_ms"] = stall;
                state.counters["gui_stall_cpu_ms"] = stallCpu;
            }
        })
        ->UseManualTime()
        ->Unit(unit);
}

// Registers every read and load step at this size beside its limit. The lambdas hold references to
// s, so each Size must live until the benchmarks have run, as main's vector keeps it.
void registerSize(Size& s) {
    const Targets& t = s.t;
    using benchmark::kMicrosecond;
    using benchmark::kMillisecond;
    addPair(
        s, "open thy.dat, first time", [&s] { return openFirstOurs(s); }, [&s] { return openLimit(s); },
        kMillisecond);
    addPair(
        s, "open thy.dat, checked before", [&s] { return openOurs(s); }, [&s] { return openLimit(s); },
        kMillisecond);
    addPair(
        s, "card check lookup, near the end",
        [&s, &t] { return cardCheckOurs(s, t.countCard, t.countRecord); },
        [&s, &t] { return lookupLimit(s, ColCard, t.countCard, t.countRecord); }, kMicrosecond);
    addPair(
        s, "card check lookup, absent", [&s, &t] { return cardCheckOurs(s, t.absentCard, 0); },
        [&s, &t] { return lookupLimit(s, ColCard, t.absentCard, 0); }, kMicrosecond);
    addPair(
        s, "swipe lookup, near the end", [&s, &t] { return swipeLookupOurs(s, t.countCard, true); },
        [&s, &t] { return lookupLimit(s, ColCard, t.countCard, t.countRecord); }, kMicrosecond);
    addPair(
        s, "swipe lookup, absent", [&s, &t] { return swipeLookupOurs(s, t.absentCard, false); },
        [&s, &t] { return lookupLimit(s, ColCard, t.absentCard, 0); }, kMicrosecond);
    // The charge limits take one visit from the count card and one unit of balance from the money
    // card, each with the swipes column raised.
    addPair(
        s, "count-card charge", [&s] { return chargeCountOurs(s); },
        [&s, &t] { return chargeLimit(s, t.countCard, ColVisits, 1); }, kMillisecond);
    addPair(
        s, "money-card charge", [&s] { return chargeMoneyOurs(s); },
        [&s, &t] { return chargeLimit(s, t.moneyCard, ColBalance, 1); }, kMillisecond);
    addPair(
        s, "top-up", [&s] { return topUpOurs(s); }, [&s] { return topUpLimit(s); }, kMillisecond);
    addPair(
        s, "query by name",
        [&s, &t] { return queryOurs(s, members::QueryByName, t.queryName, t.queryRecord); },
        [&s, &t] { return lookupLimit(s, ColName, t.queryName, t.queryRecord); }, kMicrosecond);
    addPair(
        s, "query by phone",
        [&s, &t] { return queryOurs(s, members::QueryByPhone, t.queryPhone, t.queryRecord); },
        [&s, &t] { return lookupLimit(s, ColPhone, t.queryPhone, t.queryRecord); }, kMicrosecond);
    addPair(
        s, "query by name, absent", [&s, &t] { return queryOurs(s, members::QueryByName, t.absentName, 0); },
        [&s, &t] { return lookupLimit(s, ColName, t.absentName, 0); }, kMicrosecond);
    // Both loads are set against the same limit, the count plus one screen of rows.
    addPair(
        s, "loadMemberList (worker)", [&s] { return loadOurs(s); }, [&s] { return loadLimit(s); },
        kMillisecond);
    addPair(
        s, "loadMemberList (GUI thread)", [&s] { return loadNowOurs(s); }, [&s] { return loadLimit(s); },
        kMillisecond);
}

// --- the write steps beside both limits (bench/LedgerBench.h) ---------------------------------

struct LedgerState {
    // Writes each change together with the history entry entryFor builds.
    DirectLedger ledger; // limit (b)
    // Limit (a)'s own connection where it writes members directly: sharing (b)'s, (b) would often
    // start on pages (a) had just read, while every other step starts after another connection's
    // commit made its pages be read and decrypted again.
    DirectLedger alone;
    // Shared by ours and both limits, so each removal takes the next member in nextRemoval's
    // order.
    int picks = 0; // members removed so far, by ours and the limits alike
    // Rises with each new member; each path adds it to its own base (300000000, 400000000,
    // 500000000), so the paths' card numbers never clash.
    int added = 0; // new members' card numbers
    int edits = 0; // modifications, for a name that changes every time
    qint64 modifyId = 0;
    // Card of member n/3, which all three modify paths change again every iteration.
    QString modifyCard;
};
// One state per ledger size, filled by prepareLedgerSize before registerLedgerSize reads it.
std::map<int, std::unique_ptr<LedgerState>> g_ledgers;

// Keeps the time, the error and the time to the message; the stall figures are dropped.
LedgerSample fromSample(const Sample& x) {
    return LedgerSample{x.seconds, x.error, x.shown};
}

LedgerSample ledgerFailed(const std::string& why) {
    return LedgerSample{0, why, -1};
}

// A step done in s seconds, to its commit (only a page's step has a message beside).
LedgerSample ledgerTook(double s) {
    return LedgerSample{s, {}, -1};
}

// The history entry the program appends, for the direct code's same statements.
QList<QByteArray> entryFor(const std::vector<QByteArray>& before, const std::vector<QByteArray>& after,
                           const char* kind, const QByteArray& amount) {
    // For a removal after is empty, so card and name come from before; for a new member before is
    // empty and its before fields stay empty.
    const std::vector<QByteArray>& who = after.empty() ? before : after;
    const auto at = [](const std::vector<QByteArray>& v, int column) {
        return v.empty() ? QByteArray() : v[column - 1];
    };
    // Thirteen fields: the time, an empty field, card, name, kind, amount, then visits, balance
    // and points each before and after, and an empty last field that the modify limit fills with
    // its change text.
    return {toGbk(history::now().toString(history::kTimeFormat)),
            QByteArray(),
            at(who, ColCard),
            at(who, ColName),
            toGbk(QString::fromUtf8(kind)),
            amount,
            at(before, ColVisits),
            at(after, ColVisits),
            at(before, ColBalance),
            at(after, ColBalance),
            at(before, ColPoints),
            at(after, ColPoints),
            QByteArray()};
}

// A charge or top-up done directly with its entry: the lookup, the update, the entry.
LedgerSample changeLimitB(LedgerState& l, const QString& card, int a, double da, int b, double db,
                          const char* kind) {
    // a and b are column numbers counted from 1, and da and db their changes; the entry's amount
    // is db without its sign, so a money charge with db -1 records 1.
    std::vector<QByteArray> before;
    // Timed from the lookup on, as ours is timed from Enter.
    const auto t0 = Clock::now();
    const qint64 rn = l.ledger.find(toGbk(card), &before);
    if (rn <= 0)
        return ledgerFailed("direct lookup found nothing");
    std::vector<QByteArray> after = before;
    after[a - 1] = QByteArray::number(before[a - 1].toDouble() + da);
    after[b - 1] = QByteArray::number(before[b - 1].toDouble() + db);
    const QList<QByteArray> entry = entryFor(before, after, kind, QByteArray::number(std::abs(db)));
    // Both columns and the entry go in one update call.
    const bool ok = l.ledger.update(rn, {{a, after[a - 1]}, {b, after[b - 1]}}, &entry);
    const auto t1 = Clock::now();
    return ok ? ledgerTook(seconds(t0, t1))
              : ledgerFailed("direct change failed: " + l.ledger.error().toStdString());
}

// The next member to remove: in turn near the start, in the middle and near the end.
QString nextRemoval(LedgerState& l, int n) {
    // k cycles through 0, 1 and 2: the first pick is near the start (member 1 + j), the second
    // around the middle, the third near the end (n - 20 - j).
    const int k = l.picks++;
    const int j = k / 3;
    // Around the middle in both directions: the three runs of picks never meet (a table of 1,000
    // gives some 300 of each before they would), however many iterations the runs take.
    const int middle = n / 2 + (j % 2 == 0 ? j / 2 : -(j + 1) / 2);
    const int i = k % 3 == 0 ? 1 + j : k % 3 == 1 ? middle : n - 20 - j;
    // Returns that member's card in the generated table; since every call takes the next k, the
    // three paths do not pick the same member twice while the runs stay apart.
    return memberValues(i, n)[ColCard - 1];
}

// Twelve values in column order, the index being the column minus one, the same for every new
// member but its card.
std::vector<QByteArray> newMemberValues(const QString& card) {
    return {"0",
            toGbk(card),
            toGbk(QStringLiteral("新会员")),
            toGbk(QStringLiteral("男")),
            "13800000000",
            toGbk(members::kStoredValueCard),
            QByteArray(),
            "100",
            QByteArray(),
            "100",
            toGbk(QStringLiteral("2026年1月1日")),
            QByteArray()};
}

// Each write step gets three paths: ours, limit (a) writing the member without a history entry,
// and limit (b) writing it with one.
void registerLedgerSize(Size& s) {
    LedgerState& l = *g_ledgers[s.n];
    const Targets& t = s.t;
    const int n = s.n;
    addLedgerStep(
        "count-card charge", n, [&s] { return fromSample(chargeCountOurs(s)); },
        [&s, &t] { return fromSample(chargeLimit(s, t.countCard, ColVisits, 1)); },
        [&l, &t] { return changeLimitB(l, t.countCard, ColSwipes, 1, ColVisits, -1, "刷卡"); });
    addLedgerStep(
        "money-card charge", n, [&s] { return fromSample(chargeMoneyOurs(s)); },
        [&s, &t] { return fromSample(chargeLimit(s, t.moneyCard, ColBalance, 1)); },
        [&l, &t] { return changeLimitB(l, t.moneyCard, ColSwipes, 1, ColBalance, -1, "刷卡"); });
    addLedgerStep(
        "top-up", n, [&s] { return fromSample(topUpOurs(s)); }, [&s] { return fromSample(topUpLimit(s)); },
        [&l, &t] { return changeLimitB(l, t.topUpCard, ColBalance, 10, ColPoints, 10, "充值"); });
    addLedgerStep(
        "add a member", n,
        [&s, &l] {
            if (!useSize(s))
                return ledgerFailed("cannot open the table");
            // Ours takes card numbers from 300000000 up.
            const std::vector<QByteArray> v = newMemberValues(QString::number(300000000 + l.added++));
            members::NewMember m{fromGbk(v[ColCard - 1]),   fromGbk(v[ColName - 1]),
                                 fromGbk(v[ColGender - 1]), fromGbk(v[ColPhone - 1]),
                                 fromGbk(v[ColType - 1]),   QString(),
                                 QStringLiteral("100"),     QString(),
                                 fromGbk(v[ColSignUp - 1])};
            const auto t0 = Clock::now();
            // Only the addMember call is timed; building the new member's values is not.
            const bool ok = members::ledger::addMember(members::memberStorage(), m).done();
            const auto t1 = Clock::now();
            return ok ? ledgerTook(seconds(t0, t1)) : ledgerFailed("adding failed");
        },
        [&l] {
            const std::vector<QByteArray> v = newMemberValues(QString::number(400000000 + l.added++));
            const auto t0 = Clock::now();
            // nullptr: limit (a) writes no history entry.
            const bool ok = l.alone.insert(v, nullptr);
            return ok ? ledgerTook(seconds(t0, Clock::now())) : ledgerFailed("direct insert failed");
        },
        [&l] {
            const std::vector<QByteArray> v = newMemberValues(QString::number(500000000 + l.added++));
            const QList<QByteArray> entry = entryFor({}, v, "新会员", "100");
            std::vector<QByteArray> found;
            const auto t0 = Clock::now();
            // Limit (b) first checks that the card is unused, find giving 0, then inserts with its
            // entry; both are timed.
            const bool ok = l.ledger.find(v[ColCard - 1], &found) == 0 && l.ledger.insert(v, &entry);
            return ok ? ledgerTook(seconds(t0, Clock::now())) : ledgerFailed("direct insert failed");
        });
    addLedgerStep(
        "modify a member", n,
        [&s, &l] {
            if (!useSize(s))
                return ledgerFailed("cannot open the table");
            // A name that differs each time, so every modification really changes the stored name.
            const members::MemberEdit edit{QStringLiteral("改名%1").arg(l.edits++), QStringLiteral("女"),
                                           QStringLiteral("13900000000"), members::kUnlimitedCard};
            // The member was recognised by its card before the operator pressed Enter.
            const storage::Lookup found =
                members::memberStorage().findMember(storage::Key::Card, l.modifyCard);
            if (!found.found)
                return ledgerFailed("the member to modify is gone");
            const auto t0 = Clock::now();
            // Timed from the modify call to its return, with a fixed operator name passed.
            const bool ok = members::ledger::modify(members::memberStorage(), found.found->member.id,
                                                    l.modifyCard, edit, QStringLiteral("店长"))
                                .done();
            const auto t1 = Clock::now();
            return ok ? ledgerTook(seconds(t0, t1)) : ledgerFailed("modifying failed");
        },
        [&l] {
            std::vector<QByteArray> before;
            // Limit (a) finds the member before timing starts, while limit (b) times its lookup as
            // well.
            const qint64 rn = l.alone.find(toGbk(l.modifyCard), &before);
            const QByteArray name = toGbk(QStringLiteral("改名%1").arg(l.edits++));
            const auto t0 = Clock::now();
            // The type is written back unchanged; each path writes its own phone number.
            const bool ok = rn > 0 && l.alone.update(rn,
                                                      {{ColName, name},
                                                       {ColGender, toGbk(QStringLiteral("男"))},
                                                       {ColPhone, "13900000001"},
                                                       {ColType, before[ColType - 1]}},
                                                      nullptr);
            return ok ? ledgerTook(seconds(t0, Clock::now())) : ledgerFailed("direct update failed");
        },
        [&l] {
            const QByteArray name = toGbk(QStringLiteral("改名%1").arg(l.edits++));
            std::vector<QByteArray> before;
            const auto t0 = Clock::now();
            const qint64 rn = l.ledger.find(toGbk(l.modifyCard), &before);
            if (rn <= 0)
                return ledgerFailed("direct lookup found nothing");
            std::vector<QByteArray> after = before;
            after[ColName - 1] = name;
            QList<QByteArray> entry = entryFor(before, after, "修改", QByteArray());
            // The entry's last field holds the name change: the old name, an arrow, then the new
            // name.
            entry.last() =
                toGbk(QStringLiteral("会员姓名：")) + before[ColName - 1] + toGbk(QStringLiteral("→")) + name;
            const bool ok = l.ledger.update(rn,
                                            {{ColName, name},
                                             {ColGender, toGbk(QStringLiteral("男"))},
                                             {ColPhone, "13900000002"},
                                             {ColType, before[ColType - 1]}},
                                            &entry);
            return ok ? ledgerTook(seconds(t0, Clock::now())) : ledgerFailed("direct update failed");
        });
    addLedgerStep(
        "remove a member", n,
        [&s, &l, n] {
            if (!useSize(s))
                return ledgerFailed("cannot open the table");
            RecordStore& store = RecordStore::instance();
            const QString card = nextRemoval(l, n);
            // The member recognised by the add page's card check, before the removal is asked for.
            if (store.goToFirst(members::kFieldCard, card) == 0)
                return ledgerFailed("the member to remove is missing");
            const qint64 id = store.currentRecordId();
            // The cancellation's own writes, from its lock to its commit.
            const auto t0 = Clock::now();
            // From here the steps follow the program's cancellation: the lock, the table open,
            // history attached, then one transaction.
            RecordStore::Lock lock(store);
            bool removed =
                members::openMemberTableQuietly() == members::OpenResult::Ready && history::attachHistory();
            if (removed) {
                RecordStore::Transaction tx(store);
                // Found again by its id inside the transaction and its card compared, so a record
                // that changed since it was recognised is not deleted.
                removed = tx.isActive() && store.goToRecordId(id) != 0 &&
                          store.readField(members::kFieldCard) == card;
                const history::MemberValues before = history::currentValues(store);
                // Each step runs only when the one before it succeeded; the commit comes last, so
                // any failure leaves the transaction uncommitted.
                removed = removed && store.deleteRecord() && store.purgeDeleted() &&
                          history::appendEntry(history::kCancellation, QString(), before, {}) && tx.commit();
            }
            const auto t1 = Clock::now();
            return removed ? ledgerTook(seconds(t0, t1)) : ledgerFailed("removal failed");
        },
        [&l, n] {
            std::vector<QByteArray> before;
            // Limit (a) finds the member before timing starts.
            const qint64 rn = l.alone.find(toGbk(nextRemoval(l, n)), &before);
            const auto t0 = Clock::now();
            const bool ok = rn > 0 && l.alone.remove(rn, nullptr);
            return ok ? ledgerTook(seconds(t0, Clock::now())) : ledgerFailed("direct removal failed");
        },
        [&l, n] {
            const QString card = nextRemoval(l, n);
            std::vector<QByteArray> before;
            const auto t0 = Clock::now();
            const qint64 rn = l.ledger.find(toGbk(card), &before);
            // A removal's entry: only the values before it, and no amount.
            const QList<QByteArray> entry = entryFor(before, {}, "注销", QByteArray());
            const bool ok = rn > 0 && l.ledger.remove(rn, &entry);
            return ok ? ledgerTook(seconds(t0, Clock::now())) : ledgerFailed("direct removal failed");
        });
}

// The history made (as the program makes it at its first change) and the direct connection.
bool prepareLedgerSize(Size& s) {
    auto l = std::make_unique<LedgerState>();
    RecordStore& store = RecordStore::instance();
    if (!useSize(s))
        return false;
    {
        // The lock is held while history is attached and the member to modify is found; the braces
        // release it before the direct connections open.
        RecordStore::Lock lock(store);
        if (!history::attachHistory())
            return false;
        // The member to modify is number n/3, such as 333 of 1000.
        l->modifyCard = memberValues(s.n / 3, s.n)[ColCard - 1];
        if (store.goToFirst(members::kFieldCard, l->modifyCard) == 0)
            return false;
        l->modifyId = store.currentRecordId();
    }
    if (!l->ledger.open(s.runDir) || !l->alone.open(s.runDir))
        return false;
    // Stored only when every part is ready; registerLedgerSize reads it without a check.
    g_ledgers[s.n] = std::move(l);
    return true;
}

// Keeps the console output and collects the medians (or single runs) for the summary.
class Collector : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal, as the library's own console output does.
    Collector() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}
    // Prints as the console reporter does, then records per benchmark: its error, the median
    // aggregate, or each single run.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const std::string name = r.run_name.function_name;
            Result res;
            if (r.error_occurred) {
                res.error = r.error_message;
                g_results[name] = res;
                continue;
            }
            // The adjusted time is in the benchmark's unit; dividing by that unit's multiplier
            // gives seconds, so 250 in microseconds becomes 0.00025.
            res.seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            if (const auto c = r.counters.find("gui_stall_ms"); c != r.counters.end())
                res.stallMs = c->second.value;
            if (const auto c = r.counters.find("gui_stall_cpu_ms"); c != r.counters.end())
                res.stallCpuMs = c->second.value;
            if (const auto c = r.counters.find("limit_us"); c != r.counters.end())
                res.limitSeconds = c->second.value / 1e6;
            // Of the aggregates only the median is kept; the others are ignored.
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median")
                    g_results[name] = res;
            } else {
                g_samples[name].push_back(res);
            }
        }
    }
};

// The library's median when there is one; otherwise the middle single run by time, the upper one
// of an even count, such as index 2 of 4.
Result resultOf(const std::string& name) {
    const auto it = g_results.find(name);
    if (it != g_results.end())
        return it->second;
    auto samples = g_samples[name];
    // An empty Result, with seconds at -1, when the benchmark never ran.
    if (samples.empty())
        return {};
    std::sort(samples.begin(), samples.end(),
              [](const Result& a, const Result& b) { return a.seconds < b.seconds; });
    return samples[samples.size() / 2];
}

// A negative time prints "-"; 0.0005 s prints "500.0 us", 0.25 s "250.00 ms" and 2 s "2.00 s".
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

// Returns the number of steps that failed.
int printSummary() {
    int failures = 0;
    std::printf("\n%-34s %9s %11s %11s %8s %22s\n", "step", "members", "ours", "limit", "ratio",
                "GUI stall (its CPU)");
    for (const Row& row : g_rows) {
        const Result r = resultOf(row.name);
        if (r.error.empty() && r.seconds < 0)
            continue; // left out by --benchmark_filter
        if (!r.error.empty()) {
            ++failures;
            std::printf("%-34s %9d  FAILED: %s\n", row.step.c_str(), row.n, r.error.c_str());
            continue;
        }
        char ratio[32] = "-";
        // A ratio only when both times are positive; otherwise it stays "-".
        if (r.seconds > 0 && r.limitSeconds > 0)
            std::snprintf(ratio, sizeof ratio, "%.2f", r.seconds / r.limitSeconds);
        char stall[48] = "";
        if (r.stallMs >= 0)
            std::snprintf(stall, sizeof stall, "%.1f ms (%.1f ms)", r.stallMs, r.stallCpuMs);
        std::printf("%-34s %9d %11s %11s %8s %22s\n", row.step.c_str(), row.n, timeText(r.seconds).c_str(),
                    timeText(r.limitSeconds).c_str(), ratio, stall);
    }
    return failures;
}

struct Options {
    std::vector<int> sizes{10000, 100000};
    std::vector<int> ledgerSizes{1000};
    // Where the generated tables are kept from one run to the next.
    QString cache = QStringLiteral("/tmp/quorvel-bench-cache");
    bool smoke = false;
    bool startup = true;
    bool memory = true;
    int startupRuns = 7;
    QString memoryProbe;
    QString firstSwipeProbe;
    QString card;
    bool firstSwipe = true;
    // argv[0] and every argument this parser does not know, handed on to the benchmark library.
    std::vector<char*> rest; // for the benchmark library
};

Options parse(int argc, char** argv) {
    Options o;
    o.rest.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a.startsWith(QLatin1String("--sizes="))) {
            o.sizes.clear();
            // A value that is not a number becomes 0 through toInt, which main then rejects as too
            // small.
            for (const QString& v : a.mid(8).split(QLatin1Char(','), Qt::SkipEmptyParts))
                o.sizes.push_back(v.toInt());
        } else if (a.startsWith(QLatin1String("--ledger-sizes="))) {
            o.ledgerSizes.clear();
            for (const QString& v : a.mid(15).split(QLatin1Char(','), Qt::SkipEmptyParts))
                o.ledgerSizes.push_back(v.toInt());
        } else if (a.startsWith(QLatin1String("--cache="))) {
            o.cache = a.mid(8);
        } else if (a == QLatin1String("--smoke")) {
            o.smoke = true;
        } else if (a == QLatin1String("--no-startup")) {
            o.startup = false;
        } else if (a == QLatin1String("--no-memory")) {
            o.memory = false;
        } else if (a.startsWith(QLatin1String("--startup-runs="))) {
            o.startupRuns = a.mid(15).toInt();
        } else if (a.startsWith(QLatin1String("--first-swipe-probe="))) {
            o.firstSwipeProbe = a.mid(20);
        } else if (a.startsWith(QLatin1String("--card="))) {
            o.card = a.mid(7);
        } else if (a == QLatin1String("--no-first-swipe")) {
            o.firstSwipe = false;
        } else if (a.startsWith(QLatin1String("--memory-probe="))) {
            o.memoryProbe = a.mid(15);
        } else {
            o.rest.push_back(argv[i]);
        }
    }
    return o;
}

// A prefix match, so "--benchmark_repetitions" also matches "--benchmark_repetitions=3".
bool hasFlag(const std::vector<char*>& args, const char* prefix) {
    return std::any_of(args.begin(), args.end(),
                       [prefix](const char* a) { return std::strncmp(a, prefix, std::strlen(prefix)) == 0; });
}

} // namespace

int main(int argc, char** argv) {
    // Offscreen unless a platform is already set, so the pages can be shown and painted without a
    // display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Parsed before QApplication is made, since QApplication takes the Qt options it knows out of
    // argv.
    Options opt = parse(argc, argv);
    QApplication app(argc, argv);

    // A probe run does only that probe and returns its status at once.
    if (!opt.memoryProbe.isEmpty())
        return runMemoryProbe(opt.memoryProbe);
    if (!opt.firstSwipeProbe.isEmpty())
        return runFirstSwipeProbe(opt.firstSwipeProbe, opt.card);

    if (opt.smoke) {
        opt.sizes = {10000};
        opt.startupRuns = 1;
    }
    // Static, so the strings outlive main's use of them, as the library is handed only pointers to
    // them.
    static char minTime[] = "--benchmark_min_time=0.01";
    static char oneRepetition[] = "--benchmark_repetitions=1";
    static char repetitions[] = "--benchmark_repetitions=5";
    static char aggregatesOnly[] = "--benchmark_display_aggregates_only=true";
    // A smoke run gets a short minimum time and one repetition; otherwise five repetitions with
    // only the aggregates shown, unless the command line already set the repetitions.
    if (opt.smoke) {
        if (!hasFlag(opt.rest, "--benchmark_min_time"))
            opt.rest.push_back(minTime);
        if (!hasFlag(opt.rest, "--benchmark_repetitions"))
            opt.rest.push_back(oneRepetition);
    } else if (!hasFlag(opt.rest, "--benchmark_repetitions")) {
        opt.rest.push_back(repetitions);
        opt.rest.push_back(aggregatesOnly);
    }
    int benchArgc = int(opt.rest.size());
    benchmark::Initialize(&benchArgc, opt.rest.data());
    // Any argument the library did not take is an error: exit 2.
    if (benchmark::ReportUnrecognizedArguments(benchArgc, opt.rest.data()))
        return 2;

    // QTemporaryDir removes this directory and every copied table when it goes out of scope at the
    // end of main.
    QTemporaryDir work(QDir::tempPath() + QStringLiteral("/quorvel-bench-run-XXXXXX"));
    std::vector<std::unique_ptr<Size>> sizes;
    for (int n : opt.sizes) {
        // Sizes under 20, and ledger sizes under 100 below, stop the run with exit 2.
        if (n < 20) {
            std::fprintf(stderr, "size %d is too small\n", n);
            return 2;
        }
        auto s = std::make_unique<Size>();
        s->n = n;
        s->t = targetsFor(n);
        // An empty path means no cached table could be had: exit 1.
        const QString cached = cachedMemberTable(opt.cache, n);
        if (cached.isEmpty())
            return 1;
        // The charges write: work on a copy, so the cached table stays as it was made.
        s->runDir = work.filePath(QString::number(n));
        s->file = s->runDir + QStringLiteral("/thy.dat");
        if (!QDir().mkpath(s->runDir) || !QFile::copy(cached, s->file)) {
            std::fprintf(stderr, "cannot copy %s\n", qPrintable(cached));
            return 1;
        }
        sizes.push_back(std::move(s));
    }
    // The write steps work on tables of their own (the removals take members away).
    std::vector<std::unique_ptr<Size>> ledgerSizes;
    for (int n : opt.ledgerSizes) {
        if (n < 100) {
            std::fprintf(stderr, "ledger size %d is too small\n", n);
            return 2;
        }
        auto s = std::make_unique<Size>();
        s->n = n;
        s->t = targetsFor(n);
        const QString cached = cachedLedgerTable(opt.cache, n);
        s->runDir = work.filePath(QStringLiteral("ledger-%1").arg(n));
        s->file = s->runDir + QStringLiteral("/thy.dat");
        if (cached.isEmpty() || !QDir().mkpath(s->runDir) || !QFile::copy(cached, s->file)) {
            std::fprintf(stderr, "cannot copy %s\n", qPrintable(cached));
            return 1;
        }
        ledgerSizes.push_back(std::move(s));
    }

    // The commit hook stamps g_committedAt at each store commit, for tookToCommit to read.
    RecordStore::setCommitHookForTesting([] { g_committedAt = Clock::now(); });
    // Every message box is recorded with its time and answered at once, returning true.
    setMessageHookForTesting([](QWidget*, const QString& text, MessageIcon, bool) {
        g_messages.seen.emplace_back(text, Clock::now());
        return true;
    });
    g_pages.add = std::make_unique<AddPage>();
    g_pages.swipe = std::make_unique<SwipePage>();
    // Shown, offscreen, so the list view has a size and really paints.
    g_pages.add->show();
    g_pages.swipe->show();
    QCoreApplication::processEvents();

    for (auto& s : sizes)
        registerSize(*s);
    for (auto& s : ledgerSizes) {
        // A ledger size that cannot be prepared stops the whole run, printing the store's last
        // error.
        if (!prepareLedgerSize(*s)) {
            std::fprintf(stderr, "cannot prepare the write steps at %d members: %s\n", s->n,
                         qPrintable(RecordStore::instance().lastError()));
            return 1;
        }
        registerLedgerSize(*s);
    }
    // The import of a whole member list; a million is beyond what a shop brings from a spreadsheet.
    for (int n : opt.sizes)
        if (n <= 100000 && !registerImportBenchmarks(work.path(), cachedMemberTable(opt.cache, n), n))
            return 1;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    // Stops the list load, lets the worker go idle and delivers its events, then destroys the
    // pages before the stores and connections close.
    g_pages.add->endListLoad();
    MemberWorker::instance().waitIdle();
    QCoreApplication::sendPostedEvents();
    g_pages.swipe.reset();
    g_pages.add.reset();
    RecordStore::instance().closeAll();
    for (auto& s : sizes)
        s->direct.close();
    for (auto& s : ledgerSizes)
        s->direct.close();
    g_ledgers.clear();

    // Failed steps from both summaries count toward the exit status.
    int failures = printSummary() + printLedgerSummary();

    if (opt.memory) {
        std::printf("\n%-34s %9s %11s %11s %11s\n", "peak memory after the load", "members", "VmHWM",
                    "before load", "load time");
        for (auto& s : sizes) {
            // Measured per size after the benchmarks, each in its own run directory.
            const MemoryResult m = measureMemory(s->runDir, s->n);
            if (!m.ok) {
                ++failures;
                std::printf("%-34s %9d  FAILED: %s\n", "", s->n, qPrintable(m.error));
                continue;
            }
            std::printf("%-34s %9d %8.1f MB %8.1f MB %11s\n", "", s->n, m.peakKb / 1024.0,
                        m.beforeKb / 1024.0, timeText(m.loadSeconds).c_str());
        }
    }
    if (opt.firstSwipe) {
        std::printf("\n%-34s %9s %16s %16s %26s %26s\n", "first swipe right after login", "members",
                    "file checked", "as last closed", "GUI gap, checked (its CPU)",
                    "GUI gap, as closed (its CPU)");
        for (auto& s : sizes) {
            // Each size's first swipe uses its count card.
            const FirstSwipeResult f = measureFirstSwipe(s->runDir, s->t.countCard);
            if (!f.ok) {
                ++failures;
                std::printf("%-34s %9d  FAILED: %s\n", "", s->n, qPrintable(f.error));
                continue;
            }
            std::printf("%-34s %9d %13.2f ms %13.2f ms %12.1f ms (%6.1f ms) %12.1f ms (%6.1f ms)\n", "", s->n,
                        f.checkingMs, f.asClosedMs, f.checkingGap.ms, f.checkingGap.cpuMs, f.asClosedGap.ms,
                        f.asClosedGap.cpuMs);
        }
    }
    if (opt.startup) {
        const StartupResult st = measureStartup(work.filePath(QStringLiteral("startup")), opt.startupRuns);
        if (!st.ok) {
            ++failures;
            std::printf("\nstart-up to the login window: FAILED: %s\n", qPrintable(st.error));
        } else {
            std::printf("\nstart-up to the login window: median %s over %d runs (first run %s)\n",
                        timeText(st.medianSeconds).c_str(), st.runs, timeText(st.firstSeconds).c_str());
        }
    }
    // Exit 1 if any step, memory, first-swipe or start-up measurement failed.
    return failures == 0 ? 0 : 1;
}
