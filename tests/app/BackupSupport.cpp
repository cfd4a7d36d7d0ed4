/*
 * Helpers for the backup tests. They read tables back through stores of their own, find the
 * history wherever a folder keeps it, and write an earlier release's separate history file. A
 * folder's complete recursive state can be captured before an action and compared with the state
 * after it. SmallDisk gives a one-megabyte tmpfs that can be filled to near full. It must be
 * mounted before it is filled, and it is unmounted on destruction only if mount succeeded.
 */
#include "tests/app/BackupSupport.h"

#include "members/History.h"
#include "members/MemberWorker.h"

#include "tests/support/Members.h"
#include "tests/support/Tables.h"
#include "tests/support/TempRunDir.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QThreadPool>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::test {

// Members with cards "1" and "2", each with balance 100 and points 10; the tests charge member 2.
QList<MemberRow> twoMembers() {
    QList<MemberRow> rows(2);
    for (int i = 0; i < 2; ++i) {
        rows[i].card = QString::number(i + 1);
        rows[i].name = QStringLiteral("会员%1").arg(i + 1);
        rows[i].phone = QStringLiteral("13800000000");
        rows[i].type = QStringLiteral("储蓄卡");
        rows[i].balance = QStringLiteral("100");
        rows[i].points = QStringLiteral("10");
    }
    return rows;
}

QList<QStringList> records(const QString& path, const QList<FieldDef>& fields) {
    RecordStore store;
    QList<QStringList> out;
    if (!store.openTable(path, kTablePassword, fields))
        return out;
    // Record numbers are 1-based positions: goToRecord moves to one and readRecord returns its
    // fields, so the list is in record order. A table that opens but holds no records gives the
    // same empty list as one that fails to open.
    for (int n = 1; n <= store.recordCount(); ++n) {
        store.goToRecord(n);
        out.append(store.readRecord());
    }
    return out;
}

QList<QStringList> historyIn(const QString& dir) {
    const QDir d(dir);
    const QList<FieldDef> fields = members::history::historyFields();
    const QList<QStringList> inside = recordsInside(d.filePath(QStringLiteral("thy.dat")), fields);
    const QString own = d.filePath(members::history::kHistoryFile);
    // The history inside thy.dat comes first. The separate file is read only when that gives
    // nothing and the file exists, so a folder with neither gives an empty list.
    return inside.isEmpty() && QFile::exists(own) ? records(own, fields) : inside;
}

bool makeOldHistoryFile(const QString& folder) {
    namespace history = members::history;
    // The program's background work (the login's file check, the list load) ends first: it
    // reopens the member table.
    MemberWorker::instance().waitIdle();
    // Waiting on the worker and then on the global pool means no background open of the member
    // table can race this attach and append.
    QThreadPool::globalInstance()->waitForDone();
    RecordStore s;
    if (!s.openTable(folder + "/thy.dat", kTablePassword) ||
        !s.attachCompanion(folder + "/mxjl.dat", history::historyFields(), history::historyIndexes())) {
        qWarning("the old history file was not attached: %s", qPrintable(s.lastError()));
        return false;
    }
    // The append and its commit stand or fall together: false if the transaction did not start,
    // the entry could not be chained, or the commit failed.
    RecordStore::Transaction tx(s);
    // A top-up of 100: the balance goes from 0 to 100 and the points from 0 to 20.
    const history::MemberValues before{"2", QStringLiteral("会员2"), "", "0", "0"};
    const history::MemberValues after{"2", QStringLiteral("会员2"), "", "100", "20"};
    return tx.isActive() &&
           history::appendChainedEntry(s,
                                       history::entryTexts(history::kTopUp, "100", before, after, "店长")) &&
           tx.commit();
}

FolderState folderState(const QString& folder) {
    FolderState state;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        // lstat does not follow links, so a link is recorded as a link with its target. An entry
        // that vanished after being listed is skipped.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        FolderEntry e;
        // Keeps the permission bits plus setuid, setgid and sticky and drops the file type bits,
        // which kind records instead.
        e.mode = st.st_mode & 07777;
        if (S_ISREG(st.st_mode)) {
            e.kind = 'f';
            e.bytes = readBytes(path);
        } else if (S_ISDIR(st.st_mode)) {
            e.kind = 'd';
        } else if (S_ISFIFO(st.st_mode)) {
            e.kind = 'p';
        } else if (S_ISLNK(st.st_mode)) {
            e.kind = 'l';
            e.bytes = QFile::encodeName(QFile::symLinkTarget(path));
        }
        // Keyed by the path relative to folder, so the same layout in two different places gives
        // equal states.
        state.insert(QDir(folder).relativeFilePath(path), e);
    }
    return state;
}

QString describeDifference(const FolderState& before, const FolderState& after) {
    QStringList out;
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (!after.contains(it.key()))
            out.append(QStringLiteral("gone: ") + it.key());
        else if (after.value(it.key()) != it.value())
            out.append(QStringLiteral("changed: ") + it.key());
    }
    // The first pass already reported gone and changed entries; this pass only needs keys missing
    // from before.
    for (auto it = after.begin(); it != after.end(); ++it)
        if (!before.contains(it.key()))
            out.append(QStringLiteral("new: ") + it.key());
    return out.join(QStringLiteral(", "));
}

bool SmallDisk::mount(const QString& where, QString* why) {
    m_where = where;
    // Mounting needs root. size=1m keeps the disk small enough that filling it is quick.
    if (::mount("tmpfs", QFile::encodeName(where).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                "size=1m,mode=0755") != 0) {
        *why = QStringLiteral("cannot mount a tmpfs: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_mounted = true;
    return true;
}

// A lazy detach, so files still open on the disk do not keep it from being unmounted.
SmallDisk::~SmallDisk() {
    if (m_mounted)
        ::umount2(QFile::encodeName(m_where).constData(), MNT_DETACH);
}

bool SmallDisk::fillLeaving(qint64 leave) {
    const QString filler = m_where + QStringLiteral("/filler");
    const int fd = ::open(QFile::encodeName(filler).constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    static const char zeros[4096] = {};
    qint64 written = 0;
    // Writes 4096-byte chunks until one falls short, then 2048, and so on down to single bytes.
    // Each size runs until the disk refuses it, so the disk ends full to within a byte.
    for (size_t chunk = sizeof zeros; chunk > 0; chunk /= 2)
        for (ssize_t n; (n = ::write(fd, zeros, chunk)) == ssize_t(chunk);)
            written += n;
    // Succeeds only when the last failed write reported ENOSPC. The filler is then cut back by
    // leave bytes, clamped at 0; for example, written 1,040,000 and leave 4096 truncates it to
    // 1,035,904.
    const bool full = errno == ENOSPC;
    const bool ok = full && ::ftruncate(fd, std::max<qint64>(0, written - leave)) == 0;
    ::close(fd);
    return ok;
}

void SmallDisk::release() {
    // Removing the filler gives back everything fillLeaving took.
    QFile::remove(m_where + QStringLiteral("/filler"));
}

} // namespace quorvel::test
