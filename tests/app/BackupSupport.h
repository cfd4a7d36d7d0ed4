#pragma once
// What the backup, restore and history tests share: a folder chooser that answers from a list,
// the tables read record by record, and a folder's exact state for "left as it was" checks.
#include "config/Dialogs.h"
#include "store/RecordStore.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace quorvel::test {

struct MemberRow;
QList<MemberRow> twoMembers();

// Every record of a table file, read through a store of its own; empty when it does not open.
QList<QStringList> records(const QString& path, const QList<FieldDef>& fields);
// The history of the run or backup folder dir, oldest first: inside its member table, or, before
// that is made, the earlier release's file of its own.
QList<QStringList> historyIn(const QString& dir);
// A history file as an earlier release kept it beside the member table of folder: "mxjl.dat",
// holding one top-up entry of member 2 per call (appended when the file is there). The member
// table's file is not written.
bool makeOldHistoryFile(const QString& folder);

// What a folder holds, entry by entry and recursively: kind, permission bits and bytes. Two
// equal states mean nothing was added, removed, renamed, changed or re-permissioned.
struct FolderEntry {
    char kind = '?'; // 'f' file, 'd' folder, 'p' FIFO, 'l' link, '?' other
    unsigned mode = 0;
    QByteArray bytes; // a file's bytes, a link's target
    bool operator==(const FolderEntry&) const = default;
};
using FolderState = QMap<QString, FolderEntry>;
FolderState folderState(const QString& folder);
// The differences, for a failure message.
QString describeDifference(const FolderState& before, const FolderState& after);

// A tmpfs of its own (the test runs as root) for the lifetime of the object.
class SmallDisk {
  public:
    SmallDisk() = default;
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk();
    bool mount(const QString& where, QString* why);
    // Fills the disk, then gives back about leave bytes.
    bool fillLeaving(qint64 leave);
    void release();

  private:
    QString m_where;
    bool m_mounted = false;
};

class FolderAnswer : public PlatformDialogs {
  public:
    FolderAnswer() { setPlatformDialogs(this); }
    ~FolderAnswer() override { setPlatformDialogs(nullptr); }
    bool chooseFolder(QWidget*, const QString&, const QString&, QString* chosen) override {
        ++asked;
        if (answers.isEmpty() || answers.first().isEmpty())
            return false;
        *chosen = answers.takeFirst();
        return true;
    }
    QStringList answers;
    int asked = 0;
};

} // namespace quorvel::test
