#pragma once
// The store's open tables and its inner state. Internal to the store.
#include "store/FileChecks.h"
#include "store/RecordStore.h"
#include "store/TableFile.h"

#include "text/Gbk.h"

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel {

namespace store_detail {

// A value as a field keeps it: GBK text cut at a character boundary to the field's length, or a
// logical field's "1" or nothing.
inline QByteArray storedValue(const FieldDef& field, const QString& value) {
    if (field.type == LogicalField)
        return value == QLatin1String("1") ? QByteArray("1") : QByteArray();
    return truncateGbkBytes(toGbk(value), field.maxLength);
}

struct Table {
    QString path;   // clean absolute path
    QByteArray key; // empty for an unprotected file
    DbPtr db;       // declared before the statements so that they are finalized first
    QList<FieldDef> fields;
    int count = 0;
    int current = 0; // record number: position in "rn" order
    // Every "rn" from 1 to top is a record's or one of the gaps (ascending) removals left.
    qint64 top = 0;
    std::vector<qint64> gaps;
    qint64 currentId = 0; // the current record's identity ("uid"), which no removal changes
    // The last record made current, by identity and "rn": neither changes, so the record is read
    // again through the table's own key instead of the identities' index.
    qint64 lastSeenId = 0;
    qint64 lastSeenRn = 0;
    // "PRAGMA data_version" as this connection last saw it, for the table and its companion: a
    // commit of any other connection moves it, our own commits do not.
    qint64 dataVersion = 0;
    qint64 companionDataVersion = 0;
    std::vector<QByteArray> values;              // the current record's fields, loaded by goToRecord
    std::vector<std::optional<QString>> decoded; // values as text, decoded on first read
    bool deleted = false;

    Stmt selectRow;
    Stmt selectById;
    Stmt selectByRnAndId; // the record of this "rn", if it is still the one of this identity
    Stmt readDataVersion;
    Stmt beginRead; // a ReadSnapshot's start and end
    Stmt endRead;
    Stmt nextId;
    Stmt selectRange;
    Stmt insertBlank;
    Stmt insertFull; // a record with every field's value, numbered and identified as insertBlank
    Stmt lastId;
    Stmt markDeleted;
    Stmt selectMarked;
    Stmt deleteRow;
    Stmt insertGap;
    Stmt selectTop;  // the top "rn", of a record or of a gap
    Stmt selectGaps; // every gap, ascending
    // UPDATE statements by the list of fields they write ("2,5," for the third and sixth).
    std::map<QByteArray, Stmt> updates;
    std::vector<Stmt> findFrom;
    std::vector<Stmt> findAll;
    std::vector<Stmt> findAndRead;

    // The companion table attached to this connection as "companion", when there is one; keyed
    // like the table itself.
    QString companionPath;
    QList<FieldDef> companionFields;
    Stmt companionInsert;
    // Reads of the companion by their text (see prepareCompanionQuery).
    std::map<QByteArray, Stmt> companionQueries;
    // A companion that carries identities (opened alone once, it was brought to that version):
    // each appended record takes the next one and the counter follows.
    bool companionIdentity = false;
    Stmt companionCountIds;
    // The companion's tables live in this table's own file (named with kInnerCompanionPrefix), so
    // that a change and its companion record are one commit of one file.
    bool companionInside = false;
    // A companion table by its plain name ("records", "quorvel_meta", "quorvel_fields") as the
    // statements of this connection name it.
    QByteArray companionTable(const char* name) const {
        return (companionInside ? QByteArray("main.") + kInnerCompanionPrefix : QByteArray("companion.")) +
               name;
    }

    qint64 rnOf(qint64 position) const { return rnOfPosition(gaps, position); }
    int positionOf(qint64 rn) const { return int(positionOfRn(gaps, rn)); }

    void clearValues() {
        values.assign(fields.size(), QByteArray());
        decoded.assign(fields.size(), std::nullopt);
        deleted = false;
        currentId = 0;
    }
    const QString& text(int i) {
        if (!decoded[i])
            decoded[i] = fromGbk(values[i]);
        return *decoded[i];
    }

    int fieldIndex(const QString& name) const {
        // Callers nearly always spell the name as it was created: try that first, it is cheap.
        for (int i = 0; i < fields.size(); ++i)
            if (fields[i].name == name)
                return i;
        for (int i = 0; i < fields.size(); ++i)
            if (fields[i].name.compare(name, Qt::CaseInsensitive) == 0)
                return i;
        return -1;
    }
};

} // namespace store_detail

using namespace store_detail;

struct RecordStore::Impl {
    std::vector<std::unique_ptr<Table>> tables;
    Table* current = nullptr;
    QString lastError;
    WriteHook hook = nullptr;

    // The open Transaction, if any: its table, how many Transaction objects share it, and
    // whether it has already been rolled back (a failed write or an inner rollback).
    Table* txTable = nullptr;
    int txDepth = 0;
    bool txFailed = false;

    // The files known sound, and those a check refused. Their own lock, not the store's: a check
    // running on another thread notes its outcome without waiting for the store, so an open may
    // wait for that check while it holds the store's lock.
    mutable std::mutex verifiedMutex;
    std::vector<VerifiedFile> verified;
    std::vector<RefusedFile> refused;
    // Full checks of files running on other threads, outside the store's lock.
    BackgroundChecks checks;
    bool isVerified(const QString& path, const QByteArray& key) const {
        const std::optional<FileState> now = fileState(path);
        std::lock_guard guard(verifiedMutex);
        for (const VerifiedFile& v : verified)
            if (v.path == path)
                return now && v.key == key && v.state == *now &&
                       lastChangeNs(v.state) + kFileTimeSlackNs < v.notedNs;
        return false;
    }
    void noteVerified(const QString& path, const QByteArray& key, const FileState& state, qint64 notedNs) {
        std::lock_guard guard(verifiedMutex);
        eraseVerified(path);
        std::erase_if(refused, [&](const RefusedFile& r) { return r.path == path; });
        verified.push_back(VerifiedFile{path, key, state, notedNs});
    }
    void forgetVerified(const QString& path) {
        std::lock_guard guard(verifiedMutex);
        eraseVerified(path);
    }
    // A check found the file unsound as it was then (state) with this key.
    void noteRefused(const QString& path, const QByteArray& key, const FileState& state, const QString& why) {
        std::lock_guard guard(verifiedMutex);
        std::erase_if(refused, [&](const RefusedFile& r) { return r.path == path; });
        refused.push_back(RefusedFile{path, key, state, why});
    }
    // Why a check refused the file as it is now with this key; empty when none did.
    QString refusal(const QString& path, const QByteArray& key) const {
        const std::optional<FileState> now = fileState(path);
        std::lock_guard guard(verifiedMutex);
        for (const RefusedFile& r : refused)
            if (r.path == path && now && r.key == key && r.state == *now)
                return r.why;
        return {};
    }
    // The memory of a checked file covers what this program wrote itself and nothing else: each
    // write of ours starts from the state the memory holds (else the memory goes) and leaves the
    // state it made; a close keeps it only when nobody else has changed the file since.
    void ownWriteStarts(const QString& path) {
        checks.ownWrite(path);
        const std::optional<FileState> now = fileState(path);
        std::lock_guard guard(verifiedMutex);
        for (const VerifiedFile& v : verified) {
            if (v.path == path && (!now || v.state != *now)) {
                eraseVerified(path);
                return;
            }
        }
    }
    void ownWriteEnded(const QString& path) {
        checks.ownWrite(path);
        const std::optional<FileState> now = fileState(path);
        std::lock_guard guard(verifiedMutex);
        for (VerifiedFile& v : verified) {
            if (v.path == path) {
                if (!now)
                    return eraseVerified(path);
                v.state = *now;
                v.notedNs = wallClockNs();
                return;
            }
        }
    }
    void ownWriteStarts(const Table* t) {
        ownWriteStarts(t->path);
        if (!t->companionPath.isEmpty() && !t->companionInside)
            ownWriteStarts(t->companionPath);
    }
    void ownWriteEnded(const Table* t) {
        ownWriteEnded(t->path);
        if (!t->companionPath.isEmpty() && !t->companionInside)
            ownWriteEnded(t->companionPath);
    }
    void noteClosing(Table* t) {
        // The states first, then the versions: a commit in between shows in the versions.
        const std::optional<FileState> main = fileState(t->path);
        const bool separate = !t->companionPath.isEmpty() && !t->companionInside;
        const std::optional<FileState> companion = separate ? fileState(t->companionPath) : std::nullopt;
        bool mainMoved = true, companionMoved = false;
        if (!followOtherWriters(t, &mainMoved))
            mainMoved = true;
        if (separate && !followCompanion(t, &companionMoved))
            companionMoved = true;
        const bool othersWrote = mainMoved || companionMoved;
        noteClosing(t->path, main, othersWrote);
        if (separate)
            noteClosing(t->companionPath, companion, othersWrote);
    }
    void noteClosing(const QString& path, const std::optional<FileState>& state, bool othersWrote) {
        std::optional<VerifiedFile> kept;
        {
            std::lock_guard guard(verifiedMutex);
            for (VerifiedFile& v : verified) {
                if (v.path == path) {
                    if (othersWrote || !state || v.state != *state)
                        return eraseVerified(path);
                    kept = v;
                    break;
                }
            }
        }
        // The next run finds the file as this one leaves it and need not check it again.
        if (kept)
            writeClosedRecord(path, kept->key, kept->state);
    }
    void eraseVerified(const QString& path) {
        std::erase_if(verified, [&](const VerifiedFile& v) { return v.path == path; });
    }

    bool fail(const QString& message) {
        lastError = message;
        return false;
    }
    bool failEngine(Table* t) { return fail(engineError(t ? t->db.get() : nullptr)); }

    bool inTransaction(const Table* t) const { return txDepth > 0 && txTable == t; }

    // On this system a removed file stays writable through the open connection, and every
    // write would silently vanish with it: refuse writes once the path no longer leads there.
    bool fileStillThere(Table* t, const char* schema = "main") {
        int moved = 0;
        if (sqlite3_file_control(t->db.get(), schema, SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
            return fail(QStringLiteral("the table file was removed or replaced"));
        return true;
    }

    bool prepareStatements(Table* t);
    bool createCompanionFile(const QString& path, const QByteArray& key, const QList<FieldDef>& fields,
                             const QList<QList<int>>& indexes);
    bool attachInnerCompanion(Table* t, const QList<FieldDef>& fields, const QList<QList<int>>& indexes);
    // The companion's tables made in the table's own file inside the open write transaction.
    bool createInnerCompanion(Table* t, const QList<FieldDef>& fields, const QList<QList<int>>& indexes);
    Stmt* prepareCompanionQuery(Table* t, const QList<RecordStore::Condition>& where, const QByteArray& head,
                                const QByteArray& tail, Stmt* spare);
    // Loads the current record's values; *missing (when given) tells a record the file does
    // not hold at that number from a failure of the engine.
    bool loadCurrent(Table* t, bool* missing = nullptr);
    // Makes the record of identity id current; false (no record current) when there is none.
    bool loadById(Table* t, qint64 id);
    // Another connection may have committed since this one last looked. When it has, the cached
    // count and current record are read again (the current record found by its identity, none
    // when it was removed) and the file is no longer remembered as checked. *moved (when given)
    // tells whether another connection had written. False when the engine fails. A caller about
    // to make another record current passes Current::Replaced: the old one is then not read again.
    using Current = RecordStore::Transaction::Current;
    bool followOtherWriters(Table* t, bool* moved = nullptr, Current current = Current::Kept);
    bool followCompanion(Table* t, bool* moved = nullptr);
    bool readVersion(Table* t, const char* schema, qint64* version);
    // Reads the top record number and the gaps again, and the count from them.
    bool readShape(Table* t);
    bool reloadAfterRollback(Table* t);
    void rollbackTransaction();
    bool writeBytes(int index, const QString& value);
    // Several fields of the current record (0-based indexes, each at most once) in one statement:
    // all written or none.
    bool writeFields(std::span<const std::pair<int, QString>> changes);
    Stmt* updateStatement(Table* t, std::span<const std::pair<int, QString>> changes);
    // Appends a record to the current table and makes it current: blank, or holding values (one
    // per field, stored as they are). Durable at once outside a Transaction.
    bool appendRow(const std::vector<QByteArray>* values);
    // expectedFields (when given) decide the indexes of a file brought up from an earlier format.
    std::unique_ptr<Table> openFile(const QString& path, const QByteArray& key,
                                    const QList<FieldDef>* expectedFields = nullptr);
    Table* findOpen(const QString& path) const;
    void closeTable(Table* t);
    bool sameRecords(sqlite3* a, sqlite3* b);
};

} // namespace quorvel
