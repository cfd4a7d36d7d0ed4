/*
 * Starts the operator-management program, sets its look and icon resources, and shows the login
 * window; the event loop ends once that window reports finished.
 */
#include "app/UsersWindow.h"
#include "config/ProgramLook.h"

#include <QApplication>

static void initAppResources() {
    Q_INIT_RESOURCE(icons);
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quorvel-users"));
    // Closing windows does not end the program; only the finished signal does.
    QApplication::setQuitOnLastWindowClosed(false);
    quorvel::setUpProgramLook();
    initAppResources();
    quorvel::UsersLoginWindow login;
    QObject::connect(&login, &quorvel::UsersLoginWindow::finished, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    login.show();
    return app.exec();
}
