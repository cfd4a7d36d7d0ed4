#pragma once
// Member list and history exports as Excel workbooks (.xlsx) with typed cells: card and phone
// numbers as text (a spreadsheet keeps "000123" and 13800138000 as written), money and counts as
// numbers, times as date-times; a bold header row held at the top, columns as wide as their texts.
// Written to a temporary file beside the target and put in place whole, or not at all.
#include "members/ExportRows.h"
#include "members/History.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace quorvel::xlsx {

// Every member of the member table, in record order, the fields but "ID" headed by their names.
bool exportMembers(const QString& path, int* rows = nullptr);
// The history entries matching filter, newest first. The history must be attached.
bool exportHistory(RecordStore& store, const QString& path, const members::history::Filter& filter,
                   qint64* rows = nullptr);
// The same from any source of rows: rows(fn) gives every row to fn, false when it could not
// read them (the member data on a database server). Members: the header names their fields.
using RowSource = members::exports::RowSource;
bool exportMembers(const QString& path, const QStringList& header, const RowSource& rows,
                   int* written = nullptr);
bool exportHistory(const QString& path, const RowSource& entries, qint64* written = nullptr);

// A workbook of the history's field names alone (nothing recorded yet).
bool writeHistoryHeaderOnly(const QString& path);

} // namespace quorvel::xlsx
