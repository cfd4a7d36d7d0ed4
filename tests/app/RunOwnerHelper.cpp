// A copy of the program as far as the run directory's owner is concerned: takes the lock the way
// the program does at its start and reports what happened.
//
//   quorvel-run-owner-helper RUNDIR
//
// The mode comes from RUN_OWNER_HELPER_MODE, so that a copy started by the program's own restart
// (which passes no arguments but the environment) runs the mode it was meant to:
//   hold     take the run directory; print "owner" (or "already-running" and end with 3); then
//            print "raised" for each raise request, until stdin closes
//   restart  take it, then start this executable again through the program's restart (in mode
//            hold), print "restarted", and end two seconds later
// A copy that does not get the run directory asks the owner to raise its window and prints
// "already-running raised" or "already-running unanswered".
#include "config/Program.h"
#include "config/RunDirectory.h"
#include "config/RunOwner.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace quorvel;

namespace {
void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}
} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // A restarted copy's output goes to its starter's pipe, gone once the starter ended.
    std::signal(SIGPIPE, SIG_IGN);
    // The program restarts itself without arguments: a restarted copy finds its folder here.
    const QString runDir = app.arguments().size() > 1
                               ? app.arguments()[1]
                               : QString::fromLocal8Bit(qgetenv("RUN_OWNER_HELPER_DIR"));
    if (runDir.isEmpty()) {
        std::fprintf(stderr, "usage: quorvel-run-owner-helper RUNDIR\n");
        return 1;
    }
    setRunDirectory(runDir);
    const QByteArray mode = qgetenv("RUN_OWNER_HELPER_MODE");
    RunOwner owner(runDir);
    if (owner.acquire() != RunOwner::Outcome::Owner) {
        say(RunOwner::askOwnerToRaise(runDir) ? "already-running raised" : "already-running unanswered");
        return 3;
    }
    say("owner");
    if (mode == "restart") {
        qputenv("RUN_OWNER_HELPER_MODE", "hold");
        qputenv("RUN_OWNER_HELPER_DIR", runDir.toLocal8Bit());
        const bool started = program::startDetached(QCoreApplication::applicationFilePath());
        say(started ? "restarted" : "restart-failed");
        // Still running while the new copy starts: it must find the run directory free already.
        ::sleep(2);
        return started ? 0 : 1;
    }
    QObject::connect(&owner, &RunOwner::raiseRequested, [] { say("raised"); });
    // A restarted copy shares its starter's input, which goes when the starter ends: it runs
    // until the test ends it.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    input.setEnabled(app.arguments().size() > 1);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char c;
        if (::read(STDIN_FILENO, &c, 1) <= 0)
            app.quit();
    });
    return app.exec();
}
