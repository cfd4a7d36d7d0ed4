#pragma once
// The member data on a database server shared by several counters, behind the same interface
// as the local table files. One connection per storage, opened on first use and opened again by
// the next call after it broke. A write transaction locks the rows it reads (SELECT ... FOR
// UPDATE); its history entries are chained on this counter's own chain, under a lock on that
// chain's head row, taken last.
//
// A commit carries an operation id written in the same transaction. When the connection drops
// while COMMIT is under way, the id is looked up on a new connection once the old session is
// gone: commit() returns true only when the change is there. When that cannot be checked (the
// server is still away), commit() returns false, lastCommitUnknown() says so, and
// resolvePending() reports the outcome later.
#include "members/History.h"
#include "server/Pg.h"
#include "store/RecordStore.h"
#include "store/Storage.h"

#include <QString>

#include <map>
#include <mutex>
#include <optional>

namespace quorvel::server {

class ServerStorage final : public storage::Storage {
  public:
    // counter: this counter's name, recorded with every history entry.
    ServerStorage(QString conninfo, QString counter, std::optional<QString> password = std::nullopt);
    ~ServerStorage() override;

    // Connects (if not connected) and makes or checks the tables; the reason when that fails.
    Failure connect(QString* detail = nullptr);
    Failure lastFailure() const;
    // The last failure in words an operator understands.
    QString unavailableText() const override;

    storage::Open openMembers() override;
    int memberCount() override;
    bool readMembers(int from, int to, const std::function<void(const storage::MemberAt&)>& fn) override;
    std::optional<storage::MemberAt> memberById(qint64 id, bool* unreadable = nullptr) override;
    storage::Lookup findMember(storage::Key key, const QString& value, int fromPosition = 1) override;
    std::unique_ptr<storage::WriteTransaction> beginWrite(storage::WriteStart* status = nullptr) override;
    bool liability(storage::Liability* owed) override;

    storage::HistoryAccess historyAccess() override;
    qint64 countHistory(const storage::HistoryFilter& filter) override;
    bool readHistory(const storage::HistoryFilter& filter, qint64 offset, qint64 limit,
                     const std::function<void(const storage::HistoryEntry&)>& fn) override;
    bool readHistoryInOrder(const std::function<void(const storage::HistoryEntry&)>& fn) override;

    storage::Open readOperators(QList<storage::Operator>* operators) override;
    bool replaceOperatorPassword(const storage::Operator& stored, const QString& password) override;
    // The takings of the days from..to (inclusive) per counter and for all counters together,
    // from the history entries alone; false when they cannot be read.
    struct CounterTotals {
        std::map<QString, members::history::Totals> perCounter;
        members::history::Totals all;
    };
    bool totalsPerCounter(const QDate& from, const QDate& to, CounterTotals* totals);

    // Appends an operator (the user-management program and the first start on a new server).
    bool addOperator(storage::Operator& op);
    // Sets the name, the password (when given: as stored, a hash) and the right of the operator
    // of identity id; removes it. Refused when it is gone, or when no administrator would be
    // left: checked inside the write, with every other operator write waiting meanwhile.
    storage::OperatorChange changeOperator(qint64 id, const QString& name,
                                           const std::optional<QString>& password, bool administrator);
    storage::OperatorChange removeOperator(qint64 id);

    // Writes the server's data as the local table files of a backup folder. The operator
    // table's fields belong to the operator table's owner, which sets them first; without them
    // the copy fails.
    bool copyTablesTo(const QString& folder) override;
    void setOperatorTableFields(const QList<FieldDef>& fields);

    // Copies source's operators, members and history into this server's empty database in one
    // transaction, checking counts and sums against the source before committing.
    struct Upload {
        enum Status { Done, NotEmpty, SourceUnreadable, DuplicateCards, WriteFailed, Mismatch, Unknown };
        Status status = WriteFailed;
        // DuplicateCards: each card number held by more than one member, in the order found.
        QStringList duplicateCards;
        int operators = 0;
        int members = 0;
        qint64 entries = 0;
        double balances = 0, visits = 0, points = 0;
    };
    Upload uploadFrom(storage::Storage& source);

    // The last commit() that returned false could not learn whether the server applied it.
    bool lastCommitUnknown() const;
    QString lastOperationId() const;
    struct Resolved {
        QString operationId;
        bool done = false;
    };
    // Looks up the commits whose outcome was unknown; each one found is reported once. Waits
    // (up to some seconds) for a lingering old session to end, on a connection of its own and
    // without holding up the storage's other calls: for a thread of its own.
    QList<Resolved> resolvePending();
    QStringList pending() const;

    // Runs just before COMMIT is sent (a test stops the server there).
    void setBeforeCommitForTesting(std::function<void()> hook);

    // A commit whose outcome is not known yet: its id, and the server session that was sending it.
    struct Pending {
        QString operationId;
        qint64 backend = 0;
        QString backendStart;
    };

  private:
    class Tx;
    Failure connectLocked(QString* detail);
    // Runs a read, once more on a new connection when the old one turned out broken.
    bool readLocked(const std::function<bool()>& read);
    // One operator write (sql on $1 = id, then p's values) in a transaction of its own, after
    // the checks; keepsRight: the operator holds the administrator right afterwards.
    storage::OperatorChange writeOperator(qint64 id, bool keepsRight, const char* sql, const Params& p);

    mutable std::recursive_mutex m_mutex;
    QString m_conninfo;
    QString m_counter;
    std::optional<QString> m_password;
    PgConnection m_connection;
    QString m_backendStart;
    Failure m_failure = Failure::None;
    QList<Pending> m_pending;
    bool m_lastUnknown = false;
    QString m_lastOperation;
    std::function<void()> m_beforeCommit;
    QList<FieldDef> m_operatorFields;
};

} // namespace quorvel::server
