#pragma once
// Putting a backup folder back into the run directory without ever losing the shop's data:
// the folder is checked file by file, every file is copied in under a temporary name, synced
// and checked again, and only then are the current files moved into a dated folder beside the
// tables (kept for good: no restore removes it) and the copies put in their places. A failure
// at any step moves everything back.
#include <QString>
#include <QStringList>

#include <functional>

namespace quorvel::backup {

// The files a backup made by this program holds. The history is optional: a shop that has not
// changed a member yet has none, and neither has a backup made before the history existed.
QStringList requiredBackupFiles();
inline const QString kOptionalBackupFile = QStringLiteral("mxjl.dat");

// Why a folder is not a backup: the first file that is missing, not a regular file, too large,
// left with a journal beside it, or a table that does not open with the tables' password and
// its own table's fields. Empty file name and ok when the folder is a backup.
struct BackupCheck {
    bool ok = false;
    QString file; // the file found wanting
};
BackupCheck checkBackup(const QString& folder);
inline bool isBackup(const QString& folder) {
    return checkBackup(folder).ok;
}

// Where the replaced data goes: "恢复前数据_<yyyy-MM-dd>_<HHmmss>" (with "_2", "_3"... when
// taken) in the run directory.
inline const QString kKeptFolderPrefix = QStringLiteral("恢复前数据_");

enum class RestoreOutcome {
    Restored,        // the backup's files are in place; *kept holds the replaced ones
    Unchanged,       // a step failed and the run directory is as it was
    PartlyMovedBack, // a step failed and putting the current files back failed too: *kept holds them
};
// Replaces the run directory's files by the folder's: every table is closed first. A file the
// backup does not hold (an older backup's history) is moved into the kept folder and not
// replaced. *kept receives the kept folder's path.
RestoreOutcome restore(const QString& folder, QString* kept = nullptr);

// The steps of a restore, for the tests that make each of them fail.
enum class RestoreStep {
    CheckCopy,  // a file has been copied in under its temporary name (path) and synced
    KeepFolder, // the kept folder (path) is about to be made
    MoveAside,  // the current file (path) is about to move into the kept folder
    PutInPlace, // the copy (path) is about to take its final name
    Finish,     // every file is in place; the run directory is about to be synced
};
// Called before each step with the file's name (empty for the folder steps) and the path
// concerned; returning false makes the step fail as an I/O error would. Empty: none.
using RestoreHook = std::function<bool(RestoreStep step, const QString& name, const QString& path)>;
void setRestoreHookForTesting(RestoreHook hook);

} // namespace quorvel::backup
