/*
 * Builds a fully logged-in application over operator and member tables in a temporary run folder,
 * for GUI tests of the member pages, and reads back the history a run folder stores. The
 * constructor swaps in test settings: a cheap password hash, the temporary folder as run
 * directory, and a program starter that always reports success. start() writes both tables, runs
 * the optional beforeLogin hook, starts the Application and logs in through the login window's own
 * widgets. settle() and runDialog() let a test wait out the background worker and act on a modal
 * dialog that blocks its opener's click. The destructor drains the worker, deletes the windows and
 * undoes each test setting.
 */
#include "tests/members/PagesFixture.h"

#include "app/Application.h"
#include "app/LoginWindow.h"
#include "app/MainWindow.h"
#include "config/Program.h"
#include "config/RunDirectory.h"
#include "members/AddPage.h"
#include "members/History.h"
#include "members/MemberWorker.h"
#include "members/SwipePage.h"
#include "store/RecordStore.h"
#include "text/PasswordHash.h"
#include "ui_LoginWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QTimer>

namespace quorvel::test {

// Looks in the member table's file first: when it opens with the table password and reports a
// companion, recordsInside reads the entries from it with the history's fields. Only otherwise is
// the separate mxjl.dat file of an earlier release read.
QList<QStringList> storedEntries(const QString& folder) {
    const QString members = folder + QStringLiteral("/thy.dat");
    if (QFile::exists(members)) {
        // A local RecordStore object, separate from RecordStore::instance(), used only to probe
        // the file.
        RecordStore probe;
        if (probe.openTable(members, kTablePassword) && probe.holdsCompanion())
            return recordsInside(members, members::history::historyFields());
    }
    // A folder of an earlier release: the history's own file.
    const QString path = folder + QStringLiteral("/mxjl.dat");
    // Left empty when neither file holds a history, which is how an absent history differs from
    // the unreadable marker below.
    QList<QStringList> out;
    if (!QFile::exists(path))
        return out;
    RecordStore store;
    // A single-cell {"unreadable"} row marks a file that exists but does not open with the
    // history's fields, so a caller can tell it from an empty history.
    if (!store.openTable(path, kTablePassword, members::history::historyFields()))
        return {{QStringLiteral("unreadable")}};
    // Records are numbered from 1 to recordCount() inclusive, and goToRecord must come before each
    // readRecord.
    for (int n = 1; n <= store.recordCount(); ++n) {
        store.goToRecord(n);
        out.append(store.readRecord());
    }
    return out;
}

// mxjl.dat counts as a history as soon as it exists, even unopened; only without it is the member
// table probed.
bool holdsHistory(const QString& folder) {
    if (QFile::exists(folder + QStringLiteral("/mxjl.dat")))
        return true;
    RecordStore probe;
    return probe.openTable(folder + QStringLiteral("/thy.dat"), kTablePassword) && probe.holdsCompanion();
}

PagesFixture::PagesFixture() {
    // The pages' tests log in and confirm many times; the password hash's own cost is
    // exercised where the passwords are tested.
    password::setIterationsForTesting(1000);
    // The application resolves its files through the run directory, so thy.dat and gly.dat are
    // read from the temporary folder.
    setRunDirectory(m_dir.path());
    // Every start request reports success without reaching the real starter, whatever path it is
    // given.
    program::setStarterForTesting([](const QString&) { return true; });
    m_boxes = std::make_unique<MessageBoxWatcher>();
}

PagesFixture::~PagesFixture() {
    // The worker is drained before the application is destroyed, and again after the deferred
    // deletions, because those deletions may post further work.
    MemberWorker::instance().waitIdle();
    m_app.reset();
    // Deletes widgets queued with deleteLater while the application was torn down, so none outlive
    // the fixture.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    MemberWorker::instance().waitIdle();
    // The remaining steps undo the test settings of the constructor and of start(), leaving shared
    // state clean for the next fixture.
    RecordStore::instance().setWriteHookForTesting(nullptr);
    RecordStore::instance().closeAll();
    m_boxes.reset();
    program::setStarterForTesting({});
    setRunDirectory(QString());
    password::setIterationsForTesting(0);
}

bool PagesFixture::start(const QList<OperatorRow>& operators, const QList<MemberRow>& members,
                         const QString& login, const QString& password) {
    // Both tables are written before the Application exists, so it finds them when it starts.
    if (!makeOperatorTable(operatorPath(), operators) || !makeMemberTable(memberPath(), members))
        return false;
    // A hook set by the test can alter the folder here, after the tables are written but before
    // the program reads anything.
    if (beforeLogin)
        beforeLogin();
    m_app = std::make_unique<Application>();
    m_app->start();
    LoginWindow* loginWindow = m_app->loginWindow();
    // A null login window means the application did not reach the login step; start() then reports
    // failure.
    if (!loginWindow)
        return false;
    auto& ui = loginWindow->ui();
    // findText returns -1 for a login the combo box does not list, which leaves no user selected.
    ui.组合框_用户名->setCurrentIndex(ui.组合框_用户名->findText(login));
    ui.编辑框_登录密码->setText(password);
    // checkLogin is called directly rather than through a button; a successful login is recognised
    // only by mainWindow() becoming non-null.
    loginWindow->checkLogin();
    if (!m_app->mainWindow())
        return false;
    // Focus moves are only visible in the active window.
    QApplication::setActiveWindow(m_app->mainWindow());
    // Message boxes raised during startup and login are forgotten, so a test sees only its own.
    m_boxes->clear();
    return true;
}

// Dereferenced without a check: main(), add() and swipe() are valid only after start() returned
// true.
MainWindow& PagesFixture::main() const {
    return *m_app->mainWindow();
}

AddPage& PagesFixture::add() const {
    return *main().addPage();
}

SwipePage& PagesFixture::swipe() const {
    return *main().swipePage();
}

void PagesFixture::settle() {
    // A hand-over may post more work (a list load hands over a batch, then reads the next):
    // go on until a round of the GUI's events leaves the worker with nothing to do.
    MemberWorker& worker = MemberWorker::instance();
    // quiet counts consecutive rounds in which the worker stayed idle after the GUI ran its
    // events; any busy round resets it to 0, and two idle rounds in a row end the loop.
    for (int quiet = 0; quiet < 2;) {
        worker.waitIdle();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        quiet = worker.isIdle() ? quiet + 1 : 0;
    }
}

PagesFixture::DialogEnd PagesFixture::runDialog(QAbstractButton* opener, const QString& objectName,
                                                const std::function<void(QDialog*)>& act) {
    DialogEnd end = DialogEnd::NeverShown;
    // The timer keeps firing inside the dialog's modal event loop, because opener->click() does
    // not return until that dialog closes.
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(w);
            if (!dialog || dialog->objectName() != objectName || !dialog->isVisible())
                continue;
            poll.stop();
            act(dialog);
            // end is captured by reference, so the value set here is what runDialog returns once
            // click() comes back.
            end = dialog->isVisible() ? DialogEnd::LeftOpen : DialogEnd::Closed;
            if (end == DialogEnd::LeftOpen)
                dialog->reject();
            return;
        }
    });
    poll.start();
    // When no dialog with that object name appears, click() returns without the timer finding one
    // and end stays NeverShown.
    opener->click();
    return end;
}

} // namespace quorvel::test
