/*
 * Carries out the two transfer buttons between this counter's tables and the saved server. Each
 * button checks the administrator right and the saved server, then asks the operator. It then
 * builds a ServerStorage of its own, separate from the installed one, connects it and does the
 * work inside runWhileBusy. Messages are shown only after the worker thread has ended.
 * uploadLocalTables reads the local storage under the record store's lock, and uploadOutcomeText
 * turns an Upload's status into the text shown.
 */
#include "app/ServerTransfer.h"

#include "app/DataBackup.h"
#include "app/OperatorTable.h"
#include "config/Dialogs.h"
#include "members/LocalStorage.h"
#include "server/ServerSettings.h"
#include "store/RecordStore.h"
#include "text/Numbers.h"

#include <QDir>
#include <QEventLoop>
#include <QProgressDialog>
#include <QThread>

#include <memory>

namespace quorvel::servertransfer {

namespace {

// Runs work on a thread of its own while the window goes on drawing itself behind a busy
// indication that takes every click (nothing else may change the data meanwhile).
void runWhileBusy(QWidget* parent, const QString& text, const std::function<void()>& work) {
    // The range 0..0 makes the dialog a busy indicator, and the empty cancel text leaves it with
    // no cancel button. autoClose and autoReset are off, so it stays up until close().
    QProgressDialog busy(text, QString(), 0, 0, parent);
    busy.setObjectName(QStringLiteral("进度框_服务器数据"));
    busy.setWindowTitle(QStringLiteral("请稍候"));
    busy.setWindowModality(Qt::ApplicationModal);
    busy.setMinimumDuration(0);
    busy.setAutoClose(false);
    busy.setAutoReset(false);
    busy.show();
    // The local event loop keeps the window painting until the thread's finished signal quits it.
    // wait() then makes sure the thread has ended before it is destroyed, which matters because
    // work captures the caller's locals by reference.
    QEventLoop loop;
    std::unique_ptr<QThread> thread(QThread::create(work));
    QObject::connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
    thread->start();
    loop.exec();
    thread->wait();
    busy.close();
}

// The saved server, or nothing (the operator told why).
std::optional<QString> savedServer(QWidget* parent) {
    const QString server = server::serverSetting();
    if (server.isEmpty()) {
        showMessage(parent, kNoServerSavedText, MessageIcon::Error);
        return std::nullopt;
    }
    return server;
}

} // namespace

server::ServerStorage::Upload uploadLocalTables(server::ServerStorage& target) {
    members::LocalStorage local;
    // The store's lock across every read: the members, their history and the operators as of
    // one moment.
    RecordStore::Lock lock(RecordStore::instance());
    // uploadFrom reads through local while the lock is held, so members, history and operators
    // come from the same state.
    return target.uploadFrom(local);
}

QString uploadOutcomeText(const server::ServerStorage::Upload& up, server::Failure failure) {
    using Up = server::ServerStorage::Upload;
    switch (up.status) {
    case Up::Done:
        // %1 to %3 take the counts. The three sums are formatted with numberToText and filled into
        // %4 to %6 by one arg call.
        return kUploadDoneText.arg(up.operators)
            .arg(up.members)
            .arg(up.entries)
            .arg(numberToText(up.balances), numberToText(up.visits), numberToText(up.points));
    case Up::NotEmpty:
        return kUploadNotEmptyText;
    case Up::SourceUnreadable:
        return kUploadSourceUnreadableText;
    case Up::DuplicateCards: {
        QStringList shown;
        // At most the first ten cards are named, and a blank card is shown by its own label. With
        // 14 duplicates, ten are listed and then the total 14.
        for (const QString& card : up.duplicateCards.mid(0, 10))
            shown.append(card.isEmpty() ? QStringLiteral("（空白卡号）") : card);
        QString list = shown.join(QStringLiteral("、"));
        if (up.duplicateCards.size() > shown.size())
            list += QStringLiteral(" 等 %1 个卡号").arg(up.duplicateCards.size());
        return kUploadDuplicateCardsText.arg(list);
    }
    case Up::Mismatch:
        return kUploadMismatchText;
    case Up::Unknown:
        return kUploadUnknownText;
    // WriteFailed falls through to the failed text, which gets the target's failure reason on a
    // second line when one is known.
    case Up::WriteFailed:
        break;
    }
    return failure == server::Failure::None
               ? kUploadFailedText
               : kUploadFailedText + QStringLiteral("\r\n") + server::failureText(failure);
}

void uploadToServer(QWidget* parent, const std::optional<QString>& password) {
    if (!backup::loggedInOperatorIsAdministrator()) {
        showMessage(parent, kNoRightText, MessageIcon::Error);
        return;
    }
    const std::optional<QString> conninfo = savedServer(parent);
    if (!conninfo || !askOkCancel(parent, kUploadQuestion.arg(*conninfo), MessageIcon::Question))
        return;
    // This storage is local to the call and ends with it, so it leaves the installed server
    // storage untouched.
    server::ServerStorage target(*conninfo, server::counterName(), password);
    server::Failure connected = server::Failure::None;
    server::ServerStorage::Upload up;
    // If connect fails, up keeps its default status. The connection check below runs first, so
    // that default is never reported as an outcome.
    runWhileBusy(parent, kUploadWorkingText, [&] {
        connected = target.connect();
        if (connected == server::Failure::None)
            up = uploadLocalTables(target);
    });
    if (connected != server::Failure::None) {
        showMessage(parent, kUploadNoConnectionText.arg(server::failureText(connected)), MessageIcon::Error);
        return;
    }
    // Done is shown as information, and Unknown as a warning because the upload may have
    // completed. Every other status is shown as an error.
    showMessage(parent, uploadOutcomeText(up, target.lastFailure()),
                up.status == server::ServerStorage::Upload::Done      ? MessageIcon::Information
                : up.status == server::ServerStorage::Upload::Unknown ? MessageIcon::Warning
                                                                      : MessageIcon::Error);
}

void copyFromServer(QWidget* parent, const std::optional<QString>& password) {
    if (!backup::loggedInOperatorIsAdministrator()) {
        showMessage(parent, kNoRightText, MessageIcon::Error);
        return;
    }
    const std::optional<QString> conninfo = savedServer(parent);
    if (!conninfo)
        return;
    QString chosen;
    if (!platformDialogs().chooseFolder(parent, kCopyFolderTitle, QDir::homePath(), &chosen) ||
        !askOkCancel(parent, kCopyQuestion.arg(*conninfo), MessageIcon::Question))
        return;
    server::ServerStorage source(*conninfo, server::counterName(), password);
    // The operator table's field definitions let the copied operators be written in the local
    // table's form.
    source.setOperatorTableFields(operators::fieldList());
    server::Failure connected = server::Failure::None;
    bool done = false;
    QString made;
    runWhileBusy(parent, kCopyWorkingText, [&] {
        connected = source.connect();
        // The copy is for this machine's tables: restored, it is used as they are, not the server.
        if (connected == server::Failure::None)
            done = backup::backUpFrom(source, chosen, kCopyFolderPrefix, {server::kServerKey.name}, &made);
    });
    if (connected != server::Failure::None) {
        showMessage(parent, kCopyNoConnectionText.arg(server::failureText(connected)), MessageIcon::Error);
        return;
    }
    // When the source reports no failure, the fault is taken to lie with the chosen folder, hence
    // the hint to check that it can be written.
    if (!done) {
        const server::Failure lost = source.lastFailure();
        showMessage(parent,
                    lost == server::Failure::None
                        ? kCopyFailedText + QStringLiteral("\r\n") + kCopyFolderHintText
                        : kCopyFailedText + QStringLiteral("\r\n") + server::failureText(lost),
                    MessageIcon::Error);
        return;
    }
    // made is the folder that backUpFrom created under the chosen one, shown with native
    // separators.
    showMessage(parent, kCopyDoneText.arg(QDir::toNativeSeparators(made)), MessageIcon::Information);
}

} // namespace quorvel::servertransfer
