/*
 * Holds the process-wide server storage and the steps that install, connect and seed it. The
 * shared pointer sits behind a mutex so that current() can be called from worker threads.
 * installStorage hands the same storage to the member operations and to HistoryWindow's counter
 * totals. connect() makes a fresh storage whenever a password is typed and then gives an empty
 * server its first operator. A single PendingWatch timer asks the installed storage every three
 * seconds to resolve pending changes, and it does so off the GUI thread.
 */
#include "app/ServerStart.h"

#include "app/OperatorTable.h"
#include "config/Dialogs.h"
#include "members/HistoryWindow.h"
#include "members/Ledger.h"
#include "members/LocalStorage.h"
#include "server/ServerSettings.h"
#include "server/ServerStorage.h"
#include "text/PasswordHash.h"

#include <QApplication>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <mutex>

namespace quorvel::serverstart {

namespace {

std::mutex g_mutex;
std::shared_ptr<server::ServerStorage> g_server;

// The global is set under the mutex before the member storage and the totals source are switched.
// A null storage also clears the totals source.
void installStorage(std::shared_ptr<server::ServerStorage> s) {
    {
        std::lock_guard guard(g_mutex);
        g_server = s;
    }
    members::installMemberStorage(s);
    if (!s) {
        HistoryWindow::setCounterTotalsSource({});
        return;
    }
    // The totals callback holds only a weak reference, so it does not keep a replaced or
    // uninstalled storage alive. Once that storage is gone, the callback returns false.
    std::weak_ptr<server::ServerStorage> weak = s;
    HistoryWindow::setCounterTotalsSource(
        [weak](const QDate& from, const QDate& to, HistoryWindow::CounterTotals* totals) {
            const std::shared_ptr<server::ServerStorage> server = weak.lock();
            server::ServerStorage::CounterTotals read;
            if (!server || !server->totalsPerCounter(from, to, &read))
                return false;
            totals->perCounter = std::move(read.perCounter);
            totals->all = read.all;
            return true;
        });
}

std::shared_ptr<server::ServerStorage> makeStorage(const std::optional<QString>& password) {
    auto s =
        std::make_shared<server::ServerStorage>(server::serverSetting(), server::counterName(), password);
    // The operator table's fields, for a backup copied from the server.
    s->setOperatorTableFields(operators::fieldList());
    return s;
}

// A new server gets the first operator, with the first password, as a new operator table does.
bool seedOperators(server::ServerStorage& s) {
    // Any result other than Ready counts as failure. A server that already has operators is left
    // alone. The seed password is stored only as its hash, and an empty hash stops the seeding.
    QList<storage::Operator> all;
    if (s.readOperators(&all) != storage::Open::Ready)
        return false;
    if (!all.isEmpty())
        return true;
    storage::Operator seed;
    seed.name = operators::kSeedName;
    seed.password = password::hash(operators::kSeedPassword);
    seed.administrator = true;
    return !seed.password.isEmpty() && s.addOperator(seed);
}

} // namespace

bool configured() {
    return !server::serverSetting().isEmpty();
}

std::shared_ptr<server::ServerStorage> current() {
    std::lock_guard guard(g_mutex);
    return g_server;
}

void install() {
    if (!configured() || current())
        return;
    installStorage(makeStorage(std::nullopt));
}

server::Failure connect(const std::optional<QString>& password) {
    std::shared_ptr<server::ServerStorage> s = current();
    // A typed password makes a storage of its own: the one before may have been refused.
    if (!s || password) {
        s = makeStorage(password);
        installStorage(s);
    }
    const server::Failure f = s->connect();
    if (f != server::Failure::None)
        return f;
    return seedOperators(*s) ? server::Failure::None : s->lastFailure();
}

void uninstall() {
    installStorage(nullptr);
}

QString startFailureText(server::Failure failure) {
    return server::failureText(failure) + QStringLiteral("\r\n会员数据在数据库服务器上，连接上之前不能登录");
}

namespace {

class PendingWatch : public QObject {
  public:
    PendingWatch() {
        m_timer.setInterval(3000);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { look(); });
        m_timer.start();
    }

  private:
    void look() {
        const std::shared_ptr<server::ServerStorage> s = current();
        // m_looking stops a second look-up from starting while one is still running. The flag is
        // cleared on the GUI thread once that look-up's results arrive.
        if (!s || m_looking || s->pending().isEmpty())
            return;
        m_looking = true;
        // The QPointer lets the result handler notice that the watch was destroyed before the
        // handler ran.
        QPointer<PendingWatch> self(this);
        // The look-up waits for the server and for the old session to end: never on the GUI thread.
        QThreadPool::globalInstance()->start([self, s] {
            const QList<server::ServerStorage::Resolved> resolved = s->resolvePending();
            // Results are queued to the application object, so the message boxes open on the GUI
            // thread. Each box is built from the description stored under its operation id.
            QMetaObject::invokeMethod(qApp, [self, resolved] {
                if (self)
                    self->m_looking = false;
                for (const server::ServerStorage::Resolved& r : resolved)
                    showMessage(QApplication::activeWindow(),
                                members::ledger::resolvedText(
                                    members::ledger::takePendingDescription(r.operationId), r.done),
                                MessageIcon::Information);
            });
        });
    }

    QTimer m_timer;
    bool m_looking = false;
};

} // namespace

void watchPendingOutcomes() {
    // One watch is made on the first call and never deleted; later calls do nothing.
    static PendingWatch* watch = nullptr;
    if (!watch)
        watch = new PendingWatch;
}

} // namespace quorvel::serverstart
