#pragma once
// The engine's connections and statements, as the store uses them. Internal to the store.
#include <QByteArray>
#include <QString>

#include <sqlcipher/sqlite3.h>

#include <memory>
#include <optional>

namespace quorvel::store_detail {

inline constexpr int kBusyTimeoutMs = 5000;

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;

// Owns a prepared statement; reset() after each use keeps it reusable and releases locks.
class Stmt {
  public:
    Stmt() = default;
    ~Stmt() { sqlite3_finalize(m_stmt); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt(Stmt&& other) noexcept : m_stmt(other.m_stmt) { other.m_stmt = nullptr; }
    Stmt& operator=(Stmt&& other) noexcept {
        std::swap(m_stmt, other.m_stmt);
        return *this;
    }

    bool prepare(sqlite3* db, const QByteArray& sql) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        return sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &m_stmt, nullptr) == SQLITE_OK;
    }
    bool isValid() const { return m_stmt != nullptr; }
    sqlite3_stmt* get() const { return m_stmt; }

    void bindInt(int i, qint64 v) { sqlite3_bind_int64(m_stmt, i, v); }
    // An empty QByteArray has no data pointer, which sqlite would bind as NULL.
    void bindBlob(int i, const QByteArray& v) {
        if (v.isEmpty())
            sqlite3_bind_zeroblob(m_stmt, i, 0);
        else
            sqlite3_bind_blob(m_stmt, i, v.constData(), int(v.size()), SQLITE_TRANSIENT);
    }
    int step() { return sqlite3_step(m_stmt); }
    qint64 columnInt(int i) const { return sqlite3_column_int64(m_stmt, i); }
    QByteArray columnBlob(int i) const {
        const void* p = sqlite3_column_blob(m_stmt, i);
        const int n = sqlite3_column_bytes(m_stmt, i);
        return p ? QByteArray(static_cast<const char*>(p), n) : QByteArray();
    }
    void reset() {
        if (m_stmt) {
            sqlite3_reset(m_stmt);
            sqlite3_clear_bindings(m_stmt);
        }
    }

  private:
    sqlite3_stmt* m_stmt = nullptr;
};

// Resets a cached statement when the scope using it ends, whatever the path out.
struct StmtUse {
    explicit StmtUse(Stmt& s) : stmt(s) {}
    ~StmtUse() { stmt.reset(); }
    Stmt& stmt;
};

QString engineError(sqlite3* db);
bool exec(sqlite3* db, const char* sql, QString* error);
QString cleanAbsolute(const QString& file);
QByteArray passwordBytes(const std::optional<QString>& password);
// Pins the cipher parameters of one schema ("main" or an attached one) right after its key, so
// that files keep opening when a later engine version changes its defaults.
void pinCipherSettings(sqlite3* db, const char* schema);
// The defaults an ATTACH derives its key with, set to the pinned values.
void pinDefaultCipherSettings(sqlite3* db);
bool fsyncPath(const QString& path, bool directory);
bool queryText(sqlite3* db, const QByteArray& sql, QByteArray* out, QString* error);
bool queryInt(sqlite3* db, const QByteArray& sql, qint64* out, QString* error);
// The key derivation every protected table file is made with.
inline constexpr int kKdfIterations = 64000;
// Opens a connection and applies the key and pinned cipher settings. A protected file's first
// page is read (no lock is kept). filePath: the file's path when name is a URI.
DbPtr openConnection(const QByteArray& name, int flags, const QByteArray& key, QString* error,
                     const QByteArray& filePath = QByteArray());
// A read-only look at the file as it is on disk: no locks, no journal recovery, no writes.
DbPtr openImmutable(const QString& path, const QByteArray& key, QString* error);

} // namespace quorvel::store_detail
