#pragma once
// The history check run where the operator does not wait for it, and its report.
#include "members/HistoryCheck.h"

#include <functional>

class QWidget;

namespace quorvel::members::history {

enum class Report {
    ProblemsOnly, // after the login: a box only when something was found
    Always,       // on demand: the outcome either way
};

// Runs checkHistory on the member worker and shows the outcome on parent when it is known, in
// a box that does not block the windows; done (when given) runs after it on the GUI thread.
// Nothing happens once parent is gone.
void checkInBackground(QWidget* parent, Report report, std::function<void(const CheckResult&)> done = {});

// The box for a result (none for ProblemsOnly without findings).
void showCheckResult(QWidget* parent, const CheckResult& result, Report report);

} // namespace quorvel::members::history
