#pragma once
// A table file as it lies on disk: its schema, its check, its state. Internal to the store.
#include "store/RecordStore.h"
#include "store/Sql.h"

#include <QList>

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

namespace quorvel::store_detail {

// Written into every table file; a file without it is not one of ours.
inline constexpr const char* kMagic = "quorvel-record-table";
// Version 1: records(rn, deleted, f1..fn). Version 2 adds a column "uid": every record's identity,
// given once from the counter "last_id" of quorvel_meta and never changed or reused, so that a
// record can be found again after a removal renumbered the records. Version 3 stops renumbering:
// a removal leaves the removed records' "rn" in quorvel_gaps, every number from 1 to the top being
// either a record's or a gap's, and a record's number is its position among the records in "rn"
// order (so removing one costs the same at any table size). A partial index finds the records
// marked deleted. The member and operator tables are version 3 (an older file is brought up to it
// in place when opened; older programs then refuse it rather than misnumber it); a companion,
// whose records are only ever appended, stays at version 1.
inline constexpr const char* kFormatVersion = "1";
inline constexpr const char* kIdentityVersion = "2";
inline constexpr const char* kGapsVersion = "3";
inline constexpr int kMaxTextLength = 65535;

QByteArray fieldColumn(int index);
bool validFields(const QList<FieldDef>& fields, QString* error);

// What a table file says about itself; read by validation and by a real open alike.
struct TableInfo {
    QList<FieldDef> fields;
    int count = 0;
    bool identity = false; // version 2 or later: records carry "uid"
    bool gaps = false;     // version 3: removals leave gaps in "rn"
};

// The names of a companion's tables kept inside its table's own file start with this.
inline constexpr const char* kInnerCompanionPrefix = "companion_";

// schema names the database of the connection to read: "main" or an attached one; prefix starts
// the names of the tables read (a companion kept inside its table's file).
bool readTableInfo(sqlite3* db, TableInfo* info, QString* error, const QByteArray& schema = "main",
                   const QByteArray& prefix = QByteArray());
// The file's size against its page count, then every page read once.
bool checkFile(sqlite3* db, qint64 fileSize, QString* error, const QByteArray& schema = "main");
// Writes the schema of a table of fields into the empty file name, keyed with key (none when
// empty). Indexes: one per list of field positions (0-based), or, without a list, one on each
// searched text field.
// withIdentity builds version 3, otherwise version 1.
bool buildTable(const QByteArray& name, const QByteArray& key, const QList<FieldDef>& fields,
                const QList<QList<int>>* indexes, bool withIdentity, QString* errorOut);
// Brings a version 1 or 2 table of the connection's main database up to version 3 in one write
// transaction: a version 1 file's records get their record numbers as identities, the counter
// starts after them; then the gap list and the index of deleted records are added. Nothing to
// do for a version 3 file (another process may have brought it up meanwhile).
bool upgradeFormat(sqlite3* db, QString* error);
// The record numbers of a version 3 table: the top "rn" (largest of records and gaps) and the
// gaps, ascending. The count is top - gaps.size().
bool readGaps(sqlite3* db, qint64* top, std::vector<qint64>* gaps, QString* error,
              const QByteArray& schema = "main");
// The same by statements a caller that reads them often has prepared once: topQuery gives the
// top "rn" in one row, gapQuery the gaps in order.
bool readGaps(sqlite3* db, Stmt& topQuery, Stmt& gapQuery, qint64* top, std::vector<qint64>* gaps,
              QString* error);
// Record number (1-based position in "rn" order) <-> "rn", given the sorted gaps.
qint64 rnOfPosition(const std::vector<qint64>& gaps, qint64 position);
qint64 positionOfRn(const std::vector<qint64>& gaps, qint64 rn);
// The indexes of a table of fields made alike to its fields' searched flags: an index for each
// searched text field, none for the others, dropped or built in one transaction. True at once
// when nothing differs; false when the file could not be changed (it is then as it was).
bool matchSearchedIndexes(sqlite3* db, const QList<FieldDef>& fields, bool* changed, QString* error);
// A temporary name beside path, unique to this process and this call.
QString uniqueTemporaryName(const QString& path, const QString& purpose);

// What tells one version of a file from another without reading it.
struct FileState {
    qint64 size = 0;
    qint64 mtimeNs = 0;
    quint64 inode = 0;
    quint64 device = 0;
    // The inode's change time: set by the system at every change of the file's bytes or of its
    // times, so a file written and then given its old modification time back still differs.
    qint64 ctimeNs = 0;
    bool operator==(const FileState&) const = default;
};

std::optional<FileState> fileState(const QString& path);

// The later of the file's two times.
inline qint64 lastChangeNs(const FileState& s) {
    return std::max(s.mtimeNs, s.ctimeNs);
}

// A file that passed the full check with this key, as it was then or as our own writes left it.
struct VerifiedFile {
    QString path;
    QByteArray key;
    FileState state;
    qint64 notedNs = 0; // when the state was taken
};

// A file a full check refused, as it was then.
struct RefusedFile {
    QString path;
    QByteArray key;
    FileState state;
    QString why;
};

qint64 wallClockNs();

// File times come from a coarse clock: a write in the same few milliseconds as the note could
// leave the time as it was. A state noted that soon after the file's last change proves nothing.
inline constexpr qint64 kFileTimeSlackNs = 50 * 1000000;

// Names, types and (for text) lengths, in order.
bool sameFieldList(const QList<FieldDef>& a, const QList<FieldDef>& b);
// A table's record numbers are sound: every number from 1 to the top is a record's or a gap's,
// never both, and none is below 1 (reads every record's number). Without a gap list (the
// earlier formats) the records are numbered 1..count.
bool checkGaps(sqlite3* db, const TableInfo& info, QString* error);
// Rolls the journal back into a copy of the file and checks the result; the file is untouched.
bool recoveryIsSound(const QString& path, const QByteArray& key, TableInfo* info, QString* error,
                     bool numbered = true);
// The look at a file before anything can write to it. The file is read under the engine's shared
// lock, so that a commit of another connection waits for the check instead of being read half-made;
// *state (when given) receives the file's state as it was read. A journal left by a writer that
// stopped in the middle of a commit is rolled back on a copy, which must then be a sound table;
// *rolledBack (when given) says so, and the real roll-back happens at the next read-write open.
// A companion's records are only appended and read by their stored numbers: numbered false
// leaves its record numbers unchecked. stop, when given, ends the read through the file early
// (false, *error says so) once it is set.
bool probeFile(const QString& path, const QByteArray& key, TableInfo* info, QString* error,
               FileState* state = nullptr, bool* rolledBack = nullptr,
               const std::atomic<bool>* stop = nullptr, bool numbered = true);

// Names, types and, for text fields, lengths alike, in the same order.
bool companionFieldsMatch(const QList<FieldDef>& a, const QList<FieldDef>& b);
// 0-based position of a field by name (exact spelling first, then ignoring case); -1 when none.
int fieldPosition(const QList<FieldDef>& fields, const QString& name);

} // namespace quorvel::store_detail
