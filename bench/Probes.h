#pragma once
// Measurements that need a process of their own: peak memory of a member-list load, and the
// program's start-up to the login window.
#include <QString>
#include <QTimer>

#include <chrono>

namespace quorvel::bench {

// The longest time the GUI thread went without running its event loop, by the ticks of a fast
// timer, and the CPU time the thread itself spent in that gap (CLOCK_THREAD_CPUTIME_ID): close to
// the gap, it was the thread's own work; far below it, the thread waited (for a lock, the disk,
// or a core of a loaded machine).
class StallProbe {
  public:
    struct Gap {
        double ms = 0;
        double cpuMs = 0;
    };
    StallProbe();
    void start();
    Gap stop();

  private:
    void tick();
    QTimer m_timer;
    std::chrono::steady_clock::time_point m_last;
    double m_lastCpuMs = 0;
    Gap m_max;
};

struct MemoryResult {
    bool ok = false;
    QString error;
    double peakKb = 0;   // VmHWM once the list is loaded
    double beforeKb = 0; // VmRSS with the page shown and the table open, before the load
    double loadSeconds = 0;
};

// Runs this program again with --memory-probe on runDir (holding thy.dat of n members).
MemoryResult measureMemory(const QString& runDir, int n);
// The child's side: opens the table, shows the add page, loads the list, prints the numbers.
int runMemoryProbe(const QString& runDir);

struct FirstSwipeResult {
    bool ok = false;
    QString error;
    double checkingMs = 0; // the file changed since this program closed it: checked meanwhile
    double asClosedMs = 0; // the file as this program last closed it
    // The longest GUI-thread gap in each, and the thread's CPU time in it.
    StallProbe::Gap checkingGap, asClosedGap;
};

// The first count-card charge right after the login's check has started, in a process of its
// own (this program with --first-swipe-probe), twice: see FirstSwipeResult.
FirstSwipeResult measureFirstSwipe(const QString& runDir, const QString& card);
int runFirstSwipeProbe(const QString& runDir, const QString& card);

struct StartupResult {
    bool ok = false;
    QString error;
    int runs = 0;
    double medianSeconds = 0;
    double firstSeconds = 0;
};

// Starts a copy of quorvel in dir (made with an operator table) runs times with
// --measure-startup: the time from starting the process to the login window's first paint.
StartupResult measureStartup(const QString& dir, int runs);

} // namespace quorvel::bench
