// One copy of the program per run directory, with real processes: a second start ends and raises
// the first, a lock left by a killed copy is taken over, another run directory is not affected,
// and the program's own restart finds the run directory free while the old copy is still ending.
#include "config/RunOwner.h"
#include "tests/support/TempRunDir.h"

#include <QLockFile>
#include <QProcess>
#include <QtTest>

#include <csignal>

using namespace quorvel;
using quorvel::test::TempRunDir;

namespace {

const QString kHelper = QStringLiteral(QUORVEL_RUN_OWNER_HELPER);

std::unique_ptr<QProcess> startHelper(const QString& runDir, const QString& mode) {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("RUN_OWNER_HELPER_MODE"), mode);
    p->setProcessEnvironment(env);
    p->start(kHelper, {runDir});
    return p;
}

QString nextLine(QProcess& p, int timeoutMs = 30000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!p.canReadLine()) {
        if (deadline.hasExpired() || (!p.waitForReadyRead(int(deadline.remainingTime())) && !p.canReadLine()))
            return QStringLiteral("<nothing: %1>").arg(QString::fromLocal8Bit(p.readAllStandardError()));
    }
    return QString::fromUtf8(p.readLine()).trimmed();
}

qint64 lockOwnerPid(const QString& runDir) {
    QLockFile lock(RunOwner::lockPath(runDir));
    qint64 pid = 0;
    QString host, app;
    return lock.getLockInfo(&pid, &host, &app) ? pid : 0;
}

} // namespace

class TestRunOwner : public QObject {
    Q_OBJECT
  private slots:
    void secondStartEndsAndRaisesTheFirst();
    void lockOfAKilledCopyIsTakenOver();
    void restartFindsTheRunDirectoryFree();
};

void TestRunOwner::secondStartEndsAndRaisesTheFirst() {
    TempRunDir dir, otherDir;
    auto first = startHelper(dir.path(), QStringLiteral("hold"));
    QCOMPARE(nextLine(*first), QStringLiteral("owner"));
    QCOMPARE(lockOwnerPid(dir.path()), first->processId());

    auto second = startHelper(dir.path(), QStringLiteral("hold"));
    QVERIFY(second->waitForFinished(30000));
    QCOMPARE(second->exitCode(), 3);
    QCOMPARE(nextLine(*second), QStringLiteral("already-running raised"));
    QCOMPARE(nextLine(*first), QStringLiteral("raised"));

    // Another run directory has an owner of its own.
    auto elsewhere = startHelper(otherDir.path(), QStringLiteral("hold"));
    QCOMPARE(nextLine(*elsewhere), QStringLiteral("owner"));
    QVERIFY(RunOwner::serverName(dir.path()) != RunOwner::serverName(otherDir.path()));

    for (QProcess* p : {first.get(), elsewhere.get()}) {
        p->closeWriteChannel();
        QVERIFY(p->waitForFinished(30000));
        QCOMPARE(p->exitCode(), 0);
    }
    // An owner that ended normally leaves the run directory free.
    QVERIFY(!QFile::exists(RunOwner::lockPath(dir.path())));
    auto third = startHelper(dir.path(), QStringLiteral("hold"));
    QCOMPARE(nextLine(*third), QStringLiteral("owner"));
    third->closeWriteChannel();
    QVERIFY(third->waitForFinished(30000));
}

void TestRunOwner::lockOfAKilledCopyIsTakenOver() {
    TempRunDir dir;
    auto first = startHelper(dir.path(), QStringLiteral("hold"));
    QCOMPARE(nextLine(*first), QStringLiteral("owner"));
    ::kill(pid_t(first->processId()), SIGKILL);
    QVERIFY(first->waitForFinished(30000));
    // The killed copy's lock file is still there, naming a process that is gone.
    QVERIFY(QFile::exists(RunOwner::lockPath(dir.path())));
    auto next = startHelper(dir.path(), QStringLiteral("hold"));
    QCOMPARE(nextLine(*next), QStringLiteral("owner"));
    QCOMPARE(lockOwnerPid(dir.path()), next->processId());
    // And it answers raise requests, though the killed copy left its socket behind.
    auto second = startHelper(dir.path(), QStringLiteral("hold"));
    QVERIFY(second->waitForFinished(30000));
    QCOMPARE(nextLine(*second), QStringLiteral("already-running raised"));
    QCOMPARE(nextLine(*next), QStringLiteral("raised"));
    next->closeWriteChannel();
    QVERIFY(next->waitForFinished(30000));
}

void TestRunOwner::restartFindsTheRunDirectoryFree() {
    TempRunDir dir;
    auto old = startHelper(dir.path(), QStringLiteral("restart"));
    QCOMPARE(nextLine(*old), QStringLiteral("owner"));
    QCOMPARE(nextLine(*old), QStringLiteral("restarted"));
    const qint64 oldPid = old->processId();
    // The new copy took the run directory while the old one was still running.
    QDeadlineTimer deadline(30000);
    qint64 newPid = 0;
    while (!deadline.hasExpired() && ((newPid = lockOwnerPid(dir.path())) == 0 || newPid == oldPid))
        QThread::msleep(20);
    QVERIFY(newPid != 0 && newPid != oldPid);
    QCOMPARE(old->state(), QProcess::Running);
    QVERIFY(old->waitForFinished(30000));
    QCOMPARE(old->exitCode(), 0);
    // The new copy is the owner: a further start raises it.
    auto another = startHelper(dir.path(), QStringLiteral("hold"));
    QVERIFY(another->waitForFinished(30000));
    QCOMPARE(nextLine(*another), QStringLiteral("already-running raised"));
    QCOMPARE(lockOwnerPid(dir.path()), newPid);
    ::kill(pid_t(newPid), SIGTERM);
}

QTEST_GUILESS_MAIN(TestRunOwner)
#include "TestRunOwner.moc"
