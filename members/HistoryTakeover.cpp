#include "members/HistoryTakeover.h"

#include "config/RunDirectory.h"
#include "members/History.h"
#include "members/HistoryChain.h"
#include "members/HistoryRestart.h"
#include "members/MemberTable.h"
#include "store/RecordStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::members::history {

namespace {

const QString kJournalSuffix = QStringLiteral("-journal");

QMutex& hookMutex() {
    static QMutex m;
    return m;
}

std::function<bool(TakeoverStep)>& hook() {
    static std::function<bool(TakeoverStep)> h;
    return h;
}

bool stepAllowed(TakeoverStep step) {
    QMutexLocker lock(&hookMutex());
    return !hook() || hook()(step);
}

QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

bool exists(const QString& path) {
    struct stat st;
    return ::lstat(encoded(path).constData(), &st) == 0;
}

void syncFolder(const QString& path) {
    const int fd = ::open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The old file, opened by a store of its own in this release's layout or the earlier one.
bool oldFileOpens() {
    RecordStore probe;
    if (!probe.openTable(historyPath(), kTablePassword))
        return false;
    const QList<FieldDef> fields = probe.fields();
    auto same = [&](const QList<FieldDef>& wanted) {
        if (fields.size() != wanted.size())
            return false;
        for (qsizetype i = 0; i < fields.size(); ++i)
            if (fields[i].name != wanted[i].name || fields[i].type != wanted[i].type ||
                (fields[i].type == TextField && fields[i].maxLength != wanted[i].maxLength))
                return false;
        return true;
    };
    return same(historyFields()) || same(unchainedHistoryFields());
}

bool attachOldFile(RecordStore& store) {
    if (store.attachCompanion(historyPath(), historyFields(), historyIndexes()))
        return true;
    // A history written before its entries were chained: brought up to date first.
    return store.attachCompanion(historyPath(), unchainedHistoryFields(), historyIndexes()) &&
           chainUnchainedHistory(store);
}

} // namespace

void setTakeoverHookForTesting(std::function<bool(TakeoverStep)> h) {
    QMutexLocker lock(&hookMutex());
    hook() = std::move(h);
}

QString setFileAside(const QString& path, const QString& prefix) {
    const QString folder = QFileInfo(path).absolutePath();
    const QString stem = prefix + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HHmmss"));
    QString aside = folder + QLatin1Char('/') + stem + QStringLiteral(".dat");
    for (int n = 2; exists(aside) || exists(aside + kJournalSuffix); ++n)
        aside = folder + QLatin1Char('/') + stem + QStringLiteral("_%1.dat").arg(n);
    // The second name first (link never replaces a file), so that the file has a name at every
    // moment; a journal beside it belongs to it and goes with it.
    if (::link(encoded(path).constData(), encoded(aside).constData()) != 0)
        return {};
    if (exists(path + kJournalSuffix) && ::rename(encoded(path + kJournalSuffix).constData(),
                                                  encoded(aside + kJournalSuffix).constData()) != 0) {
        ::unlink(encoded(aside).constData());
        return {};
    }
    ::unlink(encoded(path).constData());
    syncFolder(folder);
    return aside;
}

bool attachHistoryInside(bool* oldFileAtFault) {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    if (oldFileAtFault)
        *oldFileAtFault = false;
    const QString members = memberTablePath();
    const QString old = historyPath();
    // Already attached: each change asks again.
    if (store.companionFile() == QDir::cleanPath(QFileInfo(members).absoluteFilePath()))
        return true;
    if (store.holdsCompanion()) {
        if (!store.attachCompanion(members, historyFields(), historyIndexes()))
            return false;
        // A takeover cut short after its commit: the old file only goes aside. One that does not
        // open was never taken over (the history then started afresh beside it): kept as damaged.
        if (exists(old))
            setFileAside(old, oldFileOpens() ? kTakenOverPrefix : kSetAsidePrefix);
        return true;
    }
    if (!exists(old))
        return store.attachCompanion(members, historyFields(), historyIndexes());

    if (!attachOldFile(store)) {
        if (oldFileAtFault)
            *oldFileAtFault = !oldFileOpens();
        return false;
    }
    if (!stepAllowed(TakeoverStep::OldFileAttached))
        return false;
    if (!store.moveCompanionInside(historyIndexes(), [] { return stepAllowed(TakeoverStep::BeforeCommit); }))
        return false;
    if (!stepAllowed(TakeoverStep::Committed))
        return false;
    // Not used again; when it cannot be renamed now, the next attach does it.
    setFileAside(old, kTakenOverPrefix);
    return true;
}

} // namespace quorvel::members::history
