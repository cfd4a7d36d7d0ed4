#pragma once
// One copy of the program per run directory. Two copies on the same tables would each compute a
// member's new balance from what it read before the other's change; the owner lock keeps a second
// start from running beside the first, which is asked to bring its window to the front instead.
// The operator program does not take it: it writes the operator table only.
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

namespace quorvel {

class RunOwner : public QObject {
    Q_OBJECT
  public:
    enum class Outcome {
        Owner,          // this copy holds the run directory
        AlreadyRunning, // another running copy holds it
        NoLock,         // the lock file cannot be made (a read-only folder): run without it
    };

    explicit RunOwner(const QString& runDirectory, QObject* parent = nullptr);
    ~RunOwner() override;

    // Takes the lock beside the tables and starts listening for raise requests. A lock left by a
    // copy that is gone (crashed, killed) is taken over. waitMs: how long to wait for a copy that
    // is ending.
    Outcome acquire(int waitMs = 0);
    bool isOwner() const { return m_owner; }
    // Gives the run directory up (stops listening, removes the lock): before this copy starts a
    // new copy of itself, which must be able to take it while this one is still ending.
    void release();

    // Asks the copy that holds runDirectory to bring its window to the front; true when it
    // answered within timeoutMs.
    static bool askOwnerToRaise(const QString& runDirectory, int timeoutMs = 3000);

    // The copy that holds its run directory in this process, if any.
    static RunOwner* instance();

    static QString lockPath(const QString& runDirectory);
    static QString serverName(const QString& runDirectory);

    // Only tests set QUORVEL_TEST_SHARED_RUN_DIRECTORY=1: their copies run side by side on one
    // run directory on purpose, to prove that the tables stay right without the lock.
    static bool bypassedForTesting();

  signals:
    // Another start asked for this copy's window.
    void raiseRequested();

  private:
    void answer(class QLocalSocket* socket);

    QString m_runDirectory;
    QLockFile m_lock;
    QLocalServer m_server;
    bool m_owner = false;
};

// The text a second start shows.
inline const QString kAlreadyRunningText = QStringLiteral("程序已经在运行");

} // namespace quorvel
