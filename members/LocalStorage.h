#pragma once
// The members, their history and the operators in the local table files of the run directory,
// kept by the program-wide RecordStore: "thy.dat" with its history attached, and "gly.dat".
//
// Every call takes the store's lock for its own duration and makes the table it needs current,
// as the member operations always have; a write transaction holds the lock from its start to its
// end, so no list load, card check or query on another thread moves the current record inside it.
#include "store/Storage.h"

#include <memory>

namespace quorvel::members {

class LocalStorage final : public storage::Storage {
  public:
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

    bool copyTablesTo(const QString& folder) override;
};

// The storage the program's member operations use: the one installed, or the local tables.
storage::Storage& memberStorage();
// Installs storage for the rest of the program's life (nullptr: the local tables again).
void installMemberStorage(std::shared_ptr<storage::Storage> storage);

} // namespace quorvel::members
