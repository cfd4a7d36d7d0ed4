#pragma once
// A file-system layer for the engine, for the crash tests only: installed as the engine's
// default in the crash worker, it
//  - keeps a power-cut log: before each write, truncation, creation or deletion of a file in the
//    run folder it appends what is needed to undo it, and notes each sync. After the worker is
//    killed, replayPowerCut() undoes every change a power cut would have lost, so SIGKILL plus
//    the replay is a power cut;
//  - injects I/O errors: the n-th write, sync, truncation, journal creation or journal deletion
//    on the history files fails once.
//
// What survives a cut: a file's data as of its last completed sync; a creation or deletion of a
// directory entry only once the directory was synced after it (the engine asks for that when it
// deletes a journal with its directory-sync flag, and it syncs the directory at the first sync
// of a journal it created). This is the POSIX minimum, stricter than a journalling file system
// that commits every metadata change with the next sync of any file.
#include <QString>

namespace quorvel::test {

struct PowerCutOptions {
    QString folder;    // only files directly in it are followed
    QString log;       // the power-cut log; empty: none kept
    bool syncs = true; // false: every sync reports success and syncs nothing (the test of the test)
    bool announceCommits = false; // "COMMIT" on stdout as a commit creates its journal, "COMMITTED us" as it deletes it
};

// Registers the layer as the engine's default file system, once, before any connection opens.
void installFileLayer(const PowerCutOptions& options);

// The n-th step (counted from now) on a file whose name starts with "thy.dat" (the member table,
// which holds the history, and its journal) fails once;
// 0 disarms. faultSteps() says how many steps were counted since, faultFired() whether the
// error was injected.
void armHistoryFault(int step);
int faultSteps();
bool faultFired();

struct ReplayFigures {
    int undoneWrites = 0;
    int undoneTruncations = 0;
    int removedFiles = 0;  // created, but the directory never synced afterwards
    int restoredFiles = 0; // deleted, but the directory never synced afterwards
    int syncs = 0;
};
// Puts the files back as the cut leaves them and removes the log. False, with *error, when the
// log or a file cannot be handled (a missing log is an empty one).
bool replayPowerCut(const QString& log, ReplayFigures* figures, QString* error);

} // namespace quorvel::test
