// Two crash workers on one run folder, killed at random moments, and the check of the files
// against both journals. The history is the order in which the two processes' changes were
// committed: replayed from the members as last checked, each entry must find its member as the
// entry before left it (a value read before the write lock was taken, or a member addressed by
// a record number another process has since moved, shows here), and the replay must end at the
// member table.
#include "tests/reliability/CrashRun.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <csignal>

namespace quorvel::test {

namespace {

constexpr int kMaxAcksBeforeKill = 3;

int acksIn(const QByteArray& out) {
    return int(out.count("\nACK "));
}

bool hasCard(const CrashState& state, const QString& card) {
    return std::any_of(state.begin(), state.end(), [&](const CrashMember& m) { return m.card == card; });
}

} // namespace

struct CrashRun::Pair {
    QProcess process;
    QByteArray out = "\n"; // so that every line, the first too, follows a line end
    QString journal;
    qint64 journalAt = 0;

    void read(int waitMs) {
        if (process.state() == QProcess::Running)
            process.waitForReadyRead(waitMs);
        out += process.readAllStandardOutput();
    }
    bool running() const { return process.state() == QProcess::Running; }
    void kill() {
        // A worker that already ended has no pid: kill(0, ...) would hit our own process group.
        if (const pid_t pid = pid_t(process.processId()); pid > 0) {
            ::kill(pid, SIGKILL);
            process.waitForFinished(30000);
        }
        out += process.readAllStandardOutput();
    }
};

bool CrashRun::sharedKillCycle(int cycle, QString* error) {
    std::array<Pair, 2> pair;
    for (int w = 0; w < 2; ++w) {
        QProcessEnvironment env = m_env;
        env.insert(QStringLiteral("QUORVEL_TEST_SHARED_RUN_DIRECTORY"), QStringLiteral("1"));
        env.insert(QStringLiteral("QUORVEL_CRASH_SHARED"), QStringLiteral("1"));
        env.insert(QStringLiteral("QUORVEL_CRASH_OPERATOR"), kCrashOperators[w]);
        pair[w].journal = m_side.filePath(QStringLiteral("journal-%1").arg(w));
        pair[w].journalAt = QFileInfo(pair[w].journal).size();
        if (!startWorker(pair[w].process, env, m_pairNext[w], pair[w].journal, error))
            return false;
    }
    const auto failed = [&](Pair& p) {
        return p.out.contains("\nERR") || (!p.running() && !p.out.contains(QByteArray("\n") + kReadyLine));
    };
    const auto bothReady = [&] {
        return pair[0].out.contains(QByteArray("\n") + kReadyLine + '\n') &&
               pair[1].out.contains(QByteArray("\n") + kReadyLine + '\n');
    };
    while (!bothReady() && !failed(pair[0]) && !failed(pair[1]))
        for (Pair& p : pair)
            p.read(20);

    const std::uint64_t r = mix(m_seed ^ (0x5A5EDULL + std::uint64_t(cycle) * 13));
    // One of them is killed first, at a random moment or aimed at a commit of its own; the other
    // works on past it (it meets what the first left behind, a journal to roll back among it) and
    // is killed after a few more acknowledgements. Every third cycle both go at the same moment.
    // The last kill of a cycle is aimed at a commit two times in three, since a random moment
    // seldom falls into one.
    const int first = int(r % 2);
    const bool together = (r >> 1) % 3 == 0;
    std::array<Pace, 2> pace;
    const auto readBoth = [&](int waitMs) {
        for (int w = 0; w < 2; ++w) {
            pair[w].read(waitMs);
            follow(pace[w], pair[w].out);
        }
    };
    readBoth(0);
    const auto waitForAcks = [&](Pair& p, int acks) {
        while (acksIn(p.out) < acks && p.running() && !failed(pair[0]) && !failed(pair[1]))
            readBoth(5);
    };
    const auto killAt = [&](std::uint64_t bits, bool aimed, std::initializer_list<int> victims) {
        if (!aimed) {
            QThread::usleep((unsigned long)(double((bits >> 8) % 1000) / 1000.0 * 1.5 * m_opTimeUs));
        } else {
            // A commit of a victim, noticed as soon as it is announced: it lasts a few milliseconds.
            const auto commits = [&] {
                qsizetype n = 0;
                for (int v : victims)
                    n += pair[v].out.count("\nCOMMIT\n");
                return n;
            };
            const auto anyRunning = [&] {
                return std::any_of(victims.begin(), victims.end(), [&](int v) { return pair[v].running(); });
            };
            const qsizetype before = commits();
            QElapsedTimer waited;
            waited.start();
            // Only the victims are read: one alone wakes this at once when its line arrives.
            while (commits() == before && anyRunning() && waited.elapsed() < 20000)
                for (int v : victims)
                    pair[v].read(victims.size() == 1 ? 20 : 1);
            QThread::usleep((unsigned long)(double((bits >> 8) % 1000) / 1000.0 * 1.2 * m_commitTimeUs));
        }
        for (int v : victims)
            pair[v].kill();
    };
    if (bothReady()) {
        waitForAcks(pair[first], acksIn(pair[first].out) + int((r >> 4) % (kMaxAcksBeforeKill + 1)));
        if (together) {
            killAt(r >> 10, (r >> 10) % 3 != 0, {0, 1});
        } else {
            killAt(r >> 10, (r >> 10) % 2 != 0, {first});
            Pair& other = pair[1 - first];
            const std::uint64_t r2 = mix(r);
            waitForAcks(other, acksIn(other.out) + 1 + int(r2 % kMaxAcksBeforeKill));
            killAt(r2 >> 10, (r2 >> 10) % 3 != 0, {1 - first});
        }
    }
    for (Pair& p : pair)
        p.kill();
    for (int w = 0; w < 2; ++w) {
        if (pair[w].out.contains("\nERR")) {
            *error = QStringLiteral("cycle %1: worker %2 failed: ").arg(cycle).arg(w) +
                     QString::fromUtf8(pair[w].out.mid(pair[w].out.indexOf("\nERR")));
            return false;
        }
        if (!pair[w].out.contains(QByteArray("\n") + kReadyLine)) {
            *error = QStringLiteral("cycle %1: worker %2 ended before it was ready: ").arg(cycle).arg(w) +
                     QString::fromUtf8(pair[w].out);
            return false;
        }
    }
    m_kills += 2;
    // Killed between creating its journal and deleting it. The files cannot tell: the survivor of
    // the first kill rolls that journal back, and a journal left at the end may be either's.
    for (const Pair& p : pair)
        if (p.out.lastIndexOf("\nCOMMIT\n") > p.out.lastIndexOf("\nCOMMITTED "))
            ++m_interruptedCommits;

    std::array<QList<Acked>, 2> acked;
    std::array<std::optional<CrashOp>, 2> inFlight;
    for (int w = 0; w < 2; ++w) {
        if (!readJournal(pair[w].journal, pair[w].journalAt, &acked[w], &inFlight[w], error))
            return false;
        if (acksIn(pair[w].out) > acked[w].size()) {
            *error = QStringLiteral("worker %1: an acknowledgement the journal does not hold").arg(w);
            return false;
        }
        if (inFlight[w])
            ++m_figures[int(inFlight[w]->kind)].kills;
        else
            ++m_killsBetween;
    }
    if (!settleShared(acked, inFlight, error)) {
        *error = QStringLiteral("cycle %1: ").arg(cycle) + *error;
        return false;
    }
    return true;
}

bool CrashRun::settleShared(const std::array<QList<Acked>, 2>& acked,
                            const std::array<std::optional<CrashOp>, 2>& inFlight, QString* error) {
    Stored stored;
    if (!readStored(&stored, error))
        return false;
    const qsizetype n = stored.newEntries.size();
    // Each worker's entries, in its order, belong to its applied operations in turn, and the
    // one left over to the operation in flight at the kill.
    QList<const CrashOp*> opOf(n, nullptr);
    // Per worker and operation: the position in the history after which it started (after the
    // worker's entry before it) and up to which it ran (its own entry, or the next one's).
    std::array<QList<std::pair<qsizetype, qsizetype>>, 2> window;
    qint64 lost = 0;
    for (int w = 0; w < 2; ++w) {
        QList<qsizetype> mine;
        for (qsizetype i = 0; i < n; ++i)
            if (stored.newOperators[i] == kCrashOperators[w])
                mine.append(i);
        qsizetype next = 0;
        qsizetype since = 0; // positions are counts of entries: 0 is before the first new entry
        for (const Acked& a : acked[w]) {
            const qsizetype until = next < mine.size() ? mine[next] : n;
            window[w].append({since, until});
            if (!a.applied)
                continue;
            if (next == mine.size()) {
                ++lost;
                ++m_figures[int(a.op.kind)].lost;
                continue;
            }
            opOf[mine[next]] = &a.op;
            since = mine[next++] + 1;
        }
        if (next < mine.size() && inFlight[w]) {
            opOf[mine[next++]] = &*inFlight[w];
            ++m_figures[int(inFlight[w]->kind)].committedBeforeAck;
        }
        if (next < mine.size()) {
            *error =
                QStringLiteral("worker %1: %2 history entries no operation of it explains, the first: %3")
                    .arg(w)
                    .arg(mine.size() - next)
                    .arg(describe(stored.newEntries[mine[next]]));
            return false;
        }
    }
    for (qsizetype i = 0; i < n; ++i)
        if (!opOf[i]) {
            *error = QStringLiteral("an entry by an unknown operator '%1': %2")
                         .arg(stored.newOperators[i], describe(stored.newEntries[i]));
            return false;
        }
    // The replay: the members after each entry.
    QList<CrashState> states{m_books};
    QString why;
    for (qsizetype i = 0; i < n && why.isEmpty(); ++i) {
        CrashState s = states.last();
        CrashEntry expected;
        const bool present = opOf[i]->kind == OpKind::Add || hasCard(s, opOf[i]->card);
        if (!applyOp(*opOf[i], s, &expected))
            why = QStringLiteral("entry %1 (%2, by %3) applied to a member that %4 at that point:\n  %5")
                      .arg(i)
                      .arg(describe(*opOf[i]), stored.newOperators[i],
                           present ? QStringLiteral("held too little") : QStringLiteral("was gone"),
                           describe(stored.newEntries[i]));
        else if (!(expected == stored.newEntries[i]))
            why =
                QStringLiteral("entry %1 (%2, by %3) is not what the members before it give:\n  stored %4\n  "
                               "wanted %5")
                    .arg(i)
                    .arg(describe(*opOf[i]), stored.newOperators[i], describe(stored.newEntries[i]),
                         describe(expected));
        states.append(s);
    }
    if (why.isEmpty() && !(states.last() == stored.members)) {
        why = QStringLiteral("the member table is not where its history ends:\n");
        for (qsizetype i = 0; i < std::max(stored.members.size(), states.last().size()); ++i)
            why += QStringLiteral("  stored %1\n  history %2\n")
                       .arg(i < stored.members.size() ? describe(stored.members[i]) : QStringLiteral("-"),
                            i < states.last().size() ? describe(states.last()[i]) : QStringLiteral("-"));
        // Counted as half applied: a change without its entry, or an entry without its change.
        for (int w = 0; w < 2; ++w)
            if (inFlight[w])
                ++m_figures[int(inFlight[w]->kind)].halfApplied;
    }
    // A refusal, or a member found gone, must have been true at some moment while the operation
    // ran: between the worker's entry before it and its next one.
    for (int w = 0; w < 2 && why.isEmpty(); ++w)
        for (qsizetype k = 0; k < acked[w].size() && why.isEmpty(); ++k) {
            const Acked& a = acked[w][k];
            if (a.applied)
                continue;
            bool explained = false;
            for (qsizetype j = window[w][k].first; j <= window[w][k].second && !explained; ++j) {
                const bool there = hasCard(states[j], a.op.card);
                CrashState s = states[j];
                explained = a.outcome == Outcome::Gone ? !there : there && !applyOp(a.op, s);
            }
            if (!explained)
                why = QStringLiteral("worker %1: %2 was %3, which the members never were while it ran")
                          .arg(w)
                          .arg(describe(a.op), a.outcome == Outcome::Gone ? QStringLiteral("found gone")
                                                                          : QStringLiteral("refused"));
        }
    if (why.isEmpty() && lost > 0)
        why = QStringLiteral("%1 acknowledged operations are not in the history").arg(lost);
    if (!why.isEmpty()) {
        for (int w = 0; w < 2; ++w) {
            why += QStringLiteral("\nworker %1 (%2): %3 acknowledged, in flight %4")
                       .arg(w)
                       .arg(kCrashOperators[w])
                       .arg(acked[w].size())
                       .arg(inFlight[w] ? describe(*inFlight[w]) : QStringLiteral("none"));
            for (const Acked& a : acked[w])
                why += QStringLiteral("\n  %1: %2")
                           .arg(describe(a.op),
                                a.applied ? QStringLiteral("applied")
                                          : (a.outcome == Outcome::Gone ? QStringLiteral("gone")
                                                                        : QStringLiteral("refused")));
        }
        why += QStringLiteral("\nentries:");
        for (qsizetype i = 0; i < n; ++i)
            why += QStringLiteral("\n  %1 %2").arg(stored.newOperators[i], describe(stored.newEntries[i]));
        *error = why;
        return false;
    }
    for (int w = 0; w < 2; ++w) {
        for (const Acked& a : acked[w]) {
            KindFigures& f = m_figures[int(a.op.kind)];
            ++f.operations;
            f.refused += a.outcome == Outcome::Refused ? 1 : 0;
            f.gone += a.outcome == Outcome::Gone ? 1 : 0;
        }
        const std::optional<CrashOp>& last = inFlight[w]          ? inFlight[w]
                                             : acked[w].isEmpty() ? std::nullopt
                                                                  : std::optional(acked[w].last().op);
        if (last)
            m_pairNext[w] = std::max(m_pairNext[w], last->index + 1);
    }
    m_books = stored.members;
    m_entries = stored.entryCount;
    return true;
}

} // namespace quorvel::test
