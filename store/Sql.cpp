#include "store/Sql.h"

#include "store/DerivedKeys.h"

#include "text/Gbk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

namespace quorvel::store_detail {

QString engineError(sqlite3* db) {
    return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("no database connection");
}

bool exec(sqlite3* db, const char* sql, QString* error) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        if (error)
            *error = msg ? QString::fromUtf8(msg) : engineError(db);
        sqlite3_free(msg);
        return false;
    }
    return true;
}

QString cleanAbsolute(const QString& file) {
    return QDir::cleanPath(QFileInfo(file).absoluteFilePath());
}

QByteArray passwordBytes(const std::optional<QString>& password) {
    return password ? toGbk(*password) : QByteArray();
}

// Pins the cipher parameters of one schema ("main" or an attached one) right after its key, so
// that files keep opening when a later engine version changes its defaults. The last two are
// unknown to the current engine (ignored there) and keep later ones on the same algorithms.
void pinCipherSettings(sqlite3* db, const char* schema) {
    static const char* const settings[] = {
        "cipher = 'aes-256-cbc'",
        nullptr, // kdf_iter, below
        "cipher_page_size = 1024",
        "cipher_use_hmac = ON",
        "cipher_hmac_algorithm = HMAC_SHA1",
        "cipher_kdf_algorithm = PBKDF2_HMAC_SHA1",
    };
    for (const char* s : settings) {
        const QByteArray setting = s ? QByteArray(s) : "kdf_iter = " + QByteArray::number(kKdfIterations);
        const QByteArray sql = QByteArray("PRAGMA ") + schema + '.' + setting;
        exec(db, sql.constData(), nullptr);
    }
}

// An attached file's key is derived at ATTACH with the engine's defaults, and changing the
// derivation of an attached file afterwards fails: the defaults are set to the pinned values
// first (the values every table file is keyed with, whichever connection made it).
void pinDefaultCipherSettings(sqlite3* db) {
    static const char* const settings[] = {
        "cipher_default_kdf_iter = 64000",
        "cipher_default_page_size = 1024",
        "cipher_default_use_hmac = ON",
        "cipher_default_hmac_algorithm = HMAC_SHA1",
        "cipher_default_kdf_algorithm = PBKDF2_HMAC_SHA1",
    };
    for (const char* s : settings)
        exec(db, (QByteArray("PRAGMA ") + s).constData(), nullptr);
}

bool fsyncPath(const QString& path, bool directory) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), directory ? (O_RDONLY | O_DIRECTORY) : O_RDONLY);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool queryText(sqlite3* db, const QByteArray& sql, QByteArray* out, QString* error) {
    Stmt s;
    if (!s.prepare(db, sql)) {
        *error = engineError(db);
        return false;
    }
    const int rc = s.step();
    if (rc == SQLITE_ROW) {
        *out = s.columnBlob(0);
        return true;
    }
    *error = rc == SQLITE_DONE ? QStringLiteral("missing value") : engineError(db);
    return false;
}

bool queryInt(sqlite3* db, const QByteArray& sql, qint64* out, QString* error) {
    Stmt s;
    if (!s.prepare(db, sql)) {
        *error = engineError(db);
        return false;
    }
    const int rc = s.step();
    if (rc == SQLITE_ROW) {
        *out = s.columnInt(0);
        return true;
    }
    *error = rc == SQLITE_DONE ? QStringLiteral("missing value") : engineError(db);
    return false;
}

namespace {
DbPtr openKeyed(const QByteArray& name, int flags, const QByteArray& key, QString* error) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name.constData(), &raw, flags, nullptr);
    DbPtr db(raw);
    if (rc != SQLITE_OK) {
        *error = engineError(raw);
        return nullptr;
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    if (!key.isEmpty()) {
        if (sqlite3_key(raw, key.constData(), int(key.size())) != SQLITE_OK) {
            *error = engineError(raw);
            return nullptr;
        }
        pinCipherSettings(raw, "main");
    }
    return db;
}
} // namespace

// Opens a connection and applies the key and pinned cipher settings. A protected file gets its
// derived key (see DerivedKeys.h); when that does not read the file (it was replaced by one of
// another salt since the salt was read), the password itself is given instead.
DbPtr openConnection(const QByteArray& name, int flags, const QByteArray& key, QString* error,
                     const QByteArray& filePath) {
    const QByteArray derived =
        key.isEmpty() ? QByteArray() : derivedKeyFor(filePath.isEmpty() ? name : filePath, key);
    if (!derived.isEmpty()) {
        if (DbPtr db = openKeyed(name, flags, derived, error)) {
            // The first read proves the key; it takes no lock beyond its own statement.
            const int rc =
                sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
            if ((rc & 0xff) != SQLITE_NOTADB)
                return db;
        }
    }
    return openKeyed(name, flags, key, error);
}

// A read-only look at the file as it is on disk: no locks, no journal recovery, no writes.
DbPtr openImmutable(const QString& path, const QByteArray& key, QString* error) {
    const QByteArray uri =
        "file:" + QUrl::toPercentEncoding(QString::fromLocal8Bit(QFile::encodeName(path)), "/") +
        "?immutable=1";
    return openConnection(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, key, error, QFile::encodeName(path));
}

} // namespace quorvel::store_detail
