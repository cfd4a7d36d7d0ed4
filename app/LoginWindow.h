#pragma once
#include <QWidget>

#include <memory>

class QLabel;
class QLineEdit;

namespace Ui {
class LoginWindow;
}

namespace quorvel {

class Application;

class LoginWindow : public QWidget {
    Q_OBJECT
  public:
    explicit LoginWindow(Application& app);
    ~LoginWindow() override;
    Ui::LoginWindow& ui() { return *m_ui; }

    // Styles the window from the settings, creates the operator table on the first run and
    // lists the operators. Run when the window is created and each time it is shown again.
    void prepareLoginWindow();
    void reloadOperatorList();
    void checkLogin();
    // The one-line hint how to log in, shown while the seeded operator keeps its first password.
    bool firstLoginHintShown() const;
    // With the member data on a server: connects (with the server password, when its box is
    // shown and filled) and lists the server's operators; false, with the reason shown, when
    // the server cannot be used.
    bool connectToServer();
    bool serverReady() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void createOperatorTable();
    void placeControls();
    void fitWindow();
    void showFirstLoginHint(bool seedInUse);
    void onOperatorComboPressed();
    void showServerPasswordRow();

    Application& m_app;
    std::unique_ptr<Ui::LoginWindow> m_ui;
    QLabel* m_hint = nullptr;
    QWidget* m_serverPasswordRow = nullptr;
    QLineEdit* m_serverPassword = nullptr;
    bool m_serverReady = false;
    // The member table's check has been started (after the window's first paint).
    bool m_memberCheckStarted = false;
    QSize m_designSize;
};

} // namespace quorvel
