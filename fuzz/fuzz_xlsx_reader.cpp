// The readers of spreadsheets the operator brings in, on any bytes: as an .xlsx package and as a
// CSV file, under small caps so that a run explores the caps as well as the parsing.
#include "fuzz/FuzzTarget.h"
#include "text/CsvReader.h"
#include "text/XlsxReader.h"

using namespace quorvel;
using namespace quorvel::sheets;

QUORVEL_FUZZ_TARGET(xlsx_reader) {
    const QByteArray bytes = fuzz::bytesOf(data, size);
    XlsxLimits x;
    x.maxEntries = 64;
    x.maxEntryBytes = 1 << 20;
    x.maxTotalBytes = 2 << 20;
    x.maxRows = 1000;
    x.maxColumns = 32;
    x.maxCells = 5000;
    x.maxSharedStrings = 5000;
    const XlsxRead read = readXlsxBytes(bytes, x);
    // A refused package gives nothing; a read one stays within every cap.
    FUZZ_CHECK(read.ok() || read.sheet.rows.isEmpty());
    FUZZ_CHECK(read.ok() == xlsxErrorText(read.error).isEmpty());
    FUZZ_CHECK(read.sheet.rows.size() <= x.maxRows);
    qint64 cells = 0;
    for (const QList<Cell>& row : read.sheet.rows) {
        FUZZ_CHECK(row.size() <= x.maxColumns);
        cells += row.size();
    }
    FUZZ_CHECK(cells <= x.maxRows * qint64(x.maxColumns));
    FUZZ_CHECK(read.sheet.columnWidths.size() <= x.maxColumns);

    CsvLimits c;
    c.maxRows = 1000;
    c.maxColumns = 32;
    c.maxFieldLength = 256;
    const CsvRead csv = readCsvBytes(bytes, c);
    FUZZ_CHECK(csv.ok() || csv.rows.isEmpty());
    FUZZ_CHECK(csv.rows.size() <= c.maxRows);
    for (const QStringList& row : csv.rows) {
        FUZZ_CHECK(row.size() <= c.maxColumns);
        for (const QString& field : row)
            FUZZ_CHECK(field.size() <= c.maxFieldLength);
    }
    return 0;
}
