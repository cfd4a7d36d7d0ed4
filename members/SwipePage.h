#pragma once
// The "刷卡记录" page: card swipes and member queries.
//
// A swipe has the ledger find the member by its card number and charge it in one write
// transaction: a charge made meanwhile by another counter counts, and a member removed meanwhile
// is not found. Message boxes come only after the transaction has ended.
#include <QStringList>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "members/Ledger.h"
#include "store/Storage.h"

namespace Ui {
class SwipePage;
}

namespace quorvel {

class MemberListModel;
class ScanInput;

class SwipePage : public QWidget {
    Q_OBJECT
public:
    explicit SwipePage(QWidget* parent = nullptr);
    ~SwipePage() override;
    Ui::SwipePage& ui() { return *m_ui; }
    MemberListModel& swipeList() { return *m_list; }

    // Enter in the card-number box: lookup, and the automatic count charge when it is on.
    void swipeLookup();
    // The manual swipe button, or Enter in the amount box.
    void manualSwipe();
    // The query button, or Enter in the query box: posts the query to the member worker and
    // moves the focus to the card-number box at once.
    void memberQuery();

    // Appends a row to the swipe list: column 0 the number text of value, then the member's
    // ten list cells (the swipe list's columns 1..10).
    void appendSwipeRow(double value, const QStringList& cells);

private:
    // A swipe's outcome on the page: false, with the list and the card prompt left as they
    // must be, when there is nothing more to show (unusable data, an unknown card).
    bool startSwipe(const members::ledger::Outcome& outcome, const QString& card);
    // The charge's refusal shown; true when it was done. usedUp is the words of this path for a
    // count card without visits.
    bool showVisitsCharge(const members::ledger::Outcome& outcome, const QString& usedUp);
    bool showMoneyCharge(const members::ledger::Outcome& outcome);
    void showChargeRefusal(const members::ledger::Outcome& outcome, const QString& visitsUsedUp);

    void fillMemberBoxes(const storage::Member& member);
    void clearMemberBoxes();
    void onAutoSwipeClicked(bool checked);

    // The query's updates, run on the GUI thread strictly one after another in the order the
    // worker handed them over, even while one of them shows a message box.
    void queueQueryStep(std::function<void()> step);
    void runQueryStepsInOrder();

    struct Relay;

    std::unique_ptr<Ui::SwipePage> m_ui;
    MemberListModel* m_list = nullptr;
    std::shared_ptr<Relay> m_relay;
    ScanInput* m_scans = nullptr;
    std::deque<std::function<void()>> m_querySteps;
    bool m_runningQuerySteps = false;
};

} // namespace quorvel
