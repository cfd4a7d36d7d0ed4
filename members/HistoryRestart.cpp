#include "members/HistoryRestart.h"

#include "config/RunDirectory.h"
#include "members/History.h"
#include "members/MemberTable.h"
#include "store/RecordStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::members::history {

namespace {

const QString kJournalSuffix = QStringLiteral("-journal");

QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

bool exists(const QString& path) {
    struct stat st;
    return ::lstat(encoded(path).constData(), &st) == 0;
}

void removeFile(const QString& path) {
    ::unlink(encoded(path).constData());
}

bool syncFolder(const QString& path) {
    const int fd = ::open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

QString freeSetAsideName() {
    const QString stem =
        kSetAsidePrefix + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HHmmss"));
    QString name = stem + QStringLiteral(".dat");
    for (int n = 2; exists(runPath(name)) || exists(runPath(name + kJournalSuffix)); ++n)
        name = stem + QStringLiteral("_%1.dat").arg(n);
    return runPath(name);
}

// The new history, complete, under the name fresh: the first entry says why, then one entry per
// member in record order, all in one transaction. The member table must be current.
bool buildFreshHistory(RecordStore& store, const QString& fresh) {
    if (!store.attachCompanion(fresh, historyFields(), historyIndexes()))
        return false;
    RecordStore::Transaction tx(store);
    const MemberValues why{QString(), kRestartReason, QString(), QString(), QString()};
    bool ok = tx.isActive() && appendEntry(kRestartKind, QString(), why, why);
    const int count = store.recordCount();
    for (int n = 1; ok && n <= count; ++n) {
        ok = store.goToRecord(n);
        if (ok) {
            const MemberValues member = currentValues(store);
            ok = appendEntry(kRestartKind, QString(), member, member);
        }
    }
    return ok && tx.commit();
}

} // namespace

RestartOutcome checkHistoryForRestart() {
    RecordStore::Lock lock(RecordStore::instance());
    switch (openMemberTableQuietly()) {
    case OpenResult::Missing:
        return RestartOutcome::MembersMissing;
    case OpenResult::Damaged:
        return RestartOutcome::MembersDamaged;
    case OpenResult::Ready:
        break;
    }
    if (!exists(historyPath()))
        return RestartOutcome::NoHistory;
    return attachHistory() ? RestartOutcome::HistorySound : RestartOutcome::Due;
}

RestartOutcome restartHistory(QString* setAside) {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    if (const RestartOutcome found = checkHistoryForRestart(); found != RestartOutcome::Due)
        return found;
    const QString path = historyPath();
    auto openMembers = [] {
        return openMemberTableQuietly() == OpenResult::Ready ? RestartOutcome::Restarted
                                                             : RestartOutcome::MembersDamaged;
    };

    // A clean connection to the member table for the new history: nothing of the refused
    // attachment is left on it.
    store.closeAll();
    if (const RestartOutcome opened = openMembers(); opened != RestartOutcome::Restarted)
        return opened;
    const QString fresh = path + QStringLiteral(".restart-%1").arg(QCoreApplication::applicationPid());
    auto discardFresh = [&] {
        removeFile(fresh + kJournalSuffix);
        removeFile(fresh);
    };
    discardFresh();
    const bool built = buildFreshHistory(store, fresh);
    store.closeAll(); // the fresh file is detached and complete on the disk, or is discarded
    if (!built) {
        discardFresh();
        return RestartOutcome::Failed;
    }

    // The damaged file gets its second name first (link: never over a file that exists), so it
    // keeps a name at every moment; then the new one takes the history's name in one step.
    const QString aside = freeSetAsideName();
    if (::link(encoded(path).constData(), encoded(aside).constData()) != 0) {
        discardFresh();
        return RestartOutcome::Failed;
    }
    // A journal beside the damaged file belongs to it, never to the new one.
    const bool journal = exists(path + kJournalSuffix);
    if (journal && ::rename(encoded(path + kJournalSuffix).constData(),
                            encoded(aside + kJournalSuffix).constData()) != 0) {
        removeFile(aside);
        discardFresh();
        return RestartOutcome::Failed;
    }
    if (::rename(encoded(fresh).constData(), encoded(path).constData()) != 0) {
        if (journal)
            ::rename(encoded(aside + kJournalSuffix).constData(), encoded(path + kJournalSuffix).constData());
        removeFile(aside);
        discardFresh();
        return RestartOutcome::Failed;
    }
    syncFolder(runDirectory());
    // The new history attached as the next change will find it (which also ends the refusal
    // message of the damaged one).
    if (openMembers() == RestartOutcome::Restarted)
        attachHistory();
    if (setAside)
        *setAside = aside;
    return RestartOutcome::Restarted;
}

} // namespace quorvel::members::history
