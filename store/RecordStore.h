#pragma once
// Record tables: one table of named fields per password-protected file, at most one current
// table and one current record for the whole program. Files are SQLCipher databases.
//
// Threads: the store is shared by the GUI thread and worker threads. Every public operation
// takes the store's lock for its own duration; an operation that needs the current record to
// stay put across goToRecord, reads and writes holds a Lock for the whole of it, and one whose
// several writes must be all-or-nothing opens a Transaction (which also holds the lock).
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace quorvel {

enum FieldType : int { TextField = 10, LogicalField = 7 };

struct FieldDef {
    QString name;
    int type = 0;
    int maxLength = 20; // bytes of GBK text; meaningless for a logical field
    // Looked up by value (findFirst, goToFirst, findAll): a text field searched gets an index.
    // An index costs every write that changes the field, so a field never looked up by value goes
    // without one; a lookup on it still works, by a scan. Not part of the file's field list: a
    // file of an earlier format, opened with expected fields, has its indexes made to match
    // these flags when it is brought up to date.
    bool searched = true;
};

class RecordStore {
  public:
    RecordStore();
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // The program-wide store.
    static RecordStore& instance();

    // Creates file with an empty, unprotected table of these fields; leaves it closed.
    // Fails (and changes nothing) when the file already exists or the fields are invalid.
    bool createTable(const QString& file, const QList<FieldDef>& fields);
    // True when the file exists and is not a plain (unprotected) table file.
    bool isEncrypted(const QString& file) const;

    // Opens the table and makes it current; other open tables stay open. False, with the
    // current table unchanged and the file untouched, when the file is missing, empty, damaged,
    // not a table, the password does not match, or that file is already open.
    // No password opens an unprotected file only (an empty password counts as none).
    // A newly opened table has no current record until goToRecord.
    bool openTable(const QString& file, const std::optional<QString>& password = std::nullopt);
    // The check openTable makes of a file (key, schema, every page read through), without
    // opening it: any thread, the lock held only to note the result. A later openTable of the
    // file, unchanged since or changed only by this store's own writes, then skips reading it
    // through, which for a large table is most of the time an open takes.
    //
    // The memory of checked files outlives the program: a file this store closes as it checked
    // it (and as its own writes left it) gets a record in the user's cache folder, and an open or
    // check in a later run that finds the file exactly so does not read it through again.
    //
    // A check reads the file under the engine's shared lock, which holds back a commit of ours:
    // the store's writes to the file stop a running check where the engine allows (not in the
    // middle of its page read, which a commit then waits for), and it starts again once they pause.
    bool verifyFile(const QString& file, const QString& password);
    // verifyFile on a thread of its own. An open of the file before the check has ended waits for
    // it: a damaged file is refused before anything reads or writes it, and is read through once.
    void verifyFileInBackground(const QString& file, const QString& password);
    // Whether a check of the file started by verifyFileInBackground is still running: it derives
    // the file's key first, then, unless the file is known sound, reads it through. An open of the
    // file meanwhile joins it (waits for its outcome) instead of reading the file again.
    bool checkRunning(const QString& file) const;
    // Blocks until no check of the file is running. Takes no lock of the store, so a caller that
    // holds none keeps the store free for other threads while it waits.
    void waitForCheck(const QString& file) const;
    // As openTable; on success also closes the table that was current before.
    bool openReplacingCurrent(const QString& file, const QString& password);
    // Both, refused in the same way unless the file's fields are expectedFields (names, types
    // and text lengths, in order): a table of another kind under the same password is not
    // opened, and its bytes are not touched.
    bool openTable(const QString& file, const std::optional<QString>& password,
                   const QList<FieldDef>& expectedFields);
    bool openReplacingCurrent(const QString& file, const QString& password,
                              const QList<FieldDef>& expectedFields);
    // True when the table of that file (full path, case ignored) is open.
    bool isOpen(const QString& file) const;
    // Protects the current table's file with password (re-keys it when already protected).
    bool setPassword(const QString& password);

    bool hasCurrentTable() const;
    QString currentFile() const;
    QList<FieldDef> fields() const;

    // Another process may change the file at any time. The count, and the current record found
    // again by its identity (none when it was removed), are read again whenever another
    // connection has committed since this one last looked: by recordCount, the go-to and find
    // operations, readRecords and the start of a Transaction. The values readField gives are
    // those read by the last of these; a read-modify-write reads inside its Transaction.
    int recordCount() const;
    // Record n (1..recordCount) becomes the current record; false when out of range.
    bool goToRecord(int n);
    int currentRecord() const; // 0 when none

    // A record's identity: given when the record is added, never changed (a removal renumbers
    // the records after it but keeps their identities) and never given again. 0 when no record
    // is current.
    qint64 currentRecordId() const;
    // The record of identity id becomes the current record, read afresh; its record number, or 0
    // (no record current) when there is no such record, e.g. another process removed it.
    int goToRecordId(qint64 id);

    // Field names are matched ignoring case.
    // Value of the current record: text for text fields, "1" or "" for logical fields.
    // Empty when there is no current record or no such field.
    QString readField(const QString& name) const;
    bool readFlag(const QString& name) const;
    // The current record's values in field order.
    QStringList readRecord() const;

    // Records from..to (clamped to 1..recordCount) in record order, read by one statement under
    // one hold of the lock, for long lists: a read per record would pay the engine's lock and
    // page checks each time. fn gets each record's number and its stored values (GBK bytes, the
    // logical fields "1" or empty) in field order, valid during the call only. The current
    // record does not move. False when there is no current table or the engine fails.
    using RecordVisitor = std::function<void(int record, std::span<const QByteArrayView> values)>;
    bool readRecords(int from, int to, const RecordVisitor& fn) const;
    // readRecords, with each record's identity.
    using IdentifiedVisitor = std::function<void(int record, qint64 id, std::span<const QByteArrayView> values)>;
    bool readIdentifiedRecords(int from, int to, const IdentifiedVisitor& fn) const;

    // Store a value in the current record at once (durably, or inside the open Transaction),
    // addressed by its identity: false when another process has removed the record.
    // A text longer than the field's maximum is cut at a character boundary. A logical field
    // is set by "1" and cleared by anything else.
    bool writeField(const QString& name, const QString& value);
    bool writeFlag(const QString& name, bool value);
    // Field by its 1-based position in the field list.
    bool modifyField(int position, const QString& value);
    // Several fields of the current record by position, each stored as modifyField stores it,
    // in one statement: all of them or none. A position out of range or named twice refuses the
    // whole call before anything is written. Inside a Transaction the test hook sees a write of
    // each field in the order given, and any refusal rolls the transaction back as a failed
    // modifyField does. No changes: true, nothing written.
    bool modifyFields(const QList<std::pair<int, QString>>& changes);

    // Appends a record with empty fields and makes it current.
    bool addBlankRecord();
    // Appends a record holding values in field order (missing ones empty; each stored as
    // writeField stores it) and makes it current: what addBlankRecord and a write of every field
    // leave, numbered and identified the same way, in one statement. Inside a Transaction the
    // test hook sees a write of every field.
    bool appendRecord(const QStringList& values);
    // Marks the current record deleted; purgeDeleted removes the marked records and renumbers
    // (afterwards no record is current).
    bool deleteRecord();
    bool purgeDeleted();

    // First record number >= from whose field equals value byte for byte (GBK), 0 when none.
    // Uses an index: the same answer as a scan in record order, without the scan. Records
    // marked deleted are still found until purged.
    int findFirst(const QString& fieldName, const QString& value, int from = 1) const;
    // Every matching record number, in record order.
    QList<int> findAll(const QString& fieldName, const QString& value) const;
    // findFirst, and the record found becomes the current record, read by the same statement
    // (a lookup then costs one read of the file, not two). *next, when given, receives the next
    // matching record number after it, 0 when there is none. 0, no record current, when none.
    int goToFirst(const QString& fieldName, const QString& value, int from = 1, int* next = nullptr);

    // A companion table: a second table file attached to the current table's own connection,
    // so that a record appended to it inside a Transaction is committed or rolled back together
    // with the current table's writes, after a crash too (the engine commits both files as one).
    // The file is keyed with the current table's password. A missing one is created with fields
    // and an index on each list of field names in indexes; an existing one is checked as openTable
    // checks a file and must have exactly these fields (extendCompanion brings a file of an
    // earlier field list up to date). It stays attached until the current table is closed; true
    // at once when that file is attached already. Never inside a Transaction.
    bool attachCompanion(const QString& file, const QList<FieldDef>& fields,
                         const QList<QStringList>& indexes = {});
    // The companion attached to the current table; empty when it has none.
    QString companionFile() const;
    // A companion may also live inside the current table's own file: attachCompanion with that
    // file's own path makes its tables there (empty) when missing, and the current table's
    // commits then carry its records in the same single-file commit. Whether the current table's
    // file holds one (false also when it cannot be read: lastError says so).
    bool holdsCompanion() const;
    // The attached companion file's records copied, with their numbers and in their order, into
    // the current table's own file, in one transaction that writes that file alone, and the
    // companion attached there instead; the file itself is detached and left as it was. When the
    // table's file holds a companion already (made meanwhile by another process), nothing is
    // copied and that one is attached. beforeCommit (tests) can stop the transaction before its
    // commit. Outside a Transaction; on failure nothing is written.
    bool moveCompanionInside(const QList<QStringList>& indexes,
                             const std::function<bool()>& beforeCommit = {});
    // Appends a record holding values in field order (missing ones empty; texts cut as by
    // writeField) to the companion. Only inside a Transaction on the current table; a failure
    // rolls the whole transaction back, as a failed writeField does.
    bool appendCompanionRecord(const QStringList& values);

    // Adds fields after the attached companion's own, for a file written before they existed:
    // in one transaction of its own, each new field is added empty to every record, and, when
    // fill is given, every record gets the values fill returns for it (texts cut as by
    // writeField), fill being called in record order with the record's number and its values
    // so far. From then on the companion has the longer field list. Outside a Transaction only;
    // on failure the file is as it was.
    using CompanionFill =
        std::function<QList<QByteArray>(int record, std::span<const QByteArrayView> values)>;
    bool extendCompanion(const QList<FieldDef>& added, const CompanionFill& fill = {});

    // A condition on a field of the companion, compared byte for byte (GBK).
    struct Condition {
        enum Kind { Equal, AtLeast, AtMost };
        QString field;
        Kind kind = Equal;
        QString value;
    };
    // How many companion records meet every condition; -1 when it cannot be read.
    qint64 countCompanionRecords(const QList<Condition>& where) const;
    // The companion records meeting every condition, ordered by the field descendingBy from the
    // largest value down and, among equal values, from the latest record down (the latest
    // first when descendingBy is empty); the first offset of them skipped, at most limit given
    // (no limit when negative). fn gets them as readRecords gives its records.
    bool readCompanionRecords(const QList<Condition>& where, const QString& descendingBy, qint64 offset,
                              qint64 limit, const RecordVisitor& fn) const;
    // The latest companion record's value of one field (0-based), as stored; empty when there is
    // no record or the companion has no such field yet. False when it cannot be read.
    bool readLatestCompanionField(int field, QByteArray* value) const;

    // Copies the table file source to target, which must not exist yet: every page read under one
    // read lock of the engine, so that no writer (of this program or another) changes the file
    // halfway; the copy is checked before it is kept. Outside a Transaction only; hold a Lock
    // across several copies to keep them consistent with each other.
    bool copyTableFile(const QString& source, const QString& target, const QString& password);

    // Closes every table; none is current.
    void closeAll();

    // The engine's full check of the current table's file (every page, every index). True when
    // sound; *report (when given) receives the engine's findings either way.
    bool integrityCheck(QString* report = nullptr) const;

    // The last error text of the engine, for diagnostics.
    QString lastError() const;

    // Holds the store's lock (recursive) for a sequence of operations.
    class Lock {
      public:
        explicit Lock(RecordStore& store);
        ~Lock();
        // Whether this thread holds a Lock (or a Transaction) of any store now.
        static bool heldHere();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        RecordStore& m_store;
    };

    // All-or-nothing writes on the current table. Holds the lock until it ends. Without
    // commit() the writes are rolled back when it goes out of scope; commit() returns false
    // (and rolls back) when they could not be made durable. A write that fails inside it rolls
    // the whole transaction back at once: later writes in it fail and commit() returns false.
    // A Transaction opened while another is active joins it: its commit() makes nothing
    // durable (the outer one decides), its rollback rolls back the whole transaction.
    class Transaction {
      public:
        // Whether the current record is read again at the start when another connection has
        // written since (Kept), or may be left with no record current (Replaced), for a caller
        // that makes its own record current before it reads or writes one.
        enum class Current { Kept, Replaced };
        explicit Transaction(RecordStore& store, Current current = Current::Kept);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        bool isActive() const { return m_active; }
        bool commit();
        void rollback();

      private:
        RecordStore& m_store;
        Lock m_lock;
        bool m_active = false;
        bool m_joined = false; // opened inside another Transaction and part of it
        bool m_owns = false;   // counted in the store's transaction state until it ends
    };

    // Several reads of the current table as one picture of it, under one read lock of the file
    // instead of one per statement. Holds the lock until it ends. Nothing may be written in it;
    // inside a Transaction it does nothing (that one already holds the file).
    class ReadSnapshot {
      public:
        explicit ReadSnapshot(RecordStore& store);
        ~ReadSnapshot();
        ReadSnapshot(const ReadSnapshot&) = delete;
        ReadSnapshot& operator=(const ReadSnapshot&) = delete;

      private:
        RecordStore& m_store;
        Lock m_lock;
        void* m_table = nullptr; // the table it began on, when it did
    };

    // Test hook: when set, called with the field name before each write inside a transaction;
    // returning false makes that write fail (simulates a crash or an I/O error in between).
    using WriteHook = bool (*)(const QString& fieldName);
    void setWriteHookForTesting(WriteHook hook);

    // Test hook: when set, called with the file's path right before the store reads a whole file
    // through (the full check of an open or of verifyFile), on the thread that reads it.
    using FullCheckHook = void (*)(const QString& path);
    static void setFullCheckHookForTesting(FullCheckHook hook);

    // Test hook: when set, called right after a transaction's COMMIT has succeeded, before
    // anything else happens (the benchmark's moment "committed").
    using CommitHook = void (*)();
    static void setCommitHookForTesting(CommitHook hook);

  private:
    // verifyFile's work; registered: the store's note of the running check (stopped by writes).
    bool verifyRegistered(const QString& path, const QString& password, void* registered);
    bool openChecked(const QString& file, const std::optional<QString>& password,
                     const QList<FieldDef>* expectedFields);

    struct Impl;
    std::unique_ptr<Impl> d;
    mutable std::recursive_mutex m_mutex;
};

// The password of both tables.
inline const QString kTablePassword = QStringLiteral("~^!5");

} // namespace quorvel
