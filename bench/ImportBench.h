#pragma once
// The import of a member list of n members from an .xlsx workbook into an empty table: reading
// the file, checking every row, writing them all in one transaction with their entries.
#include <QString>

namespace quorvel::bench {

// Prepares the workbook from the cached table of n members under workDir (untimed) and registers
// the benchmark; false when the preparation failed.
bool registerImportBenchmarks(const QString& workDir, const QString& cachedTable, int n);

} // namespace quorvel::bench
