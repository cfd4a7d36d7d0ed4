/*
 * Runs the history check away from the GUI thread and shows its result in a box that does not
 * block the windows. checkInBackground posts checkHistory to the member worker and passes the
 * result back to the GUI thread. There showCheckResult picks the icon and decides whether the
 * details are attached.
 */
#include "members/HistoryCheckReport.h"

#include "config/Dialogs.h"
#include "members/MemberWorker.h"

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>

namespace quorvel::members::history {

void checkInBackground(QWidget* parent, Report report, std::function<void(const CheckResult&)> done) {
    // Taken here, on the GUI thread, and looked at only there: parent may be gone by the end.
    QPointer<QWidget> target(parent);
    MemberWorker::instance().post(
        MemberWorker::Kind::Other, [target, report, done](const std::atomic<bool>&) {
            const CheckResult result = checkHistory();
            MemberWorker::toGui(QCoreApplication::instance(), [target, report, done, result] {
                // If the window was destroyed in the meantime, neither the box nor done runs, so a
                // done that touches the window is skipped along with it.
                if (!target)
                    return;
                showCheckResult(target, result, report);
                if (done)
                    done(result);
            });
        });
}

void showCheckResult(QWidget* parent, const CheckResult& result, Report report) {
    const bool found = result.access == Access::Ready && !result.findings.isEmpty();
    if (report == Report::ProblemsOnly && !found)
        return;
    MessageIcon icon = MessageIcon::None;
    if (found)
        icon = MessageIcon::Warning;
    else if (result.access == Access::Ready || result.access == Access::NoHistory)
        icon = MessageIcon::Information;
    // Details are attached only past kReportLines findings: 9 findings attach them, 8 do not.
    showMessageModeless(parent, result.summary(), icon,
                        result.findings.size() > kReportLines ? result.details() : QString());
}

} // namespace quorvel::members::history
