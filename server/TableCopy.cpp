// The server's data as the local table files of a backup folder: for a branch that leaves the
// chain, or for an offline copy. Read as of one moment, written through a store of its own (the
// program's tables stay as they are), each file checked after it was written.
#include "members/History.h"
#include "members/HistoryChain.h"
#include "members/MemberTable.h"
#include "server/Schema.h"
#include "server/ServerStorage.h"

#include <QDir>
#include <QFile>

namespace quorvel::server {

namespace hist = members::history;

namespace {

// Every entry, in the order the server recorded them.
QByteArray entriesInOrder() {
    return QByteArray("SELECT ") + kEntryColumns + " FROM history ORDER BY seq";
}

struct Snapshot {
    QList<storage::Operator> operators;
    QList<QStringList> members; // the eleven stored texts after "ID"
    QList<QStringList> history; // thirteen texts, in the order the server holds them
};

bool writeOperators(const QString& path, const QList<FieldDef>& fields, const Snapshot& s) {
    RecordStore store;
    if (!store.createTable(path, fields) || !store.openTable(path) || !store.setPassword(kTablePassword))
        return false;
    RecordStore::Transaction tx(store);
    for (const storage::Operator& op : s.operators)
        if (!store.addBlankRecord() || !store.writeField(fields[1].name, op.name) ||
            !store.writeField(fields[2].name, op.password) ||
            !store.writeFlag(fields[3].name, op.administrator))
            return false;
    const bool ok = tx.commit();
    store.closeAll();
    return ok;
}

bool writeMembersAndHistory(const QString& folder, const Snapshot& s) {
    const QString path = folder + QStringLiteral("/thy.dat");
    const QList<FieldDef> fields = members::memberFields();
    RecordStore store;
    if (!store.createTable(path, fields) || !store.openTable(path) || !store.setPassword(kTablePassword))
        return false;
    {
        RecordStore::Transaction tx(store);
        for (const QStringList& m : s.members) {
            if (!store.addBlankRecord() || !store.writeField(fields[0].name, QStringLiteral("0")))
                return false;
            for (int i = 0; i < m.size(); ++i)
                if (!store.writeField(fields[i + 1].name, m[i]))
                    return false;
        }
        if (!tx.commit())
            return false;
    }
    // The history inside the member table's own file, as the program keeps it, chained afresh in
    // the server's order: on the server each counter chains its own entries, so their check values
    // do not form the one chain the local history is checked against. A shop that never changed
    // a member has none.
    if (!s.history.isEmpty()) {
        if (!store.attachCompanion(path, hist::historyFields(), hist::historyIndexes()))
            return false;
        RecordStore::Transaction tx(store);
        hist::ChainedAppender entries(store);
        for (const QStringList& e : s.history)
            if (!entries.append(e))
                return false;
        if (!tx.commit())
            return false;
    }
    store.closeAll();
    return true;
}

// Each file opened again as the program opens it, with its own fields, and counted.
bool checkCopy(const QString& folder, const QList<FieldDef>& operatorFields, const Snapshot& s) {
    RecordStore store;
    if (!store.openTable(folder + QStringLiteral("/gly.dat"), kTablePassword, operatorFields) ||
        store.recordCount() != s.operators.size())
        return false;
    if (!store.openTable(folder + QStringLiteral("/thy.dat"), kTablePassword, members::memberFields()) ||
        store.recordCount() != s.members.size())
        return false;
    if (!s.history.isEmpty() && (!store.attachCompanion(folder + QStringLiteral("/thy.dat"),
                                                        hist::historyFields(), hist::historyIndexes()) ||
                                 store.countCompanionRecords({}) != s.history.size()))
        return false;
    store.closeAll();
    return true;
}

} // namespace

bool ServerStorage::readHistoryInOrder(const std::function<void(const storage::HistoryEntry&)>& fn) {
    QList<storage::HistoryEntry> rows;
    {
        std::lock_guard lock(m_mutex);
        const bool read = readLocked([&] {
            rows.clear();
            PgResult r = m_connection.exec(entriesInOrder().constData());
            if (!r.ok())
                return false;
            rows = r.texts();
            return true;
        });
        if (!read)
            return false;
    }
    for (const storage::HistoryEntry& e : rows)
        fn(e);
    return true;
}

void ServerStorage::setOperatorTableFields(const QList<FieldDef>& fields) {
    std::lock_guard lock(m_mutex);
    m_operatorFields = fields;
}

bool ServerStorage::copyTablesTo(const QString& folder) {
    QList<FieldDef> operatorFields;
    Snapshot s;
    {
        std::lock_guard lock(m_mutex);
        operatorFields = m_operatorFields;
        if (operatorFields.size() != 4 || !QDir(folder).exists() || !QDir(folder).isEmpty())
            return false;
        const bool read = readLocked([&] {
            s = Snapshot{};
            // One moment for all three: a change committed meanwhile is in all of them or none.
            if (!m_connection.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY").ok())
                return false;
            PgResult ops =
                m_connection.exec("SELECT id, name, password, administrator FROM operators ORDER BY id");
            PgResult mem =
                m_connection.exec("SELECT card, name, gender, phone, type, visits, balance, operator, "
                                  "points, sign_up, swipes FROM members ORDER BY id");
            PgResult his = m_connection.exec(entriesInOrder().constData());
            m_connection.exec("COMMIT");
            if (!ops.ok() || !mem.ok() || !his.ok())
                return false;
            for (int i = 0; i < ops.rows(); ++i)
                s.operators.append({ops.integer(i, 0), ops.text(i, 1), ops.text(i, 2),
                                    ops.text(i, 3) == QLatin1String("t")});
            s.members = mem.texts();
            s.history = his.texts();
            return true;
        });
        if (!read)
            return false;
    }
    const bool ok = writeOperators(folder + QStringLiteral("/gly.dat"), operatorFields, s) &&
                    writeMembersAndHistory(folder, s) && checkCopy(folder, operatorFields, s);
    if (!ok) // nothing half-written is left to be taken for a backup
        for (const QString& name : QDir(folder).entryList(QDir::Files))
            QFile::remove(folder + QLatin1Char('/') + name);
    return ok;
}

} // namespace quorvel::server
