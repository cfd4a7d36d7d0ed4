/*
 * Keeps a companion of appended records for the store's current table. The companion lives either
 * in a file of its own, attached to the table's connection as schema companion, or as prefixed
 * tables inside the table's own file, reached through schema main. attachCompanion picks between
 * the two by path, creates or checks the file, and prepares the insert statement that
 * appendCompanionRecord runs inside the store's open transaction. A companion with identities also
 * gets a statement that moves last_id on. Reads build their SQL through prepareCompanionQuery,
 * which keeps a small cache per table. An empty companionPath means nothing is attached, and each
 * public method holds m_mutex.
 */
#include "store/RecordStore.h"

#include "store/StoreImpl.h"
#include "text/Gbk.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quorvel {

// Built beside its final name and linked into place once complete, so that a crash while it is
// built never leaves a half-made table under that name.
bool RecordStore::Impl::createCompanionFile(const QString& path, const QByteArray& key,
                                            const QList<FieldDef>& fields, const QList<QList<int>>& indexes) {
    // A name of its own: another process creating the same file at the same moment must not
    // remove or take over this one's half-made file.
    const QString tmp = uniqueTemporaryName(path, QStringLiteral("create"));
    // O_EXCL fails when the name already exists, so the build never writes into another process's
    // file. The descriptor only claims the name and is closed at once.
    const QByteArray tmpName = QFile::encodeName(tmp);
    const int fd = ::open(tmpName.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(
            QStringLiteral("cannot create %1: %2").arg(tmp, QString::fromLocal8Bit(std::strerror(errno))));
    ::close(fd);
    QString error;
    // The table is built and flushed under the temporary name before it gets the final one. A
    // crash before the link leaves at most a stray temporary file.
    bool ok = buildTable(tmpName, key, fields, &indexes, false, &error) && fsyncPath(tmp, false);
    // link() refuses a name that exists: a file that appeared meanwhile is never replaced. When
    // another process made it first, that one is used (and checked) like any existing file.
    bool madeByOther = false;
    // A hard link gives the finished file its final name and keeps the temporary name as well.
    // EEXIST means another process linked first; any other errno is a real failure.
    if (ok && ::link(tmpName.constData(), QFile::encodeName(path).constData()) != 0) {
        madeByOther = errno == EEXIST;
        error =
            QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        ok = false;
    }
    // The temporary name and its journal are removed on every path. After a successful link this
    // drops only the extra name, and the table stays under path.
    QFile::remove(tmp + QStringLiteral("-journal"));
    QFile::remove(tmp);
    // True without checking: attachCompanion goes on to inspect the other process's file like any
    // existing one.
    if (madeByOther)
        return true;
    if (!ok)
        return fail(error);
    fsyncPath(QFileInfo(path).absolutePath(), true);
    return true;
}

// head + " WHERE <conditions>" + tail, with the conditions' values bound from 1 on. Prepared once
// per text for the connection (the history's latest entry is read by every change); spare, for a
// caller whose statement of the same text is still running, gets a statement of its own.
Stmt* RecordStore::Impl::prepareCompanionQuery(Table* t, const QList<RecordStore::Condition>& where,
                                               const QByteArray& head, const QByteArray& tail, Stmt* spare) {
    // Each condition adds the column of its field, with WHERE before the first and AND before the
    // rest. Example: an equality on one field and AtLeast on another give " WHERE <col> = ? AND
    // <col> >= ?", and their GBK values are bound as 1 and 2.
    QByteArray sql = head;
    QList<QByteArray> values;
    for (const RecordStore::Condition& c : where) {
        const int i = fieldPosition(t->companionFields, c.field);
        // A single unknown field fails the whole query with nullptr, and nothing is prepared.
        if (i < 0) {
            fail(QStringLiteral("no field %1").arg(c.field));
            return nullptr;
        }
        // Every kind other than AtLeast and AtMost compares for equality.
        const char* op = c.kind == RecordStore::Condition::AtLeast  ? " >= ?"
                         : c.kind == RecordStore::Condition::AtMost ? " <= ?"
                                                                    : " = ?";
        sql += (values.isEmpty() ? " WHERE " : " AND ") + fieldColumn(i) + op;
        values.append(toGbk(c.value));
    }
    sql += tail;
    Stmt* s = nullptr;
    auto cached = t->companionQueries.find(sql);
    // A cached statement that is still stepping for another caller is not reused, because
    // rebinding it would disturb that caller's read. This text then gets a fresh statement.
    if (cached != t->companionQueries.end() && !sqlite3_stmt_busy(cached->second.get())) {
        s = &cached->second;
    } else {
        Stmt made;
        if (!made.prepare(t->db.get(), sql)) {
            failEngine(t);
            return nullptr;
        }
        // Texts differ by the history window's filters and pages: only the first few are kept.
        if (cached == t->companionQueries.end() && t->companionQueries.size() < 32) {
            s = &t->companionQueries.emplace(sql, std::move(made)).first->second;
        } else {
            *spare = std::move(made);
            s = spare;
        }
    }
    // Bound in the order the placeholders were added, replacing whatever an earlier use of a
    // cached statement had bound.
    for (int v = 0; v < values.size(); ++v)
        s->bindBlob(v + 1, values[v]);
    return s;
}

namespace {
// The field positions of each index named by field names (empty lists dropped); false, with the
// name in *missing, when a name is not a field.
bool indexPositions(const QList<FieldDef>& fields, const QList<QStringList>& indexes, QList<QList<int>>* out,
                    QString* missing) {
    // The first unknown name stops the whole conversion. An index given as an empty list is
    // dropped rather than refused.
    for (const QStringList& names : indexes) {
        QList<int> columns;
        for (const QString& name : names) {
            const int i = fieldPosition(fields, name);
            if (i < 0) {
                *missing = name;
                return false;
            }
            columns.append(i);
        }
        if (!columns.isEmpty())
            out->append(columns);
    }
    return true;
}

// The statement appending a companion record; with identities, the record takes the next one.
QByteArray companionInsertSql(const Table* t, int fieldCount, bool identity) {
    // rn is given NULL, so SQLite assigns the next rowid of the INTEGER PRIMARY KEY. With
    // identities, uid is last_id plus one, read in the same statement: last_id 41 gives uid 42.
    QByteArray insert = "INSERT INTO " + t->companionTable("records") + "(rn";
    QByteArray params = "NULL";
    if (identity) {
        insert += ", uid";
        params += ", (SELECT coalesce(CAST(value AS INTEGER), 0) + 1 FROM " +
                  t->companionTable("quorvel_meta") + " WHERE key = 'last_id')";
    }
    for (int i = 0; i < fieldCount; ++i) {
        insert += ", " + fieldColumn(i);
        params += ", ?";
    }
    return insert + ") VALUES(" + params + ")";
}

// Run after each identity insert (see appendCompanionRecord). It sets last_id to the largest uid
// now stored, which makes the next insert take one more. An empty records table gives 0.
QByteArray countCompanionIdsSql(const Table* t) {
    return "UPDATE " + t->companionTable("quorvel_meta") +
           " SET value = (SELECT coalesce(max(uid), 0) FROM " + t->companionTable("records") +
           ") WHERE key = 'last_id'";
}

// The schema name the companion's tables are reached under on the table's connection.
const char* companionSchema(const Table* t) {
    return t->companionInside ? "main" : "companion";
}

// The schema of a companion kept inside its table's file: version 1 (records only appended).
QByteArray innerCompanionDdl(const QList<FieldDef>& fields, const QList<QList<int>>& indexes) {
    // The inside tables carry kInnerCompanionPrefix so they stay apart from the table's own. Each
    // field becomes a BLOB column that defaults to empty. An index's name is the prefix, "records"
    // and its columns joined by '_'. These tables have no uid column.
    const QByteArray p = kInnerCompanionPrefix;
    QByteArray ddl = "CREATE TABLE " + p +
                     "quorvel_meta(key TEXT PRIMARY KEY, value BLOB NOT NULL);"
                     "CREATE TABLE " +
                     p +
                     "quorvel_fields(position INTEGER PRIMARY KEY, name BLOB NOT NULL, "
                     "type INTEGER NOT NULL, max_length INTEGER NOT NULL);"
                     "CREATE TABLE " +
                     p + "records(rn INTEGER PRIMARY KEY, deleted INTEGER NOT NULL DEFAULT 0";
    for (int i = 0; i < fields.size(); ++i)
        ddl += ", " + fieldColumn(i) + " BLOB NOT NULL DEFAULT x''";
    ddl += ");";
    for (const QList<int>& columns : indexes) {
        QByteArray name = p + "records", list;
        for (int c : columns) {
            name += '_' + fieldColumn(c);
            list += (list.isEmpty() ? "" : ", ") + fieldColumn(c);
        }
        ddl += "CREATE INDEX " + name + " ON " + p + "records(" + list + ");";
    }
    return ddl;
}

// Whether the connection's main file holds a companion's tables.
bool hasInnerCompanion(sqlite3* db, bool* found, QString* error) {
    // Found when main holds a table named with the prefix plus "records". The store's own table is
    // not counted.
    qint64 n = 0;
    const QByteArray sql =
        QByteArray("SELECT count(*) FROM main.sqlite_master WHERE type = 'table' AND name = '") +
        kInnerCompanionPrefix + "records'";
    if (!queryInt(db, sql, &n, error))
        return false;
    *found = n > 0;
    return true;
}
} // namespace

bool RecordStore::Impl::createInnerCompanion(Table* t, const QList<FieldDef>& fields,
                                             const QList<QList<int>>& indexes) {
    // Opens no transaction itself. Both callers run it inside BEGIN IMMEDIATE, so the tables and
    // their description are committed or rolled back together.
    sqlite3* db = t->db.get();
    QString error;
    if (!exec(db, innerCompanionDdl(fields, indexes).constData(), &error))
        return fail(error);
    const QByteArray p = kInnerCompanionPrefix;
    Stmt meta, field;
    if (!meta.prepare(db, "INSERT INTO main." + p + "quorvel_meta VALUES('magic', ?), ('version', ?)") ||
        !field.prepare(db, "INSERT INTO main." + p + "quorvel_fields VALUES(?, ?, ?, ?)"))
        return failEngine(t);
    // The magic and the format version identify the companion when it is read back through
    // readTableInfo.
    meta.bindBlob(1, kMagic);
    meta.bindBlob(2, kFormatVersion);
    if (meta.step() != SQLITE_DONE)
        return failEngine(t);
    // One row per field, at positions from 1: the field's name in GBK, its type and its length.
    for (int i = 0; i < fields.size(); ++i) {
        field.reset();
        field.bindInt(1, i + 1);
        field.bindBlob(2, toGbk(fields[i].name));
        field.bindInt(3, fields[i].type);
        // Only text fields record their maximum length; every other type records 1.
        field.bindInt(4, fields[i].type == TextField ? fields[i].maxLength : 1);
        if (field.step() != SQLITE_DONE)
            return failEngine(t);
    }
    return true;
}

// The companion in the table's own file, made there (empty) in a transaction of its own when the
// file holds none yet.
bool RecordStore::Impl::attachInnerCompanion(Table* t, const QList<FieldDef>& fields,
                                             const QList<QList<int>>& indexes) {
    sqlite3* db = t->db.get();
    QString error;
    bool found = false;
    if (!hasInnerCompanion(db, &found, &error))
        return fail(error);
    // Made only when absent, under BEGIN IMMEDIATE, which takes the file's write lock before the
    // second look. Two processes doing this at once therefore make the tables once.
    if (!found) {
        if (!fileStillThere(t))
            return false;
        // Each ownWriteStarts here is matched by ownWriteEnded on both the failure and the success
        // path.
        ownWriteStarts(t->path);
        // Looked at again under the write lock: another process may have made it meanwhile.
        bool made = exec(db, "BEGIN IMMEDIATE", &error) && hasInnerCompanion(db, &found, &error);
        if (made && !found)
            made = createInnerCompanion(t, fields, indexes);
        if (made)
            made = exec(db, "COMMIT", &error);
        if (!made) {
            // Empty when createInnerCompanion failed, since it reports through fail or failEngine
            // into lastError.
            if (error.isEmpty())
                error = lastError;
            // sqlite3_get_autocommit is false only while a transaction is still open, so ROLLBACK
            // is sent only when there is something to roll back.
            if (!sqlite3_get_autocommit(db))
                exec(db, "ROLLBACK", nullptr);
            ownWriteEnded(t->path);
            return fail(error);
        }
        ownWriteEnded(t->path);
    }
    TableInfo info;
    // Whether just made or already there, the stored field list is read back and has to match the
    // caller's.
    if (!readTableInfo(db, &info, &error, "main", kInnerCompanionPrefix))
        return fail(error);
    if (!companionFieldsMatch(info.fields, fields))
        return fail(QStringLiteral("%1 holds a companion of other fields").arg(t->path));
    // Set before the statements are built, which are built for the inside tables. Any failure
    // clears it with the statements, and companionPath stays empty, so the table is left
    // unattached.
    t->companionInside = true;
    if (!t->companionInsert.prepare(db, companionInsertSql(t, int(fields.size()), info.identity)) ||
        (info.identity && !t->companionCountIds.prepare(db, countCompanionIdsSql(t)))) {
        failEngine(t);
        t->companionInsert = Stmt();
        t->companionCountIds = Stmt();
        t->companionQueries.clear();
        t->companionInside = false;
        return false;
    }
    // The table's own path as companionPath is what a later attachCompanion with the same path and
    // fields recognises as already attached.
    t->companionPath = t->path;
    t->companionQueries.clear();
    t->companionFields = fields;
    t->companionIdentity = info.identity;
    return true;
}

bool RecordStore::attachCompanion(const QString& file, const QList<FieldDef>& fields,
                                  const QList<QStringList>& indexes) {
    std::lock_guard guard(m_mutex);
    Table* t = d->current;
    if (!t)
        return d->fail(QStringLiteral("no current table"));
    QString error;
    if (!validFields(fields, &error))
        return d->fail(error);
    const QString path = cleanAbsolute(file);
    // Only one companion per table. The same path with the same fields succeeds without any work;
    // any other request is refused.
    if (!t->companionPath.isEmpty()) {
        if (t->companionPath == path && companionFieldsMatch(t->companionFields, fields))
            return true;
        return d->fail(QStringLiteral("another companion is attached"));
    }
    // Refused inside a transaction; moveCompanionInside and extendCompanion keep the same rule.
    if (d->txDepth > 0)
        return d->fail(QStringLiteral("cannot attach a companion inside a transaction"));
    QList<QList<int>> indexColumns;
    QString missing;
    if (!indexPositions(fields, indexes, &indexColumns, &missing))
        return d->fail(QStringLiteral("no field %1 to index").arg(missing));
    // The table's own file, compared without case, means the companion goes inside it.
    if (path.compare(t->path, Qt::CaseInsensitive) == 0)
        return d->attachInnerCompanion(t, fields, indexColumns);

    // An absent file is created first. When another process creates it meanwhile,
    // createCompanionFile still returns true, and the checks below apply to that file.
    if (!QFileInfo::exists(path) && !d->createCompanionFile(path, t->key, fields, indexColumns))
        return false;

    // The same checks as openTable's, the leftover journal included: the real roll-back happens
    // at the first read through the attachment, and the recovered file is checked then.
    const QFileInfo info(path);
    if (!info.isFile() || info.size() == 0)
        return d->fail(QStringLiteral("%1 is empty or not a file").arg(path));
    // The file must be encrypted exactly when the table has a key: an encrypted file with an empty
    // key is refused, and so is a plain file with a key.
    if (isEncrypted(path) != !t->key.isEmpty())
        return d->fail(QStringLiteral("password does not match"));
    // A missing journal has size 0 here, so the absence of a journal and an empty journal both
    // count as none.
    const bool noJournal = QFileInfo(path + QStringLiteral("-journal")).size() <= 0;
    bool known = noJournal && d->isVerified(path, t->key);
    // Or as this program closed it in an earlier run, unchanged since.
    if (!known && noJournal) {
        if (const std::optional<FileState> now = fileState(path)) {
            if (const qint64 noted = closedRecordMatches(path, t->key, *now)) {
                d->noteVerified(path, t->key, *now, noted);
                known = true;
            }
        }
    }
    bool journal = false; // a journal left by a commit cut short, rolled back by the attachment
    FileState probed;
    qint64 probedNs = wallClockNs();
    // Files not known to be unchanged are probed first. The probe also reports whether a journal
    // was found, which decides the extra check after the ATTACH.
    if (!known) {
        TableInfo probeInfo;
        if (!probeFile(path, t->key, &probeInfo, &error, &probed, &journal, nullptr, false))
            return d->fail(error);
    }

    sqlite3* db = t->db.get();
    // Cipher settings are pinned only when a key will be used.
    if (!t->key.isEmpty())
        pinDefaultCipherSettings(db);
    {
        Stmt attach;
        // Path and key are bound as parameters, not written into the SQL text.
        if (!attach.prepare(db, "ATTACH DATABASE ? AS companion KEY ?"))
            return d->failEngine(t);
        attach.bindBlob(1, QFile::encodeName(path));
        attach.bindBlob(2, t->key);
        if (attach.step() != SQLITE_DONE)
            return d->failEngine(t);
    }
    TableInfo companion;
    const bool ok = exec(db, "PRAGMA companion.synchronous = FULL", &error) &&
                    exec(db, "PRAGMA companion.journal_mode = DELETE", &error) &&
                    readTableInfo(db, &companion, &error, "companion") &&
                    (!journal || checkFile(db, QFileInfo(path).size(), &error, "companion"));
    if (ok && !companionFieldsMatch(companion.fields, fields))
        error = QStringLiteral("%1 holds other fields").arg(path);
    // Built for whichever form the file's table info shows, with or without identities.
    const QByteArray insert = companionInsertSql(t, int(fields.size()), companion.identity);
    if (!ok || !companionFieldsMatch(companion.fields, fields) || !t->companionInsert.prepare(db, insert) ||
        (companion.identity && !t->companionCountIds.prepare(db, countCompanionIdsSql(t)))) {
        // With ok still true and no message, the failure came from a prepare, so the engine's
        // error is used.
        if (ok && error.isEmpty())
            error = engineError(db);
        // On failure the statements are dropped and the file detached. companionPath is still
        // empty, so the table is left as if nothing had been attached.
        t->companionInsert = Stmt();
        t->companionCountIds = Stmt();
        t->companionQueries.clear();
        exec(db, "DETACH DATABASE companion", nullptr);
        return d->fail(error);
    }
    t->companionPath = path;
    t->companionQueries.clear();
    t->companionFields = fields;
    t->companionIdentity = companion.identity;
    // Stores the attached file's data version in companionDataVersion.
    d->readVersion(t, "companion", &t->companionDataVersion);
    // Remembered as it was read: a change made since is checked at the next attach. After a
    // roll-back, as the roll-back left it (and checked it above).
    if (!known && !journal) {
        // probedNs was taken before the probe, so the time noted is no later than the read that
        // checked the file.
        d->noteVerified(path, t->key, probed, probedNs);
    } else if (!known) {
        const qint64 noted = wallClockNs();
        if (const std::optional<FileState> state = fileState(path))
            d->noteVerified(path, t->key, *state, noted);
    }
    return true;
}

// Looks only in the current table's own file, whatever is attached. It returns false both when
// none is there and when the look fails; only then is a failure set.
bool RecordStore::holdsCompanion() const {
    std::lock_guard guard(m_mutex);
    Table* t = d->current;
    if (!t)
        return d->fail(QStringLiteral("no current table"));
    bool found = false;
    QString error;
    if (!hasInnerCompanion(t->db.get(), &found, &error))
        return d->fail(error);
    return found;
}

bool RecordStore::moveCompanionInside(const QList<QStringList>& indexes,
                                      const std::function<bool()>& beforeCommit) {
    std::lock_guard guard(m_mutex);
    Table* t = d->current;
    // Applies only to a companion in a file of its own; one already inside is refused.
    if (!t || t->companionPath.isEmpty() || t->companionInside)
        return d->fail(QStringLiteral("no companion file attached"));
    if (d->txDepth > 0)
        return d->fail(QStringLiteral("cannot move a companion inside a transaction"));
    const QList<FieldDef> fields = t->companionFields;
    QList<QList<int>> indexColumns;
    QString missing;
    if (!indexPositions(fields, indexes, &indexColumns, &missing))
        return d->fail(QStringLiteral("no field %1 to index").arg(missing));
    // Both files are checked before the write lock is taken, and the table's file again just
    // before COMMIT.
    if (!d->fileStillThere(t) || !d->fileStillThere(t, "companion"))
        return false;
    sqlite3* db = t->db.get();
    QString error;
    bool found = false;
    d->ownWriteStarts(t->path);
    // One transaction that writes the table's file alone: the records are all there, in their
    // order and with their numbers, or none is. Made already (by another process) means nothing
    // to copy.
    bool ok = exec(db, "BEGIN IMMEDIATE", &error) && hasInnerCompanion(db, &found, &error);
    qint64 copied = 0, source = 0;
    if (ok && !found) {
        // rn and deleted are copied with every field, so each record keeps its number and its
        // deleted mark.
        QByteArray columns = "rn, deleted";
        for (int i = 0; i < fields.size(); ++i)
            columns += ", " + fieldColumn(i);
        ok = d->createInnerCompanion(t, fields, indexColumns) &&
             exec(db,
                  ("INSERT INTO main." + QByteArray(kInnerCompanionPrefix) + "records(" + columns +
                   ") SELECT " + columns + " FROM companion.records ORDER BY rn")
                      .constData(),
                  &error) &&
             queryInt(db, "SELECT count(*) FROM companion.records", &source, &error) &&
             queryInt(db, "SELECT count(*) FROM main." + QByteArray(kInnerCompanionPrefix) + "records",
                      &copied, &error);
        // The copy is compared against the source count inside the transaction; a difference rolls
        // everything back.
        if (ok && copied != source) {
            error = QStringLiteral("%1 of %2 companion records copied").arg(copied).arg(source);
            ok = false;
        }
        // The caller's beforeCommit can stop the move. Returning false rolls the copy back and
        // leaves the file companion attached.
        if (ok && beforeCommit && !beforeCommit()) {
            error = QStringLiteral("stopped before the commit");
            ok = false;
        }
    }
    if (ok)
        ok = d->fileStillThere(t) && exec(db, "COMMIT", &error);
    if (!ok) {
        if (error.isEmpty())
            error = d->lastError;
        if (!sqlite3_get_autocommit(db))
            exec(db, "ROLLBACK", nullptr);
        d->ownWriteEnded(t->path);
        return d->fail(error);
    }
    d->ownWriteEnded(t->path);

    // The file is left alone from now on: detached, and no longer remembered as checked.
    t->companionInsert = Stmt();
    t->companionCountIds = Stmt();
    t->companionQueries.clear();
    exec(db, "DETACH DATABASE companion", nullptr);
    d->forgetVerified(t->companionPath);
    t->companionPath.clear();
    t->companionFields.clear();
    t->companionIdentity = false;
    return d->attachInnerCompanion(t, fields, indexColumns);
}

QString RecordStore::companionFile() const {
    std::lock_guard guard(m_mutex);
    return d->current ? d->current->companionPath : QString();
}

// Needs an attached companion and an open store transaction that has not failed. Values missing at
// the end of the list are taken as empty by values.value(i).
bool RecordStore::appendCompanionRecord(const QStringList& values) {
    std::lock_guard guard(m_mutex);
    Table* t = d->current;
    if (!t)
        return d->fail(QStringLiteral("no current table"));
    if (t->companionPath.isEmpty())
        return d->fail(QStringLiteral("no companion attached"));
    if (!d->inTransaction(t))
        return d->fail(QStringLiteral("a companion record is appended inside a transaction only"));
    if (d->txFailed)
        return d->fail(QStringLiteral("the transaction was rolled back"));
    if (!d->fileStillThere(t) || !d->fileStillThere(t, companionSchema(t)))
        return false;
    const QList<FieldDef>& fields = t->companionFields;
    // The hook receives the first companion field's name. A refusal rolls back the whole store
    // transaction, not just this record.
    if (d->hook && !d->hook(fields.first().name)) {
        d->fail(QStringLiteral("write to %1 failed").arg(QFileInfo(t->companionPath).fileName()));
        d->rollbackTransaction();
        return false;
    }
    Stmt& s = t->companionInsert;
    StmtUse use(s);
    for (int i = 0; i < fields.size(); ++i) {
        s.bindBlob(i + 1, storedValue(fields[i], values.value(i)));
    }
    bool stepped = s.step() == SQLITE_DONE;
    // After each identity insert, last_id is brought up to the new largest uid.
    if (stepped && t->companionIdentity) {
        StmtUse count(t->companionCountIds);
        stepped = t->companionCountIds.step() == SQLITE_DONE;
    }
    // rollbackTransaction may overwrite lastError, so the engine's message is saved first and put
    // back after it.
    if (!stepped) {
        d->failEngine(t);
        const QString error = d->lastError;
        d->rollbackTransaction();
        d->lastError = error;
        return false;
    }
    return true;
}

// -1 on any failure. An empty where counts every record, deleted ones included, since no condition
// on deleted is added.
qint64 RecordStore::countCompanionRecords(const QList<Condition>& where) const {
    std::lock_guard guard(m_mutex);
    Table* t = d->current;
    if (!t || t->companionPath.isEmpty()) {
        d->fail(QStringLiteral("no companion attached"));
        return -1;
    }
    Stmt spare;
    Stmt* q = d->prepareCompanionQuery(t, where, "SELECT count(*) FROM " + t->companionTable("records"),
                                       QByteArray(), &spare);
    if (!q)
        return -1;
    StmtUse use(*q);
    Stmt& s = *q;
    if (s.step() != SQLITE_ROW) {
        d->failEngine(t);
        return -1;
    }
    return s.columnInt(0);
}

// Newest first: by descendingBy when given, then by rn descending. A negative limit becomes
// SQLite's -1, no limit, and a negative offset becomes 0. Example: offset 20, limit 10 gives the
// 21st to 30th record in that order.
bool RecordStore::readCompanionRecords(const QList<Condition>& where, const QString& descendingBy,
                                       qint64 offset, qint64 limit, const RecordVisitor& fn) const {
    std::lock_guard guard(m_mutex);
    Table* t = d->current;
    if (!t || t->companionPath.isEmpty())
        return d->fail(QStringLiteral("no companion attached"));
    const int n = int(t->companionFields.size());
    QByteArray head = "SELECT rn";
    for (int i = 0; i < n; ++i)
        head += ", " + fieldColumn(i);
    head += " FROM " + t->companionTable("records");
    QByteArray tail = " ORDER BY ";
    if (!descendingBy.isEmpty()) {
        const int order = fieldPosition(t->companionFields, descendingBy);
        if (order < 0)
            return d->fail(QStringLiteral("no field %1").arg(descendingBy));
        tail += fieldColumn(order) + " DESC, ";
    }
    tail += "rn DESC LIMIT " + QByteArray::number(limit < 0 ? -1 : limit) + " OFFSET " +
            QByteArray::number(std::max<qint64>(offset, 0));
    Stmt spare;
    Stmt* q = d->prepareCompanionQuery(t, where, head, tail, &spare);
    if (!q)
        return false;
    StmtUse use(*q);
    Stmt& s = *q;
    // The views point into the statement's own memory and are valid only during the fn call. A
    // NULL blob pointer, for an empty value, gives an empty view.
    std::vector<QByteArrayView> values(n);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        for (int i = 0; i < n; ++i) {
            const char* p = static_cast<const char*>(sqlite3_column_blob(s.get(), i + 1));
            values[i] = QByteArrayView(p, p ? sqlite3_column_bytes(s.get(), i + 1) : 0);
        }
        fn(int(s.columnInt(0)), values);
    }
    return rc == SQLITE_DONE ? true : d->failEngine(t);
}

// value is cleared first, so it is empty on every path that reads no row. That includes a
// companion with no records yet, where the step returns SQLITE_DONE.
bool RecordStore::readLatestCompanionField(int field, QByteArray* value) const {
    std::lock_guard guard(m_mutex);
    value->clear();
    Table* t = d->current;
    if (!t || t->companionPath.isEmpty())
        return d->fail(QStringLiteral("no companion attached"));
    if (field < 0)
        return d->fail(QStringLiteral("no such field"));
    if (field >= t->companionFields.size())
        return true; // a companion of an earlier format, without that field yet
    // Read before every entry appended: the one column alone, by a statement kept with the others.
    Stmt spare;
    // The text never changes for a given field, so after the first call it comes from the cache
    // unless it is busy.
    Stmt* q = d->prepareCompanionQuery(t, {},
                                       "SELECT " + fieldColumn(field) + " FROM " + t->companionTable("records"),
                                       " ORDER BY rn DESC LIMIT 1", &spare);
    if (!q)
        return false;
    StmtUse use(*q);
    const int rc = q->step();
    if (rc == SQLITE_ROW)
        *value = q->columnBlob(0);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? true : d->failEngine(t);
}

bool RecordStore::extendCompanion(const QList<FieldDef>& added, const CompanionFill& fill) {
    std::lock_guard guard(m_mutex);
    Table* t = d->current;
    if (!t || t->companionPath.isEmpty())
        return d->fail(QStringLiteral("no companion attached"));
    if (d->txDepth > 0)
        return d->fail(QStringLiteral("cannot extend a companion inside a transaction"));
    const QList<FieldDef> fields = t->companionFields + added;
    QString error;
    if (added.isEmpty() || !validFields(fields, &error))
        return d->fail(error.isEmpty() ? QStringLiteral("no fields to add") : error);
    if (!d->fileStillThere(t) || !d->fileStillThere(t, companionSchema(t)))
        return false;
    sqlite3* db = t->db.get();
    const int old = int(t->companionFields.size());
    // Rolls back when a transaction is open and returns false, with the message given.
    auto abandon = [&](const QString& why) {
        if (!sqlite3_get_autocommit(db))
            exec(db, "ROLLBACK", nullptr);
        return d->fail(why);
    };
    if (!exec(db, "BEGIN IMMEDIATE", &error))
        return abandon(error);

    // Every record's new values first: no record changes while the records are read.
    std::vector<std::pair<qint64, QList<QByteArray>>> filled;
    // fill sees every record's old values, in rn order, before any column is added. Its results
    // are kept in filled and written after the ALTERs.
    if (fill) {
        QByteArray sql = "SELECT rn";
        for (int i = 0; i < old; ++i)
            sql += ", " + fieldColumn(i);
        Stmt s;
        if (!s.prepare(db, sql + " FROM " + t->companionTable("records") + " ORDER BY rn"))
            return abandon(engineError(db));
        std::vector<QByteArrayView> values(old);
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            for (int i = 0; i < old; ++i) {
                const char* p = static_cast<const char*>(sqlite3_column_blob(s.get(), i + 1));
                values[i] = QByteArrayView(p, p ? sqlite3_column_bytes(s.get(), i + 1) : 0);
            }
            filled.emplace_back(s.columnInt(0), fill(int(s.columnInt(0)), values));
        }
        if (rc != SQLITE_DONE)
            return abandon(engineError(db));
    }

    Stmt field;
    if (!field.prepare(db, "INSERT INTO " + t->companionTable("quorvel_fields") + " VALUES(?, ?, ?, ?)"))
        return abandon(engineError(db));
    QByteArray update;
    // Each new column defaults to empty, so records get a value even without fill. Its description
    // row goes in at position i + 1, as createInnerCompanion numbers them.
    for (int i = old; i < fields.size(); ++i) {
        const QByteArray ddl = "ALTER TABLE " + t->companionTable("records") + " ADD COLUMN " +
                               fieldColumn(i) + " BLOB NOT NULL DEFAULT x''";
        if (!exec(db, ddl.constData(), &error))
            return abandon(error);
        field.reset();
        field.bindInt(1, i + 1);
        field.bindBlob(2, toGbk(fields[i].name));
        field.bindInt(3, fields[i].type);
        field.bindInt(4, fields[i].type == TextField ? fields[i].maxLength : 1);
        if (field.step() != SQLITE_DONE)
            return abandon(engineError(db));
        // One UPDATE sets all added columns, with rn bound last. Example: two existing fields and
        // one added give "SET <col2> = ?", with the value bound at 1 and rn at 2.
        update += (update.isEmpty() ? "UPDATE " + t->companionTable("records") + " SET " : QByteArray(", ")) +
                  fieldColumn(i) + " = ?";
    }
    Stmt set;
    // Without fill, no UPDATE is prepared, filled is empty, and the added columns keep their empty
    // default.
    if (fill && !set.prepare(db, update + " WHERE rn = ?"))
        return abandon(engineError(db));
    for (const auto& [rn, values] : filled) {
        set.reset();
        for (int i = old; i < fields.size(); ++i) {
            // A value fill did not return is empty. A logical field stores "1" only for exactly
            // "1" and empty otherwise; every other field is truncated to its maximum length in GBK
            // bytes.
            const QByteArray value = values.value(i - old);
            set.bindBlob(i - old + 1, fields[i].type == LogicalField
                                          ? (value == "1" ? QByteArray("1") : QByteArray())
                                          : truncateGbkBytes(value, fields[i].maxLength));
        }
        set.bindInt(int(added.size()) + 1, rn);
        if (set.step() != SQLITE_DONE)
            return abandon(engineError(db));
    }

    Stmt newInsert;
    // Prepared before the commit: a statement that cannot be made leaves the file unchanged.
    if (!newInsert.prepare(db, companionInsertSql(t, int(fields.size()), t->companionIdentity)))
        return abandon(engineError(db));
    if (!d->fileStillThere(t) || !d->fileStillThere(t, companionSchema(t)))
        return abandon(d->lastError);
    if (!exec(db, "COMMIT", &error))
        return abandon(error);
    // The new insert statement and field list take effect only after the commit. The cached query
    // statements are dropped, and companionIdentity is unchanged.
    t->companionInsert = std::move(newInsert);
    t->companionQueries.clear();
    t->companionFields = fields;
    return true;
}

} // namespace quorvel
