#pragma once
// The program started in a test's run directory and logged in by its one administrator.
#include "app/Application.h"
#include "tests/support/TempRunDir.h"

#include <memory>

namespace quorvel::test {

// Makes the operator table of dir (one administrator "店长", password "1"), starts the program
// into app and logs in; a failed step fails the test.
void startAndLogInAsManager(const TempRunDir& dir, std::unique_ptr<Application>& app);

} // namespace quorvel::test
