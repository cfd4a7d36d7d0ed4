#pragma once
// A table file as it lies on disk: its schema, its check, its state. Internal to the store.
#include "store/RecordStore.h"
#include "store/Sql.h"

#include <QList>

#include <atomic>
#include <optional>

namespace quorvel::store_detail {

// Written into every table file; a file without it is not one of ours.
inline constexpr const char* kMagic = "quorvel-record-table";
// Version 1: records(rn, deleted, f1..fn). Version 2 adds a column "uid": every record's identity,
// given once from the counter "last_id" of quorvel_meta and never changed or reused, so that a
// record can be found again after a removal renumbered the records. The member and operator
// tables are version 2 (a version 1 file is brought up to it in place when opened); a companion,
// whose records are only ever appended, stays at version 1.
inline constexpr const char* kFormatVersion = "1";
inline constexpr const char* kIdentityVersion = "2";
inline constexpr int kMaxTextLength = 65535;

QByteArray fieldColumn(int index);
bool validFields(const QList<FieldDef>& fields, QString* error);

// What a table file says about itself; read by validation and by a real open alike.
struct TableInfo {
    QList<FieldDef> fields;
    int count = 0;
    bool identity = false; // version 2: records carry "uid"
};

// schema names the database of the connection to read: "main" or an attached one.
bool readTableInfo(sqlite3* db, TableInfo* info, QString* error, const QByteArray& schema = "main");
// The file's size against its page count, then every page read once.
bool checkFile(sqlite3* db, qint64 fileSize, QString* error, const QByteArray& schema = "main");
// Writes the schema of a table of fields into the empty file name, keyed with key (none when
// empty). Indexes: one per list of field positions (0-based), or, without a list, one on each
// text field.
// withIdentity builds version 2, otherwise version 1.
bool buildTable(const QByteArray& name, const QByteArray& key, const QList<FieldDef>& fields,
                const QList<QList<int>>* indexes, bool withIdentity, QString* errorOut);
// Brings a version 1 table of the connection's main database up to version 2 in one write
// transaction: every record gets its record number as identity, the counter starts after them.
// Nothing to do for a version 2 file (another process may have brought it up meanwhile).
bool addIdentity(sqlite3* db, QString* error);
// A temporary name beside path, unique to this process and this call.
QString uniqueTemporaryName(const QString& path, const QString& purpose);

// What tells one version of a file from another without reading it.
struct FileState {
    qint64 size = 0;
    qint64 mtimeNs = 0;
    quint64 inode = 0;
    quint64 device = 0;
    bool operator==(const FileState&) const = default;
};

std::optional<FileState> fileState(const QString& path);

// A file that passed the full check with this key, as it was then or as our own writes left it.
struct VerifiedFile {
    QString path;
    QByteArray key;
    FileState state;
    qint64 notedNs = 0; // when the state was taken
};

qint64 wallClockNs();

// File times come from a coarse clock: a write in the same few milliseconds as the note could
// leave the time as it was. A state noted that soon after the file's last change proves nothing.
inline constexpr qint64 kFileTimeSlackNs = 50 * 1000000;

// Names, types and (for text) lengths, in order.
bool sameFieldList(const QList<FieldDef>& a, const QList<FieldDef>& b);
// Rolls the journal back into a copy of the file and checks the result; the file is untouched.
bool recoveryIsSound(const QString& path, const QByteArray& key, TableInfo* info, QString* error);
// The look at a file before anything can write to it. The file is read under the engine's shared
// lock, so that a commit of another connection waits for the check instead of being read half-made;
// *state (when given) receives the file's state as it was read. A journal left by a writer that
// stopped in the middle of a commit is rolled back on a copy, which must then be a sound table;
// *rolledBack (when given) says so, and the real roll-back happens at the next read-write open.
// stop, when given, ends the read through the file early (false, *error says so) once it is set.
bool probeFile(const QString& path, const QByteArray& key, TableInfo* info, QString* error,
               FileState* state = nullptr, bool* rolledBack = nullptr,
               const std::atomic<bool>* stop = nullptr);

// Names, types and, for text fields, lengths alike, in the same order.
bool companionFieldsMatch(const QList<FieldDef>& a, const QList<FieldDef>& b);
// 0-based position of a field by name (exact spelling first, then ignoring case); -1 when none.
int fieldPosition(const QList<FieldDef>& fields, const QString& name);

} // namespace quorvel::store_detail
