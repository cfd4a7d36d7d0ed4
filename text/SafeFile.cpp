/*
 * Reads untrusted files through POSIX descriptors and writes files through a sibling temporary
 * file that is renamed into place. readRegularFile opens without blocking, checks the open
 * descriptor with fstat, then lets readAll pull the bytes in 64 KiB chunks under the cap.
 * AtomicFile keeps a descriptor and a temporary name across open(), write() and commit(). commit
 * syncs, closes, renames and syncs the folder. cancel(), which the destructor and every failing
 * commit step also run, closes and unlinks whatever temporary is still held. writeFileAtomically,
 * copyRegularFile and renameDurably build on these pieces.
 */
#include "text/SafeFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {

namespace {

// Size of the stack buffer that reads and copies go through, and the most one read asks for.
constexpr qint64 kChunk = 64 * 1024;

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Opens for reading without waiting: a FIFO without a writer would otherwise block the open.
int openForReading(const QString& path, Links links) {
    // O_NONBLOCK has no effect on the reads of a regular file, so it only matters for the open
    // itself; O_NOCTTY keeps a terminal from becoming the controlling one.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (links == Links::Refuse)
        flags |= O_NOFOLLOW;
    int fd;
    do
        fd = ::open(native(path).constData(), flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Maps the errno of a failed open to a status: only ENOENT counts as missing, and permission
// errors fall to Failed.
ReadStatus statusOfFailedOpen(int error) {
    switch (error) {
    case ENOENT:
        return ReadStatus::Missing;
    case ELOOP: // a link, refused
    case ENXIO: // a socket, or a device without its driver
    case ENODEV:
    case EISDIR:
        return ReadStatus::NotRegular;
    default:
        return ReadStatus::Failed;
    }
}

// Reads from fd until the end, at most cap bytes; TooLarge when there is more.
ReadStatus readAll(int fd, qint64 cap, qint64 sizeHint, QByteArray* out) {
    out->clear();
    // The stat size is only a hint for the reservation; the loop below still enforces the cap
    // whatever the file really holds.
    out->reserve(qsizetype(std::min(sizeHint, cap)) + 1);
    char buffer[kChunk];
    for (;;) {
        const qint64 room = cap - out->size();
        // One byte past the cap tells a file that grew from one that ends there.
        const ssize_t n = ::read(fd, buffer, size_t(std::min<qint64>(kChunk, room + 1)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            out->clear();
            return ReadStatus::Failed;
        }
        if (n == 0)
            return ReadStatus::Read;
        // With cap 100 and a 100-byte file, the first read asks for 101 and gets 100, which fits;
        // the next asks for 1 and gets 0, so the result is Read. A 101-byte file returns 101 at
        // once and is TooLarge.
        if (n > room) {
            out->clear();
            return ReadStatus::TooLarge;
        }
        out->append(buffer, qsizetype(n));
    }
}

// ::write may write less than asked; the loop advances past each partial write and retries EINTR.
// Each call is held to 1 GiB, and the failing errno is passed back through error.
bool writeAll(int fd, const char* data, qint64 size, int* error) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(std::min<qint64>(size, 1 << 30)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

QString folderOf(const QString& path) {
    return QFileInfo(path).absolutePath();
}

} // namespace

FileRead readRegularFile(const QString& path, qint64 cap, Links links) {
    FileRead result;
    if (path.isEmpty()) {
        result.status = ReadStatus::Missing;
        return result;
    }
    const int fd = openForReading(path, links);
    if (fd < 0) {
        result.status = statusOfFailedOpen(errno);
        return result;
    }
    struct stat st {};
    // The checks run on the open descriptor, so they apply to the very file that was opened even
    // if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0)
        result.status = ReadStatus::Failed;
    else if (!S_ISREG(st.st_mode))
        result.status = ReadStatus::NotRegular;
    else if (st.st_size > cap)
        result.status = ReadStatus::TooLarge;
    else
        result.status = readAll(fd, cap, st.st_size, &result.bytes);
    ::close(fd);
    return result;
}

AtomicFile::AtomicFile(const QString& path) : m_path(path) {}

AtomicFile::~AtomicFile() {
    cancel();
}

// Records "what path: reason" from the errno and always returns false, so callers can return its
// result directly.
bool AtomicFile::failWith(const QString& what, int error) {
    m_failed = true;
    m_error = QStringLiteral("%1 %2: %3").arg(what, m_path, errorText(error));
    return false;
}

bool AtomicFile::open() {
    // Reopening first drops any earlier temporary and clears the failed state.
    cancel();
    m_failed = false;
    m_error.clear();
    if (m_path.isEmpty())
        return failWith(QStringLiteral("cannot write"), ENOENT);
    const QFileInfo target(m_path);
    // A name of its own, so that two writers of one file never share or remove each other's.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // For example "/dir/.data.json.3f9c0e12ab45d678.tmp": a hidden name in the target's own
        // folder, so the rename stays within one file system.
        const QString name =
            target.absolutePath() + QStringLiteral("/.") + target.fileName() +
            QStringLiteral(".%1.tmp").arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
        // O_EXCL never reuses an existing name, and O_NOFOLLOW refuses a link planted at it. An
        // EEXIST or EINTR only moves on to the next of 100 random names.
        const int fd =
            ::open(native(name).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            m_fd = fd;
            m_temporary = name;
            return true;
        }
        if (errno != EEXIST && errno != EINTR)
            return failWith(QStringLiteral("cannot create a temporary file for"), errno);
    }
    return failWith(QStringLiteral("cannot create a temporary file for"), EEXIST);
}

bool AtomicFile::write(const char* data, qint64 size) {
    if (m_fd < 0 || m_failed)
        return false;
    int error = 0;
    if (!writeAll(m_fd, data, size, &error))
        return failWith(QStringLiteral("cannot write"), error);
    return true;
}

bool AtomicFile::commit() {
    // A writer that never opened or already failed cleans up and fails.
    if (m_fd < 0 || m_failed) {
        cancel();
        return false;
    }
    // The data must be on the disk before the name points at it.
    if (::fsync(m_fd) != 0) {
        failWith(QStringLiteral("cannot sync"), errno);
        cancel();
        return false;
    }
    // m_fd is cleared before close so cancel() will not close the same descriptor twice. A close
    // interrupted by EINTR is taken as closed.
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        failWith(QStringLiteral("cannot close"), errno);
        cancel();
        return false;
    }
    if (::rename(native(m_temporary).constData(), native(m_path).constData()) != 0) {
        failWith(QStringLiteral("cannot replace"), errno);
        cancel();
        return false;
    }
    // The temporary is now the target, so it is forgotten before anything else can fail; cancel()
    // would otherwise unlink the new file.
    m_temporary.clear();
    // No cancel here: the new content is already in place and there is nothing left to remove.
    if (!syncFolder(folderOf(m_path))) {
        failWith(QStringLiteral("cannot sync the folder of"), errno);
        return false;
    }
    return true;
}

// Safe to call at any point and repeatedly, since each step checks for and clears its own state.
void AtomicFile::cancel() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_temporary.isEmpty()) {
        ::unlink(native(m_temporary).constData());
        m_temporary.clear();
    }
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error) {
    AtomicFile file(path);
    // Each step runs only if the one before succeeded. On failure the AtomicFile's destructor
    // removes the temporary.
    const bool ok = file.open() && file.write(bytes) && file.commit();
    if (!ok && error)
        *error = file.errorString();
    return ok;
}

// Returns false on any failure without saying why; the temporary is removed when out is destroyed.
bool copyRegularFile(const QString& from, const QString& to, qint64 cap) {
    const int in = openForReading(from, Links::Refuse);
    if (in < 0)
        return false;
    struct stat st {};
    // The size is checked once up front, and the bytes actually copied are counted against cap
    // again below, in case the file grows.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > cap) {
        ::close(in);
        return false;
    }
    AtomicFile out(to);
    bool ok = out.open();
    qint64 copied = 0;
    char buffer[kChunk];
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        copied += n;
        // Stops with failure as soon as more than cap bytes have come through, or a write fails.
        ok = copied <= cap && out.write(buffer, n);
    }
    ::close(in);
    return ok && out.commit();
}

bool renameDurably(const QString& from, const QString& to) {
    if (::rename(native(from).constData(), native(to).constData()) != 0)
        return false;
    const QString toFolder = folderOf(to);
    const QString fromFolder = folderOf(from);
    // The destination folder is synced first. The source folder is synced as well when the name
    // moved between folders, so its old entry is gone too.
    return syncFolder(toFolder) && (fromFolder == toFolder || syncFolder(fromFolder));
}

bool syncFolder(const QString& folder) {
    const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int rc;
    do
        rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    // Saved before close, which may change errno.
    const int error = errno;
    ::close(fd);
    // A file system that cannot sync a folder has nothing more to write for it.
    if (rc != 0 && error != EINVAL)
        return false;
    // On success errno is set back to the value saved after fsync, so a later failWith reports
    // that value rather than one left by close.
    errno = error;
    return true;
}

} // namespace quorvel
