/*
 * Backs up the data, restores it and restarts the member history behind the settings page's
 * buttons. Each action is allowed only when the logged-in operator's record in the storage in use
 * carries the administrator flag. backUpFrom writes into a folder ending in .part, copying the
 * tables, the settings file with the chosen keys blanked, and the picture folder. It syncs that
 * folder and only then renames it, so an unfinished backup never bears the final name. The button
 * functions add the folder choice, a wait cursor and the messages, and map the outcomes of restore
 * and of the history restart to those messages.
 */
#include "app/DataBackup.h"

#include "app/OperatorTable.h"
#include "config/ConfigFile.h"
#include "config/Dialogs.h"
#include "config/Pictures.h"
#include "config/RunDirectory.h"
#include "members/History.h"
#include "members/HistoryRestart.h"
#include "members/LocalStorage.h"
#include "members/MemberConfirmation.h"
#include "members/MemberTable.h"
#include "members/Session.h"
#include "store/RecordStore.h"
#include "text/SafeFile.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace quorvel::backup {

namespace {

const QString kFolderPrefix = QStringLiteral("会员数据备份_");
const QString kPartSuffix = QStringLiteral(".part");

bool flush(const QString& path, bool directory = false) {
    // O_DIRECTORY lets a folder be synced too, which makes a rename inside it durable; a failed
    // open or fsync returns false.
    const int fd =
        ::open(QFile::encodeName(path).constData(), directory ? (O_RDONLY | O_DIRECTORY) : O_RDONLY);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// A copy of a regular file (never a FIFO or a device, which would hang or never end), synced
// to the disk before it counts.
bool copyFlushed(const QString& from, const QString& to) {
    return copyRegularFile(from, to);
}

QString freeFolderName(const QDir& parent, const QString& prefix) {
    const QString stem = prefix + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HHmmss"));
    QString name = stem;
    // Also skipping names whose .part folder exists keeps mkdir from meeting a leftover; with stem
    // and stem.part both taken, the loop tries stem_2, then stem_3.
    for (int n = 2; parent.exists(name) || parent.exists(name + kPartSuffix); ++n)
        name = stem + QStringLiteral("_%1").arg(n);
    return name;
}

} // namespace

bool loggedInOperatorIsAdministrator() {
    // The operators of the storage in use: the local table, or the database server's.
    QList<storage::Operator> all;
    // Any result but Ready, an unreadable table included, counts as no right.
    if (members::memberStorage().readOperators(&all) != storage::Open::Ready)
        return false;
    const QString me = loggedInOperator();
    // The first operator with the logged-in name decides; later records with the same name are
    // never looked at.
    for (const storage::Operator& op : all)
        if (op.name == me)
            return op.administrator;
    return false;
}

bool backUp(const QString& parent, QString* made) {
    return backUpFrom(members::memberStorage(), parent, kFolderPrefix, {}, made);
}

bool backUpFrom(storage::Storage& from, const QString& parent, const QString& prefix,
                const QStringList& clearedKeys, QString* made) {
    const QDir parentDir(parent);
    // An empty path is refused outright because QDir treats it as the current directory.
    if (parent.isEmpty() || !parentDir.exists())
        return false;
    const QString name = freeFolderName(parentDir, prefix);
    const QString part = parentDir.filePath(name + kPartSuffix);
    // mkdir fails on an existing folder, so the free name from freeFolderName matters here.
    if (!QDir().mkdir(part))
        return false;
    bool ok = true;
    {
        // The tables as of one moment, each checked once written; the settings file as it is.
        ok = from.copyTablesTo(part);
        const QString settings = runPath(kConfigFileName);
        const QString settingsCopy = QDir(part).filePath(kConfigFileName);
        // A restore needs every file. No settings file reads as the defaults, and so does an
        // empty one: that is what the backup holds then.
        if (ok && QFile::exists(settings)) {
            ok = copyFlushed(settings, settingsCopy);
            // Keys are blanked in the copy only, and the live settings file stays as it is; once a
            // write fails, ok is false and the remaining keys are skipped.
            for (const QString& key : clearedKeys)
                ok = ok && storeProfileString(settingsCopy, kSettingsSection, key, QString()) ==
                               ProfileWrite::Written;
            ok = ok && flush(settingsCopy);
        } else if (ok) {
            // Opening for writing creates the empty file a restore requires, since the settings
            // file is one of requiredBackupFiles.
            ok = QFile(settingsCopy).open(QIODevice::WriteOnly) && flush(settingsCopy);
        }
        // The pictures the settings name travel with them.
        ok = ok && pictures::copyPictureFolder(runDirectory(), part);
    }
    const QString folder = parentDir.filePath(name);
    // The contents are synced, then the folder is renamed, then the parent is synced so the new
    // name itself reaches the disk; short-circuiting means no rename is attempted after a failed
    // sync.
    ok = ok && flush(part, true) && QDir().rename(part, folder) && flush(parent, true);
    if (!ok) {
        // Whatever was written so far under the .part name is deleted, and made is left untouched.
        QDir(part).removeRecursively();
        return false;
    }
    if (made)
        *made = folder;
    return true;
}

namespace {
// A database server that cannot be used now says why; nothing to say on the local tables, or
// while the server answers.
QString serverAwayText() {
    storage::Storage& storage = members::memberStorage();
    // An empty unavailableText marks the local tables; a server that opens its members now is
    // answering, so no reason is given.
    if (storage.unavailableText().isEmpty() || storage.openMembers() == storage::Open::Ready)
        return {};
    return storage.unavailableText();
}
} // namespace

void backUpData(QWidget* parent) {
    if (!loggedInOperatorIsAdministrator()) {
        // Operators that could not be read are no missing right.
        const QString away = serverAwayText();
        showMessage(parent, away.isEmpty() ? kNoRightText : away, MessageIcon::Error);
        return;
    }
    QString chosen;
    if (!platformDialogs().chooseFolder(parent, QStringLiteral("选择存放备份的文件夹"), QDir::homePath(),
                                        &chosen))
        return;
    QString made;
    // The cursor is restored before any message box, so the box does not show the wait cursor.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const bool done = backUp(chosen, &made);
    QApplication::restoreOverrideCursor();
    if (!done) {
        const QString away = serverAwayText();
        showMessage(parent, away.isEmpty() ? kBackupFailedText : kBackupFailedOnServerText + away,
                    MessageIcon::Error);
        return;
    }
    showMessage(parent, kBackupDoneText.arg(QDir::toNativeSeparators(made)), MessageIcon::Information);
}

bool restoreData(QWidget* parent) {
    // Here an unreadable operator table gives the no-right text; no server reason is looked up.
    if (!loggedInOperatorIsAdministrator()) {
        showMessage(parent, kNoRightText, MessageIcon::Error);
        return false;
    }
    QString chosen;
    if (!platformDialogs().chooseFolder(parent, QStringLiteral("选择要恢复的备份文件夹"), QDir::homePath(),
                                        &chosen))
        return false;
    // Checked before the question, so an unusable folder is refused without asking; the second
    // line names the file when the check found one.
    const BackupCheck check = checkBackup(chosen);
    if (!check.ok) {
        showMessage(parent,
                    check.file.isEmpty()
                        ? kNotABackupText
                        : kNotABackupText + QStringLiteral("\r\n") + kBackupFileWantingText.arg(check.file),
                    MessageIcon::Error);
        return false;
    }
    if (!askOkCancel(parent, kRestoreQuestion, MessageIcon::Warning))
        return false;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QString kept;
    const RestoreOutcome outcome = restore(chosen, &kept);
    QApplication::restoreOverrideCursor();
    // Only Restored goes on to the success message and the true that makes the caller start the
    // program again.
    switch (outcome) {
    case RestoreOutcome::Unchanged:
        showMessage(parent, kRestoreFailedText, MessageIcon::Error);
        return false;
    case RestoreOutcome::PartlyMovedBack:
        // The current files are not all back where they were: starting again on a mix would
        // be worse than stopping to let someone put the kept ones back.
        showMessage(parent, kRestorePartlyFailedText.arg(QDir::toNativeSeparators(kept)), MessageIcon::Error);
        return false;
    case RestoreOutcome::Restored:
        break;
    }
    showMessage(parent, kRestoreDoneText.arg(QDir::toNativeSeparators(kept)), MessageIcon::Information);
    return true;
}

void restartHistoryData(QWidget* parent) {
    using members::history::RestartOutcome;
    if (!loggedInOperatorIsAdministrator()) {
        showMessage(parent, kNoHistoryRightText, MessageIcon::Error);
        return;
    }
    // Shows the message for an outcome that stops the work and returns true; Due and Restarted
    // return false so the caller carries on. The same lambda judges both the check before the
    // question and the restart's own result.
    auto refused = [&](RestartOutcome found) {
        switch (found) {
        case RestartOutcome::HistorySound:
            showMessage(parent, kHistorySoundText, MessageIcon::Information);
            return true;
        case RestartOutcome::NoHistory:
            showMessage(parent, kNoHistoryText, MessageIcon::Information);
            return true;
        case RestartOutcome::MembersMissing:
            showMessage(parent, members::openFailureText(members::OpenResult::Missing));
            return true;
        case RestartOutcome::MembersDamaged:
            showMessage(parent, members::openFailureText(members::OpenResult::Damaged));
            return true;
        case RestartOutcome::Failed:
            showMessage(parent, kHistoryRestartFailedText, MessageIcon::Error);
            return true;
        case RestartOutcome::Due:
        case RestartOutcome::Restarted:
            break;
        }
        return false;
    };
    if (refused(members::history::checkHistoryForRestart()))
        return;
    if (!askOkCancel(parent, kRestartHistoryQuestion, MessageIcon::Warning))
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QString setAside;
    // setAside receives the path under which the damaged history was kept, which the success
    // message shows.
    const RestartOutcome outcome = members::history::restartHistory(&setAside);
    QApplication::restoreOverrideCursor();
    if (refused(outcome))
        return;
    showMessage(parent, kHistoryRestartedText.arg(QDir::toNativeSeparators(setAside)),
                MessageIcon::Information);
}

} // namespace quorvel::backup
