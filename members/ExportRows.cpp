#include "members/ExportRows.h"

#include "members/MemberTable.h"
#include "text/Gbk.h"

namespace quorvel::members::exports {

bool writeMembers(const OpenWriter& open, int* rows) {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    if (openMemberTableQuietly() != OpenResult::Ready)
        return false;
    const QList<FieldDef> fields = store.fields();
    QStringList header;
    QList<int> columns;
    for (int i = 0; i < fields.size(); ++i) {
        // "ID" always holds "0": it tells the reader nothing.
        if (fields[i].name == kFieldId)
            continue;
        header.append(fields[i].name);
        columns.append(i);
    }
    if (header.isEmpty())
        return false;
    const std::unique_ptr<RowWriter> out = open(header);
    if (!out)
        return false;
    int written = 0;
    QStringList cells;
    const bool read =
        store.readRecords(1, store.recordCount(), [&](int, std::span<const QByteArrayView> values) {
            cells.clear();
            for (int c : columns)
                cells.append(fromGbk(values[std::size_t(c)].toByteArray()));
            out->write(cells);
            ++written;
        });
    if (!read || !out->commit())
        return false;
    if (rows)
        *rows = written;
    return true;
}

bool writeHistory(RecordStore& store, const history::Filter& filter, const OpenWriter& open, qint64* rows) {
    const std::unique_ptr<RowWriter> out = open(historyHeader());
    if (!out)
        return false;
    qint64 written = 0;
    // The check value is for the program's own check.
    const bool read = history::forEachEntry(store, filter, [&](const QStringList& entry) {
        out->write(entry.mid(0, history::ColumnCount));
        ++written;
    });
    if (!read || !out->commit())
        return false;
    if (rows)
        *rows = written;
    return true;
}

QStringList historyHeader() {
    QStringList header;
    for (const FieldDef& f : history::historyFields().mid(0, history::ColumnCount))
        header.append(f.name);
    return header;
}

} // namespace quorvel::members::exports
