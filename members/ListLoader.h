#pragma once
// Fills the add page's member list from the member table: on the member worker (toolbar, after
// an addition or a top-up) or directly on the GUI thread (after a redemption, a modification, a
// removal). A load opens the table and takes its count; the list then reads only the rows it
// shows (MemberListModel), so a load costs the count and one screen of rows at any table size.
// A list that already shows the whole table follows a change of one member by that row alone:
// a changed member is read again, a removed one leaves, appended ones join at the end.
//
// Two fills never run at once: starting a load cancels the one before, and the GUI updates of a
// cancelled load are ignored (MemberWorker's ListLoad generation).
#include "members/MemberListModel.h"
#include "members/MemberWorker.h"
#include "store/Storage.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <memory>
#include <mutex>

class QLabel;
class QObject;
class QProgressBar;
class QWidget;

namespace quorvel {

// Counts the worker tasks one owner has posted, so the owner can wait for them. A tracked task
// counts until it has run, or until the worker drops it unrun (cancelled, or the worker stopping).
class TaskTracker {
public:
    TaskTracker();
    MemberWorker::Task track(MemberWorker::Task task);
    // Blocks until every tracked task has run or was dropped. Never call it holding the store's
    // lock: the tasks take it.
    void wait();
    bool isIdle() const;
    // How many tasks were ever tracked.
    unsigned long long trackedCount() const;

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable done;
        int pending = 0;
        unsigned long long tracked = 0;
    };
    std::shared_ptr<State> m_state;
};

// The label's text before any load.
inline const QString kInitialLabelText = QStringLiteral("加载数据");
inline const QString kLoadingText = QStringLiteral("正在加载数据，请稍候操作");
inline const QString kEmptyTableText = QStringLiteral("添加一位会员试试吧！！");
inline const QString kLoadedText = QStringLiteral("已加载数据完成");

class ListLoader {
public:
    struct Widgets {
        MemberListModel* list = nullptr;
        QLabel* label = nullptr;
        QProgressBar* progress = nullptr;
        // Lives on the GUI thread: parent of the messages and receiver of the hand-overs.
        QWidget* page = nullptr;
    };

    explicit ListLoader(const Widgets& widgets);
    // Cancels a running load and waits for it.
    ~ListLoader();
    ListLoader(const ListLoader&) = delete;
    ListLoader& operator=(const ListLoader&) = delete;

    // Cancels a running or queued load, then posts a new one to the worker. changedMember: the
    // identity (storage::Member::id) of the one member an operation just changed,
    // added or removed, 0 when unknown; a list showing the whole table then follows that change
    // alone, otherwise it reads afresh what it shows.
    void start(qint64 changedMember = 0);
    // Cancels a running or queued load; its pending GUI updates will be ignored.
    void cancel();
    // cancel(), then blocks until the load's task has ended.
    void cancelAndWait();
    // Blocks until the load's posted tasks have ended (their hand-overs may still be queued).
    void wait() { m_tasks.wait(); }
    bool isPending() const { return !m_tasks.isIdle(); }
    // Grows by one with every task the loader posts (only ever from the GUI thread).
    unsigned long long postedTasks() const { return m_tasks.trackedCount(); }

    // The load on the GUI thread. The caller has already ended every worker task that fills the
    // list and applied what they handed over (see AddPage::loadMemberListNow).
    void loadNow(qint64 changedMember = 0);

    // Members at positions from..to as the list's columns 1..10, read as one picture through
    // the member storage (the list's row source). Fewer when the table is shorter or unreadable.
    static QList<MemberListModel::Row> readRows(int from, int to);

private:
    struct Opened {
        QString failure; // message text; empty when the table is ready
        bool wasOpen = false;
        int count = 0;
    };

    static Opened openTable();
    static Opened counted(storage::Storage& storage, Opened opened);
    // Where the member of that identity is now (0: gone), and, when gone, the record number it
    // had in a table without it: identities grow with the record number, so it is the number of
    // the first record after it.
    struct Whereabouts {
        int record = 0;
        int removedAt = 0;
    };
    static Whereabouts findMember(qint64 id);

    bool isCurrent(unsigned generation) const;
    // Brings the list to the table as opened: nothing, when the table was open and the list
    // shows as many rows as it has records (only the rows themselves are read again); one row,
    // when the list shows the whole table and one member changed, went or was appended; the
    // whole list otherwise.
    void fill(const Opened& opened, qint64 changedMember);
    void showLoaded(int count);

    Widgets m_w;
    TaskTracker m_tasks;
};

} // namespace quorvel
