/*
 * Reads the member table or the history and passes each row to a writer made by the caller's
 * OpenWriter. The rows go through writeRows, which opens the writer with the header, counts the
 * rows and commits. writeMembers holds the store's lock for the whole read.
 */
#include "members/ExportRows.h"

#include "members/MemberTable.h"
#include "text/Gbk.h"

namespace quorvel::members::exports {

bool writeMembers(const OpenWriter& open, int* rows) {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    // The lock stays held until the file is committed, so the fields and the records come from one
    // state of the table.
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
    // A table with no field but ID gives no file.
    if (header.isEmpty())
        return false;
    qint64 written = 0;
    const bool done = writeRows(
        header,
        [&](const std::function<void(const QStringList&)>& fn) {
            QStringList cells;
            // Records are numbered from 1. One cells list is reused for every record, and only the
            // kept columns are decoded from GBK.
            return store.readRecords(1, store.recordCount(),
                                     [&](int, std::span<const QByteArrayView> values) {
                                         cells.clear();
                                         for (int c : columns)
                                             cells.append(fromGbk(values[std::size_t(c)].toByteArray()));
                                         fn(cells);
                                     });
        },
        open, &written);
    if (done && rows)
        *rows = int(written);
    return done;
}

bool writeHistory(RecordStore& store, const history::Filter& filter, const OpenWriter& open, qint64* rows) {
    return writeRows(
        historyHeader(),
        [&](const std::function<void(const QStringList&)>& fn) {
            return history::forEachEntry(store, filter, fn);
        },
        open, rows);
}

bool writeRows(const QStringList& header, const RowSource& rows, const OpenWriter& open, qint64* written) {
    const std::unique_ptr<RowWriter> out = open(header);
    if (!out)
        return false;
    qint64 n = 0;
    // A history entry's values end with its check value, which is for the program's own check.
    const qsizetype width = header.size();
    const bool read = rows([&](const QStringList& cells) {
        // Cells beyond the header's width are dropped: with a 13-name header, a 14-value history
        // entry loses its last value.
        out->write(cells.size() > width ? cells.mid(0, width) : cells);
        ++n;
    });
    // On a failed read the writer is destroyed without a commit, and *written is left unchanged.
    if (!read || !out->commit())
        return false;
    if (written)
        *written = n;
    return true;
}

QStringList historyHeader() {
    QStringList header;
    // The first ColumnCount fields name the shown values; any fields after them get no header.
    for (const FieldDef& f : history::historyFields().mid(0, history::ColumnCount))
        header.append(f.name);
    return header;
}

} // namespace quorvel::members::exports
