// Connecting to the database server: the reasons an operator is given, the password file,
// parameters that stay values, the tables made on first use, and an earlier version's tables
// brought up to this one.
#include "config/RunDirectory.h"
#include "members/HistoryChain.h"
#include "server/Pg.h"
#include "server/Schema.h"
#include "server/ServerSettings.h"
#include "server/ServerStorage.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/TempRunDir.h"
#include "text/Gbk.h"

#include <QFile>
#include <QSysInfo>
#include <QTest>

#include <thread>

using namespace quorvel;
using namespace quorvel::server;
using namespace quorvel::test;

// Each slot takes its own database on the server that initTestCase finds, so roles, revokes and
// tables made in one slot never reach another; cleanupTestCase shuts that shared server down.
class TestServerConnection : public QObject {
    Q_OBJECT
    PgServer* m_server = nullptr;

  private slots:
    void initTestCase() {
        QString why;
        // On failure why holds the reason; QVERIFY2 stops the whole case there, because every
        // later slot dereferences m_server.
        m_server = PgServer::shared(&why);
        QVERIFY2(m_server, qPrintable(why));
    }

    // The setting column is a small word list: "DB" and "USER" become the fresh database and its
    // owner, "OUTSIDER" a role made in failures() without connect rights, any third word a port
    // nothing listens on, and "GARBLED" a string that cannot be parsed. "PW" stands for the real
    // password, and the passfile's ":USER:" and ":PW" are filled in the same way.
    void failures_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("password"); // "-": none typed
        QTest::addColumn<QString>("passfile"); // what ~/.pgpass holds, "-": no file
        QTest::addColumn<int>("expected");
        // The password file lines name host and port, because libpq matches a password file entry
        // on host, port, database and user; the "*" matches any database.
        const QString port = QString::number(m_server->port());
        QTest::newRow("right password typed") << "DB USER"
                                              << "PW"
                                              << "-" << int(Failure::None);
        QTest::newRow("right password in the password file")
            << "DB USER"
            << "-" << ("127.0.0.1:" + port + ":*:USER:PW") << int(Failure::None);
        QTest::newRow("wrong password typed") << "DB USER"
                                              << "not-it"
                                              << "-" << int(Failure::WrongPassword);
        QTest::newRow("wrong password in the file")
            << "DB USER"
            << "-" << ("127.0.0.1:" + port + ":*:USER:nope") << int(Failure::WrongPassword);
        QTest::newRow("no password anywhere") << "DB USER"
                                              << "-"
                                              << "-" << int(Failure::PasswordNeeded);
        // A user the server does not know is expected to be classified the same as a wrong
        // password.
        QTest::newRow("unknown user") << "DB nobody_here"
                                      << "PW"
                                      << "-" << int(Failure::WrongPassword);
        QTest::newRow("no such database") << "no_such_db USER"
                                          << "PW"
                                          << "-" << int(Failure::NoDatabase);
        // The outsider logs in with the right password, but CONNECT on the database was revoked
        // from PUBLIC, so the failure is a permission failure and not a password one.
        QTest::newRow("user without the right to connect") << "DB OUTSIDER"
                                                           << "PW"
                                                           << "-" << int(Failure::PermissionDenied);
        QTest::newRow("nothing listens there") << "DB USER CLOSED"
                                               << "PW"
                                               << "-" << int(Failure::Unreachable);
        QTest::newRow("unreadable setting") << "GARBLED"
                                            << "PW"
                                            << "-" << int(Failure::BadSetting);
    }
    void failures() {
        QFETCH(QString, setting);
        QFETCH(QString, password);
        QFETCH(QString, passfile);
        QFETCH(int, expected);
        // A new database for every row, so the outsider role and the revoke of one row start clean
        // in the next.
        const ServerDb db = freshDatabase(m_server);
        QVERIFY(!db.database.isEmpty());
        // A second role that exists but may not connect to this database.
        const QString outsider = db.user + QStringLiteral("_x");
        QVERIFY(
            m_server->psql(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2'").arg(outsider, db.password)));
        // The owner keeps its own right to connect; only roles relying on PUBLIC, such as the
        // outsider, lose it.
        QVERIFY(m_server->psql(QStringLiteral("REVOKE CONNECT ON DATABASE %1 FROM PUBLIC").arg(db.database)));

        QString conninfo;
        if (setting == QLatin1String("GARBLED")) {
            // "port" has no "=value", so the string fails to parse before any connection is tried.
            conninfo = QStringLiteral("host=127.0.0.1 port");
        } else {
            const QStringList parts = setting.split(QLatin1Char(' '));
            const QString database = parts[0] == QLatin1String("DB") ? db.database : parts[0];
            QString user = parts[1] == QLatin1String("USER") ? db.user : parts[1];
            if (user == QLatin1String("OUTSIDER"))
                user = outsider;
            conninfo = m_server->conninfo(database, user);
            // This relies on conninfo() spelling the port as "port=N"; port 1 then refuses the
            // connection while the server itself keeps running.
            if (parts.size() > 2) // a port nothing listens on: the server's own, stopped, is not needed
                conninfo.replace(QStringLiteral("port=") + QString::number(m_server->port()),
                                 QStringLiteral("port=1"));
        }
        // When passfile is "-" the file is never written, so PGPASSFILE points at a file that does
        // not exist and the user's own ~/.pgpass is never read.
        TempRunDir dir;
        const QString file = dir.file(QStringLiteral("pgpass"));
        if (passfile != QLatin1String("-")) {
            QString line = passfile;
            line.replace(QStringLiteral(":USER:"), QLatin1Char(':') + db.user + QLatin1Char(':'));
            line.replace(QStringLiteral(":PW"), QLatin1Char(':') + db.password);
            QVERIFY(writeBytes(file, line.toUtf8() + '\n'));
            // libpq ignores a password file that group or others can read, so these rows depend on
            // owner-only permissions.
            QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
        }
        // Set only around the open and unset right after it, so no later test reads this file.
        qputenv("PGPASSFILE", QFile::encodeName(file));
        // No value means nothing typed, which leaves the file as the only source; "PW" maps to the
        // real password and anything else is passed as written.
        const std::optional<QString> typed =
            password == QLatin1String("-")
                ? std::nullopt
                : std::optional<QString>(password == QLatin1String("PW") ? db.password : password);
        const PgConnection c = PgConnection::open(conninfo, typed, 3);
        qunsetenv("PGPASSFILE");
        // Compared as int because the expected column is an int; the server's message is printed
        // when they differ.
        QVERIFY2(int(classifyConnectFailure(c)) == expected, qPrintable(c.errorMessage()));
        QCOMPARE(c.isOk(), expected == int(Failure::None));
        // Every classification used here, None included, must have text for the operator.
        QVERIFY(!failureText(Failure(expected)).isEmpty());
    }

    // ensureSchema makes the tables on a fresh database and, when they are already there at this
    // version, returns None without making them again.
    void schemaMadeOnFirstUseAndChecked() {
        const ServerDb db = freshDatabase(m_server);
        {
            const PgConnection c = db.connect();
            QVERIFY(c.isOk());
            QCOMPARE(int(ensureSchema(c)), int(Failure::None));
            // Found, not made again, by a second counter.
            QCOMPARE(int(ensureSchema(db.connect())), int(Failure::None));
            const PgResult v = c.exec("SELECT version FROM quorvel_schema");
            QCOMPARE(v.rows(), 1);
            QCOMPARE(v.integer(0, 0), qint64(kSchemaVersion));
            // Card numbers are unique on the server itself.
            QVERIFY(c.exec("INSERT INTO members (card) VALUES ('1')").ok());
            const PgResult twice = c.exec("INSERT INTO members (card) VALUES ('1')");
            QVERIFY(!twice.ok());
            // 23505 is PostgreSQL's unique_violation, so the duplicate card is refused by the
            // server and not just by the program.
            QCOMPARE(twice.sqlState(), QByteArray("23505"));
        }
        // A later version's tables are left alone.
        QVERIFY(db.connect()
                    .exec("UPDATE quorvel_schema SET version = $1", Params().integer(kSchemaVersion + 1))
                    .ok());
        // With the stored version set one above kSchemaVersion, connect() must refuse with
        // SchemaMismatch, name the found version in detail, and leave both the version and the
        // member row as they were.
        QString detail;
        ServerStorage storage(db.conninfo(), QStringLiteral("c"), db.password);
        QCOMPARE(int(storage.connect(&detail)), int(Failure::SchemaMismatch));
        QVERIFY(detail.contains(QString::number(kSchemaVersion + 1)));
        QCOMPARE(db.connect().exec("SELECT version FROM quorvel_schema").integer(0, 0), kSchemaVersion + 1);
        QCOMPARE(storedMembers(db).size(), 1);
        // Nothing is read or written through it rather than use the other version's tables.
        storage::WriteStart start = storage::WriteStart::Ready;
        QVERIFY(!storage.beginWrite(&start));
        QCOMPARE(int(start), int(storage::WriteStart::Damaged));
        QCOMPARE(int(storage.openMembers()), int(storage::Open::Damaged));
        // -1 is the count reported once the storage has refused the tables.
        QCOMPARE(storage.memberCount(), -1);
        QCOMPARE(int(storage.lastFailure()), int(Failure::SchemaMismatch));
        QCOMPARE(storedMembers(db).size(), 1);
    }

    // A server of the first version, with entries of two counters on its one shared chain,
    // opened by two counters of this version at once: brought up in place (by one of them), every
    // entry kept with its check value; from then on each counter appends to a chain of its own
    // that starts where the shared one ended, and the first version's way of appending is refused.
    void versionOneBroughtUp() {
        namespace h = members::history;
        const ServerDb db = freshDatabase(m_server);
        QVERIFY(!db.database.isEmpty());
        QVERIFY(makeVersionOneTables(db));
        // member_blocks is filled from the member ids, grouped by id / 1024; the single member
        // gives a single row.
        QVERIFY(
            db.connect()
                .execScript("INSERT INTO members (card, name, type, visits, balance, points, swipes) VALUES "
                            "('701', '老会员', '储蓄卡', '0', '80', '100', '2'); INSERT INTO member_blocks "
                            "(block, n) SELECT id / 1024, 1 FROM members")
                .ok());
        // The thirteen values in the order storedHistory returns them, for card 701; only the
        // time, kind, amount and balances before and after differ between entries.
        auto entry = [](const char* time, const char* kind, const char* amount, const char* before,
                        const char* after) {
            return QStringList{QString::fromUtf8(time),
                               "店长",
                               "701",
                               "老会员",
                               QString::fromUtf8(kind),
                               QString::fromUtf8(amount),
                               "0",
                               "0",
                               QString::fromUtf8(before),
                               QString::fromUtf8(after),
                               "100",
                               "100",
                               ""};
        };
        // Counters A and B alternate on the one shared chain, with the balance going 100, 85, 80;
        // this matches the member row's balance of 80 and its 2 swipes.
        QVERIFY(appendAsVersionOne(db, entry("2026-12-01 09:00:00", "新会员", "100", "", "100"), "柜台A"));
        QVERIFY(appendAsVersionOne(db, entry("2026-12-01 10:00:00", "刷卡", "15", "100", "85"), "柜台B"));
        QVERIFY(appendAsVersionOne(db, entry("2026-12-01 11:00:00", "刷卡", "5", "85", "80"), "柜台A"));
        const QList<QStringList> before = storedHistory(db);
        QCOMPARE(before.size(), 3);
        // The shared chain starts from an empty value.
        QVERIFY(chainHolds({}, before));
        // The check value of the last shared entry is the start that each counter's own chain must
        // follow from.
        const QByteArray sharedHead = before.last()[h::ColChain].toLatin1();

        ServerStorage a(db.conninfo(), QStringLiteral("柜台A"), db.password);
        ServerStorage b(db.conninfo(), QStringLiteral("柜台B"), db.password);
        // Starts as an error, so a thread that never assigned it fails the comparison below.
        Failure bStarted = Failure::ServerError;
        // Both counters connect at the same moment; whichever one brings the tables up, both must
        // end with None.
        std::thread other([&] { bStarted = b.connect(); });
        QString detail;
        const Failure aStarted = a.connect(&detail);
        other.join();
        QVERIFY2(aStarted == Failure::None, qPrintable(detail));
        QCOMPARE(int(bStarted), int(Failure::None));
        QCOMPARE(db.connect().exec("SELECT version FROM quorvel_schema").integer(0, 0),
                 qint64(kSchemaVersion));
        // The history is unchanged after the upgrade, check values included.
        QCOMPARE(storedHistory(db), before);
        QCOMPARE(brokenChains(db), QString());

        const qint64 id = a.findMember(storage::Key::Card, QStringLiteral("701")).found->member.id;
        // A pays 1 and B pays 2, three times each: balance 80 - 3 - 6 = 71, swipes 2 + 6 = 8,
        // history 3 + 6 = 9 entries, as checked below.
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(int(chargeMoney(a, id, 1, QStringLiteral("店员"))), int(Charged::Done));
            QCOMPARE(int(chargeMoney(b, id, 2, QStringLiteral("店员"))), int(Charged::Done));
        }
        const QList<QStringList> after = storedHistory(db);
        QCOMPARE(after.size(), 9);
        QCOMPARE(after.mid(0, 3), before);
        QCOMPARE(brokenChains(db), QString());
        // Each counter's entries follow one another from the shared head, not from each other's.
        QVERIFY(chainHolds(sharedHead, {after[3], after[5], after[7]}));
        QVERIFY(chainHolds(sharedHead, {after[4], after[6], after[8]}));
        // Taken as one chain, the six fail, because B's first entry follows from the shared head
        // and not from A's entry before it.
        QVERIFY(!chainHolds(sharedHead, after.mid(3)));
        QCOMPARE(storedMembers(db), QStringList{QStringLiteral("701|0|71|100|8")});

        // After the upgrade the first version's way of appending is refused, and nothing is
        // written.
        QVERIFY(!appendAsVersionOne(db, entry("2026-12-13 09:00:00", "刷卡", "1", "71", "70"), "柜台C"));
        QCOMPARE(storedHistory(db), after);

        // Still evident, chain by chain: an entry changed (then put back), the last one removed.
        struct Case {
            const char* what;
            const char* change;
            const char* undo;
        };
        // Each change must break a chain. Where an undo exists, putting the data back must make
        // the chains hold again, so the next case starts from intact chains; the case without an
        // undo comes last. The restored constraint is NOT VALID, so the existing shared rows,
        // whose chain_of is null, are not checked, but an updated or inserted row is.
        const Case cases[] = {
            // The shared entries cannot even be updated without lifting a constraint first.
            {"a shared entry changed",
             "ALTER TABLE history DROP CONSTRAINT history_chained_per_counter; UPDATE history SET amount = "
             "'50' "
             "WHERE chain_of IS NULL AND kind = '新会员'",
             "UPDATE history SET amount = '100' WHERE chain_of IS NULL AND kind = '新会员'; ALTER TABLE "
             "history "
             "ADD CONSTRAINT history_chained_per_counter CHECK (chain_of IS NOT NULL) NOT VALID"},
            {"a counter's first entry changed",
             "UPDATE history SET amount = '9' WHERE seq = (SELECT min(seq) FROM history WHERE chain_of = "
             "'柜台A')",
             "UPDATE history SET amount = '1' WHERE seq = (SELECT min(seq) FROM history WHERE chain_of = "
             "'柜台A')"},
            {"a counter's first entry removed",
             "CREATE TABLE kept AS SELECT * FROM history WHERE seq = (SELECT min(seq) FROM history WHERE "
             "chain_of = "
             "'柜台B'); DELETE FROM history WHERE seq = (SELECT seq FROM kept)",
             "INSERT INTO history SELECT * FROM kept; DROP TABLE kept"},
            {"a counter's last entry removed",
             "DELETE FROM history WHERE seq = (SELECT max(seq) FROM history WHERE chain_of = '柜台B')",
             nullptr},
        };
        // Every script runs on a new connection, and execScript may hold several statements.
        for (const Case& c : cases) {
            QVERIFY2(db.connect().execScript(c.change).ok(), c.what);
            QVERIFY2(!brokenChains(db).isEmpty(), c.what);
            if (c.undo) {
                QVERIFY2(db.connect().execScript(c.undo).ok(), c.what);
                QVERIFY2(brokenChains(db).isEmpty(), c.what);
            }
        }
    }

    void foreignTablesAreNotTaken() {
        const ServerDb db = freshDatabase(m_server);
        // A members table that this program did not make.
        QVERIFY(db.connect().exec("CREATE TABLE members (card text, note text)").ok());
        // The foreign table is reported as a mismatch, and quorvel_schema is not created beside
        // it; to_regclass gives NULL for a name that does not exist, and "t" is the text of true.
        QCOMPARE(int(ensureSchema(db.connect())), int(Failure::SchemaMismatch));
        const PgResult r = db.connect().exec("SELECT to_regclass('quorvel_schema') IS NULL");
        QCOMPARE(r.text(0, 0), QStringLiteral("t"));
    }

    // The settings page's test of a connection string: the words the operator reads.
    void settingTested() {
        const ServerDb db = freshDatabase(m_server);
        const ServerDb other = freshDatabase(m_server);
        QVERIFY(!db.database.isEmpty() && !other.database.isEmpty());
        QCOMPARE(int(ensureSchema(other.connect())), int(Failure::None));
        // A version different from kSchemaVersion stands for another version's tables.
        QVERIFY(other.connect().exec("UPDATE quorvel_schema SET version = 99").ok());
        struct Case {
            const char* what;
            QString conninfo;
            std::optional<QString> typed;
            QString expected;
        };
        // A password written into the setting, whether as a keyword or inside an address, yields
        // kPasswordInSettingText even though nothing is typed; an empty setting yields
        // kNoServerText.
        const Case cases[] = {
            {"right", db.conninfo(), db.password, QStringLiteral("连接成功")},
            {"password in the setting", db.conninfo() + " password=" + db.password, std::nullopt,
             kPasswordInSettingText},
            {"password in an address",
             QStringLiteral("postgresql://%1:%2@127.0.0.1:%3/%4")
                 .arg(db.user, db.password, QString::number(m_server->port()), db.database),
             std::nullopt, kPasswordInSettingText},
            {"wrong password", db.conninfo(), QStringLiteral("x"), failureText(Failure::WrongPassword)},
            {"no such database", m_server->conninfo("nothing_here", db.user), db.password,
             failureText(Failure::NoDatabase)},
            {"empty", QString(), std::nullopt, kNoServerText},
            {"unreadable", QStringLiteral("host=127.0.0.1 port"), std::nullopt,
             failureText(Failure::BadSetting)},
            {"another version's tables", other.conninfo(), other.password,
             failureText(Failure::SchemaMismatch)},
        };
        // testConnection returns the text shown to the operator, so each case is compared word for
        // word.
        for (const Case& c : cases)
            QVERIFY2(testConnection(c.conninfo, c.typed) == c.expected, c.what);
        // The right one made the tables on first use.
        QCOMPARE(db.connect().exec("SELECT version FROM quorvel_schema").integer(0, 0),
                 qint64(kSchemaVersion));
    }

    void settingsStoredInTheSettingsFile() {
        TempRunDir dir;
        // Points settings at an empty temporary directory; with nothing stored, the server setting
        // is empty and the counter name falls back to the host name.
        setRunDirectory(dir.path());
        QCOMPARE(serverSetting(), QString());
        QCOMPARE(counterName(), QSysInfo::machineHostName());
        QVERIFY(settings::write(kServerKey, QStringLiteral("service=总店")));
        QVERIFY(settings::write(kCounterKey, QStringLiteral("二号柜台")));
        QCOMPARE(serverSetting(), QStringLiteral("service=总店"));
        QCOMPARE(counterName(), QStringLiteral("二号柜台"));
        const QByteArray file = readBytes(dir.file(QStringLiteral("配置文件.ini")));
        // The settings file is written in GBK, under the key that reads "数据库服务器".
        QVERIFY(file.contains(toGbk(QStringLiteral("数据库服务器=service=总店"))));
        // Cleared so that later code does not use the temporary directory after it is removed.
        setRunDirectory(QString());
    }

    void cleanupTestCase() { PgServer::shutdown(); }
};

QTEST_GUILESS_MAIN(TestServerConnection)
#include "TestServerConnection.moc"
