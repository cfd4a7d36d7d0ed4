// The program's windows with the member data on a database server: the login against the
// server's operators, a charge through the swipe page stored on the server with its history
// entry, another counter's change seen by the next charge and list, a server that is down or
// wants a password at start, a commit whose outcome was lost with the connection, and the day
// totals per counter. Driven by the controls' names, keys sent at a scanner's or a person's pace.
#include "app/Application.h"
#include "app/LoginWindow.h"
#include "app/MainWindow.h"
#include "app/ServerStart.h"
#include "app/UsersWindow.h"
#include "config/Dialogs.h"
#include "config/Program.h"
#include "config/RunDirectory.h"
#include "config/Settings.h"
#include "config/SettingsPage.h"
#include "members/AddPage.h"
#include "members/CancelMemberWindow.h"
#include "members/HistoryWindow.h"
#include "members/Ledger.h"
#include "members/MemberListModel.h"
#include "members/MemberWorker.h"
#include "members/ModifyMemberWindow.h"
#include "members/SwipePage.h"
#include "server/ServerSettings.h"
#include "server/ServerStorage.h"
#include "store/RecordStore.h"
#include "tests/server/CutProxy.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/MessageBoxWatcher.h"
#include "tests/support/TempRunDir.h"
#include "text/PasswordHash.h"
#include "ui_AddPage.h"
#include "ui_CancelMemberWindow.h"
#include "ui_HistoryWindow.h"
#include "ui_LoginWindow.h"
#include "ui_ModifyMemberWindow.h"
#include "ui_SettingsPage.h"
#include "ui_SwipePage.h"
#include "ui_UsersLoginWindow.h"
#include "ui_UsersWindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QTableWidget>
#include <QThreadPool>
#include <QtTest>

#include <QElapsedTimer>

#include <signal.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

const QString kClerk = QStringLiteral("店长");
const QString kClerkPassword = QStringLiteral("1234");
const QString kSwipeDone = QStringLiteral("刷卡成功");

// Keys at a pace: a scanner's few milliseconds, or a person's hundred.
void typeAt(QWidget* box, const QString& text, int delayMs) {
    for (const QChar c : text)
        QTest::keyClicks(box, QString(c), Qt::NoModifier, delayMs);
    QTest::keyClick(box, Qt::Key_Return, Qt::NoModifier, delayMs);
}

// Answers the save dialog with one file, the folder dialog with its folder.
class SaveAnswer : public PlatformDialogs {
  public:
    explicit SaveAnswer(QString path) : m_path(std::move(path)) { setPlatformDialogs(this); }
    ~SaveAnswer() override { setPlatformDialogs(nullptr); }
    bool chooseSaveFile(QWidget*, const QString&, const QString&, const QString&, QString* chosen) override {
        *chosen = m_path;
        return true;
    }
    bool chooseFolder(QWidget*, const QString&, const QString&, QString* chosen) override {
        *chosen = QFileInfo(m_path).path();
        return true;
    }

  private:
    QString m_path;
};

} // namespace

class TestServerWindows : public QObject {
    Q_OBJECT
    PgServer* m_server = nullptr;
    ServerDb m_db;
    std::unique_ptr<TempRunDir> m_dir;
    std::unique_ptr<MessageBoxWatcher> m_boxes;
    std::unique_ptr<Application> m_app;

  private slots:
    void initTestCase() {
        QString why;
        m_server = PgServer::shared(&why);
        QVERIFY2(m_server, qPrintable(why));
        password::setIterationsForTesting(1000);
        program::setStarterForTesting([](const QString&) { return true; });
    }
    void cleanupTestCase() {
        program::setStarterForTesting({});
        password::setIterationsForTesting(0);
        PgServer::shutdown();
    }
    void init();
    void cleanup();

    void firstStartSeedsTheServersOperator();
    void chargeLandsOnTheServer();
    void otherCounterIsSeen();
    void serverDownAtStart();
    void passwordAskedAtLogin();
    void lostCommitIsReportedOnce();
    void totalsPerCounter();
    void usersProgramOnTheServer();
    void exportsReadTheServer();
    void localFileFunctionsRefused();
    void serverAwayOnEveryPath();
    void lingeringCommitNeverFreezes();

  private:
    // The settings name the test's server and this counter; the password file holds the
    // password unless passwordFile is false.
    void configure(bool passwordFile = true);
    std::unique_ptr<server::ServerStorage> otherCounter(const QString& name);
    bool addClerk();
    void startProgram();
    void waitForServerLogin();
    void logIn(const QString& name, const QString& password);
    // Starts the program on the configured server and logs in as the clerk.
    void startAndLogInAsClerk();
    // The clerk and a money card 8001 holding 100, both made by another counter; then the
    // program started on the server with the clerk logged in.
    void startWithMoneyCard();
    MainWindow& main() { return *m_app->mainWindow(); }
    Ui::SwipePage& swipe() { return main().swipePage()->ui(); }
    void chargeThroughSwipePage(const QString& card, const QString& amount);
};

void TestServerWindows::init() {
    m_db = freshDatabase(m_server);
    QVERIFY(!m_db.database.isEmpty());
    m_dir = std::make_unique<TempRunDir>();
    setRunDirectory(m_dir->path());
    m_boxes = std::make_unique<MessageBoxWatcher>();
}

void TestServerWindows::cleanup() {
    if (!m_server->isRunning())
        m_server->start();
    MemberWorker::instance().waitIdle();
    QThreadPool::globalInstance()->waitForDone();
    m_app.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    MemberWorker::instance().waitIdle();
    if (const auto s = serverstart::current())
        s->setBeforeCommitForTesting({});
    serverstart::uninstall();
    RecordStore::instance().closeAll();
    m_boxes.reset();
    qunsetenv("PGPASSFILE");
    setRunDirectory(QString());
    m_dir.reset();
}

void TestServerWindows::configure(bool passwordFile) {
    const QString file = m_dir->file(QStringLiteral("pgpass"));
    if (passwordFile) {
        QVERIFY(writeBytes(
            file, QStringLiteral("*:*:%1:%2:%3\n").arg(m_db.database, m_db.user, m_db.password).toUtf8()));
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
    }
    qputenv("PGPASSFILE", QFile::encodeName(file));
    QVERIFY(settings::write(server::kServerKey, m_db.conninfo()));
    QVERIFY(settings::write(server::kCounterKey, QStringLiteral("柜台一")));
}

std::unique_ptr<server::ServerStorage> TestServerWindows::otherCounter(const QString& name) {
    auto s = std::make_unique<server::ServerStorage>(m_db.conninfo(), name, m_db.password);
    return s->connect() == server::Failure::None ? std::move(s) : nullptr;
}

bool TestServerWindows::addClerk() {
    const auto s = otherCounter(QStringLiteral("柜台二"));
    if (!s)
        return false;
    storage::Operator clerk{0, kClerk, password::hash(kClerkPassword), true};
    return s->addOperator(clerk);
}

void TestServerWindows::startProgram() {
    m_app = std::make_unique<Application>();
    m_app->start();
    QVERIFY(m_app->loginWindow());
}

void TestServerWindows::waitForServerLogin() {
    QTRY_VERIFY_WITH_TIMEOUT(m_app->loginWindow()->serverReady(), 10000);
}

void TestServerWindows::logIn(const QString& name, const QString& password) {
    auto& ui = m_app->loginWindow()->ui();
    const int at = ui.组合框_用户名->findText(name);
    QVERIFY2(at >= 0, qPrintable(name));
    ui.组合框_用户名->setCurrentIndex(at);
    ui.编辑框_登录密码->setText(password);
    m_app->loginWindow()->checkLogin();
    QVERIFY(m_app->mainWindow());
    QApplication::setActiveWindow(m_app->mainWindow());
}

void TestServerWindows::startAndLogInAsClerk() {
    startProgram();
    if (QTest::currentTestFailed())
        return;
    waitForServerLogin();
    if (QTest::currentTestFailed())
        return;
    logIn(kClerk, kClerkPassword);
}

void TestServerWindows::startWithMoneyCard() {
    configure();
    QVERIFY(addClerk());
    {
        const auto other = otherCounter(QStringLiteral("柜台二"));
        QVERIFY(other);
        QVERIFY(addMoneyCard(*other, QStringLiteral("8001"), 100) > 0);
    }
    startAndLogInAsClerk();
}

void TestServerWindows::chargeThroughSwipePage(const QString& card, const QString& amount) {
    main().swipePage()->show();
    QLineEdit* cardBox = swipe().编辑框_刷卡号;
    cardBox->clear();
    cardBox->setFocus();
    typeAt(cardBox, card, 5); // a scanner
    QLineEdit* amountBox = swipe().编辑框_刷去金额;
    QVERIFY(amountBox->isEnabled());
    amountBox->clear();
    typeAt(amountBox, amount, 100); // a person
}

void TestServerWindows::firstStartSeedsTheServersOperator() {
    configure();
    startProgram();
    waitForServerLogin();
    // An empty server gets the first operator, stored as its hash, and nothing local is made.
    auto& ui = m_app->loginWindow()->ui();
    QCOMPARE(ui.组合框_用户名->count(), 1);
    QCOMPARE(ui.组合框_用户名->itemText(0), QStringLiteral("QELV软件"));
    const server::PgConnection c = m_db.connect();
    const server::PgResult r = c.exec("SELECT name, password, administrator FROM operators ORDER BY id");
    QCOMPARE(r.rows(), 1);
    QCOMPARE(r.text(0, 0), QStringLiteral("QELV软件"));
    QVERIFY(password::isHash(r.text(0, 1)));
    QVERIFY(password::verify(r.text(0, 1), QStringLiteral("907153")));
    QCOMPARE(r.text(0, 2), QStringLiteral("t"));
    QVERIFY(!QFile::exists(m_dir->file(QStringLiteral("gly.dat"))));
    QVERIFY(m_boxes->seen().isEmpty());

    // A wrong password is refused as on the local tables; the right one logs in.
    ui.组合框_用户名->setCurrentIndex(0);
    ui.编辑框_登录密码->setText(QStringLiteral("000000"));
    m_app->loginWindow()->checkLogin();
    QCOMPARE(m_boxes->texts(), QStringList{QStringLiteral("密码不正确")});
    QVERIFY(!m_app->mainWindow());
    m_boxes->clear();
    logIn(QStringLiteral("QELV软件"), QStringLiteral("907153"));
    QVERIFY(main().isVisible());
    QVERIFY(!QFile::exists(m_dir->file(QStringLiteral("thy.dat"))));
}

void TestServerWindows::chargeLandsOnTheServer() {
    startWithMoneyCard();
    if (QTest::currentTestFailed())
        return;
    m_boxes->clear();

    chargeThroughSwipePage(QStringLiteral("8001"), QStringLiteral("30"));
    QTRY_COMPARE(m_boxes->texts(), QStringList{kSwipeDone});
    // The stored member and its history entry, read from the server itself.
    QCOMPARE(storedMembers(m_db), QStringList{QStringLiteral("8001|0|70|100|1")});
    const QList<QStringList> history = storedHistory(m_db);
    QCOMPARE(history.size(), 2);
    const QStringList& entry = history.last();
    QCOMPARE(entry.value(members::history::ColKind), QStringLiteral("刷卡"));
    QCOMPARE(entry.value(members::history::ColOperator), kClerk);
    QCOMPARE(entry.value(members::history::ColCard), QStringLiteral("8001"));
    QCOMPARE(entry.value(members::history::ColBalanceBefore), QStringLiteral("100"));
    QCOMPARE(entry.value(members::history::ColBalanceAfter), QStringLiteral("70"));
    QCOMPARE(entry.last(), QStringLiteral("柜台一")); // the counter that charged
    QCOMPARE(brokenChains(m_db), QString());
    // The swipe list shows the member as stored.
    const MemberListModel& list = main().swipePage()->swipeList();
    QCOMPARE(list.rowCount(), 1);
    QCOMPARE(list.cell(0, 7), QStringLiteral("70"));
    QVERIFY(!QFile::exists(m_dir->file(QStringLiteral("thy.dat"))));
}

void TestServerWindows::otherCounterIsSeen() {
    configure();
    QVERIFY(addClerk());
    const auto other = otherCounter(QStringLiteral("柜台二"));
    QVERIFY(other);
    const qint64 first = addMoneyCard(*other, QStringLiteral("8001"), 100);
    QVERIFY(first > 0);
    QVERIFY(addMoneyCard(*other, QStringLiteral("8002"), 50) > 0);
    startAndLogInAsClerk();
    AddPage& add = *main().addPage();
    add.restartListLoad();
    add.finishListLoad();
    MemberListModel& list = *add.memberList();
    QCOMPARE(list.rowCount(), 2);
    QCOMPARE(list.cell(0, 7), QStringLiteral("100"));

    // The other counter charges, removes one member and adds another.
    QCOMPARE(int(chargeMoney(*other, first, 20, QStringLiteral("收银员"))), int(Charged::Done));
    QVERIFY(addMoneyCard(*other, QStringLiteral("8003"), 10) > 0);
    add.restartListLoad();
    add.finishListLoad();
    QCOMPARE(list.rowCount(), 3);
    QCOMPARE(list.cell(0, 7), QStringLiteral("80"));
    QCOMPARE(list.cell(2, 1), QStringLiteral("8003"));

    // This counter's charge starts from the other counter's balance: no update is lost.
    m_boxes->clear();
    chargeThroughSwipePage(QStringLiteral("8001"), QStringLiteral("30"));
    QTRY_COMPARE(m_boxes->texts(), QStringList{kSwipeDone});
    QCOMPARE(storedMembers(m_db).value(0), QStringLiteral("8001|0|50|100|2"));
}

void TestServerWindows::serverDownAtStart() {
    configure();
    QVERIFY(addClerk());
    QVERIFY(m_server->stop());
    startProgram();
    // Told why, over a login window that stays usable.
    QVERIFY(m_boxes->waitForBoxes(1, 15000));
    QCOMPARE(m_boxes->texts(), QStringList{serverstart::startFailureText(server::Failure::Unreachable)});
    QCOMPARE(m_boxes->seen().first().icon, QMessageBox::Critical);
    LoginWindow* login = m_app->loginWindow();
    QVERIFY(login);
    QVERIFY(login->isVisible());
    QVERIFY(!login->serverReady());
    QCOMPARE(login->ui().组合框_用户名->count(), 0);
    QVERIFY(!QFile::exists(m_dir->file(QStringLiteral("gly.dat"))));

    // Still down: the login button says so again and nothing opens.
    m_boxes->clear();
    QTest::mouseClick(login->ui().按钮登陆, Qt::LeftButton);
    QCOMPARE(m_boxes->texts(), QStringList{serverstart::startFailureText(server::Failure::Unreachable)});
    QVERIFY(!m_app->mainWindow());

    // Back: the next press connects and lists the server's operators; then the login works.
    QVERIFY(m_server->start());
    m_boxes->clear();
    QTest::mouseClick(login->ui().按钮登陆, Qt::LeftButton);
    QVERIFY(login->serverReady());
    QVERIFY(m_boxes->seen().isEmpty());
    QVERIFY(login->ui().组合框_用户名->findText(kClerk) >= 0);
    logIn(kClerk, kClerkPassword);
    QVERIFY(main().isVisible());
}

void TestServerWindows::passwordAskedAtLogin() {
    configure(false);
    QVERIFY(addClerk());
    startProgram();
    QVERIFY(m_boxes->waitForBoxes(1, 15000));
    QCOMPARE(m_boxes->texts(), QStringList{serverstart::startFailureText(server::Failure::PasswordNeeded)});
    LoginWindow* login = m_app->loginWindow();
    auto* box = login->findChild<QLineEdit*>(QStringLiteral("编辑框_服务器密码"));
    QVERIFY(box);
    QVERIFY(box->isVisible());
    QCOMPARE(box->echoMode(), QLineEdit::Password);

    // A wrong one is refused with the server's reason; the right one lists the operators.
    m_boxes->clear();
    box->setFocus();
    typeAt(box, QStringLiteral("wrong"), 100);
    QCOMPARE(m_boxes->texts(), QStringList{serverstart::startFailureText(server::Failure::WrongPassword)});
    QVERIFY(!login->serverReady());
    m_boxes->clear();
    box->setFocus();
    typeAt(box, m_db.password, 80);
    QVERIFY(m_boxes->seen().isEmpty());
    QVERIFY(login->serverReady());
    QVERIFY(login->ui().组合框_用户名->findText(kClerk) >= 0);
    logIn(kClerk, kClerkPassword);
    // The typed password is never stored.
    const QByteArray settingsFile = readBytes(m_dir->file(QStringLiteral("配置文件.ini")));
    QVERIFY(!settingsFile.isEmpty());
    QVERIFY(!settingsFile.contains(m_db.password.toLatin1()));
}

void TestServerWindows::lostCommitIsReportedOnce() {
    startWithMoneyCard();
    if (QTest::currentTestFailed())
        return;
    m_boxes->clear();
    const std::shared_ptr<server::ServerStorage> used = serverstart::current();
    QVERIFY(used);
    // The server goes away while the charge is being committed.
    used->setBeforeCommitForTesting([this] { m_server->stop(); });
    chargeThroughSwipePage(QStringLiteral("8001"), QStringLiteral("30"));
    used->setBeforeCommitForTesting({});
    QTRY_COMPARE(m_boxes->texts(), QStringList{members::ledger::kOutcomeUnknownText});
    QCOMPARE(m_boxes->seen().first().icon, QMessageBox::Warning);
    QCOMPARE(main().swipePage()->swipeList().rowCount(), 0); // no success shown

    // Back: the outcome is looked up and told once.
    QVERIFY(m_server->start());
    QVERIFY(m_boxes->waitForBoxes(2, 20000));
    QCOMPARE(m_boxes->texts().value(1),
             members::ledger::resolvedText(QStringLiteral("会员卡号 8001，刷卡，数额 30"), false));
    QCOMPARE(storedMembers(m_db), QStringList{QStringLiteral("8001|0|100|100|")});
    QCOMPARE(storedHistory(m_db).size(), 1);
    QTest::qWait(3500); // past the next look: nothing is told twice
    QCOMPARE(m_boxes->seen().size(), 2);
    QVERIFY(used->pending().isEmpty());
}

void TestServerWindows::totalsPerCounter() {
    configure();
    QVERIFY(addClerk());
    const auto other = otherCounter(QStringLiteral("柜台二"));
    QVERIFY(other);
    const qint64 member = addMoneyCard(*other, QStringLiteral("8001"), 100);
    QVERIFY(member > 0);
    QCOMPARE(int(chargeMoney(*other, member, 20, QStringLiteral("收银员"))), int(Charged::Done));
    startAndLogInAsClerk();
    m_boxes->clear();
    chargeThroughSwipePage(QStringLiteral("8001"), QStringLiteral("30"));
    QTRY_COMPARE(m_boxes->texts(), QStringList{kSwipeDone});
    m_boxes->clear();

    HistoryWindow window{QString()};
    window.ui().日期框_开始->setDate(QDate::currentDate());
    window.ui().日期框_结束->setDate(QDate::currentDate());
    window.showTotals();
    QVERIFY(m_boxes->seen().isEmpty());
    QMap<QString, QStringList> rows;
    QTableWidget* table = window.ui().列表_日结;
    for (int r = 0; r < table->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < table->columnCount(); ++c)
            cells.append(table->item(r, c) ? table->item(r, c)->text() : QString());
        rows.insert(cells.first(), cells);
    }
    // Columns: who, topped up, money charged, visits charged, points, new members, cancelled.
    QCOMPARE(rows.value(HistoryWindow::counterRowText(QStringLiteral("柜台一"))).value(2),
             QStringLiteral("30"));
    QCOMPARE(rows.value(HistoryWindow::counterRowText(QStringLiteral("柜台二"))).value(2),
             QStringLiteral("20"));
    QCOMPARE(rows.value(HistoryWindow::counterRowText(QStringLiteral("柜台二"))).value(1),
             QStringLiteral("100"));
    QCOMPARE(rows.value(QStringLiteral("合计")).value(2), QStringLiteral("50"));
    QCOMPARE(rows.value(QStringLiteral("合计")).value(1), QStringLiteral("100"));
    QCOMPARE(rows.value(kClerk).value(2), QStringLiteral("30"));
    QCOMPARE(rows.value(QStringLiteral("收银员")).value(2), QStringLiteral("20"));
    // What the shop owes, over the server's members.
    QCOMPARE(window.ui().标签_未消费余额->text(),
             QStringLiteral("现有会员 1 人，储值余额合计 50 元，剩余次数合计 0 次"));
}

void TestServerWindows::usersProgramOnTheServer() {
    configure();
    QVERIFY(addClerk());
    auto readBack = [this] {
        const server::PgConnection c = m_db.connect();
        const server::PgResult r = c.exec("SELECT name, password, administrator FROM operators ORDER BY id");
        QList<QStringList> rows;
        for (int i = 0; i < r.rows(); ++i)
            rows.append({r.text(i, 0), r.text(i, 1), r.text(i, 2)});
        return rows;
    };
    UsersLoginWindow login;
    login.show();
    QCOMPARE(login.ui().组合框_用户名->count(), 1);
    login.ui().组合框_用户名->setCurrentIndex(0);
    login.ui().编辑框_登录密码->setText(kClerkPassword);
    login.checkLogin();
    UsersWindow* users = login.usersWindow();
    QVERIFY(users);
    auto& ui = users->ui();

    ui.编辑框_管理员名称->setText(QStringLiteral("收银"));
    ui.编辑框_管理员密码->setText(QStringLiteral("pw1"));
    ui.编辑框_确认密码->setText(QStringLiteral("pw1"));
    ui.选择框_管理员权限->setChecked(false);
    QTest::mouseClick(ui.按钮_添加管理员, Qt::LeftButton);
    QCOMPARE(m_boxes->texts(), QStringList{QStringLiteral("管理员添加成功")});
    QList<QStringList> stored = readBack();
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored[1].value(0), QStringLiteral("收银"));
    QVERIFY(password::verify(stored[1].value(1), QStringLiteral("pw1")));
    QCOMPARE(stored[1].value(2), QStringLiteral("f"));

    // Renamed and promoted, the password kept.
    ui.列表框_管理员->selectRow(1);
    ui.编辑框_管理员名称->setText(QStringLiteral("组长"));
    ui.选择框_管理员权限->setChecked(true);
    m_boxes->clear();
    QTest::mouseClick(ui.按钮_修改管理员, Qt::LeftButton);
    QCOMPARE(m_boxes->texts(), QStringList{QStringLiteral("管理员信息修改成功")});
    stored = readBack();
    QCOMPARE(stored[1].value(0), QStringLiteral("组长"));
    QVERIFY(password::verify(stored[1].value(1), QStringLiteral("pw1")));
    QCOMPARE(stored[1].value(2), QStringLiteral("t"));

    // The counters' login sees the server's operators.
    startProgram();
    waitForServerLogin();
    QVERIFY(m_app->loginWindow()->ui().组合框_用户名->findText(QStringLiteral("组长")) >= 0);

    ui.列表框_管理员->selectRow(1);
    m_boxes->clear();
    m_boxes->queueAnswers({true});
    QTest::mouseClick(ui.按钮_删除管理员, Qt::LeftButton);
    QCOMPARE(m_boxes->texts(),
             QStringList({QStringLiteral("确定要删除管理员“组长”吗？"), QStringLiteral("管理员已删除")}));
    stored = readBack();
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored[0].value(0), kClerk);
    QVERIFY(!QFile::exists(m_dir->file(QStringLiteral("gly.dat"))));
}

void TestServerWindows::exportsReadTheServer() {
    configure();
    QVERIFY(addClerk());
    {
        const auto other = otherCounter(QStringLiteral("柜台二"));
        QVERIFY(other);
        const qint64 member = addMoneyCard(*other, QStringLiteral("0801"), 100);
        QVERIFY(member > 0);
        QCOMPARE(int(chargeMoney(*other, member, 20, QStringLiteral("收银员"))), int(Charged::Done));
        QVERIFY(addMoneyCard(*other, QStringLiteral("0802"), 5) > 0);
    }
    startAndLogInAsClerk();
    m_boxes->clear();
    HistoryWindow window{QString()};
    QVERIFY(!window.ui().按钮_核对明细->isEnabled()); // nothing local to check
    m_boxes->clear();
    const QString membersFile = m_dir->file(QStringLiteral("members.csv"));
    const QString historyFile = m_dir->file(QStringLiteral("history.csv"));
    {
        SaveAnswer answer(membersFile);
        window.exportMembers();
    }
    {
        SaveAnswer answer(historyFile);
        window.exportHistory();
    }
    QCOMPARE(m_boxes->seen().size(), 2);
    for (const SeenBox& box : m_boxes->seen())
        QCOMPARE(box.icon, QMessageBox::Information);
    const QStringList members = QString::fromUtf8(readBytes(membersFile)).split(QStringLiteral("\r\n"));
    // Header and both members, card numbers kept as text, "ID" left out.
    QVERIFY2(members.value(0).contains(QStringLiteral("会员卡号")), qPrintable(members.value(0)));
    QVERIFY(!members.value(0).contains(QStringLiteral("ID")));
    QVERIFY2(members.value(1).startsWith(QStringLiteral("\"=\"\"0801\"\"\",会员0801")),
             qPrintable(members.value(1)));
    QVERIFY(members.value(1).contains(QStringLiteral(",80,")));
    QVERIFY(members.value(2).startsWith(QStringLiteral("\"=\"\"0802\"\"\"")));
    QCOMPARE(members.value(3), QString());
    QCOMPARE(members.size(), 4);
    // Newest first: the second member's entry, the charge, the first member's entry.
    const QStringList history = QString::fromUtf8(readBytes(historyFile)).split(QStringLiteral("\r\n"));
    QCOMPARE(history.size(), 5);
    QVERIFY2(history.value(1).contains(QStringLiteral("0802")), qPrintable(history.value(1)));
    QVERIFY(history.value(2).contains(QStringLiteral("刷卡")));
    QVERIFY(history.value(3).contains(QStringLiteral("新会员")));
}

void TestServerWindows::localFileFunctionsRefused() {
    configure();
    QVERIFY(addClerk());
    startAndLogInAsClerk();
    auto& ui = main().settingsPage()->ui();
    for (QPushButton* button :
         {ui.按钮_初始化会员数据, ui.按钮_恢复数据, ui.按钮_重建明细, ui.按钮_导入会员}) {
        m_boxes->clear();
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(m_boxes->texts(), QStringList{kLocalFilesOnlyText});
    }
    QVERIFY(m_app->mainWindow());
    QVERIFY(!QFile::exists(m_dir->file(QStringLiteral("thy.dat"))));
    QVERIFY(!QFile::exists(m_dir->file(QStringLiteral("mxjl.dat"))));
}

// The server stopped under a logged-in counter: every way to the members says the server's
// reason (never the local files' words, never "not found" or "no right"), nothing is written,
// and once the server is back the next operation goes through.
void TestServerWindows::serverAwayOnEveryPath() {
    startWithMoneyCard();
    if (QTest::currentTestFailed())
        return;
    // While the server answers: the add page recognises the card (a top-up), the swipe page
    // takes an amount for it.
    AddPage& add = *main().addPage();
    Ui::AddPage& a = add.ui();
    add.show();
    a.编辑框_入会卡号->setFocus();
    typeAt(a.编辑框_入会卡号, QStringLiteral("8001"), 5);
    add.settleCardChecks();
    QTRY_COMPARE(a.按钮_添加会员->text(), AddPage::kTopUpCaption);
    a.编辑框_入手机号->setText(QStringLiteral("139")); // the member has none; the page wants one
    main().swipePage()->show();
    QLineEdit* cardBox = swipe().编辑框_刷卡号;
    QLineEdit* amountBox = swipe().编辑框_刷去金额;
    cardBox->setFocus();
    typeAt(cardBox, QStringLiteral("8001"), 5);
    QVERIFY(amountBox->isEnabled());
    MemberWorker::instance().waitIdle();
    QThreadPool::globalInstance()->waitForDone();
    m_boxes->clear();

    QVERIFY(m_server->stop());
    const QString away = server::failureText(server::Failure::Unreachable);
    const QString folder = m_dir->file(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(folder));
    SaveAnswer answer(folder + QStringLiteral("/file.csv"));
    std::unique_ptr<HistoryWindow> history;
    const QList<QPair<QString, std::function<void()>>> paths = {
        {"swipe charge",
         [&] {
             amountBox->setFocus();
             typeAt(amountBox, QStringLiteral("30"), 100);
         }},
        {"swipe lookup",
         [&] {
             main().swipePage()->show();
             cardBox->clear();
             cardBox->setFocus();
             typeAt(cardBox, QStringLiteral("8001"), 5);
         }},
        {"member query",
         [&] {
             swipe().编辑框_查询内容->setText(QStringLiteral("8001"));
             QTest::mouseClick(swipe().按钮_会员信息查询, Qt::LeftButton);
         }},
        {"top-up",
         [&] {
             a.编辑框_入金额->setText(QStringLiteral("50"));
             QTest::mouseClick(a.按钮_添加会员, Qt::LeftButton);
         }},
        {"modification",
         [&] {
             ModifyMemberWindow window(add);
             window.ui().编辑框_验证密码->setText(kClerkPassword);
             window.confirm();
         }},
        {"cancellation",
         [&] {
             CancelMemberWindow window(add);
             window.ui().编辑框_验证密码->setText(kClerkPassword);
             window.confirm();
         }},
        {"new member",
         [&] {
             add.resetAddPage();
             a.编辑框_入会卡号->setText(QStringLiteral("9009"));
             a.编辑框_入名称->setText(QStringLiteral("新会员"));
             a.编辑框_入手机号->setText(QStringLiteral("137"));
             a.组合框_入类型->setCurrentIndex(a.组合框_入类型->findText(QStringLiteral("储蓄卡")));
             a.编辑框_入金额->setText(QStringLiteral("20"));
             QTest::mouseClick(a.按钮_添加会员, Qt::LeftButton);
         }},
        {"member list",
         [&] {
             add.restartListLoad();
             add.finishListLoad();
         }},
        {"history window", [&] { history = std::make_unique<HistoryWindow>(QString()); }},
        {"day totals", [&] { history->showTotals(); }},
        {"member export", [&] { history->exportMembers(); }},
        {"history export", [&] { history->exportHistory(); }},
        {"backup", [&] { QTest::mouseClick(main().settingsPage()->ui().按钮_备份数据, Qt::LeftButton); }},
    };
    const std::shared_ptr<server::ServerStorage> used = serverstart::current();
    QVERIFY(used);
    for (const auto& [name, run] : paths) {
        // Each path meets a connection that still looks open to a server that has gone.
        QVERIFY(m_server->start());
        QCOMPARE(int(used->connect()), int(server::Failure::None));
        QVERIFY(m_server->stop());
        m_boxes->clear();
        run();
        MemberWorker::instance().waitIdle();
        QVERIFY2(m_boxes->waitForBoxes(1, 10000), qPrintable(name));
        QTest::qWait(50); // a second message would show by now
        QVERIFY2(m_boxes->texts() == QStringList{away},
                 qPrintable(name + QStringLiteral(": ") + m_boxes->texts().join(QStringLiteral(" | "))));
    }
    history.reset();
    QCOMPARE(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{});

    // Back: nothing was written meanwhile, and the next charge goes through.
    QVERIFY(m_server->start());
    QCOMPARE(storedMembers(m_db), QStringList{QStringLiteral("8001|0|100|100|")});
    QCOMPARE(storedHistory(m_db).size(), 1);
    m_boxes->clear();
    chargeThroughSwipePage(QStringLiteral("8001"), QStringLiteral("30"));
    QTRY_COMPARE(m_boxes->texts(), QStringList{kSwipeDone});
    QCOMPARE(storedMembers(m_db), QStringList{QStringLiteral("8001|0|70|100|1")});
    QCOMPARE(storedHistory(m_db).size(), 2);
}

// The connection drops as COMMIT leaves while the server's session stalls (a server that hangs):
// the outcome cannot be known until that session ends. The counter says so at once and goes on
// looking up cards meanwhile, the window never held up for the wait; once the session ends, the
// outcome is told.
void TestServerWindows::lingeringCommitNeverFreezes() {
    configure();
    QVERIFY(addClerk());
    {
        const auto other = otherCounter(QStringLiteral("柜台二"));
        QVERIFY(other);
        QVERIFY(addMoneyCard(*other, QStringLiteral("8001"), 100) > 0);
        QVERIFY(addMoneyCard(*other, QStringLiteral("8002"), 50) > 0);
    }
    CutProxy proxy(m_server->port());
    QVERIFY(settings::write(server::kServerKey,
                            m_db.conninfo().replace(QStringLiteral("port=%1").arg(m_server->port()),
                                                    QStringLiteral("port=%1").arg(proxy.port()))));
    startAndLogInAsClerk();
    const std::shared_ptr<server::ServerStorage> used = serverstart::current();
    QVERIFY(used);
    pid_t stalled = 0;
    // Whatever happens, the stalled session goes on (and ends) before the test does.
    const auto resume = qScopeGuard([&] {
        if (stalled > 0)
            ::kill(stalled, SIGCONT);
    });
    used->setBeforeCommitForTesting([&] {
        const server::PgConnection c = m_db.connect();
        const server::PgResult r =
            c.exec("SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                   "AND state = 'idle in transaction'");
        if (r.ok() && r.rows() == 1 && ::kill(pid_t(r.integer(0, 0)), SIGSTOP) == 0)
            stalled = pid_t(r.integer(0, 0));
        proxy.arm(CutProxy::Cut::BeforeServerSees);
    });
    // The longest the window went without handling its events, from the charge on.
    qint64 longest = 0;
    QElapsedTimer sinceTick;
    QTimer tick;
    connect(&tick, &QTimer::timeout, this, [&] { longest = std::max(longest, sinceTick.restart()); });
    m_boxes->clear();
    sinceTick.start();
    tick.start(20);
    chargeThroughSwipePage(QStringLiteral("8001"), QStringLiteral("30"));
    used->setBeforeCommitForTesting({});
    QVERIFY(stalled > 0);
    QTRY_COMPARE(m_boxes->texts(), QStringList{members::ledger::kOutcomeUnknownText});
    QCOMPARE(used->pending().size(), 1);

    // Past the background look's start: another card is looked up meanwhile.
    QTest::qWait(3500);
    QLineEdit* cardBox = swipe().编辑框_刷卡号;
    cardBox->clear();
    cardBox->setFocus();
    typeAt(cardBox, QStringLiteral("8002"), 5);
    QCOMPARE(swipe().编辑框_刷会员名称->text(), QStringLiteral("会员8002"));
    QTest::qWait(500);
    tick.stop();
    // Held up for the whole wait, the window would have stood still for many seconds.
    QVERIFY2(longest < 8000, qPrintable(QString::number(longest)));
    QCOMPARE(m_boxes->seen().size(), 1);

    // The session goes on, is ended, and the charge reads as not done (its COMMIT never came).
    ::kill(stalled, SIGCONT);
    stalled = 0;
    QVERIFY(m_boxes->waitForBoxes(2, 30000));
    QCOMPARE(m_boxes->texts().value(1),
             members::ledger::resolvedText(QStringLiteral("会员卡号 8001，刷卡，数额 30"), false));
    QCOMPARE(storedMembers(m_db).value(0), QStringLiteral("8001|0|100|100|"));
    QCOMPARE(storedHistory(m_db).size(), 2);
    QVERIFY(used->pending().isEmpty());
}

QTEST_MAIN(TestServerWindows)
#include "TestServerWindows.moc"
