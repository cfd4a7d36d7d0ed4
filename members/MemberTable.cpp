/*
 * Finds, opens, checks and creates the member table through the shared RecordStore, and turns
 * failed opens into operator messages. Member operations open it through openMemberTableQuietly.
 * That function first waits for any background check started by checkMemberTableAhead, then holds
 * the store's lock while it makes the member file current. A settings flag, set at a first start
 * without a table and cleared at creation, lets a missing table be reported as never made rather
 * than lost. After its first check for an existing file, createMemberTable builds,
 * password-protects and closes the table, and returns ProgramEnds.
 */
#include "members/MemberTable.h"
#include "members/LocalStorage.h"

#include "config/Dialogs.h"
#include "config/Program.h"
#include "config/RunDirectory.h"
#include "config/Settings.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QThread>
#include <QTimer>

namespace quorvel::members {

namespace {
// Set at a first start that found no member table, cleared when the table is made: a table
// missing while it is set was never made; otherwise it was, and has been lost.
const settings::Key kMemberDataPending{QStringLiteral("会员数据待建立"), QString()};
} // namespace

bool memberDataWasCreated() {
    return !settings::readFlag(kMemberDataPending);
}

// The flag is written only when no table file exists; otherwise the settings are left untouched.
void noteFirstStart() {
    if (!QFile::exists(memberTablePath()))
        settings::writeFlag(kMemberDataPending, true);
}

QString memberTablePath() {
    return runPath(kMemberTableFile);
}

QList<FieldDef> memberFields() {
    QList<FieldDef> fields;
    for (const QString& name :
         {kFieldId, kFieldCard, kFieldName, kFieldGender, kFieldPhone, kFieldType, kFieldVisits,
          kFieldBalance, kFieldOperator, kFieldPoints, kFieldSignUp, kFieldSwipes})
        fields.append(FieldDef{name, TextField, kFieldLength});
    // Members are looked up by card number (every lookup) and by name or phone (the query) only.
    for (FieldDef& f : fields)
        f.searched = f.name == kFieldCard || f.name == kFieldName || f.name == kFieldPhone;
    return fields;
}

OpenResult openMemberTableQuietly() {
    const QString path = memberTablePath();
    if (!QFile::exists(path))
        return OpenResult::Missing;
    // The wait comes before the lock is taken, so the lock is not held while a background
    // verification finishes.
    awaitMemberTableCheck();
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    // The usual case, open and current, without cleaning up the path first (every swipe asks).
    if (store.currentFile().compare(path, Qt::CaseInsensitive) == 0)
        return OpenResult::Ready;
    if (store.isOpen(path)) {
        if (store.currentFile().compare(path, Qt::CaseInsensitive) == 0)
            return OpenResult::Ready;
        // Open but not current (left open beside a just-opened operator table): start afresh.
        store.closeAll();
    }
    // The operator table has the same password: only a file with the member fields will do.
    return store.openReplacingCurrent(path, kTablePassword, memberFields()) ? OpenResult::Ready
                                                                            : OpenResult::Damaged;
}

void checkMemberTableAhead() {
    const QString path = memberTablePath();
    if (!QFile::exists(path))
        return;
    RecordStore::instance().verifyFileInBackground(path, kTablePassword);
}

void awaitMemberTableCheck() {
    RecordStore& store = RecordStore::instance();
    const QString path = memberTablePath();
    if (!store.checkRunning(path))
        return;
    // Stops nesting: a wait started from inside the event loop below, e.g. by a timer, blocks
    // plainly instead of starting a second loop.
    static bool waitingWithEvents = false; // GUI thread only
    QCoreApplication* app = QCoreApplication::instance();
    const bool gui = app && QThread::currentThread() == app->thread();
    // Off the GUI thread, inside such a loop already, or while this thread holds the store's lock,
    // the wait blocks without running events.
    if (!gui || waitingWithEvents || RecordStore::Lock::heldHere()) {
        store.waitForCheck(path);
        return;
    }
    waitingWithEvents = true;
    QEventLoop loop;
    QTimer poll;
    // The check is polled every 2 ms; the loop quits on the first tick that finds it finished.
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!store.checkRunning(path))
            loop.quit();
    });
    poll.start();
    // Tested again after the timer starts, so the loop is skipped when the check ended since the
    // first test.
    if (store.checkRunning(path))
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    waitingWithEvents = false;
}

QString openFailureText(OpenResult result) {
    switch (result) {
    case OpenResult::Missing:
        // A missing table splits on the flag: while it is still set, the not-created text sends
        // the operator to the initialisation button.
        return memberDataWasCreated() ? kTableMissing : kTableNotCreated;
    case OpenResult::Damaged:
        return kTableDamaged;
    case OpenResult::Ready:
        break;
    }
    return {};
}

bool openMemberTable(QWidget* parent) {
    const OpenResult result = openMemberTableQuietly();
    if (result == OpenResult::Ready)
        return true;
    showMessage(parent, openFailureText(result));
    return false;
}

CreateOutcome createMemberTable(QWidget* parent) {
    RecordStore& store = RecordStore::instance();
    const QString path = memberTablePath();
    // An existing file is opened, with the result ignored, and reported; its data is not changed.
    if (QFile::exists(path)) {
        store.openTable(path, kTablePassword, memberFields());
        showMessage(parent, kTableAlreadyExists, MessageIcon::Information);
        return CreateOutcome::AlreadyExisted;
    }
    if (!store.createTable(path, memberFields())) {
        store.closeAll();
        return CreateOutcome::ProgramEnds;
    }
    bool protectedOk = false;
    // Whether or not createTable left the file encrypted, it must end up opening with
    // kTablePassword, or the creation counts as failed.
    if (store.isEncrypted(path)) {
        protectedOk = store.openTable(path, kTablePassword);
    } else if (store.openTable(path)) {
        if (store.setPassword(kTablePassword)) {
            store.openTable(path, kTablePassword);
            protectedOk = true;
        }
    }
    store.closeAll();
    if (!protectedOk) {
        // An unprotected table would never open again: remove it, and do not report success.
        QFile::remove(path);
        return CreateOutcome::ProgramEnds;
    }
    // The pending flag is cleared only if it is set, so a table missing later reads as lost.
    if (!memberDataWasCreated())
        settings::writeFlag(kMemberDataPending, false);
    if (askOkCancel(
            parent,
            QStringLiteral("软件数据初始化成功\r\n重新启动生效\r\n自动重启点击【确定】否则点击【取消】"),
            MessageIcon::Question))
        program::startDetached(program::siblingExecutable(program::kMainProgram));
    // Closed again after the question. This path returns ProgramEnds whether the operator picks OK
    // or Cancel.
    store.closeAll();
    return CreateOutcome::ProgramEnds;
}

QString openFailureText(storage::Open open) {
    if (open != storage::Open::Ready) {
        // The storage's own unavailability text, when it gives one, comes before the generic
        // missing and damaged texts.
        const QString own = memberStorage().unavailableText();
        if (!own.isEmpty())
            return own;
    }
    switch (open) {
    case storage::Open::Missing:
        return kTableMissing;
    case storage::Open::Damaged:
        return kTableDamaged;
    case storage::Open::Ready:
        break;
    }
    return {};
}

QString memberDataFailureText(storage::Open open) {
    if (open == storage::Open::Ready)
        return {};
    // Only the local file storage goes through OpenResult, so a table never made is told apart
    // from a lost one; anything but Missing counts as Damaged there. Other storages use the
    // storage::Open overload.
    if (dynamic_cast<LocalStorage*>(&memberStorage()))
        return openFailureText(open == storage::Open::Missing ? OpenResult::Missing : OpenResult::Damaged);
    return openFailureText(open);
}

namespace {
// Reads the store's current record, so the caller must have placed it first. The ten values come
// in list order (columns 1..10), and only column 8 differs between the two lists.
QStringList cells(const RecordStore& store, const QString& column8) {
    return {store.readField(kFieldCard),    store.readField(kFieldName), store.readField(kFieldGender),
            store.readField(kFieldPhone),   store.readField(kFieldType), store.readField(kFieldVisits),
            store.readField(kFieldBalance), store.readField(column8),    store.readField(kFieldPoints),
            store.readField(kFieldSignUp)};
}
} // namespace

QStringList addListCells(const RecordStore& store) {
    return cells(store, kFieldOperator);
}

QStringList swipeListCells(const RecordStore& store) {
    return cells(store, kFieldSwipes);
}

} // namespace quorvel::members
