#pragma once
// Reads the first worksheet of an .xlsx workbook, a file that comes from outside and is not
// trusted: every part is read through a cap (entries, bytes, packing ratio, rows, columns,
// cells), so that a hostile package cannot make the program use more than a bounded amount of
// memory or time, and nothing is written anywhere.
#include <QByteArray>
#include <QList>
#include <QString>

namespace quorvel::sheets {

struct Cell {
    enum Kind { Empty, Text, Number, Boolean, DateTime, Error };
    Kind kind = Empty;
    // Text as written; a number as numberToText writes it; a date-time "yyyy-MM-dd" (whole
    // days) or "yyyy-MM-dd HH:mm:ss"; a boolean "1" or "0"; an error as the sheet says it.
    QString text;
    double number = 0; // Number, DateTime (the serial day number), Boolean
    bool bold = false;
};

struct Sheet {
    QList<QList<Cell>> rows;    // from the first row on; a missing row is empty, trailing empties cut
    int frozenRows = 0;         // rows held at the top when scrolling
    QList<double> columnWidths; // by column from A; 0 where the sheet sets none
};

struct XlsxLimits {
    int maxEntries = 4096;                    // files in the package
    qint64 maxEntryBytes = qint64(256) << 20; // one part, unpacked
    qint64 maxTotalBytes = qint64(512) << 20; // the parts read, unpacked
    double maxRatio = 300;                    // unpacked / packed, for a part over 4 MiB
    int maxRows = 1'048'576;
    int maxColumns = 256;
    qint64 maxCells = 4'000'000;
    int maxSharedStrings = 2'000'000;
    qint64 maxFileBytes = qint64(256) << 20;
};

enum class XlsxError {
    None,
    Unreadable,       // missing, not a regular file, an I/O error
    NotWorkbook,      // not a zip package, or no worksheet in it
    TooLarge,         // a cap on bytes, entries, rows, columns or cells was reached
    PackedTooDensely, // an entry unpacks to far more than its packed size
    Malformed,        // XML that does not read, a reference out of range
};

struct XlsxRead {
    XlsxError error = XlsxError::None;
    Sheet sheet;
    bool ok() const { return error == XlsxError::None; }
};

XlsxRead readXlsx(const QString& path, const XlsxLimits& limits = {});
XlsxRead readXlsxBytes(const QByteArray& bytes, const XlsxLimits& limits = {});

// The operator's words for a failed read.
QString xlsxErrorText(XlsxError error);

} // namespace quorvel::sheets
