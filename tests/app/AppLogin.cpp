/*
 * Builds a one-administrator operator table in the run directory, starts the program and drives
 * its login window through to the main window; QVERIFY returns at the first failed step.
 */
#include "tests/app/AppLogin.h"

#include "app/LoginWindow.h"
#include "tests/support/Tables.h"
#include "ui_LoginWindow.h"

#include <QtTest>

namespace quorvel::test {

void startAndLogInAsManager(const TempRunDir& dir, std::unique_ptr<Application>& app) {
    QVERIFY(makeOperatorTable(dir.file("gly.dat"), {{QStringLiteral("店长"), QStringLiteral("1"), true}}));
    app = std::make_unique<Application>();
    app->start();
    QVERIFY(app->loginWindow());
    auto& ui = app->loginWindow()->ui();
    // Index 0 is the table's only operator, "店长".
    ui.组合框_用户名->setCurrentIndex(0);
    ui.编辑框_登录密码->setText(QStringLiteral("1"));
    app->loginWindow()->checkLogin();
    QVERIFY(app->mainWindow());
}

} // namespace quorvel::test
