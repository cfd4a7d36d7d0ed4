/*
 * Reads and changes the operator table held in the shared RecordStore: login checks, the operator
 * list, and edits that must leave at least one administrator. Readers hold a RecordStore::Lock
 * across their walk over records 1..n. Writers open a RecordStore::Transaction and re-read what
 * they change inside it, so a change decided on an older list is refused rather than applied to a
 * moved or removed record. Identities from currentRecordId, not positions, name the operator being
 * changed, and every function expects the operator table to be the store's current table.
 */
#include "app/OperatorTable.h"

#include "config/RunDirectory.h"
#include "text/PasswordHash.h"

namespace quorvel::operators {

QString tablePath() {
    return runPath(kOperatorTableFile);
}

QList<FieldDef> fieldList() {
    // Built entry by entry from four blank entries, as the table's creation always did.
    QList<FieldDef> fields(4);
    fields[0] = {kFieldId, TextField, 50};
    fields[1] = {kFieldName, TextField, 50};
    fields[2] = {kFieldPassword, TextField, 50};
    fields[3].name = kFieldRight;
    fields[3].type = LogicalField;
    return fields;
}

// When record n cannot be reached, for example n = 0 or past the end, a default Operator is
// returned: empty name and no right.
Operator readOperator(RecordStore& store, int n) {
    RecordStore::Lock lock(store);
    Operator op;
    if (!store.goToRecord(n))
        return op;
    op.name = store.readField(kFieldName);
    op.password = store.readField(kFieldPassword);
    op.administrator = store.readFlag(kFieldRight);
    return op;
}

// Records are tried in order and the first exact name match decides, so a later operator of the
// same name is never checked. With no match, the default UnknownName outcome and record 0 come
// back.
CredentialCheck checkCredentials(RecordStore& store, const QString& name, const QString& typed) {
    RecordStore::Lock lock(store);
    CredentialCheck check;
    const int n = store.recordCount();
    for (int i = 1; i <= n; ++i) {
        Operator op = readOperator(store, i);
        if (op.name != name)
            continue;
        check.record = i;
        check.outcome =
            password::verify(op.password, typed) ? Credential::Accepted : Credential::WrongPassword;
        check.op = std::move(op);
        return check;
    }
    return check;
}

// An entry that is already a hash returns true at once. Any mismatch on the re-read, an inactive
// transaction or a failed write returns false without committing.
bool upgradePassword(RecordStore& store, int record, const Operator& verified, const QString& typed) {
    if (password::isHash(verified.password))
        return true;
    // Made before the write begins: the hash is slow and the table need not wait for it.
    const QString hashed = password::hash(typed);
    if (hashed.isEmpty())
        return false;
    RecordStore::Transaction tx(store);
    if (!tx.isActive() || !store.goToRecord(record) || store.readField(kFieldName) != verified.name ||
        store.readField(kFieldPassword) != verified.password)
        return false;
    return store.writeField(kFieldPassword, hashed) && tx.commit();
}

QList<Operator> readAll(RecordStore& store) {
    RecordStore::Lock lock(store);
    QList<Operator> all;
    const int n = store.recordCount();
    for (int i = 1; i <= n; ++i)
        all.append(readOperator(store, i));
    return all;
}

// ids gets one entry per operator, and index i-1 is record i. A 0 marks a record that could not be
// reached, and checkInside later answers Gone for it.
QList<Operator> readAll(RecordStore& store, QList<qint64>* ids) {
    RecordStore::Lock lock(store);
    QList<Operator> all = readAll(store);
    ids->clear();
    for (int i = 1; i <= all.size(); ++i)
        ids->append(store.goToRecord(i) ? store.currentRecordId() : 0);
    return all;
}

namespace {

// Inside the write: the operator of identity id made current, unless the change is refused.
storage::OperatorChange checkInside(RecordStore& store, qint64 id, bool keepsRight) {
    // Administrators other than id are counted over the whole table first; moving to id's record
    // comes last, so the write that follows lands on it. Example: demoting one of two
    // administrators gives others = 1 and goes ahead; demoting the only one gives others = 0 and
    // returns LastAdministrator.
    int others = 0;
    const int n = store.recordCount();
    for (int i = 1; i <= n; ++i) {
        if (!store.goToRecord(i))
            return storage::OperatorChange::Failed;
        if (store.currentRecordId() != id && store.readFlag(kFieldRight))
            ++others;
    }
    if (id <= 0 || store.goToRecordId(id) == 0)
        return storage::OperatorChange::Gone;
    // A removal passes keepsRight = false, so removing an administrator is refused in the same way
    // as taking the right away.
    if (store.readFlag(kFieldRight) && !keepsRight && others == 0)
        return storage::OperatorChange::LastAdministrator;
    return storage::OperatorChange::Done;
}

} // namespace

storage::OperatorChange changeOperator(RecordStore& store, qint64 id, const QString& name,
                                       const QString* passwordHash, bool administrator) {
    RecordStore::Transaction tx(store);
    if (!tx.isActive())
        return storage::OperatorChange::Failed;
    const storage::OperatorChange checked = checkInside(store, id, administrator);
    if (checked != storage::OperatorChange::Done)
        return checked;
    bool ok = store.writeField(kFieldName, name);
    if (passwordHash)
        ok = ok && store.writeField(kFieldPassword, *passwordHash);
    ok = ok && store.writeFlag(kFieldRight, administrator) && tx.commit();
    return ok ? storage::OperatorChange::Done : storage::OperatorChange::Failed;
}

storage::OperatorChange removeOperator(RecordStore& store, qint64 id) {
    RecordStore::Transaction tx(store);
    if (!tx.isActive())
        return storage::OperatorChange::Failed;
    const storage::OperatorChange checked = checkInside(store, id, false);
    if (checked != storage::OperatorChange::Done)
        return checked;
    // Delete, purge and commit all run inside one transaction; a false step skips the commit and
    // returns Failed.
    return store.deleteRecord() && store.purgeDeleted() && tx.commit() ? storage::OperatorChange::Done
                                                                       : storage::OperatorChange::Failed;
}

int administratorCount(const QList<Operator>& all) {
    int count = 0;
    for (const Operator& op : all)
        count += op.administrator ? 1 : 0;
    return count;
}

} // namespace quorvel::operators
