#pragma once
// The crash test's side: a run folder with the member table, the operator table and the
// history; crash-worker runs killed at random moments (optionally with a power cut); the I/O
// error sweep; and after each, the files checked against the worker's journal.
#include "tests/reliability/CrashPlan.h"
#include "tests/reliability/PowerCut.h"
#include "tests/support/TempRunDir.h"

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <array>
#include <cstdint>
#include <functional>

class QProcess;

namespace quorvel::test {

struct KindFigures {
    qint64 operations = 0; // acknowledged and verified
    qint64 refused = 0;    // of these, refused by the rules
    qint64 gone = 0;       // of these, on a member another process had removed
    qint64 kills = 0;      // kills while one of this kind was in flight
    qint64 committedBeforeAck = 0;
    qint64 lost = 0;        // acknowledged, not in the files after the kill
    qint64 halfApplied = 0; // in the member table without its history entry, or the reverse
    qint64 injected = 0;    // sweep: injected errors reported as failures, nothing stored
};

class CrashRun {
  public:
    enum class Mode { Kill, PowerCut, PowerCutWithoutSync };
    explicit CrashRun(std::uint64_t seed);
    ~CrashRun();

    // The tables (six members, one administrator) and the history; false with *error.
    bool setUp(QString* error);

    // Starts a worker, kills it after a few acknowledgements at a random moment, then checks.
    // False, with *error, when the files are not what the journal allows or the worker failed;
    // with tolerateLoss, lost and half-applied operations are counted, the run carrying on from
    // what the files hold.
    bool killCycle(Mode mode, int cycle, bool tolerateLoss, QString* error);

    // Two workers on the run folder at once (the owner lock bypassed), each with its own operator
    // and journal, working on the same members; one of them is killed at a random moment and the
    // other a few operations later, or both at once. Then the files are checked against both
    // journals: the history, replayed in its order from the checked members, must give each
    // entry's values before and after and, in the end, the member table; every acknowledged
    // change is in it once, a refusal or a member found gone must have been true at some moment
    // while the operation ran. False, with *error, on anything else.
    bool sharedKillCycle(int cycle, QString* error);

    // One operation of each kind with an I/O error at each stride-th step of its history writes
    // in turn (kind k from step 1 + k % stride); after each, nothing of it may be stored.
    bool ioErrorSweep(int stride, QString* error);

    // Called after each kill, before the files are read, with the run folder and the number of
    // acknowledged operations that changed something: a test of the check itself tampers there.
    void setBeforeCheck(std::function<void(const QString& folder, qsizetype applied)> fn) {
        m_beforeCheck = std::move(fn);
    }

    const std::array<KindFigures, kOpKinds>& figures() const { return m_figures; }
    qint64 kills() const { return m_kills; }
    qint64 killsBetween() const { return m_killsBetween; }
    qint64 interruptedCommits() const { return m_interruptedCommits; }
    const ReplayFigures& replay() const { return m_replay; }
    qint64 lost() const;
    qint64 halfApplied() const;
    QString figuresLine(const QString& label) const;
    QString membersSummary() const;
    double operationMs() const { return m_opTimeUs / 1000.0; }

  private:
    struct Stored {
        CrashState members;
        qint64 entryCount = 0;
        QList<CrashEntry> newEntries; // the entries after the verified ones, oldest first
        QStringList newOperators;     // who wrote each of them
    };
    enum class Outcome { Applied, Refused, Gone };
    struct Acked {
        CrashOp op;
        bool applied = false;
        Outcome outcome = Outcome::Refused;
    };
    // One worker's part of a two-worker cycle.
    struct Pair;
    // Follows one worker's output: the commit windows it reports ("COMMITTED us", the time worth
    // aiming a kill at) and, from one acknowledgement to the next, the time of an operation.
    struct Pace {
        qsizetype scanned = 0; // the output up to here is looked at
        int acks = 0;
        QElapsedTimer sinceAck;
    };
    void follow(Pace& pace, const QByteArray& out);
    bool startWorker(QProcess& worker, const QProcessEnvironment& env, QString* error);
    bool startWorker(QProcess& worker, const QProcessEnvironment& env, qint64 first, const QString& journal,
                     QString* error);
    bool readJournal(qint64 from, QList<Acked>* acked, std::optional<CrashOp>* inFlight,
                     QString* error) const;
    bool readJournal(const QString& path, qint64 from, QList<Acked>* acked, std::optional<CrashOp>* inFlight,
                     QString* error) const;
    bool settleShared(const std::array<QList<Acked>, 2>& acked,
                      const std::array<std::optional<CrashOp>, 2>& inFlight, QString* error);
    bool readStored(Stored* out, QString* error);
    // Matches the files with the books plus a prefix of ops; see the .cpp.
    bool settle(const QList<Acked>& acked, const std::optional<CrashOp>& inFlight, bool tolerateLoss,
                QString* error);

    std::uint64_t m_seed;
    TempRunDir m_dir;
    QTemporaryDir m_side; // journal and power-cut log: outside the run folder
    QProcessEnvironment m_env;
    CrashState m_books;
    qint64 m_entries = 0; // history entries verified
    qint64 m_next = 0;    // the next operation index
    std::array<KindFigures, kOpKinds> m_figures{};
    qint64 m_kills = 0, m_killsBetween = 0, m_interruptedCommits = 0;
    ReplayFigures m_replay;
    std::function<void(const QString&, qsizetype)> m_beforeCheck;
    double m_opTimeUs = 30000;
    double m_commitTimeUs = 20000;
    int m_commitSamples = 0;
    int m_opSamples = 0;
    std::array<qint64, 2> m_pairNext{0, 50000}; // index ranges of the two workers: their new cards differ
};

} // namespace quorvel::test
