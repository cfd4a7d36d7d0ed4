// The crash worker (every kind of member operation through the real pages and dialogs) killed
// at random moments, with and without a power cut, and I/O errors injected at each step of the
// history's writes. After each, the member table and the history must hold exactly what the
// worker's journal says was acknowledged (or that and the operation in flight), nothing half.
//
// Cycles (CI defaults in brackets): QUORVEL_CRASH_CYCLES kills [120], QUORVEL_POWER_CYCLES power
// cuts [120], QUORVEL_NOSYNC_CYCLES power cuts with syncs disabled [8], QUORVEL_PAIR_CYCLES runs
// of two workers on one run folder, each ending in two kills [20]; QUORVEL_SWEEP_STRIDE=1
// injects the I/O errors at every step for every kind [4: every fourth, each kind from another
// step, so that together they meet every step]. QUORVEL_CRASH_SEED
// changes the plans and kill moments (the default keeps runs repeatable).
#include "store/RecordStore.h"
#include "store/Sql.h"
#include "tests/reliability/CrashRun.h"
#include "text/Gbk.h"

#include <QtTest>

using namespace quorvel;
using namespace quorvel::test;

namespace {

int envInt(const char* name, int fallback) {
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok && v > 0 ? v : fallback;
}

std::uint64_t seed() {
    return qEnvironmentVariableIsSet("QUORVEL_CRASH_SEED")
               ? qEnvironmentVariable("QUORVEL_CRASH_SEED").toULongLong()
               : 20261213ULL;
}

constexpr int kReportEvery = 25;

void report(const CrashRun& run, const QString& label) {
    qInfo().noquote() << run.figuresLine(label);
}

} // namespace

class TestCrashSafety : public QObject {
    Q_OBJECT
  private slots:
    void killedAtRandomMoments();
    void powerCutAtRandomMoments();
    void powerCutWithoutSyncLosesOperations();
    void twoProcessesKilledAtRandomMoments();
    void ioErrorAtEveryHistoryStep();
    void checkFindsAMemberChangeWithoutItsEntry();
    void planChargesOnlyCardsThere();

  private:
    void runCycles(CrashRun::Mode mode, int cycles, const QString& label);
};

void TestCrashSafety::runCycles(CrashRun::Mode mode, int cycles, const QString& label) {
    CrashRun run(seed() + quint64(mode));
    QString error;
    QVERIFY2(run.setUp(&error), qPrintable(error));
    for (int cycle = 0; cycle < cycles; ++cycle) {
        QVERIFY2(run.killCycle(mode, cycle, false, &error),
                 qPrintable(error + u'\n' + run.figuresLine(label)));
        if ((cycle + 1) % kReportEvery == 0 && cycle + 1 < cycles)
            report(run, QStringLiteral("%1 %2/%3").arg(label).arg(cycle + 1).arg(cycles));
    }
    report(run, QStringLiteral("%1, seed %2").arg(label).arg(seed() + quint64(mode)));
    qInfo("one operation took %.1f ms on average here; members at the end:", run.operationMs());
    qInfo().noquote() << run.membersSummary();
    if (mode != CrashRun::Mode::Kill)
        qInfo(
            "power cuts undid %d writes and %d truncations, removed %d created files and restored %d deleted "
            "ones; %d syncs kept",
            run.replay().undoneWrites, run.replay().undoneTruncations, run.replay().removedFiles,
            run.replay().restoredFiles, run.replay().syncs);
    QCOMPARE(run.lost(), 0);
    QCOMPARE(run.halfApplied(), 0);
    // A run that never caught an operation part-way would prove little.
    qint64 inFlight = 0;
    for (const KindFigures& f : run.figures())
        inFlight += f.kills;
    QVERIFY2(run.interruptedCommits() > 0 && inFlight > 0,
             "no kill landed inside an operation; raise the number of cycles");
}

void TestCrashSafety::killedAtRandomMoments() {
    runCycles(CrashRun::Mode::Kill, envInt("QUORVEL_CRASH_CYCLES", 120), QStringLiteral("kills"));
}

void TestCrashSafety::powerCutAtRandomMoments() {
    runCycles(CrashRun::Mode::PowerCut, envInt("QUORVEL_POWER_CYCLES", 120), QStringLiteral("power cuts"));
}

// The power-cut mode is only worth something if it notices writes that never reached the disk:
// with every sync a no-op, acknowledged operations must be found lost.
void TestCrashSafety::powerCutWithoutSyncLosesOperations() {
    const int cycles = envInt("QUORVEL_NOSYNC_CYCLES", 8);
    CrashRun run(seed() + 7);
    QString error;
    QVERIFY2(run.setUp(&error), qPrintable(error));
    for (int cycle = 0; cycle < cycles; ++cycle)
        QVERIFY2(run.killCycle(CrashRun::Mode::PowerCutWithoutSync, cycle, true, &error), qPrintable(error));
    report(run, QStringLiteral("power cuts without syncs"));
    QVERIFY2(run.lost() > 0, "no acknowledged operation was found lost");
}

// Two copies of the program on one run folder (as if the owner lock had been got around), both
// changing the same members, removing some of them, and killed: nothing either acknowledged is
// lost, no change lands on another member, and no change is computed from a value the other had
// already changed.
void TestCrashSafety::twoProcessesKilledAtRandomMoments() {
    const int cycles = envInt("QUORVEL_PAIR_CYCLES", 20);
    CrashRun run(seed() + 17);
    QString error;
    QVERIFY2(run.setUp(&error), qPrintable(error));
    const QString label = QStringLiteral("two processes");
    for (int cycle = 0; cycle < cycles; ++cycle) {
        if (!run.sharedKillCycle(cycle, &error)) {
            // Whole: the failure message is cut short.
            qWarning().noquote() << error << '\n' << run.figuresLine(label);
            QFAIL("the files are not what the two workers' journals allow (above)");
        }
        if ((cycle + 1) % 5 == 0 && cycle + 1 < cycles)
            report(run, QStringLiteral("%1 %2/%3").arg(label).arg(cycle + 1).arg(cycles));
    }
    report(run, QStringLiteral("%1, seed %2").arg(label).arg(seed() + 17));
    qInfo("one operation took %.1f ms on average beside the other process; members at the end:",
          run.operationMs());
    qInfo().noquote() << run.membersSummary();
    QCOMPARE(run.lost(), 0);
    QCOMPARE(run.halfApplied(), 0);
    qint64 inFlight = 0, operations = 0, refused = 0, gone = 0;
    for (const KindFigures& f : run.figures()) {
        inFlight += f.kills;
        operations += f.operations;
        refused += f.refused;
        gone += f.gone;
    }
    qInfo(
        "of %lld operations, %lld refused by the rules, %lld found their member removed by the other process",
        qlonglong(operations), qlonglong(refused), qlonglong(gone));
    QVERIFY2(inFlight > 0 && operations > cycles && run.interruptedCommits() > 0,
             "the workers hardly ran, or no kill landed inside a commit; raise the number of cycles");
}

void TestCrashSafety::ioErrorAtEveryHistoryStep() {
    CrashRun run(seed() + 11);
    QString error;
    QVERIFY2(run.setUp(&error), qPrintable(error));
    QVERIFY2(run.ioErrorSweep(envInt("QUORVEL_SWEEP_STRIDE", 4), &error), qPrintable(error));
    qint64 injected = 0;
    QString line =
        QStringLiteral("I/O errors injected, each reported as failed with nothing stored, per kind:");
    for (int k = 0; k < kOpKinds; ++k) {
        const KindFigures& f = run.figures()[k];
        line += QStringLiteral(" %1 %2;").arg(QString::fromLatin1(kindName(OpKind(k)))).arg(f.injected);
        // Every kind met errors, each reported, and went through once in the end.
        QVERIFY2(f.injected > 0, kindName(OpKind(k)));
        QCOMPARE(f.operations, 1);
        QCOMPARE(f.refused, 0);
        injected += f.injected;
    }
    qInfo().noquote() << line << "in all" << injected;
    QVERIFY(injected > 0);
}

// The check itself: an acknowledged change whose history entry is gone (as a commit of the member
// table alone would leave it) must be reported as half applied.
void TestCrashSafety::checkFindsAMemberChangeWithoutItsEntry() {
    CrashRun run(seed() + 13);
    QString error;
    QVERIFY2(run.setUp(&error), qPrintable(error));
    bool tampered = false;
    run.setBeforeCheck([&](const QString& folder, qsizetype applied) {
        if (applied == 0 || tampered)
            return;
        // The latest entry removed from the member table's file, its members left as they are.
        QString why;
        store_detail::DbPtr db =
            store_detail::openConnection(QFile::encodeName(folder + QStringLiteral("/thy.dat")),
                                         SQLITE_OPEN_READWRITE, toGbk(kTablePassword), &why);
        QVERIFY2(db, qPrintable(why));
        QVERIFY2(store_detail::exec(
                     db.get(),
                     "DELETE FROM companion_records WHERE rn = (SELECT max(rn) FROM companion_records)",
                     &why),
                 qPrintable(why));
        tampered = true;
    });
    bool failed = false;
    for (int cycle = 0; cycle < 20 && !failed; ++cycle)
        failed = !run.killCycle(CrashRun::Mode::Kill, cycle, false, &error);
    QVERIFY(tampered);
    QVERIFY(failed);
    QVERIFY2(error.contains(QStringLiteral("1 half applied")), qPrintable(error));
    QCOMPARE(run.halfApplied(), 1);
}

// Two workers can leave members of one kind only: every operation the plan draws must still
// name a member there, charging visits only on count cards and money only on the others.
void TestCrashSafety::planChargesOnlyCardsThere() {
    const CrashState all = initialCrashMembers();
    for (const bool countCards : {true, false}) {
        CrashState state;
        for (const CrashMember& m : all)
            if (m.countCard() == countCards)
                state.append(m);
        QVERIFY(!state.isEmpty());
        std::array<int, kOpKinds> drawn{};
        for (qint64 i = 0; i < 400; ++i) {
            const CrashOp op = planOp(seed(), i, state, std::nullopt, 2);
            ++drawn[int(op.kind)];
            if (op.kind == OpKind::Add)
                continue;
            const auto m = std::find_if(state.begin(), state.end(), [&](const CrashMember& c) { return c.card == op.card; });
            QVERIFY2(m != state.end(), qPrintable(describe(op)));
            const bool visits = op.kind == OpKind::AutoVisits || op.kind == OpKind::ManualVisits;
            const bool money = op.kind == OpKind::AutoMoney || op.kind == OpKind::ManualMoney;
            QVERIFY2(!(visits || money) || m->countCard() == visits, qPrintable(describe(op)));
        }
        // The kind that has no card was drawn and turned into something else; the other was kept.
        QCOMPARE(drawn[int(countCards ? OpKind::AutoMoney : OpKind::AutoVisits)], 0);
        QVERIFY(drawn[int(countCards ? OpKind::AutoVisits : OpKind::AutoMoney)] > 0);
    }
}

int main(int argc, char** argv) {
    // Each function is one long run: give QtTest's watchdog time for every cycle asked for (a
    // sanitizer build under load takes a few seconds a cycle).
    const qint64 cycles =
        qMax(qMax(qMax(envInt("QUORVEL_CRASH_CYCLES", 120), envInt("QUORVEL_POWER_CYCLES", 120)),
                  2 * envInt("QUORVEL_PAIR_CYCLES", 20)),
             200);
    const qint64 wantedMs = cycles * 10000;
    if (qEnvironmentVariableIntValue("QTEST_FUNCTION_TIMEOUT") < wantedMs)
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number(wantedMs));
    QCoreApplication app(argc, argv);
    TestCrashSafety test;
    return QTest::qExec(&test, argc, argv);
}
#include "TestCrashSafety.moc"
