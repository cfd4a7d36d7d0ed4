#include "members/HistoryRestart.h"

#include "config/RunDirectory.h"
#include "members/History.h"
#include "members/HistoryTakeover.h"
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

QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

bool exists(const QString& path) {
    struct stat st;
    return ::lstat(encoded(path).constData(), &st) == 0;
}

// The new history in the member table's file: the first entry says why, then one entry per
// member in record order, all in one transaction. The member table must be current.
bool buildFreshHistory(RecordStore& store) {
    if (!store.attachCompanion(memberTablePath(), historyFields(), historyIndexes()))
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
    // Only the separate file of an earlier release can be set aside; a history inside the member
    // table's file that cannot be read is a fault of that file.
    if (!exists(historyPath())) {
        if (!RecordStore::instance().holdsCompanion())
            return RestartOutcome::NoHistory;
        return attachHistory() ? RestartOutcome::HistorySound : RestartOutcome::MembersDamaged;
    }
    // A file that opens but could not be taken over (a full disk) is no damaged file.
    if (attachHistory())
        return RestartOutcome::HistorySound;
    return historyFileUnusable() ? RestartOutcome::Due : RestartOutcome::Failed;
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
    // The new history first: should a crash come before the damaged file has its second name,
    // the next attach finds the new history and sets the file that does not open aside.
    const bool built = buildFreshHistory(store);
    store.closeAll();
    if (!built)
        return RestartOutcome::Failed;
    const QString aside = setFileAside(path, kSetAsidePrefix);
    // The new history attached as the next change will find it (which also ends the refusal
    // message of the damaged one).
    if (openMembers() == RestartOutcome::Restarted)
        attachHistory();
    if (setAside)
        *setAside = aside;
    return RestartOutcome::Restarted;
}

} // namespace quorvel::members::history
