#pragma once
// A table file as it lies on disk: its schema, its check, its state. Internal to the store.
#include "store/RecordStore.h"
#include "store/Sql.h"

#include <QList>

#include <optional>

namespace quorvel::store_detail {

// Written into every table file; a file without it is not one of ours.
inline constexpr const char* kMagic = "quorvel-record-table";
inline constexpr const char* kFormatVersion = "1";
inline constexpr int kMaxTextLength = 65535;

QByteArray fieldColumn(int index);
bool validFields(const QList<FieldDef>& fields, QString* error);

// What a table file says about itself; read by validation and by a real open alike.
struct TableInfo {
    QList<FieldDef> fields;
    int count = 0;
};

// schema names the database of the connection to read: "main" or an attached one.
bool readTableInfo(sqlite3* db, TableInfo* info, QString* error, const QByteArray& schema = "main");
// The file's size against its page count, then every page read once.
bool checkFile(sqlite3* db, qint64 fileSize, QString* error, const QByteArray& schema = "main");
// Writes the schema of a table of fields into the empty file name, keyed with key (none when
// empty). Indexes: one per list of field positions (0-based), or, without a list, one on each
// text field.
bool buildTable(const QByteArray& name, const QByteArray& key, const QList<FieldDef>& fields,
                const QList<QList<int>>* indexes, QString* errorOut);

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
// The look at a file before anything can write to it.
bool probeFile(const QString& path, const QByteArray& key, bool journal, qint64 size, TableInfo* info,
               QString* error);
// Names, types and, for text fields, lengths alike, in the same order.
bool companionFieldsMatch(const QList<FieldDef>& a, const QList<FieldDef>& b);
// 0-based position of a field by name (exact spelling first, then ignoring case); -1 when none.
int fieldPosition(const QList<FieldDef>& fields, const QString& name);

} // namespace quorvel::store_detail
