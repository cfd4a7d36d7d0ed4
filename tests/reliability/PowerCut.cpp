#include "tests/reliability/PowerCut.h"

#include <QFile>
#include <QFileInfo>

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvel::test {

namespace {

// --- the log ---------------------------------------------------------------------------------
// Records: kind byte, path, two numbers, bytes. Appended with write(2): a SIGKILL keeps what was
// written (the page cache is not lost), so the log needs no sync of its own.
enum Record : char {
    Write = 'W',    // a = offset, b = size before, bytes = what the range held before
    Truncate = 'T', // a = new size, b = size before, bytes = what was cut off
    Sync = 'Y',     // the file's data is durable up to here
    Create = 'C',   // the file did not exist before
    Delete = 'X',   // bytes = the whole file as it was deleted
    DirSync = 'D',  // every creation and deletion so far is durable
};

struct LogRecord {
    char kind = 0;
    std::string path;
    qint64 a = 0, b = 0;
    std::string bytes;
};

std::mutex g_logMutex;
int g_logFd = -1;
std::string g_folder; // with a trailing '/'
bool g_syncs = true;
bool g_announceCommits = false;
// When the commit being announced created its journal; unset outside one.
std::optional<std::chrono::steady_clock::time_point> g_commitStart;

bool writeAll(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t w = ::write(fd, c, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        c += w;
        n -= size_t(w);
    }
    return true;
}

void logRecord(char kind, const std::string& path, qint64 a = 0, qint64 b = 0,
               const std::string& bytes = {}) {
    if (g_logFd < 0)
        return;
    std::string rec(1, kind);
    auto put = [&rec](const void* p, size_t n) { rec.append(static_cast<const char*>(p), n); };
    const quint32 pathLen = quint32(path.size()), bytesLen = quint32(bytes.size());
    put(&pathLen, 4);
    rec += path;
    put(&a, 8);
    put(&b, 8);
    put(&bytesLen, 4);
    rec += bytes;
    std::lock_guard guard(g_logMutex);
    if (!writeAll(g_logFd, rec.data(), rec.size()))
        ::abort(); // a log with a hole would make the replay lie
}

bool readLog(const QString& log, std::vector<LogRecord>* out) {
    QFile f(log);
    if (!f.exists())
        return true;
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray all = f.readAll();
    qsizetype at = 0;
    auto take = [&](void* p, qsizetype n) {
        if (at + n > all.size())
            return false;
        std::memcpy(p, all.constData() + at, size_t(n));
        at += n;
        return true;
    };
    // A kill can land in the middle of logging a record, leaving it torn at the end. A change is
    // logged before it is made and a sync after it succeeded, so a torn change was never made and
    // a torn sync is taken as not made (the stricter reading): the torn tail is dropped.
    while (at < all.size()) {
        LogRecord r;
        quint32 pathLen = 0, bytesLen = 0;
        if (!take(&r.kind, 1) || !take(&pathLen, 4))
            return true;
        if (pathLen > quint32(all.size() - at))
            return true;
        r.path.resize(pathLen);
        if (!take(r.path.data(), pathLen) || !take(&r.a, 8) || !take(&r.b, 8) || !take(&bytesLen, 4))
            return true;
        if (bytesLen > quint32(all.size() - at))
            return true;
        r.bytes.resize(bytesLen);
        if (!take(r.bytes.data(), bytesLen))
            return true;
        out->push_back(std::move(r));
    }
    return true;
}

// --- injected faults -------------------------------------------------------------------------
std::atomic<int> g_faultAt{0};
std::atomic<int> g_faultCount{0};
std::atomic<bool> g_faultFired{false};

// The history is a table of the member table's file: its writes are that file's (and its
// journal's).
bool isHistoryFile(const char* path) {
    if (!path)
        return false;
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    return std::strncmp(base, "thy.dat", 7) == 0;
}

// One step on a history file: true when it is the one that must fail.
bool faultHere(const char* path) {
    if (g_faultAt.load() <= 0 || !isHistoryFile(path))
        return false;
    const int n = ++g_faultCount;
    if (n != g_faultAt.load())
        return false;
    g_faultFired = true;
    return true;
}

// --- the layer -------------------------------------------------------------------------------
sqlite3_vfs* g_real = nullptr;

struct LayerFile {
    sqlite3_file base;
    sqlite3_file* real; // follows this struct in the same allocation
    std::string* path;  // null when not followed (outside the folder, temporary files)
    bool dirSyncAtFirstSync;
};

LayerFile* layer(sqlite3_file* f) {
    return reinterpret_cast<LayerFile*>(f);
}
sqlite3_file* real(sqlite3_file* f) {
    return layer(f)->real;
}
const char* pathOf(sqlite3_file* f) {
    return layer(f)->path ? layer(f)->path->c_str() : nullptr;
}

bool followed(const char* name) {
    if (!name || g_folder.empty() || std::strncmp(name, g_folder.data(), g_folder.size()) != 0)
        return false;
    return std::strchr(name + g_folder.size(), '/') == nullptr;
}

std::string readRange(sqlite3_file* f, qint64 offset, qint64 size) {
    std::string bytes(size_t(std::max<qint64>(0, size)), '\0');
    if (!bytes.empty())
        real(f)->pMethods->xRead(real(f), bytes.data(), int(bytes.size()), offset);
    return bytes;
}

qint64 sizeOf(sqlite3_file* f) {
    sqlite3_int64 size = 0;
    real(f)->pMethods->xFileSize(real(f), &size);
    return size;
}

int layerClose(sqlite3_file* f) {
    const int rc = real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK;
    delete layer(f)->path;
    layer(f)->path = nullptr;
    return rc;
}
int layerRead(sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
    return real(f)->pMethods->xRead(real(f), p, n, o);
}
int layerWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
    if (faultHere(pathOf(f)))
        return SQLITE_IOERR_WRITE;
    if (layer(f)->path && g_logFd >= 0) {
        const qint64 before = sizeOf(f);
        logRecord(Write, *layer(f)->path, o, before, readRange(f, o, std::min<qint64>(o + n, before) - o));
    }
    return real(f)->pMethods->xWrite(real(f), p, n, o);
}
int layerTruncate(sqlite3_file* f, sqlite3_int64 size) {
    if (faultHere(pathOf(f)))
        return SQLITE_IOERR_TRUNCATE;
    if (layer(f)->path && g_logFd >= 0) {
        const qint64 before = sizeOf(f);
        logRecord(Truncate, *layer(f)->path, size, before, readRange(f, size, before - size));
    }
    return real(f)->pMethods->xTruncate(real(f), size);
}
int layerSync(sqlite3_file* f, int flags) {
    if (faultHere(pathOf(f)))
        return SQLITE_IOERR_FSYNC;
    if (!g_syncs)
        return SQLITE_OK;
    const int rc = real(f)->pMethods->xSync(real(f), flags);
    if (rc == SQLITE_OK && layer(f)->path) {
        logRecord(Sync, *layer(f)->path);
        // The engine's own file system syncs the folder at a new journal's first sync.
        if (layer(f)->dirSyncAtFirstSync) {
            layer(f)->dirSyncAtFirstSync = false;
            logRecord(DirSync, g_folder);
        }
    }
    return rc;
}
int layerFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
}
int layerLock(sqlite3_file* f, int l) {
    return real(f)->pMethods->xLock(real(f), l);
}
int layerUnlock(sqlite3_file* f, int l) {
    return real(f)->pMethods->xUnlock(real(f), l);
}
int layerCheckReservedLock(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int layerFileControl(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int layerSectorSize(sqlite3_file* f) {
    return real(f)->pMethods->xSectorSize(real(f));
}
int layerDeviceCharacteristics(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}

// Version 1 methods only: no shared memory (rollback journals) and no memory mapping, so every
// page goes through xRead and xWrite.
const sqlite3_io_methods kLayerMethods = {
    1,
    layerClose,
    layerRead,
    layerWrite,
    layerTruncate,
    layerSync,
    layerFileSize,
    layerLock,
    layerUnlock,
    layerCheckReservedLock,
    layerFileControl,
    layerSectorSize,
    layerDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int layerOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    LayerFile* l = layer(f);
    l->real = reinterpret_cast<sqlite3_file*>(l + 1);
    l->real->pMethods = nullptr;
    l->path = nullptr;
    l->dirSyncAtFirstSync = false;
    const bool create = (flags & SQLITE_OPEN_CREATE) != 0;
    const bool journal =
        (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_MASTER_JOURNAL | SQLITE_OPEN_WAL)) != 0;
    if (create && journal && faultHere(name))
        return SQLITE_CANTOPEN;
    const bool follow = followed(name);
    const bool existed = name && ::access(name, F_OK) == 0;
    // A commit begins with its journal (the member table's: it holds the history too): tell the
    // test, which may aim its kill there.
    if (g_announceCommits && create && journal && follow && !existed) {
        g_commitStart = std::chrono::steady_clock::now();
        writeAll(STDOUT_FILENO, "COMMIT\n", 7);
    }
    const int rc = g_real->xOpen(g_real, name, l->real, flags, outFlags);
    f->pMethods = l->real->pMethods ? &kLayerMethods : nullptr;
    if (rc == SQLITE_OK && follow) {
        l->path = new std::string(name);
        if (create && !existed) {
            logRecord(Create, name);
            l->dirSyncAtFirstSync = journal;
        }
    }
    return rc;
}
int layerDelete(sqlite3_vfs*, const char* name, int syncDir) {
    if (faultHere(name))
        return SQLITE_IOERR_DELETE;
    const bool follow = followed(name) && g_logFd >= 0;
    if (follow) {
        QFile file(QString::fromLocal8Bit(name));
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray all = file.readAll();
            logRecord(Delete, name, 0, 0, all.toStdString());
        }
    }
    const bool dirSync = syncDir && g_syncs;
    const int rc = g_real->xDelete(g_real, name, dirSync ? 1 : 0);
    if (rc == SQLITE_OK && follow && dirSync)
        logRecord(DirSync, g_folder);
    // The journal gone: the commit is over. The test learns how long its window lasted, in
    // microseconds (-1: a journal this process did not create, one it rolled back).
    if (rc == SQLITE_OK && g_announceCommits && followed(name) && std::string_view(name).ends_with("-journal")) {
        const long long us =
            g_commitStart ? std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                  *g_commitStart)
                                .count()
                          : -1;
        g_commitStart.reset();
        const std::string line = "COMMITTED " + std::to_string(us) + "\n";
        writeAll(STDOUT_FILENO, line.data(), line.size());
    }
    return rc;
}
int layerAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_real->xAccess(g_real, name, flags, out);
}
int layerFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_real->xFullPathname(g_real, name, n, out);
}
int layerRandomness(sqlite3_vfs*, int n, char* out) {
    return g_real->xRandomness(g_real, n, out);
}
int layerSleep(sqlite3_vfs*, int us) {
    return g_real->xSleep(g_real, us);
}
int layerCurrentTime(sqlite3_vfs*, double* out) {
    return g_real->xCurrentTime(g_real, out);
}
int layerGetLastError(sqlite3_vfs*, int n, char* out) {
    return g_real->xGetLastError ? g_real->xGetLastError(g_real, n, out) : 0;
}

// --- the replay ------------------------------------------------------------------------------
bool putBytes(const std::string& path, qint64 offset, const std::string& bytes, qint64 size, QString* error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return true; // gone for good: nothing of it to undo
    bool ok = ::ftruncate(fd, size) == 0;
    if (ok && !bytes.empty())
        ok = ::pwrite(fd, bytes.data(), bytes.size(), offset) == ssize_t(bytes.size());
    ::close(fd);
    if (!ok)
        *error = QStringLiteral("cannot undo a write to %1: %2")
                     .arg(QString::fromStdString(path), QString::fromLocal8Bit(std::strerror(errno)));
    return ok;
}

} // namespace

void installFileLayer(const PowerCutOptions& options) {
    static sqlite3_vfs vfs;
    if (g_real)
        return;
    g_real = sqlite3_vfs_find(nullptr);
    g_folder = QFileInfo(options.folder).absoluteFilePath().toStdString() + '/';
    g_syncs = options.syncs;
    g_announceCommits = options.announceCommits;
    if (!options.log.isEmpty()) {
        g_logFd = ::open(QFile::encodeName(options.log).constData(),
                         O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (g_logFd < 0)
            ::abort();
    }
    vfs = sqlite3_vfs{};
    vfs.iVersion = 1;
    vfs.szOsFile = int(sizeof(LayerFile)) + g_real->szOsFile;
    vfs.mxPathname = g_real->mxPathname;
    vfs.zName = "quorvel-crash-layer";
    vfs.xOpen = layerOpen;
    vfs.xDelete = layerDelete;
    vfs.xAccess = layerAccess;
    vfs.xFullPathname = layerFullPathname;
    vfs.xDlOpen = g_real->xDlOpen;
    vfs.xDlError = g_real->xDlError;
    vfs.xDlSym = g_real->xDlSym;
    vfs.xDlClose = g_real->xDlClose;
    vfs.xRandomness = layerRandomness;
    vfs.xSleep = layerSleep;
    vfs.xCurrentTime = layerCurrentTime;
    vfs.xGetLastError = layerGetLastError;
    sqlite3_vfs_register(&vfs, 1);
}

void armHistoryFault(int step) {
    g_faultCount = 0;
    g_faultFired = false;
    g_faultAt = step;
}

int faultSteps() {
    return g_faultCount.load();
}

bool faultFired() {
    return g_faultFired.load();
}

bool replayPowerCut(const QString& log, ReplayFigures* figures, QString* error) {
    std::vector<LogRecord> records;
    if (!readLog(log, &records)) {
        *error = QStringLiteral("the power-cut log %1 cannot be read").arg(log);
        return false;
    }
    // Backwards from the cut: a change is undone unless a sync after it made it durable. A
    // sync belongs to one life of a file; a creation or deletion starts another.
    std::set<std::string> synced;
    std::set<std::string> goneForGood;
    bool dirSynced = false;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        const LogRecord& r = *it;
        switch (r.kind) {
        case DirSync:
            dirSynced = true;
            break;
        case Sync:
            ++figures->syncs;
            synced.insert(r.path);
            break;
        case Write:
            if (!synced.count(r.path) && !goneForGood.count(r.path)) {
                if (!putBytes(r.path, r.a, r.bytes, r.b, error))
                    return false;
                ++figures->undoneWrites;
            }
            break;
        case Truncate:
            if (!synced.count(r.path) && !goneForGood.count(r.path)) {
                if (!putBytes(r.path, r.a, r.bytes, r.b, error))
                    return false;
                ++figures->undoneTruncations;
            }
            break;
        case Create:
            synced.erase(r.path);
            if (!dirSynced && !goneForGood.count(r.path)) {
                ::unlink(r.path.c_str());
                ++figures->removedFiles;
            }
            break;
        case Delete:
            synced.erase(r.path);
            if (dirSynced) {
                goneForGood.insert(r.path);
            } else {
                const int fd = ::open(r.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                const bool ok =
                    fd >= 0 && ::write(fd, r.bytes.data(), r.bytes.size()) == ssize_t(r.bytes.size());
                if (fd >= 0)
                    ::close(fd);
                if (!ok) {
                    *error = QStringLiteral("cannot restore %1").arg(QString::fromStdString(r.path));
                    return false;
                }
                ++figures->restoredFiles;
            }
            break;
        default:
            *error = QStringLiteral("the power-cut log %1 holds an unknown record").arg(log);
            return false;
        }
    }
    QFile::remove(log);
    return true;
}

} // namespace quorvel::test
