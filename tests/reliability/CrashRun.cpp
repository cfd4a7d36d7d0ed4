#include "tests/reliability/CrashRun.h"

#include "config/RunDirectory.h"
#include "members/History.h"
#include "store/RecordStore.h"
#include "tests/support/Members.h"
#include "tests/support/Tables.h"
#include "text/Gbk.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <csignal>

namespace quorvel::test {

namespace {

// A kill comes after 0 to kMaxAcksBeforeKill acknowledgements, then at a random point of the
// next operation or so: the wait is drawn from 0 to 1.5 times the time an operation takes here,
// measured as the run goes (it differs tenfold between a plain and a sanitizer build).
constexpr int kMaxAcksBeforeKill = 3;

int acksIn(const QByteArray& out) {
    return int(out.count("\nACK "));
}

int kindIndex(OpKind k) {
    return int(k);
}

} // namespace

CrashRun::CrashRun(std::uint64_t seed) : m_seed(seed) {}

void CrashRun::follow(Pace& pace, const QByteArray& out) {
    // The commit windows the worker measured, from the lines not looked at yet.
    const qsizetype end = out.lastIndexOf('\n');
    const QByteArray committed = "\nCOMMITTED ";
    for (qsizetype at = out.indexOf(committed, pace.scanned); at >= 0 && at < end;
         at = out.indexOf(committed, at + 1)) {
        const qsizetype from = at + committed.size();
        const qint64 us = out.mid(from, out.indexOf('\n', from) - from).toLongLong();
        if (us >= 0) {
            m_commitTimeUs = (m_commitTimeUs * m_commitSamples + double(us)) / (m_commitSamples + 1);
            ++m_commitSamples;
        }
    }
    pace.scanned = std::max<qsizetype>(pace.scanned, end);
    const int acks = acksIn(out);
    if (!pace.sinceAck.isValid()) {
        // The first look: only where the worker stands now.
        pace.sinceAck.start();
    } else if (acks > pace.acks) {
        m_opTimeUs = (m_opTimeUs * m_opSamples + double(pace.sinceAck.nsecsElapsed()) / 1000.0 / (acks - pace.acks)) /
                     (m_opSamples + 1);
        ++m_opSamples;
        pace.sinceAck.restart();
    }
    pace.acks = acks;
}

CrashRun::~CrashRun() = default;

bool CrashRun::setUp(QString* error) {
    const QString table = m_dir.file(QStringLiteral("thy.dat"));
    QList<MemberRow> rows;
    for (const CrashMember& m : initialCrashMembers()) {
        MemberRow r;
        r.card = m.card;
        r.name = m.name;
        r.gender = m.gender;
        r.phone = m.phone;
        r.type = m.type;
        r.visits = m.countCard() ? QString::number(m.visits) : QString();
        r.balance = m.countCard() ? QString() : centsText(m.balance);
        r.points = centsText(m.points);
        r.swipes = m.swipes ? QString::number(m.swipes) : QString();
        r.operatorName = kCrashOperators[0];
        r.signUp = QStringLiteral("2026-01-02");
        rows.append(r);
    }
    if (!m_side.isValid() || !makeMemberTable(table, rows) ||
        !makeOperatorTable(
            m_dir.file(QStringLiteral("gly.dat")),
            {{kCrashOperators[0], QStringLiteral("8888")}, {kCrashOperators[1], QStringLiteral("8888")}})) {
        *error = QStringLiteral("cannot create the tables");
        return false;
    }
    // The history exists before any worker runs: its creation is not what the kills are about.
    setRunDirectory(m_dir.path());
    RecordStore& store = RecordStore::instance();
    const bool attached = store.openTable(table, kTablePassword) && members::history::attachHistory();
    store.closeAll();
    if (!attached) {
        *error = QStringLiteral("cannot create the history: ") + store.lastError();
        return false;
    }
    m_books = initialCrashMembers();
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Qt wants a private runtime folder; without one it warns at every start.
    const QString runtime = m_side.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    return true;
}

bool CrashRun::startWorker(QProcess& worker, const QProcessEnvironment& env, QString* error) {
    return startWorker(worker, env, m_next, m_side.filePath(QStringLiteral("journal")), error);
}

bool CrashRun::startWorker(QProcess& worker, const QProcessEnvironment& env, qint64 first,
                           const QString& journal, QString* error) {
    worker.setProgram(QStringLiteral(QUORVEL_CRASH_WORKER));
    worker.setArguments({m_dir.path(), QString::number(m_seed), QString::number(first), journal});
    worker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    worker.setProcessEnvironment(env);
    worker.start();
    if (!worker.waitForStarted(30000)) {
        *error = worker.errorString();
        return false;
    }
    return true;
}

bool CrashRun::readJournal(qint64 from, QList<Acked>* acked, std::optional<CrashOp>* inFlight,
                           QString* error) const {
    return readJournal(m_side.filePath(QStringLiteral("journal")), from, acked, inFlight, error);
}

bool CrashRun::readJournal(const QString& path, qint64 from, QList<Acked>* acked,
                           std::optional<CrashOp>* inFlight, QString* error) const {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(from)) {
        *error = QStringLiteral("cannot read the journal");
        return false;
    }
    const QList<QByteArray> lines = f.readAll().split('\n');
    inFlight->reset();
    for (const QByteArray& line : lines) {
        if (line.startsWith("B\t")) {
            *inFlight = CrashOp::fromLine(line.mid(2));
            if (!*inFlight) {
                *error = QStringLiteral("a journal line cannot be read: ") + QString::fromUtf8(line);
                return false;
            }
        } else if (line.startsWith("D\t")) {
            const QList<QByteArray> p = line.split('\t');
            if (!*inFlight || p.size() != 3 || p[1].toLongLong() != (*inFlight)->index) {
                *error = QStringLiteral("an outcome without its operation: ") + QString::fromUtf8(line);
                return false;
            }
            const Outcome outcome =
                p[2] == "applied" ? Outcome::Applied : (p[2] == "gone" ? Outcome::Gone : Outcome::Refused);
            acked->append({**inFlight, outcome == Outcome::Applied, outcome});
            inFlight->reset();
        }
    }
    return true;
}

bool CrashRun::readStored(Stored* out, QString* error) {
    const QString table = m_dir.file(QStringLiteral("thy.dat"));
    QString report;
    {
        // Opened as the program opens it at its next start: an interrupted commit is rolled back.
        RecordStore store;
        if (!store.openTable(table, kTablePassword)) {
            *error = QStringLiteral("the member table does not open: ") + store.lastError();
            return false;
        }
        if (!store.integrityCheck(&report)) {
            *error = QStringLiteral("the member table is damaged: ") + report;
            return false;
        }
        if (!readCrashState(store, &out->members, error))
            return false;
        // The history is a table of the member table's own file, made before any worker runs.
        if (!store.holdsCompanion() || !store.attachCompanion(table, members::history::historyFields())) {
            *error = QStringLiteral("the history does not attach: ") + store.lastError();
            return false;
        }
        out->entryCount = store.countCompanionRecords({});
        const qint64 fresh = out->entryCount - m_entries;
        if (fresh < 0) {
            *error = QStringLiteral("the history lost entries: %1, %2 verified")
                         .arg(out->entryCount)
                         .arg(m_entries);
            return false;
        }
        QList<QStringList> newestFirst;
        store.readCompanionRecords({}, QString(), 0, fresh, [&](int, std::span<const QByteArrayView> values) {
            QStringList v;
            for (QByteArrayView b : values)
                v.append(fromGbk(b.toByteArray()));
            newestFirst.append(v);
        });
        if (newestFirst.size() != fresh) {
            *error = QStringLiteral("the history's new entries cannot be read: ") + store.lastError();
            return false;
        }
        for (auto it = newestFirst.crbegin(); it != newestFirst.crend(); ++it) {
            CrashEntry e;
            if (!entryFromValues(*it, &e, error))
                return false;
            out->newEntries.append(e);
            out->newOperators.append(it->value(members::history::ColOperator));
        }
    }
    // No separate history file comes back: every entry is in the member table's file.
    if (QFile::exists(m_dir.file(members::history::kHistoryFile))) {
        *error = QStringLiteral("a separate history file is there again");
        return false;
    }
    return true;
}

// The files must hold the books plus the first j operations of those acknowledged and the one in
// flight, for one j in both the member table and the history. A j short of the acknowledged ones
// is a loss; a table and a history at different j are a half-applied operation.
bool CrashRun::settle(const QList<Acked>& acked, const std::optional<CrashOp>& inFlight, bool tolerateLoss,
                      QString* error) {
    QList<CrashOp> ops;
    for (const Acked& a : acked)
        ops.append(a.op);
    if (inFlight)
        ops.append(*inFlight);
    QList<CrashState> states{m_books};
    QList<QList<CrashEntry>> entries{{}};
    QList<bool> applied{false};
    for (qsizetype k = 0; k < ops.size(); ++k) {
        CrashState s = states.last();
        QList<CrashEntry> e = entries.last();
        CrashEntry entry;
        const bool ok = applyOp(ops[k], s, &entry);
        if (k < acked.size() && ok != acked[k].applied) {
            *error = describe(ops[k]) + QStringLiteral(": the worker and the rules disagree");
            return false;
        }
        if (ok)
            e.append(entry);
        states.append(s);
        entries.append(e);
        applied.append(ok);
    }
    if (m_beforeCheck)
        m_beforeCheck(m_dir.path(), std::count(applied.begin(), applied.begin() + acked.size() + 1, true));
    Stored stored;
    if (!readStored(&stored, error))
        return false;
    qsizetype tableAt = -1, historyAt = -1;
    for (qsizetype j = states.size() - 1; j >= 0 && tableAt < 0; --j)
        if (states[j] == stored.members)
            tableAt = j;
    for (qsizetype j = entries.size() - 1; j >= 0 && historyAt < 0; --j)
        if (entries[j] == stored.newEntries)
            historyAt = j;
    // A j that only differs by refused operations is the same files: take the latest for both.
    auto explain = [&] {
        QString why = QStringLiteral("%1 acknowledged, %2 in flight; table at %3, history at %4\n")
                          .arg(acked.size())
                          .arg(inFlight ? describe(*inFlight) : QStringLiteral("none"))
                          .arg(tableAt)
                          .arg(historyAt);
        for (qsizetype i = 0; i < std::max(stored.members.size(), states.last().size()); ++i)
            why += QStringLiteral("  stored %1\n  wanted %2\n")
                       .arg(i < stored.members.size() ? describe(stored.members[i]) : QStringLiteral("-"),
                            i < states.last().size() ? describe(states.last()[i]) : QStringLiteral("-"));
        for (const CrashEntry& e : stored.newEntries)
            why += QStringLiteral("  entry %1\n").arg(describe(e));
        return why;
    };
    if (tableAt < 0 || historyAt < 0) {
        *error =
            QStringLiteral("the files hold neither the acknowledged operations nor a prefix of them:\n") +
            explain();
        return false;
    }
    // Between the two points, every applied operation is in one file without the other: half
    // applied (the one taken last is not always applied: a refusal after it leaves both files as
    // they were). Past both, an acknowledged change is lost.
    const qsizetype lo = std::min(tableAt, historyAt), at = std::max(tableAt, historyAt);
    qint64 lost = 0, half = 0;
    for (qsizetype k = lo; k < at; ++k)
        if (applied[k + 1]) {
            ++half;
            ++m_figures[kindIndex(ops[k].kind)].halfApplied;
        }
    for (qsizetype k = at; k < acked.size(); ++k)
        if (applied[k + 1]) {
            ++lost;
            ++m_figures[kindIndex(acked[k].op.kind)].lost;
        }
    if ((lost > 0 || half > 0) && !tolerateLoss) {
        *error = QStringLiteral("%1 acknowledged operations lost, %2 half applied:\n").arg(lost).arg(half) +
                 explain();
        return false;
    }
    // Carry on from what the files hold.
    const qsizetype kept = half ? lo : at;
    for (qsizetype k = 0; k < std::min<qsizetype>(kept, acked.size()); ++k) {
        KindFigures& f = m_figures[kindIndex(acked[k].op.kind)];
        ++f.operations;
        f.refused += acked[k].applied ? 0 : 1;
    }
    if (kept > acked.size())
        ++m_figures[kindIndex(inFlight->kind)].committedBeforeAck;
    if (half) {
        m_books = stored.members;
        m_entries = stored.entryCount;
    } else {
        m_books = states[kept];
        m_entries += entries[kept].size();
    }
    m_next = (ops.isEmpty() ? m_next : std::max(m_next, ops.last().index + 1));
    return true;
}

bool CrashRun::killCycle(Mode mode, int cycle, bool tolerateLoss, QString* error) {
    QProcessEnvironment env = m_env;
    const QString log = m_side.filePath(QStringLiteral("power-cut.log"));
    if (mode != Mode::Kill)
        env.insert(QStringLiteral("QUORVEL_CRASH_POWER_LOG"), log);
    if (mode == Mode::PowerCutWithoutSync)
        env.insert(QStringLiteral("QUORVEL_CRASH_NO_SYNC"), QStringLiteral("1"));
    const qint64 journalAt = QFileInfo(m_side.filePath(QStringLiteral("journal"))).size();

    QProcess worker;
    if (!startWorker(worker, env, error))
        return false;
    QByteArray out = "\n"; // so that every line, the first too, follows a line end
    while (!out.contains(QByteArray(kReadyLine) + '\n')) {
        if (worker.state() != QProcess::Running && worker.bytesAvailable() == 0) {
            *error = QStringLiteral("worker ended before it was ready: ") + QString::fromUtf8(out);
            return false;
        }
        worker.waitForReadyRead(1000);
        out += worker.readAllStandardOutput();
    }
    const std::uint64_t r = mix(m_seed ^ (0xC0FFEEULL + std::uint64_t(cycle) * 7 + std::uint64_t(mode)));
    // Without syncs a kill must follow an acknowledgement for there to be something to lose.
    const int waitAcks = int(r % (kMaxAcksBeforeKill + 1)) + (mode == Mode::PowerCutWithoutSync ? 1 : 0);
    Pace pace;
    follow(pace, out);
    while (acksIn(out) < waitAcks && worker.state() == QProcess::Running) {
        worker.waitForReadyRead(1000);
        out += worker.readAllStandardOutput();
        follow(pace, out);
    }
    // Every other kill is aimed at a commit: from the moment its journal is created, a random
    // part of the time a journal lasts (as the worker measures it). A plain random moment falls
    // into a commit only now and then where the pages' own work is slow (a sanitizer build).
    if ((r >> 40) % 2 == 0) {
        QThread::usleep((unsigned long)(double((r >> 8) % 1000) / 1000.0 * 1.5 * m_opTimeUs));
    } else {
        const qsizetype commitsBefore = out.count("\nCOMMIT\n");
        while (out.count("\nCOMMIT\n") == commitsBefore && worker.state() == QProcess::Running) {
            worker.waitForReadyRead(1000);
            out += worker.readAllStandardOutput();
        }
        QThread::usleep((unsigned long)(double((r >> 8) % 1000) / 1000.0 * 1.2 * m_commitTimeUs));
    }
    // A worker that already ended has no pid: kill(0, ...) would hit our own process group.
    // It ends by itself only to report an error, which the lines below show.
    if (const pid_t pid = pid_t(worker.processId()); pid > 0) {
        ::kill(pid, SIGKILL);
        worker.waitForFinished(30000);
    }
    out += worker.readAllStandardOutput();
    if (out.contains("\nERR")) {
        *error = QStringLiteral("the worker failed: ") + QString::fromUtf8(out.mid(out.indexOf("\nERR")));
        return false;
    }
    ++m_kills;
    const QString table = m_dir.file(QStringLiteral("thy.dat"));
    if (QFileInfo(table + QStringLiteral("-journal")).size() > 0)
        ++m_interruptedCommits;
    if (mode != Mode::Kill && !replayPowerCut(log, &m_replay, error))
        return false;

    QList<Acked> acked;
    std::optional<CrashOp> inFlight;
    if (!readJournal(journalAt, &acked, &inFlight, error))
        return false;
    // Every acknowledgement printed is in the journal, synced before it was printed.
    if (acksIn(out) > acked.size()) {
        *error = QStringLiteral("an acknowledgement the journal does not hold");
        return false;
    }
    if (inFlight)
        ++m_figures[kindIndex(inFlight->kind)].kills;
    else
        ++m_killsBetween;
    if (!settle(acked, inFlight, tolerateLoss, error)) {
        *error = QStringLiteral("cycle %1: ").arg(cycle) + *error;
        return false;
    }
    return true;
}

bool CrashRun::ioErrorSweep(int stride, QString* error) {
    QProcessEnvironment env = m_env;
    env.insert(QStringLiteral("QUORVEL_CRASH_SWEEP"), QString::number(stride));
    const QString journal = m_side.filePath(QStringLiteral("journal"));
    const qint64 journalAt = QFileInfo(journal).size();
    qsizetype done = 0;
    QProcess worker;
    if (!startWorker(worker, env, error))
        return false;
    QByteArray pending;
    for (;;) {
        if (!pending.contains('\n')) {
            if (worker.state() != QProcess::Running && worker.bytesAvailable() == 0) {
                *error = QStringLiteral("the worker ended: ") + QString::fromUtf8(pending);
                return false;
            }
            worker.waitForReadyRead(1000);
            pending += worker.readAllStandardOutput();
            continue;
        }
        const qsizetype eol = pending.indexOf('\n');
        const QByteArray line = pending.left(eol);
        pending.remove(0, eol + 1);
        if (line == kReadyLine)
            continue;
        if (line == "END")
            break;
        if (line.startsWith("ERR")) {
            *error = QString::fromUtf8(line);
            return false;
        }
        // The journal from the sweep's start: the lines read so far may run ahead of it.
        QList<Acked> acked;
        std::optional<CrashOp> inFlight;
        if (!readJournal(journalAt, &acked, &inFlight, error))
            return false;
        if (line.startsWith("FAILED ")) {
            // Reported as failed: the files must hold exactly what they held before it.
            if (!inFlight || acked.size() != done || !settle({}, std::nullopt, false, error)) {
                *error = QStringLiteral("after %1: %2").arg(QString::fromUtf8(line), *error);
                return false;
            }
            ++m_figures[kindIndex(inFlight->kind)].injected;
            worker.write("go\n");
            worker.waitForBytesWritten(10000);
            continue;
        }
        // The same operation, once the error came after its last step: stored once.
        if (acked.size() != done + 1 || !settle({acked.last()}, std::nullopt, false, error)) {
            *error = QStringLiteral("after %1: %2").arg(QString::fromUtf8(line), *error);
            return false;
        }
        ++done;
    }
    worker.closeWriteChannel();
    worker.waitForFinished(30000);
    return true;
}

qint64 CrashRun::lost() const {
    qint64 n = 0;
    for (const KindFigures& f : m_figures)
        n += f.lost;
    return n;
}

qint64 CrashRun::halfApplied() const {
    qint64 n = 0;
    for (const KindFigures& f : m_figures)
        n += f.halfApplied;
    return n;
}

QString CrashRun::figuresLine(const QString& label) const {
    qint64 ops = 0;
    for (const KindFigures& f : m_figures)
        ops += f.operations;
    QString line = QStringLiteral("%1: %2 kills (%3 between operations, %4 inside a commit), %5 operations, "
                                  "%6 lost, %7 half applied; kind ops/kills/lost/half:")
                       .arg(label)
                       .arg(m_kills)
                       .arg(m_killsBetween)
                       .arg(m_interruptedCommits)
                       .arg(ops)
                       .arg(lost())
                       .arg(halfApplied());
    for (int k = 0; k < kOpKinds; ++k) {
        const KindFigures& f = m_figures[k];
        line += QStringLiteral(" %1 %2/%3/%4/%5;")
                    .arg(QString::fromLatin1(kindName(OpKind(k))))
                    .arg(f.operations)
                    .arg(f.kills)
                    .arg(f.lost)
                    .arg(f.halfApplied);
    }
    return line;
}

QString CrashRun::membersSummary() const {
    QString s;
    for (const CrashMember& m : m_books)
        s += QStringLiteral("  ") + describe(m) + u'\n';
    return s;
}

} // namespace quorvel::test
