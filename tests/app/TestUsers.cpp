/*
 * Drives the user-management window through its own login window against an operator table written
 * fresh into a temporary run directory, and checks every message box through a watcher. init seeds
 * two operators before each test: 店长 with the administrator right and 收银 without it. cleanup tears
 * down in the reverse order: the windows, then the open tables, the watcher, and last the run
 * directory. logIn fills and checks a new login window and returns the users window, or null when
 * the login is refused, and listedNames reads that window's list. Several tests close and reopen
 * the table through RecordStore to check what reached disk, including that passwords are stored as
 * hashes.
 */
#include "app/Application.h"
#include "app/LoginWindow.h"
#include "app/MainWindow.h"
#include "app/OperatorTable.h"
#include "app/UsersWindow.h"
#include "config/RunDirectory.h"
#include "store/RecordStore.h"
#include "tests/support/MessageBoxWatcher.h"
#include "tests/support/Tables.h"
#include "tests/support/TempRunDir.h"
#include "text/PasswordHash.h"
#include "ui_LoginWindow.h"
#include "ui_UsersLoginWindow.h"
#include "ui_UsersWindow.h"

#include <QtTest>

using namespace quorvel;
using namespace quorvel::test;

class TestUsers : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void onlyAdministratorsLogIn_data();
    void onlyAdministratorsLogIn();
    void missingTable();
    void addEditRemove();
    void fieldsRefused_data();
    void fieldsRefused();
    void duplicateNameWarns();
    void lastAdministratorProtected();
    void actsOnWhatIsStored_data();
    void actsOnWhatIsStored();
    void seededPasswordWarning();
    void mainLoginSeesChanges();
    void passwordsStoredAsHashes();
    void plainEntryUpgradedAtLogin();

  private:
    // Builds a new login window, chooses the name, types the password and runs the check; returns
    // the users window, or null when the check refused the login.
    UsersWindow* logIn(const QString& name, const QString& password);
    // Reads the list of the current users window as name/marker pairs, so it needs a successful
    // logIn first.
    QStringList listedNames() const;

    std::unique_ptr<TempRunDir> m_dir;
    std::unique_ptr<MessageBoxWatcher> m_boxes;
    // Owns the login window that logIn made last; a new logIn replaces it, and cleanup resets it
    // first of all.
    std::unique_ptr<UsersLoginWindow> m_login;
};

void TestUsers::init() {
    m_dir = std::make_unique<TempRunDir>();
    // Points the program at the temporary directory, so m_dir->file("gly.dat") is the same file
    // the windows read and write.
    setRunDirectory(m_dir->path());
    m_boxes = std::make_unique<MessageBoxWatcher>();
    // Two operators; the false in the second entry leaves 收银 without the right, which the list
    // shows as 收银/无.
    QVERIFY(makeOperatorTable(m_dir->file("gly.dat"), {{"店长", "boss"}, {"收银", "cash", false}}));
}

void TestUsers::cleanup() {
    // Windows go first and tables close next, so nothing still has the table open when the
    // directory is removed.
    m_login.reset();
    RecordStore::instance().closeAll();
    m_boxes.reset();
    setRunDirectory(QString());
    m_dir.reset();
}

UsersWindow* TestUsers::logIn(const QString& name, const QString& password) {
    // Assigning here destroys the login window of any earlier logIn before the new one is made.
    m_login = std::make_unique<UsersLoginWindow>();
    m_login->show();
    auto& ui = m_login->ui();
    // findText gives -1 for a name not in the list, and setCurrentIndex(-1) leaves nothing chosen;
    // the no-name row relies on this.
    ui.组合框_用户名->setCurrentIndex(ui.组合框_用户名->findText(name));
    ui.编辑框_登录密码->setText(password);
    m_login->checkLogin();
    return m_login->usersWindow();
}

QStringList TestUsers::listedNames() const {
    QStringList names;
    // Column 1 holds the name and column 2 the right marker; column 0 is not read.
    QTableWidget* list = m_login->usersWindow()->ui().列表框_管理员;
    for (int r = 0; r < list->rowCount(); ++r)
        names.append(list->item(r, 1)->text() + "/" + list->item(r, 2)->text());
    return names;
}

void TestUsers::onlyAdministratorsLogIn_data() {
    // An empty message means the login must succeed; otherwise that single box text is expected
    // and no users window is made.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("message");
    QTest::newRow("administrator") << "店长"
                                   << "boss" << QString();
    QTest::newRow("no right") << "收银"
                              << "cash"
                              << "该管理员没有管理员权限，不能进行用户管理";
    QTest::newRow("wrong password") << "店长"
                                    << "x"
                                    << "密码不正确";
    QTest::newRow("no name") << ""
                             << "boss"
                             << "请选择管理员";
    QTest::newRow("no password") << "店长"
                                 << ""
                                 << "请输入密码";
}

void TestUsers::onlyAdministratorsLogIn() {
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(QString, message);
    UsersWindow* users = logIn(name, password);
    if (message.isEmpty()) {
        QVERIFY(users);
        QVERIFY(users->isVisible());
        // Every password box shows what is typed as "*".
        for (QLineEdit* box :
             {m_login->ui().编辑框_登录密码, users->ui().编辑框_管理员密码, users->ui().编辑框_确认密码}) {
            box->clear();
            // Types real key events, 100 ms apart, so the masking is checked on typing rather than
            // on setText.
            QTest::keyClicks(box, "ab", Qt::NoModifier, 100);
            QCOMPARE(box->displayText(), QStringLiteral("**"));
        }
        // A successful login raises no box at all.
        QVERIFY(m_boxes->seen().isEmpty());
        QCOMPARE(listedNames(), QStringList({"店长/有", "收银/无"}));
    } else {
        QVERIFY(!users);
        QCOMPARE(m_boxes->texts(), QStringList{message});
        // A refused login keeps the login window open for another try.
        QVERIFY(m_login->isVisible());
    }
}

void TestUsers::missingTable() {
    // Closes the table first so the file can be deleted.
    RecordStore::instance().closeAll();
    QVERIFY(QFile::remove(m_dir->file("gly.dat")));
    QVERIFY(!logIn("店长", "boss"));
    QCOMPARE(m_boxes->texts(), QStringList{"数据库文件已丢失"});
    // 4096 bytes of 'x' are a file that exists but is not a readable table.
    QVERIFY(writeBytes(m_dir->file("gly.dat"), QByteArray(4096, 'x')));
    m_boxes->clear();
    // The same login window checks again and now sees the damaged file.
    m_login->checkLogin();
    QCOMPARE(m_boxes->texts(), QStringList{"数据库文件已损坏"});
    // Reporting the damage leaves the bytes as they were, with nothing rewritten or truncated.
    QCOMPARE(readBytes(m_dir->file("gly.dat")), QByteArray(4096, 'x'));
}

void TestUsers::addEditRemove() {
    UsersWindow* users = logIn("店长", "boss");
    QVERIFY(users);
    auto& ui = users->ui();
    ui.编辑框_管理员名称->setText("新人");
    ui.编辑框_管理员密码->setText("pw1");
    ui.编辑框_确认密码->setText("pw1");
    // With the right unchecked, the new operator is listed as 新人/无.
    ui.选择框_管理员权限->setChecked(false);
    QTest::mouseClick(ui.按钮_添加管理员, Qt::LeftButton);
    QCOMPARE(m_boxes->texts(), QStringList{"管理员添加成功"});
    QCOMPARE(listedNames(), QStringList({"店长/有", "收银/无", "新人/无"}));

    // Rename and promote, keeping the password (empty boxes).
    ui.列表框_管理员->selectRow(2);
    // Selecting a row fills the edit boxes from that operator.
    QCOMPARE(ui.编辑框_管理员名称->text(), QStringLiteral("新人"));
    ui.编辑框_管理员名称->setText("组长");
    ui.选择框_管理员权限->setChecked(true);
    m_boxes->clear();
    QTest::mouseClick(ui.按钮_修改管理员, Qt::LeftButton);
    QCOMPARE(m_boxes->texts(), QStringList{"管理员信息修改成功"});
    QCOMPARE(listedNames(), QStringList({"店长/有", "收银/无", "组长/有"}));
    RecordStore& store = RecordStore::instance();
    // Records are numbered from 1 in list order, so list row 2 is record 3.
    QVERIFY(store.goToRecord(3));
    // The rename left the password boxes empty, so the pw1 hash from the add is still stored.
    QVERIFY(password::verify(store.readField("管理员密码"), "pw1"));

    // Change only the password of the cashier.
    ui.列表框_管理员->selectRow(1);
    ui.编辑框_管理员密码->setText("new");
    ui.编辑框_确认密码->setText("new");
    m_boxes->clear();
    QTest::mouseClick(ui.按钮_修改管理员, Qt::LeftButton);
    QCOMPARE(m_boxes->texts(), QStringList{"管理员信息修改成功"});
    QVERIFY(store.goToRecord(2));
    QVERIFY(password::verify(store.readField("管理员密码"), "new"));
    // The right box still holds what selecting the cashier filled in, so the right stays off.
    QVERIFY(!store.readFlag("管理员权限"));

    // Remove the cashier: the later record moves up.
    ui.列表框_管理员->selectRow(1);
    m_boxes->clear();
    // The yes answer goes to the confirmation question; the second text is the done message.
    m_boxes->queueAnswers({true});
    QTest::mouseClick(ui.按钮_删除管理员, Qt::LeftButton);
    QCOMPARE(m_boxes->texts(), QStringList({"确定要删除管理员“收银”吗？", "管理员已删除"}));
    QCOMPARE(listedNames(), QStringList({"店长/有", "组长/有"}));
    // The record is gone from the table, not only from the list.
    QCOMPARE(store.recordCount(), 2);

    // Cancelling the question keeps the operator.
    ui.列表框_管理员->selectRow(1);
    m_boxes->clear();
    m_boxes->queueAnswers({false});
    QTest::mouseClick(ui.按钮_删除管理员, Qt::LeftButton);
    // After a no, only the question appears and no done message follows.
    QCOMPARE(m_boxes->seen().size(), 1);
    QCOMPARE(listedNames(), QStringList({"店长/有", "组长/有"}));

    // Every change is on disk at once.
    store.closeAll();
    // Reopening from the file means the count of 2 cannot come from memory.
    QVERIFY(store.openTable(m_dir->file("gly.dat"), kTablePassword));
    QCOMPARE(store.recordCount(), 2);
}

void TestUsers::fieldsRefused_data() {
    // Each row is typed into the name, password and confirmation boxes, and the add must be
    // refused with the single message given.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("again");
    QTest::addColumn<QString>("message");
    // Two ASCII spaces and a full-width space (U+3000); the name counts as blank only if the
    // full-width space is treated as blank too.
    QTest::newRow("blank name") << "  　"
                                << "a"
                                << "a"
                                << "管理员名称不能为空！";
    // 26 two-byte characters make 52 bytes, just over the 50-byte limit.
    QTest::newRow("long name") << QString(26, QChar(0x5F20)) << "a"
                               << "a"
                               << "管理员名称不能超过50个字节（25个汉字）";
    QTest::newRow("blank password") << "甲"
                                    << ""
                                    << ""
                                    << "密码不能为空！";
    // 51 one-byte characters, one over the limit; both boxes match, so only the length is at
    // fault.
    QTest::newRow("long password") << "甲" << QString(51, 'p') << QString(51, 'p') << "密码不能超过50个字节";
    QTest::newRow("mismatch") << "甲"
                              << "abc"
                              << "abd"
                              << "两次输入的密码不一致";
    // U+1F600 has no GBK encoding, so this short name is refused for its character, not its
    // length.
    QTest::newRow("not gbk") << QStringLiteral("店\U0001F600") << "a"
                             << "a"
                             << "管理员名称含有不能保存的字符";
}

void TestUsers::fieldsRefused() {
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(QString, again);
    QFETCH(QString, message);
    UsersWindow* users = logIn("店长", "boss");
    QVERIFY(users);
    auto& ui = users->ui();
    // The boxes cap typing at 50 characters; longer texts reach the checks only when pasted
    // in bulk, so set them past the boxes' own limit.
    ui.编辑框_管理员名称->setMaxLength(100);
    ui.编辑框_管理员密码->setMaxLength(100);
    ui.编辑框_确认密码->setMaxLength(100);
    ui.编辑框_管理员名称->setText(name);
    ui.编辑框_管理员密码->setText(password);
    ui.编辑框_确认密码->setText(again);
    QTest::mouseClick(ui.按钮_添加管理员, Qt::LeftButton);
    QCOMPARE(m_boxes->texts(), QStringList{message});
    // A refused add writes nothing: the two seeded records remain.
    QCOMPARE(RecordStore::instance().recordCount(), 2);
}

void TestUsers::duplicateNameWarns() {
    UsersWindow* users = logIn("店长", "boss");
    QVERIFY(users);
    auto& ui = users->ui();
    // 收银 already exists, so the add first raises a warning question.
    ui.编辑框_管理员名称->setText("收银");
    ui.编辑框_管理员密码->setText("b");
    ui.编辑框_确认密码->setText("b");
    m_boxes->queueAnswers({false});
    QTest::mouseClick(ui.按钮_添加管理员, Qt::LeftButton);
    // The no answer ends the add after the warning, with nothing written.
    QCOMPARE(m_boxes->seen().size(), 1);
    QCOMPARE(m_boxes->seen()[0].icon, QMessageBox::Warning);
    QCOMPARE(RecordStore::instance().recordCount(), 2);
    m_boxes->clear();
    m_boxes->queueAnswers({true});
    QTest::mouseClick(ui.按钮_添加管理员, Qt::LeftButton);
    // With yes, the warning and one more box appear, and a second 收银 entry is added.
    QCOMPARE(m_boxes->seen().size(), 2);
    QCOMPARE(listedNames(), QStringList({"店长/有", "收银/无", "收银/无"}));
}

void TestUsers::lastAdministratorProtected() {
    UsersWindow* users = logIn("店长", "boss");
    QVERIFY(users);
    auto& ui = users->ui();
    // Row 0 is 店长, the only operator with the right, so both the demotion and the removal below
    // must be refused.
    ui.列表框_管理员->selectRow(0);
    ui.选择框_管理员权限->setChecked(false);
    QTest::mouseClick(ui.按钮_修改管理员, Qt::LeftButton);
    QCOMPARE(m_boxes->texts(),
             QStringList{"至少要保留一位拥有管理员权限的管理员，不能取消最后一位管理员的权限"});
    ui.列表框_管理员->selectRow(0);
    m_boxes->clear();
    QTest::mouseClick(ui.按钮_删除管理员, Qt::LeftButton);
    QCOMPARE(m_boxes->texts(), QStringList{"至少要保留一位拥有管理员权限的管理员，不能删除最后一位管理员"});
    // Both refusals leave the table as it was.
    QCOMPARE(listedNames(), QStringList({"店长/有", "收银/无"}));
    // With a second administrator, the first may be demoted.
    ui.列表框_管理员->selectRow(1);
    ui.选择框_管理员权限->setChecked(true);
    m_boxes->clear();
    // Giving 收银 the right first makes a second administrator, so the demotion that follows is
    // allowed.
    QTest::mouseClick(ui.按钮_修改管理员, Qt::LeftButton);
    ui.列表框_管理员->selectRow(0);
    ui.选择框_管理员权限->setChecked(false);
    QTest::mouseClick(ui.按钮_修改管理员, Qt::LeftButton);
    QCOMPARE(listedNames(), QStringList({"店长/无", "收银/有"}));
}

void TestUsers::seededPasswordWarning() {
    RecordStore::instance().closeAll();
    // Replaces the seeded table with one holding a single operator.
    QFile::remove(m_dir->file("gly.dat"));
    QVERIFY(makeOperatorTable(m_dir->file("gly.dat"), {{"QELV软件", "907153"}}));
    // The warning comes during the login check, so its answer is queued before logIn.
    m_boxes->queueAnswers({true});
    UsersWindow* users = logIn("QELV软件", "907153");
    QVERIFY(users);
    QCOMPARE(m_boxes->seen().size(), 1);
    QVERIFY(m_boxes->seen()[0].text.contains("请立即修改密码"));
    QCOMPARE(m_boxes->seen()[0].icon, QMessageBox::Warning);
    auto& ui = users->ui();
    // The users window opens with the logged-in operator in the name box, so the modify click
    // changes that operator.
    QCOMPARE(ui.编辑框_管理员名称->text(), QStringLiteral("QELV软件"));
    ui.编辑框_管理员密码->setText("s3cret");
    ui.编辑框_确认密码->setText("s3cret");
    QTest::mouseClick(ui.按钮_修改管理员, Qt::LeftButton);
    RecordStore& store = RecordStore::instance();
    QVERIFY(store.goToRecord(1));
    const QString stored = store.readField("管理员密码");
    // QVERIFY2 prints the stored text when it is not a hash.
    QVERIFY2(password::isHash(stored), qPrintable(stored));
    QVERIFY(password::verify(stored, "s3cret"));
    // Once changed, a new login is not warned again.
    m_login.reset();
    m_boxes->clear();
    QVERIFY(logIn("QELV软件", "s3cret"));
    QVERIFY(m_boxes->seen().isEmpty());
}

void TestUsers::mainLoginSeesChanges() {
    UsersWindow* users = logIn("店长", "boss");
    QVERIFY(users);
    auto& ui = users->ui();
    ui.编辑框_管理员名称->setText("新人");
    ui.编辑框_管理员密码->setText("pw");
    ui.编辑框_确认密码->setText("pw");
    QTest::mouseClick(ui.按钮_添加管理员, Qt::LeftButton);
    ui.列表框_管理员->selectRow(1);
    // Row 1 is 收银; the two answers cover the boxes of its removal, leaving 店长 and 新人.
    m_boxes->queueAnswers({true, true});
    QTest::mouseClick(ui.按钮_删除管理员, Qt::LeftButton);
    users->close();
    m_boxes->clear();

    // A separate Application reads the same table, so its name list must show the add and the
    // removal: two names.
    Application app;
    app.start();
    LoginWindow* login = app.loginWindow();
    QVERIFY(login);
    QComboBox* combo = login->ui().组合框_用户名;
    // The popup is opened and closed before the count is read, so the count is the list as the
    // user would see it.
    QTest::mousePress(combo, Qt::LeftButton);
    combo->hidePopup();
    QCOMPARE(combo->count(), 2);
    combo->setCurrentIndex(combo->findText("新人"));
    login->ui().编辑框_登录密码->setText("pw");
    login->checkLogin();
    QVERIFY(app.mainWindow());
    app.mainWindow()->close();
    // Delivers pending deferred deletes so the closed main window is gone before the next attempt
    // is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // The removed cashier is refused even when the name is still offered.
    combo->addItem("收银");
    combo->setCurrentIndex(combo->findText("收银"));
    login->ui().编辑框_登录密码->setText("cash");
    login->checkLogin();
    QVERIFY(!app.mainWindow());
    QCOMPARE(m_boxes->texts().size(), 1);
    // Only the start of the text is compared.
    QVERIFY(m_boxes->texts()[0].startsWith("管理员名称与密码错误"));
}

// Every password this program writes is a hash that the main program's login accepts; the
// plain text is nowhere in the file.
void TestUsers::passwordsStoredAsHashes() {
    UsersWindow* users = logIn("店长", "boss");
    QVERIFY(users);
    auto& ui = users->ui();
    ui.编辑框_管理员名称->setText("新人");
    // The password mixes a space and a Chinese character.
    ui.编辑框_管理员密码->setText("Pw 新1");
    ui.编辑框_确认密码->setText("Pw 新1");
    QTest::mouseClick(ui.按钮_添加管理员, Qt::LeftButton);
    ui.列表框_管理员->selectRow(1);
    // Only 收银's password changes; its name and right are left as selected.
    ui.编辑框_管理员密码->setText("cash2");
    ui.编辑框_确认密码->setText("cash2");
    QTest::mouseClick(ui.按钮_修改管理员, Qt::LeftButton);
    // A change without a new password keeps the stored hash as it is.
    ui.列表框_管理员->selectRow(0);
    RecordStore& store = RecordStore::instance();
    QVERIFY(store.goToRecord(1));
    const QString bossBefore = store.readField("管理员密码");
    QVERIFY(password::isHash(bossBefore));
    // A modify with empty password boxes; the hash read before it is compared after.
    QTest::mouseClick(ui.按钮_修改管理员, Qt::LeftButton);
    users->close();

    QVERIFY(store.openTable(m_dir->file("gly.dat"), kTablePassword));
    QCOMPARE(store.recordCount(), 3);
    const struct {
        int record;
        QString right, wrong;
    } expected[] = {{1, "boss", "Boss"}, {2, "cash2", "cash"}, {3, "Pw 新1", "Pw 新1 "}};
    for (const auto& e : expected) {
        QVERIFY(store.goToRecord(e.record));
        const QString stored = store.readField("管理员密码");
        QVERIFY2(password::isHash(stored), qPrintable(stored));
        QVERIFY(password::verify(stored, e.right));
        QVERIFY(!password::verify(stored, e.wrong));
    }
    QVERIFY(store.goToRecord(1));
    QCOMPARE(store.readField("管理员密码"), bossBefore);
    // Closes the table so the Application below opens it fresh.
    store.closeAll();

    m_boxes->clear();
    Application app;
    app.start();
    LoginWindow* login = app.loginWindow();
    QVERIFY(login);
    login->ui().组合框_用户名->setCurrentIndex(login->ui().组合框_用户名->findText("新人"));
    login->ui().编辑框_登录密码->setText("Pw 新1");
    login->checkLogin();
    QVERIFY(app.mainWindow());
    // The hashed entry logs into the main program and raises no box.
    QVERIFY(m_boxes->seen().isEmpty());
}

// A table written by an earlier version keeps plain passwords: the first login to the user
// management replaces the entry with its hash, and the same password logs in again after.
void TestUsers::plainEntryUpgradedAtLogin() {
    QVERIFY(logIn("店长", "boss"));
    m_login.reset();
    RecordStore& store = RecordStore::instance();
    // Closes and reopens the table so the checks read what is on disk.
    store.closeAll();
    QVERIFY(store.openTable(m_dir->file("gly.dat"), kTablePassword));
    QVERIFY(store.goToRecord(1));
    const QString upgraded = store.readField("管理员密码");
    QVERIFY2(password::isHash(upgraded), qPrintable(upgraded));
    QVERIFY(password::verify(upgraded, "boss"));
    // Only the operator who logged in: the cashier's entry is not touched yet.
    QVERIFY(store.goToRecord(2));
    // The seeded entries are plain text; only the operator who logged in was rewritten.
    QCOMPARE(store.readField("管理员密码"), QStringLiteral("cash"));
    store.closeAll();

    QVERIFY(logIn("店长", "boss"));
    // The second login matches against the hash and raises no box.
    QVERIFY(m_boxes->seen().isEmpty());
    m_login.reset();
    // Typing the stored hash as the password is refused, since what is typed is checked against
    // the hash and not compared as text.
    QVERIFY(!logIn("店长", upgraded));
    QCOMPARE(m_boxes->texts(), QStringList{"密码不正确"});
}

QTEST_MAIN(TestUsers)
#include "TestUsers.moc"

// Two windows on the same table (two copies of the program): the second acts on the list it
// showed before the first removed "组长". The last administrator is kept, and every change acts
// on the operator chosen, wherever its record now is, or is refused.
void TestUsers::actsOnWhatIsStored_data() {
    QTest::addColumn<int>("row"); // chosen in the second window's list as it was
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("name"); // typed for a modification
    // The state of the right box for a modification.
    QTest::addColumn<bool>("right");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("stored");
    // The shared parts of the expected messages.
    const QString keep = QStringLiteral("至少要保留一位拥有管理员权限的管理员");
    const QString gone = QStringLiteral("所选管理员已被其他程序删除，本次操作未保存");
    // With 组长 removed by the first window, 店长 is the last administrator: the question is asked and
    // the removal is then refused.
    QTest::newRow("the other administrator removed")
        << 0 << "remove"
        << "" << false << QStringList{"确定要删除管理员“店长”吗？", keep + "，不能删除最后一位管理员"}
        << QStringList{"店长/有", "收银/无"};
    // Demoting 店长 is refused for the same reason, with no question first.
    QTest::newRow("the other administrator demoted")
        << 0 << "modify"
        << "店长" << false << QStringList{keep + "，不能取消最后一位管理员的权限"}
        << QStringList{"店长/有", "收银/无"};
    // Row 1 showed 组长, which is gone: the change is refused and nothing is written.
    QTest::newRow("a removed operator changed")
        << 1 << "modify"
        << "组长二" << true << QStringList{gone} << QStringList{"店长/有", "收银/无"};
    // Row 2 showed 收银, whose record moved up after 组长's removal; the rename still reaches it.
    QTest::newRow("a moved operator changed")
        << 2 << "modify"
        << "收银员" << false << QStringList{"管理员信息修改成功"} << QStringList{"店长/有", "收银员/无"};
    QTest::newRow("a moved operator removed")
        << 2 << "remove"
        << "" << false << QStringList{"确定要删除管理员“收银”吗？", "管理员已删除"} << QStringList{"店长/有"};
}

void TestUsers::actsOnWhatIsStored() {
    QFETCH(int, row);
    QFETCH(QString, action);
    QFETCH(QString, name);
    QFETCH(bool, right);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, stored);
    RecordStore::instance().closeAll();
    QVERIFY(QFile::remove(m_dir->file("gly.dat")));
    // Three operators, two of them administrators, so 组长 can be removed while 店长 keeps the right.
    QVERIFY(makeOperatorTable(m_dir->file("gly.dat"),
                              {{"店长", "boss"}, {"组长", "lead"}, {"收银", "cash", false}}));
    UsersWindow* first = logIn("店长", "boss");
    QVERIFY(first);
    // The second window is made before the removal, so its list still shows three rows.
    UsersWindow second(QStringLiteral("组长"));
    second.show();

    first->ui().列表框_管理员->selectRow(1);
    QTest::mouseClick(first->ui().按钮_删除管理员, Qt::LeftButton);
    // No answer is queued here, and the done message shows the question was accepted.
    QCOMPARE(m_boxes->texts(), QStringList({"确定要删除管理员“组长”吗？", "管理员已删除"}));

    m_boxes->clear();
    auto& ui = second.ui();
    // Indexes the second window's list as it was before the removal.
    ui.列表框_管理员->selectRow(row);
    if (action == QLatin1String("remove")) {
        QTest::mouseClick(ui.按钮_删除管理员, Qt::LeftButton);
    } else {
        ui.编辑框_管理员名称->setText(name);
        ui.选择框_管理员权限->setChecked(right);
        QTest::mouseClick(ui.按钮_修改管理员, Qt::LeftButton);
    }
    QCOMPARE(m_boxes->texts(), messages);
    // The table itself, and the second window showing it.
    QStringList inTable;
    // Builds the same name/marker form as the list from each stored operator's name and
    // administrator flag.
    for (const operators::Operator& op : operators::readAll(RecordStore::instance()))
        inTable.append(op.name + (op.administrator ? "/有" : "/无"));
    QCOMPARE(inTable, stored);
    QStringList listed;
    for (int r = 0; r < ui.列表框_管理员->rowCount(); ++r)
        listed.append(ui.列表框_管理员->item(r, 1)->text() + "/" + ui.列表框_管理员->item(r, 2)->text());
    // The second window must now show the table, not its earlier list.
    QCOMPARE(listed, stored);
}
