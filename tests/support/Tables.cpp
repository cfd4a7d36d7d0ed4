/*
 * Builds an operator table through the shared RecordStore, and reads the records of a table file's
 * companion back through a separate store, so reading does not touch the tables open in the shared
 * one.
 */
#include "tests/support/Tables.h"

#include "store/RecordStore.h"
#include "text/Gbk.h"

namespace quorvel::test {

bool makeOperatorTable(const QString& path, const QList<OperatorRow>& rows) {
    RecordStore& store = RecordStore::instance();
    // Closing everything first means creation starts with no table open. The ID field is created
    // but no row writes it. A step that fails returns false at once.
    store.closeAll();
    QList<FieldDef> fields = {{QStringLiteral("ID"), TextField, 50},
                              {QStringLiteral("管理员名称"), TextField, 50},
                              {QStringLiteral("管理员密码"), TextField, 50},
                              {QStringLiteral("管理员权限"), LogicalField, 20}};
    if (!store.createTable(path, fields) || !store.openTable(path) || !store.setPassword(kTablePassword))
        return false;
    for (const OperatorRow& r : rows) {
        if (!store.addBlankRecord() || !store.writeField(QStringLiteral("管理员名称"), r.name) ||
            !store.writeField(QStringLiteral("管理员密码"), r.password) ||
            !store.writeFlag(QStringLiteral("管理员权限"), r.administrator))
            return false;
    }
    store.closeAll();
    return true;
}

QList<QStringList> recordsInside(const QString& tablePath, const QList<FieldDef>& fields) {
    RecordStore store;
    if (!store.openTable(tablePath, kTablePassword))
        return {{QStringLiteral("unreadable")}};
    if (!store.holdsCompanion())
        return {};
    QList<QStringList> out;
    // Each record is put at the front of the list, so out ends up in the reverse of the order the
    // callback receives them. Each value is decoded from GBK.
    if (!store.attachCompanion(tablePath, fields) ||
        !store.readCompanionRecords({}, QString(), 0, -1, [&](int, std::span<const QByteArrayView> values) {
            QStringList record;
            for (QByteArrayView v : values)
                record.append(fromGbk(v.toByteArray()));
            out.prepend(record);
        }))
        return {{QStringLiteral("unreadable")}};
    return out;
}

} // namespace quorvel::test
