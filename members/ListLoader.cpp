#include "members/ListLoader.h"

#include "config/Dialogs.h"
#include "members/LocalStorage.h"
#include "members/MemberListModel.h"
#include "members/MemberTable.h"
#include "store/RecordStore.h"

#include <QLabel>
#include <QProgressBar>
#include <QWidget>

#include <algorithm>

namespace quorvel {

using namespace quorvel::members;

// --- TaskTracker ------------------------------------------------------------------------------

TaskTracker::TaskTracker() : m_state(std::make_shared<State>()) {}

MemberWorker::Task TaskTracker::track(MemberWorker::Task task) {
    // The token goes when the worker lets go of the task, run or not.
    struct Token {
        explicit Token(std::shared_ptr<State> s) : state(std::move(s)) {}
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        std::shared_ptr<State> state;
        ~Token() {
            std::lock_guard lock(state->mutex);
            if (--state->pending == 0)
                state->done.notify_all();
        }
    };
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->pending;
        ++m_state->tracked;
    }
    auto token = std::make_shared<Token>(m_state);
    return [token, task = std::move(task)](const std::atomic<bool>& cancelled) { task(cancelled); };
}

void TaskTracker::wait() {
    std::unique_lock lock(m_state->mutex);
    m_state->done.wait(lock, [this] { return m_state->pending == 0; });
}

unsigned long long TaskTracker::trackedCount() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->tracked;
}

bool TaskTracker::isIdle() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->pending == 0;
}

// --- ListLoader -------------------------------------------------------------------------------

ListLoader::ListLoader(const Widgets& widgets) : m_w(widgets) {
    m_w.list->setRowSource(&ListLoader::readRows);
}

ListLoader::~ListLoader() {
    cancelAndWait();
}

bool ListLoader::isCurrent(unsigned generation) const {
    return MemberWorker::instance().generation(MemberWorker::Kind::ListLoad) == generation;
}

ListLoader::Opened ListLoader::openTable() {
    Opened opened;
    storage::Storage& storage = memberStorage();
    if (dynamic_cast<LocalStorage*>(&storage)) {
        // Whether the local file was open already decides the skip rule; the lock keeps another
        // table from becoming current between this look and the count. A check of the file under
        // way is waited for first, without the lock.
        awaitMemberTableCheck();
        RecordStore& store = RecordStore::instance();
        RecordStore::Lock lock(store);
        const QString path = memberTablePath();
        opened.wasOpen = store.isOpen(path) && store.currentFile().compare(path, Qt::CaseInsensitive) == 0;
        return counted(storage, opened);
    }
    // A server's data is always there to be counted: nothing to open first.
    opened.wasOpen = true;
    return counted(storage, opened);
}

ListLoader::Opened ListLoader::counted(storage::Storage& storage, Opened opened) {
    const storage::Open open = storage.openMembers();
    if (open != storage::Open::Ready) {
        opened.failure = memberDataFailureText(open);
        return opened;
    }
    opened.count = storage.memberCount();
    if (opened.count < 0) {
        opened.failure = memberDataFailureText(storage::Open::Damaged);
        opened.count = 0;
    }
    return opened;
}

QList<MemberListModel::Row> ListLoader::readRows(int from, int to) {
    QList<MemberListModel::Row> rows;
    rows.reserve(std::max(0, to - from + 1));
    int expected = from;
    const bool read = memberStorage().readMembers(from, to, [&](const storage::MemberAt& at) {
        if (at.position != expected++)
            return; // the table changed under the read: the caller gets a short answer
        const storage::Member& m = at.member;
        MemberListModel::Row row;
        // Columns 1..10 of the member list.
        for (const QString* cell : {&m.card, &m.name, &m.gender, &m.phone, &m.type, &m.visits, &m.balance,
                                    &m.operatorName, &m.points, &m.signUp})
            row.append(*cell);
        rows.append(std::move(row));
    });
    if (!read || expected != int(rows.size()) + from)
        rows.clear();
    return rows;
}

ListLoader::Whereabouts ListLoader::findMember(qint64 id) {
    Whereabouts w;
    if (id <= 0)
        return w;
    storage::Storage& storage = memberStorage();
    if (const std::optional<storage::MemberAt> at = storage.memberById(id)) {
        w.record = at->position;
        return w;
    }
    // Identities are given in increasing order as members are appended, and a removal keeps the
    // order of the rest: the first member of a larger identity took the removed one's position.
    int low = 1, high = storage.memberCount() + 1;
    if (high < 1)
        return w;
    while (low < high) {
        const int middle = low + (high - low) / 2;
        qint64 there = 0;
        if (!storage.readMembers(middle, middle,
                                 [&](const storage::MemberAt& at) { there = at.member.id; }) ||
            there == 0)
            return w;
        if (there > id)
            high = middle;
        else
            low = middle + 1;
    }
    w.removedAt = low;
    return w;
}

void ListLoader::showLoaded(int count) {
    // The load's end as a row-by-row load leaves it: every row in, the bar full.
    m_w.progress->setMaximum(count);
    m_w.progress->setValue(count);
    m_w.label->setText(kLoadedText);
}

void ListLoader::fill(const Opened& opened, qint64 changedMember) {
    MemberListModel& list = *m_w.list;
    const int rows = list.rowCount();
    const int count = opened.count;
    // Every row shown is the table's: the list can follow a single change row by row.
    const bool wholeTable = rows > 0 && list.tableRows() == rows;
    if (opened.wasOpen && rows == count) {
        // Nothing to rebuild. A label still announcing a load (one cancelled after it had opened
        // the table, so this one finds it open) would otherwise never change: it states the table.
        const QString shown = m_w.label->text();
        if (shown == kInitialLabelText || shown == kLoadingText)
            m_w.label->setText(count > 0 ? kLoadedText : kEmptyTableText);
        if (wholeTable) {
            // The rows show what the table holds now: the changed member's row, or else what is
            // on screen, is read again.
            const Whereabouts member = changedMember > 0 ? findMember(changedMember) : Whereabouts{};
            if (member.record > 0)
                list.tableRowChanged(member.record);
            else
                list.tableChanged();
        }
        return;
    }
    if (opened.wasOpen && wholeTable && count > 0) {
        // Records are only ever appended at the end.
        if (count > rows) {
            list.tableGrew(count);
            showLoaded(count);
            return;
        }
        if (count == rows - 1 && changedMember > 0) {
            const Whereabouts member = findMember(changedMember);
            if (member.record == 0 && member.removedAt > 0) {
                list.tableRowRemoved(member.removedAt);
                showLoaded(count);
                return;
            }
        }
    }
    // An empty table gets no row that would end the loading text.
    m_w.label->setText(count > 0 ? kLoadingText : kEmptyTableText);
    m_w.progress->setValue(0);
    list.showTable(count);
    if (count > 0)
        showLoaded(count);
}

void ListLoader::start(qint64 changedMember) {
    MemberWorker& worker = MemberWorker::instance();
    worker.cancel(MemberWorker::Kind::ListLoad);
    const unsigned generation = worker.generation(MemberWorker::Kind::ListLoad);
    worker.post(MemberWorker::Kind::ListLoad,
                m_tasks.track([this, generation, changedMember](const std::atomic<bool>& cancelled) {
                    if (cancelled)
                        return;
                    // The open (the first one checks the file) and the count, off the GUI thread.
                    const Opened opened = openTable();
                    // What changes depends on the list's rows, which only the GUI thread knows
                    // once everything handed over before has been applied.
                    MemberWorker::toGui(m_w.page, [this, generation, opened, changedMember] {
                        if (!isCurrent(generation))
                            return;
                        if (!opened.failure.isEmpty()) {
                            showMessage(m_w.page, opened.failure);
                            return;
                        }
                        fill(opened, changedMember);
                    });
                }));
}

void ListLoader::cancel() {
    MemberWorker::instance().cancel(MemberWorker::Kind::ListLoad);
}

void ListLoader::cancelAndWait() {
    cancel();
    m_tasks.wait();
}

void ListLoader::loadNow(qint64 changedMember) {
    const Opened opened = openTable();
    if (!opened.failure.isEmpty()) {
        showMessage(m_w.page, opened.failure);
        return;
    }
    fill(opened, changedMember);
}

} // namespace quorvel
