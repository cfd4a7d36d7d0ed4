#include "store/TableFile.h"

#include "text/Gbk.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace quorvel::store_detail {

QByteArray fieldColumn(int index) {
    return "f" + QByteArray::number(index + 1);
}

bool validFields(const QList<FieldDef>& fields, QString* error) {
    if (fields.isEmpty()) {
        *error = QStringLiteral("a table needs at least one field");
        return false;
    }
    for (int i = 0; i < fields.size(); ++i) {
        const FieldDef& f = fields[i];
        if (f.name.trimmed().isEmpty() || !canEncodeGbk(f.name)) {
            *error = QStringLiteral("invalid field name at position %1").arg(i + 1);
            return false;
        }
        if (f.type != TextField && f.type != LogicalField) {
            *error = QStringLiteral("field %1 has an unknown type").arg(f.name);
            return false;
        }
        if (f.type == TextField && (f.maxLength < 1 || f.maxLength > kMaxTextLength)) {
            *error = QStringLiteral("field %1 has an invalid length").arg(f.name);
            return false;
        }
        for (int j = 0; j < i; ++j) {
            if (fields[j].name.compare(f.name, Qt::CaseInsensitive) == 0) {
                *error = QStringLiteral("field %1 appears twice").arg(f.name);
                return false;
            }
        }
    }
    return true;
}

// schema names the database of the connection to read: "main" or an attached one.
bool readTableInfo(sqlite3* db, TableInfo* info, QString* error, const QByteArray& schemaName,
                   const QByteArray& prefix) {
    const QByteArray schema = schemaName + "." + prefix;
    // The first read also proves the key: a wrong one fails here.
    QByteArray magic, version;
    if (!queryText(db, "SELECT value FROM " + schema + "quorvel_meta WHERE key = 'magic'", &magic, error))
        return false;
    if (magic != kMagic) {
        *error = QStringLiteral("not a record table");
        return false;
    }
    if (!queryText(db, "SELECT value FROM " + schema + "quorvel_meta WHERE key = 'version'", &version, error))
        return false;
    if (version != kFormatVersion && version != kIdentityVersion && version != kGapsVersion) {
        *error = QStringLiteral("unsupported table version %1").arg(QString::fromLatin1(version));
        return false;
    }
    // A companion inside a table's file is only ever appended to: version 1.
    const bool gaps = version == kGapsVersion && prefix.isEmpty();
    const bool identity = version == kIdentityVersion || gaps;

    Stmt s;
    if (!s.prepare(db, "SELECT position, name, type, max_length FROM " + schema +
                           "quorvel_fields ORDER BY position")) {
        *error = engineError(db);
        return false;
    }
    QList<FieldDef> fields;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        if (s.columnInt(0) != fields.size() + 1) {
            *error = QStringLiteral("field list is damaged");
            return false;
        }
        FieldDef f;
        f.name = fromGbk(s.columnBlob(1));
        f.type = int(s.columnInt(2));
        f.maxLength = int(s.columnInt(3));
        fields.append(f);
    }
    if (rc != SQLITE_DONE) {
        *error = engineError(db);
        return false;
    }
    if (!validFields(fields, error))
        return false;

    // The data table must have exactly the columns the field list implies.
    Stmt cols;
    if (!cols.prepare(db, "PRAGMA " + schemaName + ".table_info(" + prefix + "records)")) {
        *error = engineError(db);
        return false;
    }
    QList<QByteArray> names;
    while ((rc = cols.step()) == SQLITE_ROW)
        names.append(cols.columnBlob(1));
    if (rc != SQLITE_DONE) {
        *error = engineError(db);
        return false;
    }
    QList<QByteArray> expected{"rn", "deleted"};
    for (int i = 0; i < fields.size(); ++i)
        expected.append(fieldColumn(i));
    // Fields added to a file after it gained its identity column come after that column: every
    // statement names its columns, so only the set matters there.
    if (identity && names.removeAll("uid") != 1) {
        *error = QStringLiteral("data table does not match the field list");
        return false;
    }
    if (names != expected) {
        *error = QStringLiteral("data table does not match the field list");
        return false;
    }

    // Before version 3 record numbers are contiguous, so the largest one is the count; from then
    // on every number up to the top is a record's or a gap's.
    qint64 count = 0;
    if (gaps) {
        std::vector<qint64> list;
        if (!readGaps(db, &count, &list, error, schemaName))
            return false;
        count -= qint64(list.size());
    } else if (!queryInt(db, "SELECT coalesce(max(rn), 0) FROM " + schema + "records", &count, error)) {
        return false;
    }
    info->fields = fields;
    info->count = int(count);
    info->identity = identity;
    info->gaps = gaps;
    return true;
}

bool readGaps(sqlite3* db, qint64* top, std::vector<qint64>* gaps, QString* error, const QByteArray& schema) {
    Stmt topQuery, gapQuery;
    if (!topQuery.prepare(db, "SELECT max((SELECT coalesce(max(rn), 0) FROM " + schema +
                                  ".records), (SELECT coalesce(max(rn), 0) FROM " + schema +
                                  ".quorvel_gaps))") ||
        !gapQuery.prepare(db, "SELECT rn FROM " + schema + ".quorvel_gaps ORDER BY rn")) {
        *error = engineError(db);
        return false;
    }
    return readGaps(db, topQuery, gapQuery, top, gaps, error);
}

bool readGaps(sqlite3* db, Stmt& topQuery, Stmt& gapQuery, qint64* top, std::vector<qint64>* gaps,
              QString* error) {
    {
        StmtUse use(topQuery);
        if (topQuery.step() != SQLITE_ROW) {
            *error = engineError(db);
            return false;
        }
        *top = topQuery.columnInt(0);
    }
    gaps->clear();
    StmtUse use(gapQuery);
    int rc;
    while ((rc = gapQuery.step()) == SQLITE_ROW)
        gaps->push_back(gapQuery.columnInt(0));
    if (rc != SQLITE_DONE) {
        *error = engineError(db);
        return false;
    }
    if (!gaps->empty() && (gaps->front() < 1 || qint64(gaps->size()) > *top)) {
        *error = QStringLiteral("the gap list is damaged");
        return false;
    }
    return true;
}

// With gaps g[0] < g[1] < ..., g[i] - i never decreases; the rn of position p is p plus the number
// of gaps i with g[i] - i <= p.
qint64 rnOfPosition(const std::vector<qint64>& gaps, qint64 position) {
    size_t lo = 0, hi = gaps.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (gaps[mid] - qint64(mid) <= position)
            lo = mid + 1;
        else
            hi = mid;
    }
    return position + qint64(lo);
}

qint64 positionOfRn(const std::vector<qint64>& gaps, qint64 rn) {
    return rn - qint64(std::lower_bound(gaps.begin(), gaps.end(), rn) - gaps.begin());
}

// A file cut short still has its full size in page 1; compare it with what is on disk. Then
// every page is read once (about 0.1 s for 100,000 records of 12 fields): a damaged page is
// found now rather than in the middle of someone's work.
bool checkFile(sqlite3* db, qint64 fileSize, QString* error, const QByteArray& schema) {
    qint64 pageSize = 0, pageCount = 0;
    if (!queryInt(db, "PRAGMA " + schema + ".page_size", &pageSize, error) ||
        !queryInt(db, "PRAGMA " + schema + ".page_count", &pageCount, error))
        return false;
    if (pageSize <= 0 || pageSize * pageCount != fileSize) {
        *error = QStringLiteral("file is truncated or damaged");
        return false;
    }
    QByteArray check;
    if (!queryText(db, "PRAGMA " + schema + ".quick_check", &check, error))
        return false;
    if (check != "ok") {
        *error = QStringLiteral("file is damaged: %1").arg(QString::fromUtf8(check));
        return false;
    }
    return true;
}

// Writes the schema of a table of fields into the empty file name, keyed with key (none when
// empty). Indexes: one per list of field positions (0-based), or, without a list, one on each
// text field.
bool buildTable(const QByteArray& name, const QByteArray& key, const QList<FieldDef>& fields,
                const QList<QList<int>>* indexes, bool withIdentity, QString* errorOut) {
    QString error;
    bool ok = false;
    {
        DbPtr db = openConnection(name, SQLITE_OPEN_READWRITE, key, &error);
        if (db) {
            QByteArray ddl = "PRAGMA synchronous = FULL;"
                             "PRAGMA journal_mode = DELETE;"
                             "BEGIN IMMEDIATE;"
                             "CREATE TABLE quorvel_meta(key TEXT PRIMARY KEY, value BLOB NOT NULL);"
                             "CREATE TABLE quorvel_fields(position INTEGER PRIMARY KEY, "
                             "name BLOB NOT NULL, type INTEGER NOT NULL, "
                             "max_length INTEGER NOT NULL);"
                             "CREATE TABLE records(rn INTEGER PRIMARY KEY, "
                             "deleted INTEGER NOT NULL DEFAULT 0";
            for (int i = 0; i < fields.size(); ++i)
                ddl += ", " + fieldColumn(i) + " BLOB NOT NULL DEFAULT x''";
            if (withIdentity)
                ddl += ", uid INTEGER";
            ddl += ");";
            if (withIdentity)
                ddl += "CREATE UNIQUE INDEX records_uid ON records(uid);"
                       "INSERT INTO quorvel_meta VALUES('last_id', 0);"
                       "CREATE TABLE quorvel_gaps(rn INTEGER PRIMARY KEY);"
                       "CREATE INDEX records_deleted ON records(rn) WHERE deleted <> 0;";
            if (!indexes) {
                for (int i = 0; i < fields.size(); ++i)
                    if (fields[i].type == TextField && fields[i].searched)
                        ddl +=
                            "CREATE INDEX records_" + fieldColumn(i) + " ON records(" + fieldColumn(i) + ");";
            } else {
                for (const QList<int>& columns : *indexes) {
                    QByteArray indexName = "records", list;
                    for (int c : columns) {
                        indexName += '_' + fieldColumn(c);
                        list += (list.isEmpty() ? "" : ", ") + fieldColumn(c);
                    }
                    ddl += "CREATE INDEX " + indexName + " ON records(" + list + ");";
                }
            }
            ok = exec(db.get(), ddl.constData(), &error);
            if (ok) {
                Stmt meta, field;
                ok = meta.prepare(db.get(), "INSERT INTO quorvel_meta VALUES('magic', ?), "
                                            "('version', ?)") &&
                     field.prepare(db.get(), "INSERT INTO quorvel_fields VALUES(?, ?, ?, ?)");
                if (ok) {
                    meta.bindBlob(1, kMagic);
                    meta.bindBlob(2, withIdentity ? kGapsVersion : kFormatVersion);
                    ok = meta.step() == SQLITE_DONE;
                }
                for (int i = 0; ok && i < fields.size(); ++i) {
                    field.bindInt(1, i + 1);
                    field.bindBlob(2, toGbk(fields[i].name));
                    field.bindInt(3, fields[i].type);
                    field.bindInt(4, fields[i].type == TextField ? fields[i].maxLength : 1);
                    ok = field.step() == SQLITE_DONE;
                    field.reset();
                }
                if (!ok)
                    error = engineError(db.get());
            }
            if (ok)
                ok = exec(db.get(), "COMMIT", &error);
        }
    }
    *errorOut = error;
    return ok;
}

std::optional<FileState> fileState(const QString& path) {
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return FileState{qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     quint64(st.st_ino), quint64(st.st_dev),
                     qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

qint64 wallClockNs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Names, types and (for text) lengths, in order.
bool sameFieldList(const QList<FieldDef>& a, const QList<FieldDef>& b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].type != b[i].type ||
            (a[i].type == TextField && a[i].maxLength != b[i].maxLength))
            return false;
    }
    return true;
}

// Rolls the journal back into a copy of the file in a scratch folder and checks the result as
// a real open would: the file itself is not touched. Refused when the check cannot be made.
bool recoveryIsSound(const QString& path, const QByteArray& key, TableInfo* info, QString* error,
                     bool numbered) {
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        *error = QStringLiteral("cannot check the journal of %1: no scratch folder").arg(path);
        return false;
    }
    const QString copy = scratch.filePath(QStringLiteral("t"));
    const QString journalCopy = copy + QStringLiteral("-journal");
    const QFileDevice::Permissions rw = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (!QFile::copy(path, copy) || !QFile::copy(path + QStringLiteral("-journal"), journalCopy) ||
        !QFile::setPermissions(copy, rw) || !QFile::setPermissions(journalCopy, rw)) {
        *error = QStringLiteral("cannot check the journal of %1: copy failed").arg(path);
        return false;
    }
    DbPtr db = openConnection(QFile::encodeName(copy), SQLITE_OPEN_READWRITE, key, error);
    // The first read rolls the journal back; the size is the one the roll-back left.
    return db && readTableInfo(db.get(), info, error) && checkFile(db.get(), QFileInfo(copy).size(), error) &&
           (!numbered || checkGaps(db.get(), *info, error));
}

// Every number from 1 to the top is a record's or a gap's, never both: else the count and the
// positions computed from them would name records that are not there. As many records and gaps
// as the top, none in both and none below 1 proves it. A file of an earlier format has no gaps:
// its records must be 1..count, as the upgrade takes them to be.
bool checkGaps(sqlite3* db, const TableInfo& info, QString* error) {
    qint64 rows = 0, lowest = 1, both = 0;
    if (!queryInt(db, "SELECT count(*) FROM records", &rows, error) ||
        !queryInt(db, "SELECT coalesce(min(rn), 1) FROM records", &lowest, error) ||
        (info.gaps &&
         !queryInt(db, "SELECT count(*) FROM quorvel_gaps g JOIN records r ON r.rn = g.rn", &both, error)))
        return false;
    if (rows != info.count || lowest < 1 || both != 0) {
        *error = QStringLiteral("the record numbers are damaged");
        return false;
    }
    return true;
}

// The look at a file before anything can write to it. With a leftover journal, its roll-back on a
// copy must leave a sound table (the file as it lies may not even read: a commit cut short can
// leave a page pointing at one not yet written); without one, the file of size bytes as it lies
// must be sound.
bool probeFile(const QString& path, const QByteArray& key, TableInfo* info, QString* error, FileState* state,
               bool* rolledBack, const std::atomic<bool>* stop, bool numbered) {
    if (rolledBack)
        *rolledBack = false;
    {
        DbPtr probe = openConnection(QFile::encodeName(path), SQLITE_OPEN_READONLY, key, error);
        if (!probe)
            return false;
        if (stop)
            sqlite3_progress_handler(
                probe.get(), 1000,
                [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; },
                const_cast<std::atomic<bool>*>(stop));
        // One read transaction: the first read takes the shared lock, which no commit can pass
        // (a commit under way finishes first), and the size and state are taken while it is held.
        if (!exec(probe.get(), "BEGIN", error))
            return false;
        if (readTableInfo(probe.get(), info, error)) {
            const std::optional<FileState> locked = fileState(path);
            if (!locked) {
                *error = QStringLiteral("%1 does not exist").arg(path);
                return false;
            }
            if (!checkFile(probe.get(), locked->size, error) ||
                (numbered && !checkGaps(probe.get(), *info, error)))
                return false;
            exec(probe.get(), "COMMIT", nullptr);
            if (state)
                *state = *locked;
            return true;
        }
        // Only a journal left by a writer that stopped in the middle of a commit stops a reader;
        // one of a commit under way does not.
        if (sqlite3_extended_errcode(probe.get()) != SQLITE_READONLY_ROLLBACK)
            return false;
    }
    if (rolledBack)
        *rolledBack = true;
    if (!recoveryIsSound(path, key, info, error, numbered))
        return false;
    if (state)
        *state = fileState(path).value_or(FileState{});
    return true;
}

bool upgradeFormat(sqlite3* db, QString* error) {
    if (!exec(db, "BEGIN IMMEDIATE", error))
        return false;
    QByteArray version;
    bool ok = queryText(db, "SELECT value FROM quorvel_meta WHERE key = 'version'", &version, error);
    if (ok && version == kFormatVersion) {
        ok = exec(db,
                  "ALTER TABLE records ADD COLUMN uid INTEGER;"
                  "UPDATE records SET uid = rn;"
                  "CREATE UNIQUE INDEX records_uid ON records(uid);"
                  "INSERT INTO quorvel_meta VALUES('last_id', (SELECT coalesce(max(rn), 0) FROM records));",
                  error);
        version = kIdentityVersion;
    }
    if (ok && version == kIdentityVersion) {
        ok = exec(db,
                  "CREATE TABLE quorvel_gaps(rn INTEGER PRIMARY KEY);"
                  "CREATE INDEX records_deleted ON records(rn) WHERE deleted <> 0;"
                  "UPDATE quorvel_meta SET value = CAST('3' AS BLOB) WHERE key = 'version';",
                  error);
    }
    if (ok && exec(db, "COMMIT", error))
        return true;
    if (!sqlite3_get_autocommit(db))
        exec(db, "ROLLBACK", nullptr);
    return false;
}

bool matchSearchedIndexes(sqlite3* db, const QList<FieldDef>& fields, bool* changed, QString* error) {
    *changed = false;
    QList<QByteArray> present;
    {
        Stmt s;
        if (!s.prepare(db,
                       "SELECT name FROM main.sqlite_master WHERE type = 'index' AND tbl_name = 'records'")) {
            *error = engineError(db);
            return false;
        }
        int rc;
        while ((rc = s.step()) == SQLITE_ROW)
            present.append(s.columnBlob(0));
        if (rc != SQLITE_DONE) {
            *error = engineError(db);
            return false;
        }
    }
    QByteArray ddl;
    for (int i = 0; i < fields.size(); ++i) {
        const QByteArray name = "records_" + fieldColumn(i);
        const bool wanted = fields[i].type == TextField && fields[i].searched;
        if (wanted && !present.contains(name))
            ddl += "CREATE INDEX " + name + " ON records(" + fieldColumn(i) + ");";
        else if (!wanted && present.contains(name))
            ddl += "DROP INDEX " + name + ";";
    }
    if (ddl.isEmpty())
        return true;
    if (!exec(db, "BEGIN IMMEDIATE", error))
        return false;
    if (exec(db, ddl.constData(), error) && exec(db, "COMMIT", error)) {
        *changed = true;
        return true;
    }
    if (!sqlite3_get_autocommit(db))
        exec(db, "ROLLBACK", nullptr);
    return false;
}

QString uniqueTemporaryName(const QString& path, const QString& purpose) {
    return path + QLatin1Char('.') + purpose + QLatin1Char('-') + QString::number(::getpid()) +
           QLatin1Char('-') + QString::number(QRandomGenerator::system()->generate64(), 16) +
           QStringLiteral(".tmp");
}

// Names, types and, for text fields, lengths alike, in the same order.
bool companionFieldsMatch(const QList<FieldDef>& a, const QList<FieldDef>& b) {
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].type != b[i].type)
            return false;
        if (a[i].type == TextField && a[i].maxLength != b[i].maxLength)
            return false;
    }
    return true;
}

int fieldPosition(const QList<FieldDef>& fields, const QString& name) {
    for (int i = 0; i < fields.size(); ++i)
        if (fields[i].name == name)
            return i;
    for (int i = 0; i < fields.size(); ++i)
        if (fields[i].name.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

} // namespace quorvel::store_detail
