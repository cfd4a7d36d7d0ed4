#pragma once
// Reads a CSV file from outside: UTF-8 with or without a byte-order mark, or GBK (what a
// spreadsheet on Chinese Windows saves), told apart by whether the bytes read as UTF-8. Fields
// as RFC 4180 has them; rows ended by CR LF, LF or CR. Capped in bytes, rows, columns and field
// length, and refused when the bytes are not text in either encoding.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace quorvel::sheets {

struct CsvLimits {
    qint64 maxFileBytes = qint64(256) << 20;
    int maxRows = 1'048'576;
    int maxColumns = 256;
    int maxFieldLength = 32767;
};

enum class CsvEncoding { Utf8WithMark, Utf8, Gbk };

enum class CsvError {
    None,
    Unreadable, // missing, not a regular file, an I/O error
    TooLarge,   // more bytes, rows, columns or a longer field than the caps
    NotText,    // neither UTF-8 nor GBK text (control bytes, invalid sequences)
    Malformed,  // a quoted field that never ends
};

struct CsvRead {
    CsvError error = CsvError::None;
    CsvEncoding encoding = CsvEncoding::Utf8;
    QList<QStringList> rows; // blank lines left out
    bool ok() const { return error == CsvError::None; }
};

CsvRead readCsv(const QString& path, const CsvLimits& limits = {});
CsvRead readCsvBytes(const QByteArray& bytes, const CsvLimits& limits = {});

// A field as a spreadsheet meant it: a text kept as text by ="…", or a leading apostrophe that
// stops a spreadsheet from running the text as a formula, is taken off.
QString csvCellText(const QString& field);

QString csvErrorText(CsvError error);

} // namespace quorvel::sheets
