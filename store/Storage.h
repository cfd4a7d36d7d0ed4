#pragma once
// What the member operations, the member lists, the query, the history window and the backup
// need from storage, whatever keeps the data: the local table files or a database server.
//
// Members are reached two ways:
// - by position, 1..memberCount in insertion order: what the lists show in column 0 and what
//   the query reports; a removal moves every later member down by one;
// - by identity: given when the member is added, never changed and never given again. Every
//   change names its member by identity and reads it again inside its write transaction, so a
//   removal made meanwhile (by this program or another counter) can never redirect a change to
//   another member: the member is there and still the one recognised, or the change is refused.
//
// Texts are the program's own (QString). An implementation stores them in its own encoding but
// keeps exactly what the local tables keep: GBK text of at most the field's length (30 bytes for
// a member's fields), a longer text cut at a character boundary; values read back are those kept.
//
// Threads: every function may be called from any thread and is consistent in itself. A
// WriteTransaction is used by the thread that began it and ends before that thread waits for
// anything else (a person, a message box, another thread).
#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <optional>

namespace quorvel::storage {

// A member's stored values. The member table's "ID" field (always "0") is the implementation's.
struct Member {
    qint64 id = 0;        // identity; 0 for a member not stored yet
    QString card;         // 会员卡号
    QString name;         // 会员姓名
    QString gender;       // 性别
    QString phone;        // 会员通讯
    QString type;         // 会员类型
    QString visits;       // 充值次数
    QString balance;      // 充值金额
    QString operatorName; // 操作员
    QString points;       // 累计积分
    QString signUp;       // 注册时间
    QString swipes;       // 刷卡次数
    bool operator==(const Member&) const = default;
};

struct MemberAt {
    int position = 0; // 1-based
    Member member;
    bool operator==(const MemberAt&) const = default;
};

// The state of the member data when an operation starts.
enum class Open {
    Ready,
    Missing, // no member data at all (the local file is gone, or the server has no member table)
    Damaged, // there, but it cannot be opened or read (damaged file, refused connection)
};

// The fields a member is looked up by, compared byte for byte as stored.
enum class Key { Card, Name, Phone };

struct Lookup {
    Open open = Open::Ready;
    int memberCount = 0;           // the count the lookup was made against
    std::optional<MemberAt> found; // the first match at or after the asked position
    int nextPosition = 0;          // position of the next match after found, 0 when none
};

// One history entry: the texts of its thirteen columns, in this order: time ("yyyy-MM-dd
// HH:mm:ss"), operator, card, name, kind, amount, visits before, visits after, balance before,
// balance after, points before, points after, changes of a modification. The check value that
// chains each entry to the one before it is the implementation's: it computes it when the entry
// is appended, from the entry's stored texts and the latest entry's check value read inside the
// same transaction.
using HistoryEntry = QStringList;

struct HistoryFilter {
    QString card;              // empty: every card
    std::optional<QDate> from; // first day, inclusive
    std::optional<QDate> to;   // last day, inclusive
    QString kind;              // empty: every kind
};

enum class HistoryAccess {
    Ready,
    NoHistory, // no entry was ever written: nothing to show, nothing wrong
    MembersMissing,
    MembersDamaged,
    HistoryDamaged, // the history is there but cannot be read or appended to
};

// What the shop owes its members now: the balances of the money cards and the visits left on the
// count cards ("次卡"), each text read as its leading number (as every amount is read).
struct Liability {
    double balances = 0;
    double visits = 0;
    int members = 0;
    bool operator==(const Liability&) const = default;
};

struct Operator {
    qint64 id = 0; // identity, as a member's
    QString name;
    QString password; // as stored: a hash, or a plain text of an earlier version
    bool administrator = false;
    bool operator==(const Operator&) const = default;
};

// The outcome of a change to an operator, checked inside the write against what is stored then.
enum class OperatorChange {
    Done,
    Gone,              // no operator of that identity (removed meanwhile, by another program)
    LastAdministrator, // the change would leave no operator with the administrator right
    Failed,
};

// Why a write transaction could not begin.
enum class WriteStart {
    Ready,
    Missing,
    Damaged,
    HistoryDamaged, // the members are usable but their history is not: nothing may change
    Failed,         // anything else (a full disk, a lost connection, a lock not granted in time)
};

// All-or-nothing changes to members with their history entries. Everything written in it is
// made durable by commit() or by nothing at all, after a crash or a power cut too. Without a
// successful commit() the destructor rolls everything back. After any failed call the
// transaction is rolled back: later calls fail and commit() returns false.
class WriteTransaction {
  public:
    virtual ~WriteTransaction() = default;

    // The member of identity id, read now; from here to the end of the transaction no other
    // writer (thread, process or counter) can change or remove it. nullopt when there is no
    // such member (e.g. removed by another counter) or it cannot be read.
    virtual std::optional<Member> member(qint64 id) = 0;
    // The first member, in position order, holding card, with its position now, read and held
    // as member() holds it; nullopt when none holds it. A member added with that card by another
    // writer before this transaction commits makes add() or commit() fail rather than both being
    // kept.
    virtual std::optional<MemberAt> memberWithCard(const QString& card) = 0;

    // Writes every field of the member of identity member.id. member then holds the values as
    // stored. False when the member is gone or the write failed.
    virtual bool update(Member& member) = 0;
    // Appends a member after the last one; member.id receives its identity and member the
    // values as stored.
    virtual bool add(Member& member) = 0;
    // Removes the member of identity id for good; every later member's position drops by one.
    virtual bool remove(qint64 id) = 0;
    // Appends one history entry (stored as the history keeps it, chained to the latest entry).
    virtual bool appendHistory(const HistoryEntry& entry) = 0;

    // Makes everything durable; false (and everything rolled back) when it could not be.
    virtual bool commit() = 0;
    // After commit() returned false: true when the change may have been made all the same (the
    // connection was lost while committing and the outcome could not be looked up yet). The
    // storage finds out later, naming the change by operationId(); until then neither success
    // nor failure may be shown for it.
    virtual bool outcomeUnknown() const { return false; }
    virtual QString operationId() const { return {}; }
    // After a failed call: why, in the storage's own words (a server's reason); empty when the
    // program's own message says it, and when nothing failed (e.g. a member that is not there).
    virtual QString failureText() const { return {}; }
};

class Storage {
  public:
    virtual ~Storage() = default;

    // --- members -------------------------------------------------------------------------
    // Makes the member data ready (opens it unless it is open already).
    virtual Open openMembers() = 0;
    // -1 when the member data is not ready or cannot be read.
    virtual int memberCount() = 0;
    // The members at positions from..to (clamped to 1..memberCount), in position order, read
    // as one consistent picture. False when they cannot be read.
    virtual bool readMembers(int from, int to, const std::function<void(const MemberAt&)>& fn) = 0;
    // The member of identity id and its position now; nullopt when there is no such member, or
    // when it could not be read: *unreadable (when given) tells the two apart.
    virtual std::optional<MemberAt> memberById(qint64 id, bool* unreadable = nullptr) = 0;
    // The first member at or after fromPosition whose field key equals value exactly.
    virtual Lookup findMember(Key key, const QString& value, int fromPosition = 1) = 0;

    // Begins a write transaction on the members and their history; on failure nullptr and the
    // reason in *status (when given).
    virtual std::unique_ptr<WriteTransaction> beginWrite(WriteStart* status = nullptr) = 0;
    // What the shop owes over every member, as of one moment; false when it cannot be read.
    virtual bool liability(Liability* owed) = 0;

    // --- history -------------------------------------------------------------------------
    virtual HistoryAccess historyAccess() = 0;
    // Entries matching filter: how many (-1 when they cannot be read), and a window of them,
    // newest first (by time, then the latest written first), the first offset skipped, at most
    // limit given (no limit when negative).
    virtual qint64 countHistory(const HistoryFilter& filter) = 0;
    virtual bool readHistory(const HistoryFilter& filter, qint64 offset, qint64 limit,
                             const std::function<void(const HistoryEntry&)>& fn) = 0;
    // Every entry in the order the history holds them, the first appended first: the order of
    // record, which the times need not follow (a clock set back). False when they cannot be read.
    virtual bool readHistoryInOrder(const std::function<void(const HistoryEntry&)>& fn) = 0;

    // --- operators -----------------------------------------------------------------------
    // Every operator in insertion order.
    virtual Open readOperators(QList<Operator>* operators) = 0;
    // Replaces the stored password of the operator of identity stored.id with password, only
    // while that record still holds stored.name and stored.password (read in the same write).
    virtual bool replaceOperatorPassword(const Operator& stored, const QString& password) = 0;

    // --- backup --------------------------------------------------------------------------
    // Writes operators, members and history, consistent with each other (as of one moment), into
    // the existing empty folder as the local table files ("gly.dat", "thy.dat" and the history
    // file), each checked after it was written: the backup folder's format.
    virtual bool copyTablesTo(const QString& folder) = 0;

    // --- what an operator is told ------------------------------------------------------------
    // Why the data is not Ready, in this storage's own words; empty when the local files'
    // messages say it.
    virtual QString unavailableText() const { return {}; }
};

} // namespace quorvel::storage
