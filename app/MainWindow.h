#pragma once
#include <QWidget>

#include <memory>

class QLabel;
class QTimer;

namespace Ui {
class MainWindow;
}

namespace quorvel {

class Application;
class SettingsPage;
class AddPage;
class SwipePage;
class AboutPage;

// Said when a function of the local files is asked for while the members are on a server.
inline const QString kLocalFilesOnlyText =
    QStringLiteral("会员数据在数据库服务器上\r\n这项功能只用于本机数据文件，请在服务器上进行相应操作");

class MainWindow : public QWidget {
    Q_OBJECT
public:
    enum Page { SettingsPageIndex = 0, AddPageIndex = 1, SwipePageIndex = 2, AboutPageIndex = 3 };

    explicit MainWindow(Application& app);
    ~MainWindow() override;
    Ui::MainWindow& ui() { return *m_ui; }

    SettingsPage* settingsPage() const { return m_settings; }
    AddPage* addPage() const { return m_add; }
    SwipePage* swipePage() const { return m_swipe; }
    AboutPage* aboutPage() const { return m_about; }

    // Places the pages and their panes from the current client size (run on creation, on
    // every toolbar click and whenever the window is resized).
    void layoutMainWindow();
    void onToolbarClick(int index);

    // Part 1 of the status bar; the member operations read it as the logged-in operator.
    void setLoggedInOperator(const QString& name);
    QString loggedInOperator() const;
    // Operators without the administrator right cannot reach "软件设置" and "会员管理".
    void restrictToolbar();

    QLabel* statusPart(int index) const;
    void tickClock();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Refuses, with a message, what works on the local files alone while the members are on a
    // database server.
    bool refusedOnServer();

    void buildStatusBar();
    void layoutStatusBar();
    int statusPartWidth(int index) const;
    void dockBars();

    Application& m_app;
    std::unique_ptr<Ui::MainWindow> m_ui;
    SettingsPage* m_settings = nullptr;
    AddPage* m_add = nullptr;
    SwipePage* m_swipe = nullptr;
    AboutPage* m_about = nullptr;
    QList<QLabel*> m_statusParts;
    QTimer* m_clock = nullptr;
};

} // namespace quorvel
