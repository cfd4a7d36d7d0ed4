/*
 * Holds the login and main windows in guarded pointers and decides when the program ends. Each
 * path that removes a window calls finishIfNoWindow, which emits ended once both pointers are
 * null. closeMainWindow either shows the login window again or removes it, depending on the
 * relogin setting; endProgram removes both windows whatever the setting. A pointer is cleared
 * before its window is hidden or scheduled for deletion, so a nested call already sees it gone.
 */
#include "app/Application.h"

#include "app/AboutPage.h"
#include "app/LoginWindow.h"
#include "app/MainWindow.h"
#include "config/Appearance.h"
#include "config/Settings.h"
#include "members/AddPage.h"
#include "store/RecordStore.h"
#include "update/FtpClient.h"
#include "update/UpdateCheck.h"

// Resources of a static library are registered by hand.
static void initAppResources() {
    // Q_INIT_RESOURCE cannot be used inside a namespace, which is why this helper sits before
    // quorvel.
    Q_INIT_RESOURCE(icons);
}

namespace quorvel {

// The program's only FTP use is the update check, so its downloads are capped at a descriptor.
Application::Application() : m_ftp(std::make_unique<FtpClient>(kMaxDescriptorBytes)) {
    initAppResources();
    registerFontSubstitutions();
}

Application::~Application() {
    // QPointer reads null for a window already deleted, so each delete is harmless then.
    delete m_main.data();
    delete m_login.data();
}

LoginWindow* Application::loginWindow() const {
    return m_login;
}

MainWindow* Application::mainWindow() const {
    return m_main;
}

FtpClient& Application::ftp() {
    return *m_ftp;
}

void Application::raiseWindow() {
    for (QWidget* w : {static_cast<QWidget*>(m_main.data()), static_cast<QWidget*>(m_login.data())}) {
        if (w && w->isVisible()) {
            // Only the minimized bit is cleared, so a maximized window comes back maximized.
            w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
            w->raise();
            w->activateWindow();
            return;
        }
    }
}

void Application::start() {
    m_login = new LoginWindow(*this);
    m_login->prepareLoginWindow();
    // Preparing may end the program and delete the window; the guarded pointer then reads null and
    // show is skipped.
    if (m_login)
        m_login->show();
}

MainWindow* Application::createMainWindow() {
    m_main = new MainWindow(*this);
    // On close the window deletes itself, and m_main turns null on its own.
    m_main->setAttribute(Qt::WA_DeleteOnClose);
    return m_main;
}

void Application::applyMainWindowSettings(MainWindow* main) {
    quorvel::applyMainWindowSettings(main, m_login);
}

void Application::releaseConnections() {
    RecordStore::instance().closeAll();
    m_ftp->requestAbort();
    m_ftp->close();
}

void Application::closeMainWindow() {
    MainWindow* closing = m_main;
    if (!closing)
        return;
    // Cleared first, so a second call returns early and finishIfNoWindow no longer counts this
    // window.
    m_main = nullptr;
    closing->addPage()->endListLoad();
    closing->aboutPage()->endUpdateCheck();
    if (settings::readFlag(settings::kRelogin)) {
        if (m_login) {
            m_login->prepareLoginWindow();
            if (m_login)
                m_login->show();
        }
    } else {
        RecordStore::instance().closeAll();
        destroyLoginWindow();
    }
    releaseConnections();
    closing->deleteLater();
    // With relogin the login window remains, so this returns without ending the program.
    finishIfNoWindow();
}

void Application::destroyLoginWindow() {
    if (!m_login)
        return;
    LoginWindow* login = m_login;
    m_login = nullptr;
    releaseConnections();
    login->hide();
    login->deleteLater();
    finishIfNoWindow();
}

void Application::endProgram() {
    RecordStore::instance().closeAll();
    if (MainWindow* main = m_main) {
        m_main = nullptr;
        main->addPage()->endListLoad();
        main->aboutPage()->endUpdateCheck();
        main->hide();
        main->deleteLater();
    }
    destroyLoginWindow();
    finishIfNoWindow();
}

void Application::finishIfNoWindow() {
    if (m_ended || m_login || m_main)
        return;
    // Set before emitting, so ended fires at most once even though several paths call this.
    m_ended = true;
    emit ended();
}

} // namespace quorvel
