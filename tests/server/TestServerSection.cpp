// The settings page's "数据库服务器" section, driven by its controls' names: what testing a
// connection tells the operator, and what saving stores, refuses, or leaves alone.
#include "config/RunDirectory.h"
#include "server/Pg.h"
#include "server/ServerSection.h"
#include "server/ServerSettings.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/MessageBoxWatcher.h"
#include "tests/support/TempRunDir.h"
#include "text/Gbk.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace quorvel;
using namespace quorvel::server;
using namespace quorvel::test;

// Drives the section only through its child widgets, found by object name, and through the message
// box each click opens; nothing inside the section is called except lastResult.
class TestServerSection : public QObject {
    Q_OBJECT
    PgServer* m_server = nullptr;
    // One fresh database shared by every row of testAndSave, made once in initTestCase, so rows
    // must not depend on each other's data.
    ServerDb m_db;

  private slots:
    // If the shared server cannot be had, the whole case stops here with the reason PgServer gave.
    void initTestCase() {
        QString why;
        m_server = PgServer::shared(&why);
        QVERIFY2(m_server, qPrintable(why));
        m_db = freshDatabase(m_server);
        QVERIFY(!m_db.database.isEmpty());
    }
    // Stops the shared server once, after the last row.
    void cleanupTestCase() { PgServer::shutdown(); }

    // The markers "GOOD" and "PASSWORD" stand in the rows because the test database's conninfo and
    // password are only known at run time; testAndSave swaps them for the real values.
    void testAndSave_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("server");   // GOOD: the test database; PASSWORD: with its password
        QTest::addColumn<QString>("password"); // typed; GOOD: the right one
        QTest::addColumn<bool>("administrator");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("stored"); // the setting afterwards; "-": not in the file
        // Icons go in as ints because the column is an int; they are compared with the box's icon
        // cast the same way.
        const int info = QMessageBox::Information, error = QMessageBox::Critical;
        const QString test = QStringLiteral("按钮_测试连接"), save = QStringLiteral("按钮_保存服务器设置");
        QTest::newRow("test: reached") << test << "GOOD"
                                       << "GOOD" << false << "连接成功" << info << "-";
        QTest::newRow("test: wrong password")
            << test << "GOOD"
            << "nope" << false << failureText(Failure::WrongPassword) << error << "-";
        // With administrator false the save is refused for lack of the right; the test rows also
        // pass false, because testing never asks the callback, which the asked counter checks.
        QTest::newRow("save: no right") << save << "GOOD"
                                        << "GOOD" << false << kSwitchNeedsRightText << error << "-";
        // The server text itself carries password=, so even an administrator's save is refused and
        // nothing is written.
        QTest::newRow("save: password in the setting")
            << save << "PASSWORD"
            << "" << true << kPasswordInSettingText << error << "-";
        // Port 1 on the loopback address has nothing listening, so the save is refused with the
        // unreachable text and the setting is left out of the file.
        QTest::newRow("save: server away") << save << "host=127.0.0.1 port=1 dbname=x"
                                           << "" << true << failureText(Failure::Unreachable) << error << "-";
        QTest::newRow("save: reached") << save << "GOOD"
                                       << "GOOD" << true << kSwitchedToServerText << info << "GOOD";
        // An empty server text is stored as an empty setting, switching the counter back to the
        // local tables.
        QTest::newRow("save: back to the local tables") << save << ""
                                                        << "" << true << kSwitchedToLocalText << info << "";
    }
    void testAndSave() {
        QFETCH(QString, button);
        QFETCH(QString, server);
        QFETCH(QString, password);
        QFETCH(bool, administrator);
        QFETCH(QString, message);
        QFETCH(int, icon);
        QFETCH(QString, stored);
        // Substitutes the run-time conninfo; the PASSWORD form appends the real password to it.
        if (server == QLatin1String("GOOD"))
            server = m_db.conninfo();
        else if (server == QLatin1String("PASSWORD"))
            server = m_db.conninfo() + QStringLiteral(" password=") + m_db.password;
        if (password == QLatin1String("GOOD"))
            password = m_db.password;
        if (stored == QLatin1String("GOOD"))
            stored = m_db.conninfo();

        // A fresh run directory per row, so each row starts without a settings file.
        TempRunDir dir;
        setRunDirectory(dir.path());
        // Points libpq at a password file path inside the fresh directory, so no password file of
        // the machine's user can supply the password and the wrong-password row really fails.
        qputenv("PGPASSFILE", QFile::encodeName(dir.file(QStringLiteral("no-pgpass"))));
        QWidget page;
        int asked = 0;
        // The section is parented to the page and goes away with it; the callback counts how often
        // the right is asked for and answers with the row's administrator flag.
        auto* section = new ServerSection(&page, [&] {
            ++asked;
            return administrator;
        });
        page.show();
        auto* serverBox = page.findChild<QLineEdit*>(QStringLiteral("编辑框_数据库服务器"));
        auto* counterBox = page.findChild<QLineEdit*>(QStringLiteral("编辑框_柜台名称"));
        auto* passwordBox = page.findChild<QLineEdit*>(QStringLiteral("编辑框_服务器密码"));
        QVERIFY(serverBox && counterBox && passwordBox);
        // The password box must mask what is typed.
        QCOMPARE(passwordBox->echoMode(), QLineEdit::Password);
        serverBox->setText(server);
        counterBox->setText(QStringLiteral("二号柜台"));
        passwordBox->setText(password);

        // The watcher is made before the click so the box the click opens is caught; up to 15000
        // ms is allowed because reaching or failing to reach a server can take that long.
        MessageBoxWatcher boxes;
        QTest::mouseClick(page.findChild<QPushButton*>(button), Qt::LeftButton);
        QVERIFY(boxes.waitForBoxes(1, 15000));
        QCOMPARE(boxes.seen().size(), 1);
        QCOMPARE(boxes.seen()[0].text, message);
        QCOMPARE(int(boxes.seen()[0].icon), icon);
        // Saving asks for the right exactly once; testing never asks.
        QCOMPARE(asked, button == QStringLiteral("按钮_保存服务器设置") ? 1 : 0);
        if (button == QStringLiteral("按钮_测试连接"))
            QCOMPARE(section->lastResult(), message);

        // The settings file is read as raw bytes, so the key name is searched for in its GBK form.
        const QByteArray file = readBytes(dir.file(QStringLiteral("配置文件.ini")));
        if (stored == QLatin1String("-")) {
            QVERIFY(!file.contains(toGbk(kServerKey.name)));
        } else {
            // When something was stored, it is read back through the settings functions, with the
            // counter name typed in the box.
            QCOMPARE(serverSetting(), stored);
            QCOMPARE(counterName(), QStringLiteral("二号柜台"));
        }
        // The password is never written anywhere in the settings.
        QVERIFY(!file.contains(m_db.password.toUtf8()));
        // Undoes the environment and run directory set above, so later rows start clean.
        qunsetenv("PGPASSFILE");
        setRunDirectory(QString());
    }
};

// A full application rather than a GUI-less one, because the section's widgets and message boxes
// need it.
QTEST_MAIN(TestServerSection)
#include "TestServerSection.moc"
