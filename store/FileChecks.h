#pragma once
// What spares a table file its full check, and the checks that run beside the program's work.
// Internal to the store.
#include "store/TableFile.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>

namespace quorvel::store_detail {

// The record this program keeps of a table file when it closes it as it last checked it
// (and as its own writes left it since): the file's state (size, both times, inode, device) and a
// digest of the key and of the file's first and last pages. Page 1 is written again, with a new
// random vector, by every commit, so another version of the same file never has the same
// digest; another file of the same size and times is another inode, and a file written in place
// whose modification time was set back has a new change time. A later run that finds the file so
// skips reading it through. Anything else (no record, another state, another key, other bytes at
// either end) means: check.
// Where the record of the table file at path (clean absolute) is kept.
QString closedRecordPath(const QString& path);
// Written only when the file is still in state. A record noted within the file clock's resolution
// of the file's last change proves nothing and spares no check (a close right after a write).
void writeClosedRecord(const QString& path, const QByteArray& key, const FileState& state);
// The record's time of noting when it describes the file as it is now with this key; 0 otherwise.
qint64 closedRecordMatches(const QString& path, const QByteArray& key, const FileState& now);

// Full checks running off the store's lock. A check holds the engine's shared lock while it
// reads, which a commit of ours has to wait for: a write of ours stops the checks of its file
// where the engine lets them stop (between statements; the page read is one step), and they
// start again only once the writes have paused.
class BackgroundChecks {
  public:
    struct Check {
        QString path;
        std::atomic<bool> stop{false};
    };
    Check* add(const QString& path);
    void remove(Check* check);
    bool running(const QString& path) const;
    // Blocks until no check of path is running (one still waiting for our writes to pause counts).
    void waitUntilDone(const QString& path) const;
    // A write of ours on path starts or ends.
    void ownWrite(const QString& path);
    // Blocks until no write of ours has been seen for a little while.
    void waitForQuiet() const;
    // Stops every check for good and waits until each has ended (the store goes away).
    void stopAll();
    bool stopping() const { return m_stopping; }

  private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_ended;
    std::list<Check> m_checks;
    std::atomic<qint64> m_lastWriteNs{0};
    std::atomic<bool> m_stopping{false};
};

} // namespace quorvel::store_detail
