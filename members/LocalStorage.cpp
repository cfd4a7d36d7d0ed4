#include "members/LocalStorage.h"

#include "config/RunDirectory.h"
#include "members/History.h"
#include "members/MemberConfirmation.h"
#include "members/MemberTable.h"
#include "store/RecordStore.h"
#include "text/Gbk.h"

#include <QDir>
#include <QFile>

#include <mutex>

namespace quorvel::members {

using namespace storage;

namespace {

Open openOf(OpenResult r) {
    switch (r) {
    case OpenResult::Ready:
        return Open::Ready;
    case OpenResult::Missing:
        return Open::Missing;
    case OpenResult::Damaged:
        break;
    }
    return Open::Damaged;
}

// A member's fields in the member table's field order, after "ID".
constexpr QString Member::*kMemberFields[] = {
    &Member::card,   &Member::name,   &Member::gender,  &Member::phone,
    &Member::type,   &Member::visits, &Member::balance, &Member::operatorName,
    &Member::points, &Member::signUp, &Member::swipes,
};
constexpr int kMemberFieldCount = int(std::size(kMemberFields));

// Field positions (1-based) of kMemberFields in the member table.
constexpr int position(int i) {
    return PosCard + i;
}

// The current record as a member.
Member currentMember(const RecordStore& store) {
    Member m;
    m.id = store.currentRecordId();
    const QStringList values = store.readRecord();
    for (int i = 0; i < kMemberFieldCount; ++i)
        m.*kMemberFields[i] = values.value(position(i) - 1);
    return m;
}

const QString& keyField(Key key) {
    switch (key) {
    case Key::Name:
        return kFieldName;
    case Key::Phone:
        return kFieldPhone;
    case Key::Card:
        break;
    }
    return kFieldCard;
}

// The member of identity id made the current record, read afresh; false when it is gone.
bool goToMember(RecordStore& store, qint64 id) {
    return id > 0 && store.goToRecordId(id) != 0;
}

class LocalWriteTransaction final : public WriteTransaction {
  public:
    // Every read and write here makes its member current first: the record current before is
    // not read again when another counter has written meanwhile.
    explicit LocalWriteTransaction(RecordStore& store)
        : m_store(store), m_tx(store, RecordStore::Transaction::Current::Replaced) {}
    bool isActive() const { return m_tx.isActive(); }

    std::optional<Member> member(qint64 id) override {
        if (!usable() || !goToMember(m_store, id))
            return std::nullopt;
        return held(currentMember(m_store));
    }

    std::optional<MemberAt> memberWithCard(const QString& card) override {
        const int record = usable() ? m_store.goToFirst(kFieldCard, card) : 0;
        if (record == 0)
            return std::nullopt;
        return MemberAt{record, held(currentMember(m_store))};
    }

    bool update(Member& member) override {
        if (!usable())
            return fail();
        // The member as read in this transaction, when it is still the current record: nobody
        // else can have written it since, the transaction holds the store and the file.
        const bool current = m_held && m_held->id == member.id && m_store.currentRecordId() == member.id;
        if (!current && !goToMember(m_store, member.id))
            return fail();
        const Member stored = current ? *m_held : currentMember(m_store);
        // Only what changed, in one statement.
        QList<std::pair<int, QString>> changes;
        for (int i = 0; i < kMemberFieldCount; ++i)
            if (stored.*kMemberFields[i] != member.*kMemberFields[i])
                changes.append({position(i), member.*kMemberFields[i]});
        if (!m_store.modifyFields(changes))
            return fail();
        member = held(currentMember(m_store));
        return true;
    }

    bool add(Member& member) override {
        if (!usable())
            return fail();
        QStringList values(PosCard - 1 + kMemberFieldCount);
        values[PosId - 1] = QStringLiteral("0");
        for (int i = 0; i < kMemberFieldCount; ++i)
            values[position(i) - 1] = member.*kMemberFields[i];
        if (!m_store.appendRecord(values))
            return fail();
        member = held(currentMember(m_store));
        return member.id != 0 || fail();
    }

    bool remove(qint64 id) override {
        // Marked and purged together: the record is either still there or gone for good.
        m_held.reset();
        if (!usable() || !goToMember(m_store, id) || !m_store.deleteRecord() || !m_store.purgeDeleted())
            return fail();
        return true;
    }

    bool appendHistory(const HistoryEntry& entry) override {
        QStringList values = entry.mid(0, history::ColumnCount);
        while (values.size() < history::ColumnCount)
            values.append(QString());
        return (usable() && history::appendChainedEntry(m_store, values)) || fail();
    }

    bool commit() override {
        if (!usable())
            return false;
        m_done = true;
        return m_tx.commit();
    }

  private:
    bool usable() const { return !m_failed && !m_done && m_tx.isActive(); }
    bool fail() {
        m_failed = true;
        m_held.reset();
        m_tx.rollback();
        return false;
    }
    const Member& held(Member m) {
        m_held = std::move(m);
        return *m_held;
    }

    RecordStore& m_store;
    RecordStore::Transaction m_tx;
    bool m_failed = false;
    bool m_done = false;
    std::optional<Member> m_held; // the member last read or written, the current record then
};

// The history as a read needs it: the members current and their history attached.
template <typename Fn> HistoryAccess withEntries(Fn&& fn) {
    const history::Access a = history::withHistory(std::forward<Fn>(fn));
    switch (a) {
    case history::Access::Ready:
        return HistoryAccess::Ready;
    case history::Access::NoHistory:
        return HistoryAccess::NoHistory;
    case history::Access::MembersMissing:
        return HistoryAccess::MembersMissing;
    case history::Access::MembersDamaged:
        return HistoryAccess::MembersDamaged;
    case history::Access::HistoryDamaged:
        break;
    }
    return HistoryAccess::HistoryDamaged;
}

} // namespace

Open LocalStorage::openMembers() {
    return openOf(openMemberTableQuietly());
}

int LocalStorage::memberCount() {
    awaitMemberTableCheck(); // before the lock: other threads keep the store meanwhile
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    return openMemberTableQuietly() == OpenResult::Ready ? store.recordCount() : -1;
}

bool LocalStorage::readMembers(int from, int to, const std::function<void(const MemberAt&)>& fn) {
    awaitMemberTableCheck(); // before the lock: other threads keep the store meanwhile
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    if (openMemberTableQuietly() != OpenResult::Ready)
        return false;
    // One statement for the range, under one hold of the lock, so the range is one picture of
    // the table; the store's current record stays where it is.
    return store.readIdentifiedRecords(from, to, [&](int record, qint64 id, std::span<const QByteArrayView> values) {
        MemberAt at{record, Member{}};
        at.member.id = id;
        for (int i = 0; i < kMemberFieldCount && position(i) <= int(values.size()); ++i) {
            const QByteArrayView v = values[std::size_t(position(i) - 1)];
            at.member.*kMemberFields[i] = fromGbk(v.data(), v.size());
        }
        fn(at);
    });
}

std::optional<MemberAt> LocalStorage::memberById(qint64 id, bool* unreadable) {
    awaitMemberTableCheck(); // before the lock: other threads keep the store meanwhile
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    const bool opened = openMemberTableQuietly() == OpenResult::Ready;
    if (unreadable)
        *unreadable = !opened;
    if (!opened || id <= 0)
        return std::nullopt;
    const int record = store.goToRecordId(id);
    if (record == 0)
        return std::nullopt;
    return MemberAt{record, currentMember(store)};
}

Lookup LocalStorage::findMember(Key key, const QString& value, int fromPosition) {
    awaitMemberTableCheck(); // before the lock: other threads keep the store meanwhile
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    Lookup lookup;
    lookup.open = openOf(openMemberTableQuietly());
    if (lookup.open != Open::Ready)
        return lookup;
    // One read lock for the search and the count: one picture of the table, and no commit of
    // another counter between them.
    RecordStore::ReadSnapshot snapshot(store);
    int next = 0;
    // Found first, counted after: a commit of another counter is followed once, without reading
    // again the record the search replaces.
    const int record = store.goToFirst(keyField(key), value, std::max(fromPosition, 1), &next);
    lookup.memberCount = store.recordCount();
    if (record < 1 || record > lookup.memberCount)
        return lookup;
    lookup.found = MemberAt{record, currentMember(store)};
    lookup.nextPosition = next;
    return lookup;
}

std::unique_ptr<WriteTransaction> LocalStorage::beginWrite(WriteStart* status) {
    awaitMemberTableCheck(); // before the lock: other threads keep the store meanwhile
    WriteStart ignored;
    WriteStart& s = status ? *status : ignored;
    RecordStore& store = RecordStore::instance();
    // The lock from the open to the transaction's own: the member table stays current.
    RecordStore::Lock lock(store);
    switch (openMemberTableQuietly()) {
    case OpenResult::Missing:
        s = WriteStart::Missing;
        return nullptr;
    case OpenResult::Damaged:
        s = WriteStart::Damaged;
        return nullptr;
    case OpenResult::Ready:
        break;
    }
    if (!history::attachHistory()) {
        s = history::historyFileUnusable() ? WriteStart::HistoryDamaged : WriteStart::Failed;
        return nullptr;
    }
    auto tx = std::make_unique<LocalWriteTransaction>(store);
    if (!tx->isActive()) {
        s = WriteStart::Failed;
        return nullptr;
    }
    s = WriteStart::Ready;
    return tx;
}

bool LocalStorage::liability(storage::Liability* owed) {
    awaitMemberTableCheck(); // before the lock: other threads keep the store meanwhile
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    if (openMemberTableQuietly() != OpenResult::Ready)
        return false;
    *owed = history::liabilityNow(store);
    return true;
}

HistoryAccess LocalStorage::historyAccess() {
    return withEntries([](RecordStore&) {});
}

qint64 LocalStorage::countHistory(const HistoryFilter& filter) {
    qint64 count = -1;
    withEntries([&](RecordStore& store) { count = history::countEntries(store, filter); });
    return count;
}

bool LocalStorage::readHistory(const HistoryFilter& filter, qint64 offset, qint64 limit,
                               const std::function<void(const HistoryEntry&)>& fn) {
    bool read = false;
    withEntries([&](RecordStore& store) {
        if (limit < 0 && offset == 0) {
            read = history::forEachEntry(store, filter,
                                         [&](const QStringList& e) { fn(e.mid(0, history::ColumnCount)); });
            return;
        }
        const QList<QStringList> entries = history::readEntries(store, filter, offset, limit);
        for (const QStringList& e : entries)
            fn(e.mid(0, history::ColumnCount));
        read = true;
    });
    return read;
}

bool LocalStorage::readHistoryInOrder(const std::function<void(const HistoryEntry&)>& fn) {
    bool read = false;
    QList<HistoryEntry> entries;
    // No history yet: nothing to give, nothing wrong.
    if (withEntries([&](RecordStore& store) {
            // Given the latest record first.
            read = store.readCompanionRecords(
                {}, QString(), 0, -1, [&](int, std::span<const QByteArrayView> values) {
                    HistoryEntry e;
                    for (int i = 0; i < history::ColumnCount && i < int(values.size()); ++i)
                        e.append(fromGbk(values[i].toByteArray()));
                    entries.append(e);
                });
        }) == HistoryAccess::NoHistory)
        return true;
    if (!read)
        return false;
    for (auto e = entries.crbegin(); e != entries.crend(); ++e)
        fn(*e);
    return true;
}

Open LocalStorage::readOperators(QList<Operator>* operators) {
    operators->clear();
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    const Open open = openOf(openOperatorTableQuietly());
    if (open != Open::Ready)
        return open;
    // One read lock for the count and every record: the operators program may remove one
    // meanwhile, which must not read as a damaged table.
    RecordStore::ReadSnapshot snapshot(store);
    const int count = store.recordCount();
    for (int i = 1; i <= count; ++i) {
        if (!store.goToRecord(i))
            return Open::Damaged;
        operators->append({store.currentRecordId(), store.readField(operatorFields::kName),
                           store.readField(operatorFields::kPassword),
                           store.readFlag(operatorFields::kRight)});
    }
    return Open::Ready;
}

bool LocalStorage::replaceOperatorPassword(const Operator& stored, const QString& password) {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    if (openOperatorTableQuietly() != OpenResult::Ready)
        return false;
    RecordStore::Transaction tx(store);
    // Read again inside the write: another program may have changed the operator meanwhile.
    if (!tx.isActive() || !goToMember(store, stored.id) ||
        store.readField(operatorFields::kName) != stored.name ||
        store.readField(operatorFields::kPassword) != stored.password)
        return false;
    return store.writeField(operatorFields::kPassword, password) && tx.commit();
}

bool LocalStorage::copyTablesTo(const QString& folder) {
    RecordStore& store = RecordStore::instance();
    // One hold of the lock across the copies: this program changes none of them in between.
    RecordStore::Lock lock(store);
    for (const QString& name : {kOperatorTableFile, kMemberTableFile, history::kHistoryFile}) {
        const QString source = runPath(name);
        // Without the operator or the member table there is nothing a restore could use.
        if (!QFile::exists(source)) {
            if (name == history::kHistoryFile)
                continue;
            return false;
        }
        if (!store.copyTableFile(source, QDir(folder).filePath(name), kTablePassword))
            return false;
    }
    return true;
}

namespace {
std::mutex g_installMutex;
std::shared_ptr<Storage> g_installed;
} // namespace

Storage& memberStorage() {
    static LocalStorage local;
    std::lock_guard guard(g_installMutex);
    return g_installed ? *g_installed : local;
}

void installMemberStorage(std::shared_ptr<Storage> storage) {
    std::lock_guard guard(g_installMutex);
    g_installed = std::move(storage);
}

} // namespace quorvel::members
