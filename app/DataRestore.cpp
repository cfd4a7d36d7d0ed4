#include "app/DataRestore.h"

#include "app/OperatorTable.h"
#include "config/Pictures.h"
#include "config/RunDirectory.h"
#include "members/History.h"
#include "members/HistoryChain.h"
#include "members/MemberTable.h"
#include "store/RecordStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <vector>

namespace quorvel::backup {

namespace {

const QString kRestoreSuffix = QStringLiteral(".restore-tmp");
const QString kJournalSuffix = QStringLiteral("-journal");
// The settings reader reads no more than this; a larger file is no settings file of ours.
constexpr qint64 kMaxSettingsSize = 4 * 1024 * 1024;
// The mode the program creates its tables with (before the umask), for every restored file:
// a backup's own mode (one came back world-writable) is never carried over.
constexpr mode_t kFileMode = 0644;

QMutex& hookMutex() {
    static QMutex m;
    return m;
}
RestoreHook& hook() {
    static RestoreHook h;
    return h;
}
bool stepAllowed(RestoreStep step, const QString& name, const QString& path) {
    RestoreHook h;
    {
        QMutexLocker lock(&hookMutex());
        h = hook();
    }
    return !h || h(step, name, path);
}

QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

// The fields of each table a backup holds; empty for the settings file.
QList<FieldDef> expectedFields(const QString& name) {
    if (name == kOperatorTableFile)
        return operators::fieldList();
    if (name == kMemberTableFile)
        return members::memberFields();
    if (name == members::history::kHistoryFile)
        return members::history::historyFields();
    return {};
}

// A regular file (a FIFO or a device would hang or never end a read) of at most maxSize bytes.
bool regularFile(const QString& path, qint64 maxSize, qint64* size = nullptr) {
    struct stat st;
    if (::stat(encoded(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxSize)
        return false;
    if (size)
        *size = st.st_size;
    return true;
}

// The checks a backup's file must pass, in the backup folder and again once copied in.
bool fileSound(const QString& name, const QString& path) {
    if (name == kConfigFileName)
        return regularFile(path, kMaxSettingsSize);
    qint64 size = 0;
    if (!regularFile(path, std::numeric_limits<qint64>::max(), &size) || size == 0)
        return false;
    // The program's own backups never hold a journal: one there means the folder was written
    // into halfway, and the table alone is not what was backed up.
    if (QFileInfo(path + kJournalSuffix).size() > 0)
        return false;
    // A store of its own: the program's tables stay as they are.
    RecordStore probe;
    // A history of an earlier release lacks the later fields: the program adds them (and chains
    // the entries) when it first attaches the file.
    if (probe.openTable(path, kTablePassword, expectedFields(name)))
        return true;
    return name == members::history::kHistoryFile &&
           probe.openTable(path, kTablePassword, members::history::unchainedHistoryFields());
}

bool syncPath(const QString& path, bool directory) {
    const int fd =
        ::open(encoded(path).constData(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Copies the regular file from into a new file to, created as the program creates its own
// files, and syncs it. A full disk or any other error fails the copy and removes it.
bool copyIn(const QString& from, const QString& to, qint64 maxSize) {
    // Non-blocking: a FIFO put in the file's place since the check must not hang the open.
    const int in = ::open(encoded(from).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (in < 0)
        return false;
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxSize) {
        ::close(in);
        return false;
    }
    ::unlink(encoded(to).constData()); // left by a restore that was cut short
    const int out = ::open(encoded(to).constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, kFileMode);
    if (out < 0) {
        ::close(in);
        return false;
    }
    std::vector<char> buffer(1 << 20);
    qint64 total = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        total += n;
        if (total > maxSize || !writeAll(out, buffer.data(), size_t(n))) {
            ok = false;
            break;
        }
    }
    ok = ok && total == st.st_size && ::fsync(out) == 0;
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (!ok)
        ::unlink(encoded(to).constData());
    return ok;
}

QString freeKeptFolder() {
    const QDir run(runDirectory());
    const QString stem =
        kKeptFolderPrefix + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HHmmss"));
    QString name = stem;
    for (int n = 2; run.exists(name); ++n)
        name = stem + QStringLiteral("_%1").arg(n);
    return run.filePath(name);
}

bool moveFile(const QString& from, const QString& to) {
    return ::rename(encoded(from).constData(), encoded(to).constData()) == 0;
}

bool exists(const QString& path) {
    struct stat st;
    return ::lstat(encoded(path).constData(), &st) == 0;
}

// One file of the run directory through a restore, and how far it got.
struct Item {
    QString name;
    bool inBackup = false;
    bool aside = false;        // the current file is in the kept folder
    bool journalAside = false; // and its journal with it
    bool placed = false;       // the backup's copy has the file's name
};

} // namespace

QStringList requiredBackupFiles() {
    return {kOperatorTableFile, kMemberTableFile, kConfigFileName};
}

BackupCheck checkBackup(const QString& folder) {
    const QDir dir(folder);
    if (folder.isEmpty() || !dir.exists())
        return {false, QString()};
    for (const QString& name : requiredBackupFiles())
        if (!fileSound(name, dir.filePath(name)))
            return {false, name};
    const QString history = dir.filePath(kOptionalBackupFile);
    if (exists(history) && !fileSound(kOptionalBackupFile, history))
        return {false, kOptionalBackupFile};
    return {true, QString()};
}

void setRestoreHookForTesting(RestoreHook h) {
    QMutexLocker lock(&hookMutex());
    hook() = std::move(h);
}

RestoreOutcome restore(const QString& folder, QString* keptPath) {
    const QDir from(folder);
    QList<Item> items;
    for (const QString& name :
         {kOperatorTableFile, kMemberTableFile, members::history::kHistoryFile, kConfigFileName}) {
        Item item;
        item.name = name;
        item.inBackup = name != kOptionalBackupFile || exists(from.filePath(name));
        items.append(item);
    }
    auto copyOf = [](const Item& item) { return runPath(item.name + kRestoreSuffix); };
    auto removeCopies = [&] {
        for (const Item& item : items)
            ::unlink(encoded(copyOf(item)).constData());
    };

    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    store.closeAll();

    // Every file in beside its final name and checked there, on the disk it will be read from;
    // nothing current is touched yet.
    for (const Item& item : items) {
        if (!item.inBackup)
            continue;
        const QString source = from.filePath(item.name);
        const QString copy = copyOf(item);
        const qint64 cap =
            item.name == kConfigFileName ? kMaxSettingsSize : std::numeric_limits<qint64>::max();
        qint64 sourceSize = -1, copySize = -2;
        if (!regularFile(source, cap, &sourceSize) || !copyIn(source, copy, cap) ||
            !stepAllowed(RestoreStep::CheckCopy, item.name, copy) || !regularFile(copy, cap, &copySize) ||
            copySize != sourceSize || !fileSound(item.name, copy)) {
            removeCopies();
            return RestoreOutcome::Unchanged;
        }
    }

    const QString kept = freeKeptFolder();
    if (!stepAllowed(RestoreStep::KeepFolder, QString(), kept) || !QDir().mkdir(kept)) {
        removeCopies();
        return RestoreOutcome::Unchanged;
    }
    if (keptPath)
        *keptPath = kept;
    const QDir keptDir(kept);

    auto moveBack = [&] {
        bool ok = true;
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            const QString current = runPath(it->name);
            if (it->aside)
                ok = moveFile(keptDir.filePath(it->name), current) && ok; // replaces the copy
            else if (it->placed)
                ok = ::unlink(encoded(current).constData()) == 0 && ok;
            if (it->journalAside)
                ok = moveFile(keptDir.filePath(it->name + kJournalSuffix), current + kJournalSuffix) && ok;
        }
        removeCopies();
        if (ok)
            QDir().rmdir(kept);
        syncPath(runDirectory(), true);
        return ok ? RestoreOutcome::Unchanged : RestoreOutcome::PartlyMovedBack;
    };

    for (Item& item : items) {
        const QString current = runPath(item.name);
        if (exists(current)) {
            if (!stepAllowed(RestoreStep::MoveAside, item.name, current) ||
                !moveFile(current, keptDir.filePath(item.name)))
                return moveBack();
            item.aside = true;
            // A journal beside the current file belongs to it, never to the restored one.
            if (exists(current + kJournalSuffix)) {
                if (!moveFile(current + kJournalSuffix, keptDir.filePath(item.name + kJournalSuffix)))
                    return moveBack();
                item.journalAside = true;
            }
        }
        if (item.inBackup) {
            if (!stepAllowed(RestoreStep::PutInPlace, item.name, copyOf(item)) ||
                !moveFile(copyOf(item), current))
                return moveBack();
            item.placed = true;
        }
    }
    if (!stepAllowed(RestoreStep::Finish, QString(), runDirectory()) || !syncPath(kept, true) ||
        !syncPath(runDirectory(), true))
        return moveBack();
    // The restored settings may name pictures kept with the backup. A picture that cannot be
    // put back shows as no picture: it does not undo the restored data.
    pictures::copyPictureFolder(folder, runDirectory());
    return RestoreOutcome::Restored;
}

} // namespace quorvel::backup
