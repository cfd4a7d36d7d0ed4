#pragma once
// The rows every export writes, whatever the file's format: the member list (every member in
// record order, the fields but "ID") and the history entries (newest first, their thirteen shown
// values), each headed by its field names. A format opens a writer for the header; the rows are
// read once and handed to it one at a time, so that nothing is held whole in memory.
#include "members/History.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace quorvel::members::exports {

class RowWriter {
  public:
    virtual ~RowWriter() = default;
    virtual void write(const QStringList& cells) = 0;
    // Puts the file in place whole; false (and no file) when anything of it failed.
    virtual bool commit() = 0;
};
// A writer of a file with this header; nullptr when none can be started.
using OpenWriter = std::function<std::unique_ptr<RowWriter>(const QStringList& header)>;
// A source of rows: gives every row to fn; false when it could not read them.
using RowSource = std::function<bool(const std::function<void(const QStringList&)>&)>;

// Every row of rows under header, into the writer open makes; *written receives the rows written.
bool writeRows(const QStringList& header, const RowSource& rows, const OpenWriter& open,
               qint64* written = nullptr);

// Every member of the member table (opened as the lists open it); *rows receives the members
// written.
bool writeMembers(const OpenWriter& open, int* rows = nullptr);
// The entries matching filter. The history must be attached (history::withHistory).
bool writeHistory(RecordStore& store, const history::Filter& filter, const OpenWriter& open,
                  qint64* rows = nullptr);
// The field names of the history's shown values.
QStringList historyHeader();

} // namespace quorvel::members::exports
