#include "store/RecordStore.h"

#include "store/DerivedKeys.h"
#include "store/StoreImpl.h"
#include "text/Gbk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quorvel {

namespace {
constexpr const char kPlainHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                         'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
} // namespace

bool RecordStore::Impl::prepareStatements(Table* t) {
    sqlite3* db = t->db.get();
    QByteArray cols, params;
    for (int i = 0; i < t->fields.size(); ++i) {
        cols += ", " + fieldColumn(i);
        params += ", ?";
    }
    // Writes address a record by its identity: a record number read before another process
    // renumbered the records would name another record.
    bool ok = t->selectRow.prepare(db, "SELECT deleted, uid" + cols + " FROM records WHERE rn = ?") &&
              t->selectById.prepare(db, "SELECT deleted, rn" + cols + " FROM records WHERE uid = ?") &&
              t->selectByRnAndId.prepare(db, "SELECT deleted, rn" + cols + " FROM records WHERE rn = ? AND uid = ?") &&
              t->readDataVersion.prepare(db, "PRAGMA main.data_version") &&
              t->beginRead.prepare(db, "BEGIN DEFERRED") && t->endRead.prepare(db, "COMMIT") &&
              t->nextId.prepare(db, "UPDATE quorvel_meta SET value = value + 1 WHERE key = 'last_id'") &&
              t->selectRange.prepare(db, "SELECT rn" + cols +
                                             ", uid FROM records WHERE rn BETWEEN ? AND ? ORDER BY rn") &&
              // A number a removal left as a gap at the top is not given again.
              t->insertBlank.prepare(db, "INSERT INTO records(rn, uid) VALUES("
                                         "max((SELECT coalesce(max(rn), 0) FROM records), "
                                         "(SELECT coalesce(max(rn), 0) FROM quorvel_gaps)) + 1, "
                                         "(SELECT value FROM quorvel_meta WHERE key = 'last_id'))") &&
              t->insertFull.prepare(db, "INSERT INTO records(rn, uid" + cols +
                                            ") VALUES("
                                            "max((SELECT coalesce(max(rn), 0) FROM records), "
                                            "(SELECT coalesce(max(rn), 0) FROM quorvel_gaps)) + 1, "
                                            "(SELECT value FROM quorvel_meta WHERE key = 'last_id')" +
                                            params + ")") &&
              t->lastId.prepare(db, "SELECT value FROM quorvel_meta WHERE key = 'last_id'") &&
              t->markDeleted.prepare(db, "UPDATE records SET deleted = 1 WHERE uid = ?") &&
              t->selectMarked.prepare(db, "SELECT rn FROM records WHERE deleted <> 0 ORDER BY rn") &&
              t->deleteRow.prepare(db, "DELETE FROM records WHERE rn = ?") &&
              t->insertGap.prepare(db, "INSERT INTO quorvel_gaps(rn) VALUES(?)") &&
              t->selectTop.prepare(db, "SELECT max((SELECT coalesce(max(rn), 0) FROM records), "
                                       "(SELECT coalesce(max(rn), 0) FROM quorvel_gaps))") &&
              t->selectGaps.prepare(db, "SELECT rn FROM quorvel_gaps ORDER BY rn");
    t->findFrom.resize(t->fields.size());
    t->findAll.resize(t->fields.size());
    t->findAndRead.resize(t->fields.size());
    for (int i = 0; ok && i < t->fields.size(); ++i) {
        const QByteArray c = fieldColumn(i);
        ok = t->findAndRead[i].prepare(db, "SELECT rn, deleted, uid" + cols + " FROM records WHERE " + c +
                                               " = ? AND rn >= ? ORDER BY rn LIMIT 2");
        if (!ok)
            break;
        ok = t->findFrom[i].prepare(db, "SELECT rn FROM records WHERE " + c +
                                            " = ? AND rn >= ? ORDER BY rn LIMIT 1") &&
             t->findAll[i].prepare(db, "SELECT rn FROM records WHERE " + c + " = ? ORDER BY rn");
    }
    return ok ? true : failEngine(t);
}

bool RecordStore::Impl::loadCurrent(Table* t, bool* missing) {
    t->clearValues();
    if (missing)
        *missing = false;
    if (t->current == 0)
        return true;
    StmtUse use(t->selectRow);
    t->selectRow.bindInt(1, t->rnOf(t->current));
    const int rc = t->selectRow.step();
    if (rc != SQLITE_ROW) {
        t->current = 0;
        if (missing)
            *missing = rc == SQLITE_DONE;
        return rc == SQLITE_DONE ? fail(QStringLiteral("record is missing")) : failEngine(t);
    }
    t->deleted = t->selectRow.columnInt(0) != 0;
    t->currentId = t->selectRow.columnInt(1);
    for (int i = 0; i < t->fields.size(); ++i)
        t->values[i] = t->selectRow.columnBlob(i + 2);
    t->lastSeenId = t->currentId;
    t->lastSeenRn = t->rnOf(t->current);
    return true;
}

bool RecordStore::Impl::loadById(Table* t, qint64 id) {
    t->current = 0;
    t->clearValues();
    if (id <= 0)
        return fail(QStringLiteral("no such record"));
    // By the number it was last seen at when that is known (the usual case: a change to the
    // member just looked up), else by the identities' index.
    const bool hinted = id == t->lastSeenId && t->lastSeenRn > 0;
    Stmt& s = hinted ? t->selectByRnAndId : t->selectById;
    StmtUse use(s);
    if (hinted) {
        s.bindInt(1, t->lastSeenRn);
        s.bindInt(2, id);
    } else {
        s.bindInt(1, id);
    }
    const int rc = s.step();
    if (rc == SQLITE_DONE && hinted) {
        t->lastSeenId = 0; // not there any more: the identity decides
        return loadById(t, id);
    }
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? fail(QStringLiteral("the record was removed")) : failEngine(t);
    const qint64 rn = s.columnInt(1);
    t->deleted = s.columnInt(0) != 0;
    t->current = t->positionOf(rn);
    t->currentId = id;
    for (int i = 0; i < t->fields.size(); ++i)
        t->values[i] = s.columnBlob(i + 2);
    t->lastSeenId = id;
    t->lastSeenRn = rn;
    return true;
}

bool RecordStore::Impl::readVersion(Table* t, const char* schema, qint64* version) {
    QString error;
    if (std::strcmp(schema, "main") == 0) {
        StmtUse use(t->readDataVersion);
        if (t->readDataVersion.step() != SQLITE_ROW)
            return failEngine(t);
        *version = t->readDataVersion.columnInt(0);
        return true;
    }
    if (!queryInt(t->db.get(), QByteArray("PRAGMA ") + schema + ".data_version", version, &error))
        return fail(error);
    return true;
}

bool RecordStore::Impl::readShape(Table* t) {
    // By statements prepared once where the table has them: every commit of another connection
    // (another counter) brings this here before the next read.
    QString error;
    qint64 top = 0;
    std::vector<qint64> gaps;
    const bool read = t->selectTop.isValid()
                          ? readGaps(t->db.get(), t->selectTop, t->selectGaps, &top, &gaps, &error)
                          : readGaps(t->db.get(), &top, &gaps, &error);
    if (!read)
        return fail(error);
    t->top = top;
    t->gaps = std::move(gaps);
    t->count = int(t->top - qint64(t->gaps.size()));
    return true;
}

bool RecordStore::Impl::followOtherWriters(Table* t, bool* moved, Current current) {
    if (moved)
        *moved = false;
    qint64 version = 0;
    if (!readVersion(t, "main", &version))
        return false;
    if (version == t->dataVersion)
        return true;
    if (moved)
        *moved = true;
    t->dataVersion = version;
    forgetVerified(t->path);
    if (!readShape(t))
        return false;
    if (current == Current::Replaced) {
        t->current = 0;
        t->clearValues();
    } else if (t->current != 0 && !loadById(t, t->currentId)) {
        lastError.clear(); // gone: no record is current, which is not a failure of the engine
    }
    return true;
}

bool RecordStore::Impl::followCompanion(Table* t, bool* moved) {
    if (moved)
        *moved = false;
    if (t->companionInside)
        return true; // its file is the table's own: followed with it
    qint64 version = 0;
    if (!readVersion(t, "companion", &version))
        return false;
    if (version != t->companionDataVersion) {
        if (moved)
            *moved = true;
        t->companionDataVersion = version;
        forgetVerified(t->companionPath);
    }
    return true;
}

// After a rollback the count and the current record's values may be stale.
bool RecordStore::Impl::reloadAfterRollback(Table* t) {
    if (!readShape(t))
        return false;
    if (t->current == 0)
        return loadCurrent(t);
    if (!loadById(t, t->currentId))
        lastError.clear();
    return true;
}

void RecordStore::Impl::rollbackTransaction() {
    Table* t = txTable;
    if (t && !txFailed) {
        // The engine may already have rolled back on its own (disk full, I/O error).
        if (!sqlite3_get_autocommit(t->db.get()))
            exec(t->db.get(), "ROLLBACK", nullptr);
        // A roll-back restores pages the transaction may already have written to the file.
        ownWriteEnded(t);
        reloadAfterRollback(t);
    }
    txFailed = true;
}

bool RecordStore::Impl::writeBytes(int index, const QString& value) {
    const std::pair<int, QString> one{index, value};
    return writeFields(std::span(&one, 1));
}

bool RecordStore::Impl::writeFields(std::span<const std::pair<int, QString>> changes) {
    Table* t = current;
    if (!t)
        return fail(QStringLiteral("no current table"));
    if (t->current == 0)
        return fail(QStringLiteral("no current record"));
    std::vector<bool> named(std::size_t(t->fields.size()), false);
    for (const auto& change : changes) {
        const int index = change.first;
        if (index < 0 || index >= t->fields.size())
            return fail(QStringLiteral("no such field"));
        if (named[std::size_t(index)])
            return fail(QStringLiteral("a field named twice"));
        named[std::size_t(index)] = true;
    }
    const bool inTx = inTransaction(t);
    if (inTx && txFailed)
        return fail(QStringLiteral("the transaction was rolled back"));
    if (changes.empty())
        return true;
    if (!fileStillThere(t))
        return false;
    for (const auto& change : changes) {
        const FieldDef& f = t->fields[change.first];
        if (inTx && hook && !hook(f.name)) {
            fail(QStringLiteral("write to %1 failed").arg(f.name));
            rollbackTransaction();
            return false;
        }
    }
    std::vector<QByteArray> bytes;
    bytes.reserve(changes.size());
    for (const auto& [index, value] : changes)
        bytes.push_back(storedValue(t->fields[index], value));
    Stmt* s = updateStatement(t, changes);
    if (!s)
        return false;
    StmtUse use(*s);
    int param = 1;
    for (const QByteArray& b : bytes)
        s->bindBlob(param++, b);
    // The record's number in the file and its identity: neither ever changes, and the number is
    // the table's own key, so the row is found without a second index.
    s->bindInt(param++, t->rnOf(t->current));
    s->bindInt(param, t->currentId);
    if (!inTx)
        ownWriteStarts(t->path);
    const int rc = s->step();
    if (!inTx)
        ownWriteEnded(t->path);
    // No row changed: another process removed the record since it was read.
    const bool gone = rc == SQLITE_DONE && sqlite3_changes(t->db.get()) == 0;
    if (rc != SQLITE_DONE || gone) {
        if (gone)
            fail(QStringLiteral("the record was removed"));
        else
            failEngine(t);
        if (inTx) {
            const QString error = lastError;
            rollbackTransaction();
            lastError = error;
        }
        return false;
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
        t->values[changes[i].first] = std::move(bytes[i]);
        t->decoded[changes[i].first].reset();
    }
    return true;
}

Stmt* RecordStore::Impl::updateStatement(Table* t, std::span<const std::pair<int, QString>> changes) {
    // One statement per list of fields, in the order given, prepared once for the connection.
    QByteArray key;
    for (const auto& change : changes)
        key += QByteArray::number(change.first) + ',';
    auto found = t->updates.find(key);
    if (found != t->updates.end())
        return &found->second;
    QByteArray sql = "UPDATE records SET ";
    for (std::size_t i = 0; i < changes.size(); ++i)
        sql += (i ? ", " : "") + fieldColumn(changes[i].first) + " = ?";
    sql += " WHERE rn = ? AND uid = ?";
    Stmt s;
    if (!s.prepare(t->db.get(), sql)) {
        failEngine(t);
        return nullptr;
    }
    return &t->updates.emplace(key, std::move(s)).first->second;
}

std::unique_ptr<Table> RecordStore::Impl::openFile(const QString& path, const QByteArray& key,
                                                   const QList<FieldDef>* expectedFields) {
    QString error;
    const QByteArray name = QFile::encodeName(path);
    // Read-write only when the file allows it; never create.
    DbPtr db = openConnection(name, SQLITE_OPEN_READWRITE, key, &error);
    if (!db) {
        fail(error);
        return nullptr;
    }
    // EXTRA: a commit of one file ends with the deletion of its journal, and only the folder's
    // sync after it makes the deletion durable; without it a power cut can bring the journal
    // back and the next open rolls the acknowledged commit back. (A commit across files ended
    // with the super-journal's deletion, which the engine always syncs.)
    if (!exec(db.get(), "PRAGMA synchronous = EXTRA", &error) ||
        !exec(db.get(), "PRAGMA journal_mode = DELETE", &error)) {
        fail(error);
        return nullptr;
    }
    auto t = std::make_unique<Table>();
    TableInfo info;
    if (!readTableInfo(db.get(), &info, &error)) {
        fail(error);
        return nullptr;
    }
    // A file of an earlier format gets its records' identities and its gap list now, in one
    // transaction.
    if (!info.gaps) {
        ownWriteStarts(path);
        bool upgraded = upgradeFormat(db.get(), &error);
        // A file of the earlier formats has an index on every text field: those of the fields
        // the caller never looks up go now, once (their upkeep slows every write). Left as they
        // are when that cannot be done now; the file works either way.
        bool changed = false;
        if (upgraded && expectedFields && sameFieldList(info.fields, *expectedFields) &&
            !matchSearchedIndexes(db.get(), *expectedFields, &changed, &error))
            error.clear();
        ownWriteEnded(path);
        if (!upgraded || !readTableInfo(db.get(), &info, &error)) {
            fail(error);
            return nullptr;
        }
    }
    if (!info.identity || !info.gaps) {
        fail(QStringLiteral("%1 has no record identities").arg(path));
        return nullptr;
    }
    t->path = path;
    t->key = key;
    t->db = std::move(db);
    t->fields = info.fields;
    t->clearValues();
    // The version before the numbers: another counter's commit between the two then shows as a
    // change at the next look. The other way round, the numbers would stay as they were before
    // that commit until some later one.
    if (!prepareStatements(t.get()) || !readVersion(t.get(), "main", &t->dataVersion) || !readShape(t.get()))
        return nullptr;
    return t;
}

Table* RecordStore::Impl::findOpen(const QString& path) const {
    for (const auto& t : tables)
        if (t->path.compare(path, Qt::CaseInsensitive) == 0)
            return t.get();
    return nullptr;
}

void RecordStore::Impl::closeTable(Table* t) {
    if (!t)
        return;
    if (txTable == t) {
        // Closing the connection rolls back whatever the transaction had written.
        txTable = nullptr;
        txFailed = true;
    }
    if (current == t)
        current = nullptr;
    noteClosing(t);
    for (auto it = tables.begin(); it != tables.end(); ++it) {
        if (it->get() == t) {
            tables.erase(it);
            break;
        }
    }
}

// Every column of every record alike, the identities included.
bool RecordStore::Impl::sameRecords(sqlite3* a, sqlite3* b) {
    const QByteArray sql = "SELECT * FROM records ORDER BY rn";
    Stmt sa, sb;
    if (!sa.prepare(a, sql) || !sb.prepare(b, sql))
        return fail(QStringLiteral("cannot compare the protected copy"));
    const int columns = sqlite3_column_count(sa.get());
    if (columns != sqlite3_column_count(sb.get()))
        return fail(QStringLiteral("protected copy differs"));
    for (;;) {
        const int ra = sa.step();
        const int rb = sb.step();
        if (ra != rb)
            return fail(QStringLiteral("protected copy differs"));
        if (ra == SQLITE_DONE)
            return true;
        if (ra != SQLITE_ROW)
            return fail(engineError(a));
        for (int c = 0; c < columns; ++c)
            if (sa.columnBlob(c) != sb.columnBlob(c) ||
                sqlite3_column_type(sa.get(), c) != sqlite3_column_type(sb.get(), c))
                return fail(QStringLiteral("protected copy differs"));
    }
}

// ---------------------------------------------------------------------------------------------

namespace {
std::atomic<RecordStore::FullCheckHook> g_fullCheckHook{nullptr};
void aboutToReadThrough(const QString& path) {
    if (const RecordStore::FullCheckHook hook = g_fullCheckHook.load())
        hook(path);
}
} // namespace

void RecordStore::setFullCheckHookForTesting(FullCheckHook hook) {
    g_fullCheckHook = hook;
}

namespace {
std::atomic<RecordStore::CommitHook> g_commitHook{nullptr};
} // namespace

void RecordStore::setCommitHookForTesting(CommitHook hook) {
    g_commitHook = hook;
}

RecordStore::RecordStore() : d(std::make_unique<Impl>()) {}

RecordStore::~RecordStore() {
    d->checks.stopAll();
    closeAll();
}

RecordStore& RecordStore::instance() {
    static RecordStore store;
    return store;
}

bool RecordStore::createTable(const QString& file, const QList<FieldDef>& fields) {
    std::lock_guard guard(m_mutex);
    QString error;
    if (!validFields(fields, &error))
        return d->fail(error);
    const QString path = cleanAbsolute(file);
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL: never take over a file that exists, even one that appeared a moment ago.
    const int fd = ::open(name.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return d->fail(
            QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    ::close(fd);

    if (!buildTable(name, QByteArray(), fields, nullptr, true, &error)) {
        QFile::remove(path + QStringLiteral("-journal"));
        QFile::remove(path);
        return d->fail(error);
    }
    return true;
}

namespace {
bool fileIsEncrypted(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = f.read(sizeof kPlainHeader);
    if (head.isEmpty())
        return false;
    return head != QByteArray(kPlainHeader, sizeof kPlainHeader);
}
} // namespace

bool RecordStore::isEncrypted(const QString& file) const {
    std::lock_guard guard(m_mutex);
    return fileIsEncrypted(file);
}

bool RecordStore::openTable(const QString& file, const std::optional<QString>& password) {
    return openChecked(file, password, nullptr);
}

bool RecordStore::openTable(const QString& file, const std::optional<QString>& password,
                            const QList<FieldDef>& expectedFields) {
    return openChecked(file, password, &expectedFields);
}

bool RecordStore::openChecked(const QString& file, const std::optional<QString>& password,
                              const QList<FieldDef>* expectedFields) {
    std::lock_guard guard(m_mutex);
    const QString path = cleanAbsolute(file);
    if (d->findOpen(path))
        return d->fail(QStringLiteral("%1 is already open").arg(path));
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        return d->fail(QStringLiteral("%1 does not exist").arg(path));
    const qint64 fileSize = info.size();
    if (fileSize == 0)
        return d->fail(QStringLiteral("%1 is empty").arg(path));

    // An empty password is no password: the engine would treat an empty key as none.
    const QByteArray key = password ? passwordBytes(password) : QByteArray();
    const bool encrypted = isEncrypted(path);
    if (encrypted && key.isEmpty())
        return d->fail(QStringLiteral("%1 is protected: password needed").arg(path));
    if (!encrypted && !key.isEmpty())
        return d->fail(QStringLiteral("password does not match"));

    // Validate before anything can write: a foreign file, a wrong password or a damaged table
    // is refused with its bytes untouched. Without a journal an immutable read-only connection
    // looks at the file as it is. A leftover journal normally means our program stopped in the
    // middle of a commit, and the read-write open below lets the engine roll it back; but the
    // engine plays back any journal it finds, another table's included, so the roll-back is
    // first tried on a private copy and must leave a sound table there.
    // A file known sound with this key and unchanged since needs neither look.
    // So does one this program closed in an earlier run and nobody has changed since.
    // A check of the file already running on another thread is joined, not repeated: its outcome
    // decides, for the file as it was when it read it.
    bool waited = false;
    bool noJournal = false;
    bool known = false;
    for (;;) {
        noJournal = QFileInfo(path + QStringLiteral("-journal")).size() <= 0;
        known = noJournal && d->isVerified(path, key);
        if (!known && noJournal) {
            if (const std::optional<FileState> now = fileState(path)) {
                if (const qint64 noted = closedRecordMatches(path, key, *now)) {
                    d->noteVerified(path, key, *now, noted);
                    known = true;
                }
            }
        }
        if (known || waited || !d->checks.running(path))
            break;
        d->checks.waitUntilDone(path);
        waited = true;
    }
    if (!known) {
        const QString why = d->refusal(path, key);
        if (!why.isEmpty())
            return d->fail(why);
    }
    bool journal = false; // a journal left by a commit cut short, rolled back by the open below
    const QString otherFields = QStringLiteral("%1 holds a table of other fields").arg(path);
    QString error;
    FileState probed;
    const qint64 probedNs = wallClockNs();
    if (!known) {
        TableInfo probeInfo;
        aboutToReadThrough(path);
        if (!probeFile(path, key, &probeInfo, &error, &probed, &journal))
            return d->fail(error);
        if (expectedFields && !sameFieldList(probeInfo.fields, *expectedFields))
            return d->fail(otherFields);
    }

    // Remembered as the probe read it; a change made since is checked at the next open.
    if (!known && !journal)
        d->noteVerified(path, key, probed, probedNs);
    std::unique_ptr<Table> t = d->openFile(path, key, expectedFields);
    if (!t)
        return false;
    if (expectedFields && !sameFieldList(t->fields, *expectedFields))
        return d->fail(otherFields);
    if (journal && !checkFile(t->db.get(), QFileInfo(path).size(), &error))
        return d->fail(error);
    if (!known && journal) {
        const qint64 noted = wallClockNs();
        if (const std::optional<FileState> state = fileState(path))
            d->noteVerified(path, key, *state, noted);
    }
    d->current = t.get();
    d->tables.push_back(std::move(t));
    return true;
}

bool RecordStore::verifyFile(const QString& file, const QString& password) {
    const QString path = cleanAbsolute(file);
    BackgroundChecks::Check* check = d->checks.add(path);
    const bool sound = verifyRegistered(path, password, check);
    d->checks.remove(check);
    return sound;
}

void RecordStore::verifyFileInBackground(const QString& file, const QString& password) {
    const QString path = cleanAbsolute(file);
    if (d->checks.running(path))
        return; // the one under way serves
    // Registered now, so that the writes from here on find it.
    BackgroundChecks::Check* check = d->checks.add(path);
    QThreadPool::globalInstance()->start([this, path, password, check] {
        verifyRegistered(path, password, check);
        d->checks.remove(check);
    });
}

bool RecordStore::checkRunning(const QString& file) const {
    return d->checks.running(cleanAbsolute(file));
}

void RecordStore::waitForCheck(const QString& file) const {
    d->checks.waitUntilDone(cleanAbsolute(file));
}

bool RecordStore::verifyRegistered(const QString& path, const QString& password, void* registered) {
    auto* check = static_cast<BackgroundChecks::Check*>(registered);
    // Never takes the store's lock: an open may be waiting for this check while it holds it.
    const QByteArray key = passwordBytes(password);
    const std::optional<FileState> before = fileState(path);
    if (!before || before->size == 0 || key.isEmpty() || !fileIsEncrypted(path))
        return false;
    // The key first: the next open of the file needs it, checked or not.
    derivedKeyFor(QFile::encodeName(path), key);
    if (d->isVerified(path, key))
        return true;
    if (const qint64 noted = closedRecordMatches(path, key, *before)) {
        d->noteVerified(path, key, *before, noted);
        return true;
    }
    // A write of ours stops the check where the engine lets it (between its statements; the page
    // read itself is one step the engine does not break off, and a commit meanwhile waits for
    // it); it starts again once the writes pause, and never while they go on.
    constexpr int kAttempts = 50;
    for (int attempt = 0; attempt < kAttempts && !d->checks.stopping(); ++attempt) {
        d->checks.waitForQuiet();
        check->stop = false;
        aboutToReadThrough(path);
        const qint64 noted = wallClockNs();
        QString error;
        TableInfo info;
        FileState probed;
        bool rolledBack = false;
        if (probeFile(path, key, &info, &error, &probed, &rolledBack, &check->stop)) {
            // Sound as read under the engine's lock. After a roll-back on a copy the file itself is
            // still to be rolled back by the next open, which checks it then: nothing is remembered.
            if (!rolledBack)
                d->noteVerified(path, key, probed, noted);
            return true;
        }
        if (d->checks.stopping())
            return false;
        if (!check->stop) {
            // Refused as it was read (unchanged from start to end); an open of the file still so
            // refuses it at once. A file another writer held locked too long is not refused.
            const bool busy =
                error.contains(QLatin1String("locked")) || error.contains(QLatin1String("busy"));
            if (const std::optional<FileState> now = fileState(path); !busy && now && *now == *before)
                d->noteRefused(path, key, *now, error);
            return false;
        }
    }
    return false;
}

bool RecordStore::openReplacingCurrent(const QString& file, const QString& password) {
    std::lock_guard guard(m_mutex);
    Table* previous = d->current;
    if (!openTable(file, password))
        return false;
    d->closeTable(previous);
    return true;
}

bool RecordStore::openReplacingCurrent(const QString& file, const QString& password,
                                       const QList<FieldDef>& expectedFields) {
    std::lock_guard guard(m_mutex);
    Table* previous = d->current;
    if (!openTable(file, password, expectedFields))
        return false;
    d->closeTable(previous);
    return true;
}

bool RecordStore::isOpen(const QString& file) const {
    std::lock_guard guard(m_mutex);
    return d->findOpen(cleanAbsolute(file)) != nullptr;
}

bool RecordStore::hasCurrentTable() const {
    std::lock_guard guard(m_mutex);
    return d->current != nullptr;
}

QString RecordStore::currentFile() const {
    std::lock_guard guard(m_mutex);
    return d->current ? d->current->path : QString();
}

QList<FieldDef> RecordStore::fields() const {
    std::lock_guard guard(m_mutex);
    return d->current ? d->current->fields : QList<FieldDef>();
}

int RecordStore::recordCount() const {
    std::lock_guard guard(m_mutex);
    if (!d->current)
        return 0;
    d->followOtherWriters(d->current);
    return d->current->count;
}

bool RecordStore::goToRecord(int n) {
    std::lock_guard guard(m_mutex);
    Table* t = d->current;
    if (!t)
        return d->fail(QStringLiteral("no current table"));
    if (!d->followOtherWriters(t))
        return false;
    if (n < 1 || n > t->count)
        return d->fail(QStringLiteral("record %1 is out of range").arg(n));
    t->current = n;
    bool missing = false;
    if (d->loadCurrent(t, &missing) || !missing)
        return t->current != 0;
    // The numbers kept here say the file holds a record it does not: they are out of date (a
    // record removed between two statements, or a change this connection did not see). Read
    // again, the number names whichever record holds it now.
    if (!d->readShape(t))
        return false;
    if (n > t->count)
        return d->fail(QStringLiteral("record %1 is out of range").arg(n));
    t->current = n;
    return d->loadCurrent(t);
}

int RecordStore::currentRecord() const {
    std::lock_guard guard(m_mutex);
    return d->current ? d->current->current : 0;
}

qint64 RecordStore::currentRecordId() const {
    std::lock_guard guard(m_mutex);
    return d->current && d->current->current ? d->current->currentId : 0;
}

int RecordStore::goToRecordId(qint64 id) {
    std::lock_guard guard(m_mutex);
    Table* t = d->current;
    if (!t) {
        d->fail(QStringLiteral("no current table"));
        return 0;
    }
    if (!d->followOtherWriters(t, nullptr, Impl::Current::Replaced) || !d->loadById(t, id))
        return 0;
    return t->current;
}

QString RecordStore::readField(const QString& name) const {
    std::lock_guard guard(m_mutex);
    Table* t = d->current;
    if (!t || t->current == 0)
        return {};
    const int i = t->fieldIndex(name);
    return i < 0 ? QString() : t->text(i);
}

bool RecordStore::readFlag(const QString& name) const {
    std::lock_guard guard(m_mutex);
    const Table* t = d->current;
    if (!t || t->current == 0)
        return false;
    const int i = t->fieldIndex(name);
    return i >= 0 && t->values[i] == "1";
}

QStringList RecordStore::readRecord() const {
    std::lock_guard guard(m_mutex);
    Table* t = d->current;
    QStringList out;
    if (!t || t->current == 0)
        return out;
    for (int i = 0; i < t->fields.size(); ++i)
        out.append(t->text(i));
    return out;
}

bool RecordStore::readRecords(int from, int to, const RecordVisitor& fn) const {
    return readIdentifiedRecords(from, to,
                                 [&](int record, qint64, std::span<const QByteArrayView> values) { fn(record, values); });
}

bool RecordStore::readIdentifiedRecords(int from, int to, const IdentifiedVisitor& fn) const {
    std::lock_guard guard(m_mutex);
    Table* t = d->current;
    if (!t)
        return d->fail(QStringLiteral("no current table"));
    d->followOtherWriters(t);
    from = std::max(from, 1);
    to = std::min(to, t->count);
    if (from > to)
        return true;
    Stmt& s = t->selectRange;
    StmtUse use(s);
    s.bindInt(1, t->rnOf(from));
    s.bindInt(2, t->rnOf(to));
    int record = from;
    const int n = int(t->fields.size());
    std::vector<QByteArrayView> values(n);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        for (int i = 0; i < n; ++i) {
            const char* p = static_cast<const char*>(sqlite3_column_blob(s.get(), i + 1));
            values[i] = QByteArrayView(p, p ? sqlite3_column_bytes(s.get(), i + 1) : 0);
        }
        fn(record++, s.columnInt(n + 1), values);
    }
    return rc == SQLITE_DONE ? true : d->failEngine(t);
}

bool RecordStore::writeField(const QString& name, const QString& value) {
    std::lock_guard guard(m_mutex);
    const int i = d->current ? d->current->fieldIndex(name) : -1;
    if (d->current && i < 0)
        return d->fail(QStringLiteral("no field %1").arg(name));
    return d->writeBytes(i, value);
}

bool RecordStore::writeFlag(const QString& name, bool value) {
    return writeField(name, value ? QStringLiteral("1") : QString());
}

bool RecordStore::modifyField(int position, const QString& value) {
    std::lock_guard guard(m_mutex);
    return d->writeBytes(position - 1, value);
}

bool RecordStore::modifyFields(const QList<std::pair<int, QString>>& changes) {
    std::lock_guard guard(m_mutex);
    std::vector<std::pair<int, QString>> byIndex;
    byIndex.reserve(std::size_t(changes.size()));
    for (const auto& [position, value] : changes)
        byIndex.emplace_back(position - 1, value);
    return d->writeFields(byIndex);
}

bool RecordStore::addBlankRecord() {
    std::lock_guard guard(m_mutex);
    return d->appendRow(nullptr);
}

bool RecordStore::appendRecord(const QStringList& values) {
    std::lock_guard guard(m_mutex);
    Table* t = d->current;
    if (!t)
        return d->fail(QStringLiteral("no current table"));
    std::vector<QByteArray> bytes(t->fields.size());
    for (int i = 0; i < t->fields.size(); ++i)
        bytes[i] = storedValue(t->fields[i], values.value(i));
    return d->appendRow(&bytes);
}

bool RecordStore::Impl::appendRow(const std::vector<QByteArray>* values) {
    Table* t = current;
    if (!t)
        return fail(QStringLiteral("no current table"));
    const bool inTx = inTransaction(t);
    if (inTx && txFailed)
        return fail(QStringLiteral("the transaction was rolled back"));
    if (!fileStillThere(t))
        return false;
    if (values && inTx && hook) {
        // Every field is written, as a blank record followed by a write of each would be.
        for (const FieldDef& f : t->fields) {
            if (!hook(f.name)) {
                fail(QStringLiteral("write to %1 failed").arg(f.name));
                rollbackTransaction();
                return false;
            }
        }
    }
    sqlite3* db = t->db.get();
    QString error;
    // The next identity and the record that takes it, together.
    if (!inTx) {
        ownWriteStarts(t->path);
        if (!exec(db, "BEGIN IMMEDIATE", &error))
            return fail(error);
        // Another process may have added or removed records since: the new number follows theirs.
        if (!followOtherWriters(t)) {
            exec(db, "ROLLBACK", nullptr);
            ownWriteEnded(t->path);
            return false;
        }
    }
    qint64 rn = 0, id = 0;
    bool ok = false;
    {
        Stmt& insert = values ? t->insertFull : t->insertBlank;
        StmtUse bump(t->nextId);
        StmtUse use(insert);
        if (values)
            for (std::size_t i = 0; i < values->size(); ++i)
                insert.bindBlob(int(i) + 1, (*values)[i]);
        ok = t->nextId.step() == SQLITE_DONE && sqlite3_changes(db) == 1 && insert.step() == SQLITE_DONE;
    }
    if (ok) {
        rn = sqlite3_last_insert_rowid(db);
        // The new record follows the file's top. Numbers kept here that say otherwise are read
        // again (the file holds the new record by now); only numbers that still disagree are
        // damaged.
        bool numbered = rn == t->top + 1;
        if (!numbered && readShape(t))
            numbered = rn == t->top && !std::binary_search(t->gaps.begin(), t->gaps.end(), rn);
        StmtUse read(t->lastId);
        ok = numbered && t->lastId.step() == SQLITE_ROW;
        if (ok)
            id = t->lastId.columnInt(0);
        else
            error = !numbered ? QStringLiteral("the record numbers are damaged") : engineError(db);
    } else {
        error = engineError(db);
    }
    if (ok && !inTx)
        ok = exec(db, "COMMIT", &error);
    if (!ok) {
        fail(error);
        if (inTx) {
            rollbackTransaction();
        } else {
            if (!sqlite3_get_autocommit(db))
                exec(db, "ROLLBACK", nullptr);
            ownWriteEnded(t->path);
            reloadAfterRollback(t);
        }
        lastError = error;
        return false;
    }
    if (!inTx)
        ownWriteEnded(t->path);
    t->top = rn;
    t->count = int(t->top - qint64(t->gaps.size()));
    t->current = t->count;
    t->clearValues();
    t->currentId = t->lastSeenId = id;
    t->lastSeenRn = rn;
    if (values)
        t->values = *values;
    return true;
}

bool RecordStore::deleteRecord() {
    std::lock_guard guard(m_mutex);
    Table* t = d->current;
    if (!t)
        return d->fail(QStringLiteral("no current table"));
    if (t->current == 0)
        return d->fail(QStringLiteral("no current record"));
    const bool inTx = d->inTransaction(t);
    if (inTx && d->txFailed)
        return d->fail(QStringLiteral("the transaction was rolled back"));
    if (!d->fileStillThere(t))
        return false;
    StmtUse use(t->markDeleted);
    t->markDeleted.bindInt(1, t->currentId);
    if (!inTx)
        d->ownWriteStarts(t->path);
    const int rc = t->markDeleted.step();
    if (!inTx)
        d->ownWriteEnded(t->path);
    const bool gone = rc == SQLITE_DONE && sqlite3_changes(t->db.get()) == 0;
    if (rc != SQLITE_DONE || gone) {
        if (gone)
            d->fail(QStringLiteral("the record was removed"));
        else
            d->failEngine(t);
        if (inTx) {
            const QString error = d->lastError;
            d->rollbackTransaction();
            d->lastError = error;
        }
        return false;
    }
    t->deleted = true;
    return true;
}

bool RecordStore::purgeDeleted() {
    std::lock_guard guard(m_mutex);
    Table* t = d->current;
    if (!t)
        return d->fail(QStringLiteral("no current table"));
    const bool inTx = d->inTransaction(t);
    if (inTx && d->txFailed)
        return d->fail(QStringLiteral("the transaction was rolled back"));
    if (!d->fileStillThere(t))
        return false;
    sqlite3* db = t->db.get();
    QString error;
    if (!inTx) {
        d->ownWriteStarts(t->path);
        if (!exec(db, "BEGIN IMMEDIATE", &error))
            return d->fail(error);
        if (!d->followOtherWriters(t)) {
            exec(db, "ROLLBACK", nullptr);
            d->ownWriteEnded(t->path);
            return false;
        }
    }

    // The marked records go and their numbers become gaps: the records after them keep their
    // stored numbers, and their record numbers (positions) drop by one per removed record before
    // them. Found by the index of marked records, so the cost does not grow with the table.
    std::vector<qint64> removed;
    auto run = [&]() -> bool {
        {
            StmtUse use(t->selectMarked);
            int rc;
            while ((rc = t->selectMarked.step()) == SQLITE_ROW)
                removed.push_back(t->selectMarked.columnInt(0));
            if (rc != SQLITE_DONE)
                return error = engineError(db), false;
        }
        for (qint64 rn : removed) {
            StmtUse del(t->deleteRow);
            StmtUse gap(t->insertGap);
            t->deleteRow.bindInt(1, rn);
            t->insertGap.bindInt(1, rn);
            if (t->deleteRow.step() != SQLITE_DONE || sqlite3_changes(db) != 1 ||
                t->insertGap.step() != SQLITE_DONE)
                return error = engineError(db), false;
        }
        return true;
    };

    if (!run()) {
        d->fail(error);
        if (inTx) {
            d->rollbackTransaction();
        } else {
            if (!sqlite3_get_autocommit(db))
                exec(db, "ROLLBACK", nullptr);
            d->ownWriteEnded(t->path);
            d->reloadAfterRollback(t);
        }
        d->lastError = error;
        return false;
    }
    if (!inTx && !exec(db, "COMMIT", &error)) {
        if (!sqlite3_get_autocommit(db))
            exec(db, "ROLLBACK", nullptr);
        d->ownWriteEnded(t->path);
        d->reloadAfterRollback(t);
        return d->fail(error);
    }
    if (!inTx)
        d->ownWriteEnded(t->path);
    // Numbers have moved: no record stays current.
    for (qint64 rn : removed)
        t->gaps.insert(std::lower_bound(t->gaps.begin(), t->gaps.end(), rn), rn);
    t->count = int(t->top - qint64(t->gaps.size()));
    t->current = 0;
    d->loadCurrent(t);
    return true;
}

int RecordStore::findFirst(const QString& fieldName, const QString& value, int from) const {
    std::lock_guard guard(m_mutex);
    Table* t = d->current;
    if (!t)
        return 0;
    d->followOtherWriters(t);
    const int i = t->fieldIndex(fieldName);
    if (i < 0)
        return 0;
    from = std::max(from, 1);
    if (from > t->count)
        return 0;
    Stmt& s = t->findFrom[i];
    StmtUse use(s);
    s.bindBlob(1, toGbk(value));
    s.bindInt(2, t->rnOf(from));
    const int rc = s.step();
    if (rc == SQLITE_ROW)
        return t->positionOf(s.columnInt(0));
    if (rc != SQLITE_DONE)
        d->failEngine(t);
    return 0;
}

int RecordStore::goToFirst(const QString& fieldName, const QString& value, int from, int* next) {
    std::lock_guard guard(m_mutex);
    if (next)
        *next = 0;
    Table* t = d->current;
    if (!t)
        return 0;
    const int i = t->fieldIndex(fieldName);
    if (i < 0)
        return 0;
    d->followOtherWriters(t, nullptr, Impl::Current::Replaced);
    from = std::max(from, 1);
    Stmt& s = t->findAndRead[i];
    StmtUse use(s);
    s.bindBlob(1, toGbk(value));
    s.bindInt(2, from > t->count ? t->top + 1 : t->rnOf(from));
    int rc = s.step();
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE)
            d->failEngine(t);
        t->current = 0;
        t->clearValues();
        return 0;
    }
    t->lastSeenRn = s.columnInt(0);
    t->current = t->positionOf(t->lastSeenRn);
    t->clearValues();
    t->deleted = s.columnInt(1) != 0;
    t->currentId = t->lastSeenId = s.columnInt(2);
    for (int f = 0; f < t->fields.size(); ++f)
        t->values[f] = s.columnBlob(f + 3);
    const int found = t->current;
    rc = s.step();
    if (next && rc == SQLITE_ROW)
        *next = t->positionOf(s.columnInt(0));
    return found;
}

QList<int> RecordStore::findAll(const QString& fieldName, const QString& value) const {
    std::lock_guard guard(m_mutex);
    QList<int> out;
    Table* t = d->current;
    if (!t)
        return out;
    d->followOtherWriters(t);
    const int i = t->fieldIndex(fieldName);
    if (i < 0)
        return out;
    Stmt& s = t->findAll[i];
    StmtUse use(s);
    s.bindBlob(1, toGbk(value));
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
        out.append(t->positionOf(s.columnInt(0)));
    if (rc != SQLITE_DONE)
        d->failEngine(t);
    return out;
}

void RecordStore::closeAll() {
    std::lock_guard guard(m_mutex);
    if (d->txTable) {
        d->txTable = nullptr;
        d->txFailed = true;
    }
    d->current = nullptr;
    for (const auto& t : d->tables)
        d->noteClosing(t.get());
    d->tables.clear();
}

bool RecordStore::integrityCheck(QString* report) const {
    std::lock_guard guard(m_mutex);
    Table* t = d->current;
    QStringList findings;
    if (!t) {
        findings.append(QStringLiteral("no current table"));
    } else {
        Stmt s;
        if (!s.prepare(t->db.get(), "PRAGMA integrity_check")) {
            findings.append(engineError(t->db.get()));
        } else {
            int rc;
            while ((rc = s.step()) == SQLITE_ROW)
                findings.append(QString::fromUtf8(s.columnBlob(0)));
            if (rc != SQLITE_DONE)
                findings.append(engineError(t->db.get()));
        }
    }
    const bool sound = findings == QStringList{QStringLiteral("ok")};
    if (report)
        *report = findings.join(u'\n');
    return sound;
}

QString RecordStore::lastError() const {
    std::lock_guard guard(m_mutex);
    return d->lastError;
}

void RecordStore::setWriteHookForTesting(WriteHook hook) {
    std::lock_guard guard(m_mutex);
    d->hook = hook;
}

// ---------------------------------------------------------------------------------------------

namespace {
thread_local int t_locksHeld = 0;
} // namespace

RecordStore::Lock::Lock(RecordStore& store) : m_store(store) {
    m_store.m_mutex.lock();
    ++t_locksHeld;
}

RecordStore::Lock::~Lock() {
    --t_locksHeld;
    m_store.m_mutex.unlock();
}

bool RecordStore::Lock::heldHere() {
    return t_locksHeld > 0;
}

RecordStore::ReadSnapshot::ReadSnapshot(RecordStore& store) : m_store(store), m_lock(store) {
    Impl& d = *m_store.d;
    Table* t = d.current;
    if (!t || d.txDepth > 0 || !t->beginRead.isValid() || !sqlite3_get_autocommit(t->db.get()))
        return;
    // Deferred: the first read takes the file's read lock, which the end gives back.
    StmtUse use(t->beginRead);
    if (t->beginRead.step() == SQLITE_DONE)
        m_table = t;
}

RecordStore::ReadSnapshot::~ReadSnapshot() {
    Table* t = static_cast<Table*>(m_table);
    if (!t)
        return;
    Impl& d = *m_store.d;
    // The table is still open unless something closed it meanwhile, which ended this too.
    const bool open = std::any_of(d.tables.begin(), d.tables.end(), [&](const auto& o) { return o.get() == t; });
    if (!open || sqlite3_get_autocommit(t->db.get()))
        return;
    StmtUse use(t->endRead);
    if (t->endRead.step() != SQLITE_DONE)
        exec(t->db.get(), "ROLLBACK", nullptr);
}

RecordStore::Transaction::Transaction(RecordStore& store, Current current) : m_store(store), m_lock(store) {
    Impl& d = *m_store.d;
    if (d.txDepth > 0) {
        // A Transaction inside another joins it: the outer one commits or rolls back.
        m_joined = true;
        m_owns = true;
        ++d.txDepth;
        m_active = !d.txFailed;
        return;
    }
    Table* t = d.current;
    if (!t) {
        d.fail(QStringLiteral("no current table"));
        return;
    }
    // Registered even when BEGIN fails: the writes meant for it must then fail too rather
    // than be committed one by one.
    d.txTable = t;
    d.txDepth = 1;
    m_owns = true;
    QString error;
    if (!exec(t->db.get(), "BEGIN IMMEDIATE", &error)) {
        d.txFailed = true;
        d.fail(error);
        return;
    }
    // From here on no other connection can commit: what it committed before is read again now,
    // so that every read inside the transaction sees the file as the commit will change it.
    d.txFailed = false;
    if (!d.followOtherWriters(t, nullptr, current) || (!t->companionPath.isEmpty() && !d.followCompanion(t))) {
        d.rollbackTransaction();
        return;
    }
    d.ownWriteStarts(t);
    m_active = true;
}

RecordStore::Transaction::~Transaction() {
    rollback();
}

bool RecordStore::Transaction::commit() {
    Impl& d = *m_store.d;
    if (!m_owns)
        return d.fail(QStringLiteral("no active transaction"));
    m_owns = false;
    m_active = false;
    if (m_joined) {
        --d.txDepth;
        return d.txFailed ? d.fail(QStringLiteral("the transaction was rolled back")) : true;
    }
    Table* t = d.txTable;
    const bool failed = d.txFailed;
    d.txDepth = 0;
    d.txTable = nullptr;
    d.txFailed = false;
    if (failed || !t)
        return d.fail(QStringLiteral("the transaction was rolled back"));
    QString error;
    if (!d.fileStillThere(t) || !exec(t->db.get(), "COMMIT", &error)) {
        if (error.isEmpty())
            error = d.lastError;
        if (!sqlite3_get_autocommit(t->db.get()))
            exec(t->db.get(), "ROLLBACK", nullptr);
        d.ownWriteEnded(t);
        d.reloadAfterRollback(t);
        return d.fail(error);
    }
    if (const CommitHook hook = g_commitHook.load(std::memory_order_relaxed))
        hook();
    d.ownWriteEnded(t);
    return true;
}

void RecordStore::Transaction::rollback() {
    Impl& d = *m_store.d;
    if (!m_owns)
        return;
    m_owns = false;
    m_active = false;
    // An inner rollback cannot undo only its own part: the whole transaction goes.
    d.rollbackTransaction();
    if (m_joined) {
        --d.txDepth;
        return;
    }
    d.txDepth = 0;
    d.txTable = nullptr;
    d.txFailed = false;
}

} // namespace quorvel
