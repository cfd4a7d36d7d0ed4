// "上传到服务器" and "从服务器复制到本机" in the running program's server section: a shop's run
// directory moved onto an empty server and compared there record by record; every refusal
// leaves the server as it was; the server's data copied back and put in place by "恢复数据"
// gives the same tables the server holds.
#include "app/DataBackup.h"
#include "app/MainWindow.h"
#include "app/OperatorTable.h"
#include "app/ServerTransfer.h"
#include "config/ConfigFile.h"
#include "config/Program.h"
#include "config/SettingsPage.h"
#include "members/History.h"
#include "members/HistoryCheck.h"
#include "members/Ledger.h"
#include "members/LocalStorage.h"
#include "members/MemberTable.h"
#include "server/ServerSettings.h"
#include "server/ServerStorage.h"
#include "store/RecordStore.h"
#include "tests/app/BackupSupport.h"
#include "tests/members/PagesFixture.h"
#include "tests/server/ServerFixture.h"
#include "ui_SettingsPage.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::test;
namespace ledger = quorvel::members::ledger;
namespace history = quorvel::members::history;
using server::ServerStorage;

namespace {

const QString kClerk = QStringLiteral("店长");

// What a storage holds, read through the storage interface: operators, members (without their
// identities) and history entries, newest first.
struct Contents {
    QList<QStringList> operators, members, entries;
    bool operator==(const Contents&) const = default;
};

Contents contentsOf(storage::Storage& s) {
    Contents c;
    QList<storage::Operator> ops;
    if (s.readOperators(&ops) != storage::Open::Ready)
        c.operators.append({"unreadable"});
    for (const storage::Operator& op : ops)
        c.operators.append({op.name, op.password, op.administrator ? "admin" : "-"});
    if (!s.readMembers(1, s.memberCount(), [&](const storage::MemberAt& at) {
            const storage::Member& m = at.member;
            c.members.append({QString::number(at.position), m.card, m.name, m.gender, m.phone, m.type,
                              m.visits, m.balance, m.operatorName, m.points, m.signUp, m.swipes});
        }))
        c.members.append({"unreadable"});
    if (s.historyAccess() != storage::HistoryAccess::NoHistory &&
        !s.readHistory({}, 0, -1, [&](const storage::HistoryEntry& e) { c.entries.append(e); }))
        c.entries.append({"unreadable"});
    return c;
}

QList<MemberRow> shopMembers() {
    QList<MemberRow> rows;
    auto row = [&](const char* card, const char* type, const char* visits, const char* balance,
                   const char* points) {
        MemberRow r;
        r.card = QString::fromUtf8(card);
        r.name = QStringLiteral("会员") + r.card;
        r.phone = QStringLiteral("1390000") + r.card;
        r.type = QString::fromUtf8(type);
        r.visits = QString::fromUtf8(visits);
        r.balance = QString::fromUtf8(balance);
        r.points = QString::fromUtf8(points);
        r.operatorName = kClerk;
        r.signUp = QStringLiteral("2023年3月5日");
        rows.append(r);
    };
    row("1001", "次卡", "10", "", "100");
    row("1002", "储蓄卡", "", "250.5", "250.5");
    row("1003", "无限卡", "", "0.3", "0.3");
    row("1004", "储蓄卡", "", "", "");
    return rows;
}

} // namespace

class TestServerTransfer : public QObject {
    Q_OBJECT
    PgServer* m_server = nullptr;
    ServerDb m_db;
    std::unique_ptr<PagesFixture> f;
    std::unique_ptr<FolderAnswer> m_folders;
    std::unique_ptr<TempRunDir> m_parent;
    QStringList m_starts;

    std::unique_ptr<ServerStorage> serverStorage() {
        return std::make_unique<ServerStorage>(m_db.conninfo(), QStringLiteral("总店"), m_db.password);
    }
    QPushButton* button(const QString& name) {
        return f->main().settingsPage()->findChild<QPushButton*>(name);
    }

    // The shop logged in as login, the server saved in its settings (the password only typed in
    // the section), and history made by the ledger: a charge, a top-up and a new member.
    bool start(const QString& login, const QList<MemberRow>& members = shopMembers()) {
        f = std::make_unique<PagesFixture>();
        if (!f->start({{"店长", "1", true}, {"收银", "2", false}}, members, login,
                      login == QStringLiteral("店长") ? "1" : "2"))
            return false;
        program::setStarterForTesting([this](const QString& path) {
            m_starts.append(QFileInfo(path).fileName());
            return true;
        });
        storage::Storage& local = members::memberStorage();
        const storage::Lookup second = local.findMember(storage::Key::Card, QStringLiteral("1002"));
        const storage::Lookup first = local.findMember(storage::Key::Card, QStringLiteral("1001"));
        if (!second.found || !first.found)
            return false;
        const members::NewMember added{QStringLiteral("1005"),        QStringLiteral("新人"),
                                       QStringLiteral("女"),          QStringLiteral("137"),
                                       QStringLiteral("储蓄卡"),      QString(),
                                       QStringLiteral("20"),          kClerk,
                                       QStringLiteral("2024年5月1日")};
        if (!ledger::chargeMoney(local, second.found->member.id, "1002", "30.25", "1", kClerk).done() ||
            !ledger::chargeVisits(local, first.found->member.id, "1001", "1", kClerk).done() ||
            !ledger::topUp(local, first.found->member.id, "1001", "5", "50", kClerk).done() ||
            !ledger::addMember(local, added).done())
            return false;
        auto* password = f->main().settingsPage()->findChild<QLineEdit*>(QStringLiteral("编辑框_服务器密码"));
        if (!password)
            return false;
        password->setText(m_db.password);
        return writeSetting(server::kServerKey.name, m_db.conninfo()) &&
               writeSetting(QStringLiteral("软件标题"), QStringLiteral("分店"));
    }

  private slots:
    void initTestCase() {
        QString why;
        m_server = PgServer::shared(&why);
        QVERIFY2(m_server, qPrintable(why));
    }
    void init() {
        m_db = freshDatabase(m_server);
        QVERIFY(!m_db.database.isEmpty());
        // No password file: the one typed in the section is the only one there is.
        qputenv("PGPASSFILE", "/nonexistent/pgpass");
        m_folders = std::make_unique<FolderAnswer>();
        m_parent = std::make_unique<TempRunDir>();
        m_starts.clear();
    }
    void cleanup() {
        f.reset();
        m_folders.reset();
        m_parent.reset();
        program::setStarterForTesting({});
        qunsetenv("PGPASSFILE");
    }
    void cleanupTestCase() { PgServer::shutdown(); }

    // The shop onto the empty server: the message gives what was compared, and the server holds
    // the same operators, members and entries (chained, under this counter's name) as the run
    // directory, which is left as it was.
    void uploadThroughTheButton() {
        QVERIFY(start(QStringLiteral("店长")));
        members::LocalStorage local;
        const Contents here = contentsOf(local);
        QCOMPARE(here.members.size(), 5);
        QCOMPARE(here.entries.size(), 4);
        const QByteArray tablesBefore = readBytes(f->memberPath()) + readBytes(f->operatorPath());
        f->boxes().clear();
        f->boxes().queueAnswers({true});
        button(QStringLiteral("按钮_上传到服务器"))->click();

        // Balances 250.5 - 30.25 + 0.3 + 20 (the new member); visits 10 - 1 + 5; points
        // 100 + 50 + 250.5 + 0.3 + 20.
        QCOMPARE(
            f->boxes().texts(),
            (QStringList{servertransfer::kUploadQuestion.arg(m_db.conninfo()),
                         servertransfer::kUploadDoneText.arg(2).arg(5).arg(4).arg("240.55", "14", "420.8")}));
        QCOMPARE(f->boxes().seen()[1].icon, QMessageBox::Information);
        auto s = serverStorage();
        QCOMPARE(contentsOf(*s), here);
        // Each entry chained as the local history chains it, the counter's name recorded.
        const QList<QStringList> stored = storedHistory(m_db);
        QCOMPARE(brokenChains(m_db), QString());
        const QList<QStringList> localEntries = historyIn(f->dir());
        QCOMPARE(stored.size(), localEntries.size());
        for (int i = 0; i < stored.size(); ++i) {
            QCOMPARE(stored[i].mid(0, history::ColumnCount + 1), localEntries[i]);
            QCOMPARE(stored[i].last(), server::counterName());
        }
        QCOMPARE(readBytes(f->memberPath()) + readBytes(f->operatorPath()), tablesBefore);
    }

    // While the server takes its time, the window goes on handling its events behind the busy
    // indication, and the upload still ends as it should.
    void windowAliveDuringUpload() {
        QVERIFY(start(QStringLiteral("店长")));
        QCOMPARE(int(serverStorage()->connect()), int(server::Failure::None)); // the tables made
        const server::PgConnection c = m_db.connect();
        QVERIFY(c.execScript("CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
                             "PERFORM pg_sleep(0.4); RETURN NEW; END$$; CREATE TRIGGER slow BEFORE INSERT "
                             "ON history FOR EACH ROW EXECUTE FUNCTION slow();")
                    .ok());
        // Counted only while the busy indication is up, not in the message boxes' own loops.
        int ticks = 0;
        QTimer tick;
        connect(&tick, &QTimer::timeout, this, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal && modal->objectName() == QStringLiteral("进度框_服务器数据"))
                ++ticks;
        });
        f->boxes().clear();
        f->boxes().queueAnswers({true});
        f->boxes().setOnAnswered([&](const SeenBox&) { tick.start(50); });
        button(QStringLiteral("按钮_上传到服务器"))->click();
        tick.stop();
        f->boxes().setOnAnswered({});
        QCOMPARE(f->boxes().texts().size(), 2);
        QCOMPARE(f->boxes().texts()[1].section(QStringLiteral("\r\n"), 0, 0),
                 servertransfer::kUploadDoneText.section(QStringLiteral("\r\n"), 0, 0));
        // Four entries of 0.4 s each: a window held up for them would have ticked once at most.
        QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks)));
    }

    // The section sits beside the page's other controls, none of them under it.
    void sectionClearOfThePage() {
        QVERIFY(start(QStringLiteral("店长")));
        QWidget* page = f->main().settingsPage();
        auto* section = page->findChild<QWidget*>(QStringLiteral("分组框_数据库服务器"));
        QVERIFY(section);
        QStringList under;
        for (QWidget* w : page->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (w != section && !w->isWindow() && w->geometry().intersects(section->geometry()))
                under.append(w->objectName());
        QCOMPARE(under, QStringList{});
        for (const char* name : {"按钮_上传到服务器", "按钮_从服务器复制到本机"}) {
            QPushButton* b = button(QString::fromUtf8(name));
            QVERIFY(b);
            QVERIFY(section->rect().contains(QRect(b->mapTo(section, QPoint(0, 0)), b->size())));
            QVERIFY2(b->width() >= b->sizeHint().width(),
                     qPrintable(QStringLiteral("%1 < %2").arg(b->width()).arg(b->sizeHint().width())));
        }
    }

    // Each refusal: its message, and the server's database exactly as it was.
    void uploadRefused_data() {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("server"); // "" no server saved; "DB" the test's; else a setting
        QTest::addColumn<QString>("typed");  // the password typed in the section; "DB" the right one
        // What the server's database holds or does beforehand: "in use" a member already,
        // "altered" a balance changed on its way in, "refusing" the history refused.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("answer"); // to the question
        QTest::addColumn<QStringList>("messages");
        const QString unreachable = QStringLiteral("host=127.0.0.1 port=1 dbname=x user=y");
        QTest::newRow("database in use")
            << "店长"
            << "DB"
            << "DB"
            << "in use" << true << QStringList{"Q", servertransfer::kUploadNotEmptyText};
        // A table of an earlier version holding card numbers twice: named, nothing written.
        QTest::newRow("card numbers held twice")
            << "店长"
            << "DB"
            << "DB"
            << "duplicates" << true
            << QStringList{"Q", servertransfer::kUploadDuplicateCardsText.arg(QStringLiteral("1001、1002"))};
        QTest::newRow("values changed on the way")
            << "店长"
            << "DB"
            << "DB"
            << "altered" << true << QStringList{"Q", servertransfer::kUploadMismatchText};
        QTest::newRow("a write refused")
            << "店长"
            << "DB"
            << "DB"
            << "refusing" << true
            << QStringList{"Q", servertransfer::kUploadFailedText + QStringLiteral("\r\n") +
                                    server::failureText(server::Failure::ServerError)};
        QTest::newRow("without the right") << "收银"
                                           << "DB"
                                           << "DB"
                                           << "" << true << QStringList{servertransfer::kNoRightText};
        QTest::newRow("no server saved") << "店长"
                                         << ""
                                         << "DB"
                                         << "" << true << QStringList{servertransfer::kNoServerSavedText};
        QTest::newRow("question declined") << "店长"
                                           << "DB"
                                           << "DB"
                                           << "" << false << QStringList{"Q"};
        QTest::newRow("wrong password")
            << "店长"
            << "DB"
            << "wrong"
            << "" << true
            << QStringList{"Q", servertransfer::kUploadNoConnectionText.arg(
                                    server::failureText(server::Failure::WrongPassword))};
        QTest::newRow("server away") << "店长" << unreachable << "DB"
                                     << "" << true
                                     << QStringList{"Q",
                                                    servertransfer::kUploadNoConnectionText.arg(
                                                        server::failureText(server::Failure::Unreachable))};
    }
    void uploadRefused() {
        QFETCH(QString, login);
        QFETCH(QString, server);
        QFETCH(QString, typed);
        QFETCH(QString, setup);
        QFETCH(bool, answer);
        QFETCH(QStringList, messages);
        QList<MemberRow> members = shopMembers();
        if (setup == QLatin1String("duplicates")) {
            // After the first holders, so that the list names each number where it is first.
            const MemberRow first = members[0], second = members[1];
            members.insert(3, second);
            members.append(first);
            members.last().name = QStringLiteral("另一位会员");
        }
        QVERIFY(start(login, members));
        if (server == QLatin1String("DB"))
            server = m_db.conninfo();
        QVERIFY(writeSetting(server::kServerKey.name, server));
        if (typed != QLatin1String("DB"))
            f->main()
                .settingsPage()
                ->findChild<QLineEdit*>(QStringLiteral("编辑框_服务器密码"))
                ->setText(typed);
        for (QString& m : messages)
            if (m == QLatin1String("Q"))
                m = servertransfer::kUploadQuestion.arg(server);
        if (setup == QLatin1String("in use")) {
            auto s = serverStorage();
            QVERIFY(addMoneyCard(*s, QStringLiteral("777"), 5) != 0);
        } else if (!setup.isEmpty() && setup != QLatin1String("duplicates")) {
            QCOMPARE(int(serverStorage()->connect()), int(server::Failure::None)); // the tables made
            const server::PgConnection c = m_db.connect();
            const QByteArray sql =
                setup == QLatin1String("altered")
                    ? "CREATE FUNCTION alter_balance() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
                      "IF NEW.card = '1002' THEN NEW.balance := '220.26'; END IF; RETURN NEW; END$$; "
                      "CREATE TRIGGER alter_balance BEFORE INSERT ON members FOR EACH ROW EXECUTE "
                      "FUNCTION alter_balance();"
                    : "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE "
                      "EXCEPTION 'refused'; END$$; CREATE TRIGGER refuse BEFORE INSERT ON history FOR "
                      "EACH ROW EXECUTE FUNCTION refuse();";
            QVERIFY(c.execScript(sql.constData()).ok());
        }
        const QStringList membersBefore = storedMembers(m_db);
        const QList<QStringList> historyBefore = storedHistory(m_db);

        f->boxes().clear();
        f->boxes().queueAnswers({answer});
        button(QStringLiteral("按钮_上传到服务器"))->click();
        QCOMPARE(f->boxes().texts(), messages);
        QCOMPARE(f->boxes().seen().last().icon, answer ? QMessageBox::Critical : QMessageBox::Question);
        QCOMPARE(storedMembers(m_db), membersBefore);
        QCOMPARE(storedHistory(m_db), historyBefore);
        const server::PgConnection c = m_db.connect();
        const server::PgResult ops = c.exec("SELECT count(*) FROM operators");
        // A database never connected to has no tables yet: nothing was made in it either.
        QCOMPARE(ops.ok() ? ops.integer(0, 0) : 0, 0);
    }

    // The server's data, changed there after the shop moved, copied into a folder and put in
    // place by the program's own restore: the run directory then holds what the server holds,
    // the history (in the member table's file, as the program keeps it) holds every entry in
    // the server's order and fits its members, and the restored settings use the local tables
    // again.
    void copyBackAndRestore() {
        QVERIFY(start(QStringLiteral("店长")));
        members::LocalStorage local;
        auto s = serverStorage();
        QCOMPARE(int(s->uploadFrom(local).status), int(ServerStorage::Upload::Done));
        // Two other counters work on the server, each on a chain of its own: charges, a removal.
        ServerStorage second(m_db.conninfo(), QStringLiteral("二号柜台"), m_db.password);
        ServerStorage third(m_db.conninfo(), QStringLiteral("三号柜台"), m_db.password);
        const storage::Lookup card = s->findMember(storage::Key::Card, QStringLiteral("1002"));
        const storage::Lookup gone = s->findMember(storage::Key::Card, QStringLiteral("1003"));
        QVERIFY(card.found && gone.found);
        QVERIFY(ledger::chargeMoney(second, card.found->member.id, "1002", "20", "1", QStringLiteral("收银"))
                    .done());
        QVERIFY(ledger::chargeMoney(third, card.found->member.id, "1002", "0.5", "1", kClerk).done());
        QVERIFY(ledger::remove(second, gone.found->member.id, "1003", QStringLiteral("收银")).done());
        const Contents onServer = contentsOf(*s);
        QCOMPARE(onServer.members.size(), 4);
        QCOMPARE(onServer.entries.size(), 7);
        QCOMPARE(brokenChains(m_db), QString());
        QVERIFY(!(onServer == contentsOf(local)));

        f->boxes().clear();
        m_folders->answers = {m_parent->path()};
        f->boxes().queueAnswers({true});
        button(QStringLiteral("按钮_从服务器复制到本机"))->click();
        const QStringList made = QDir(m_parent->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(made.size(), 1);
        QVERIFY(made[0].startsWith(servertransfer::kCopyFolderPrefix));
        const QString folder = m_parent->file(made[0]);
        QCOMPARE(f->boxes().texts(), (QStringList{servertransfer::kCopyQuestion.arg(m_db.conninfo()),
                                                  servertransfer::kCopyDoneText.arg(folder)}));
        QCOMPARE(m_folders->asked, 1);
        // The current layout: no separate history file for the restore to take over.
        QVERIFY(!QFile::exists(folder + QStringLiteral("/mxjl.dat")));
        QCOMPARE(historyIn(folder).size(), 7);

        f->boxes().clear();
        m_folders->answers = {folder};
        f->boxes().queueAnswers({true});
        f->main().settingsPage()->ui().按钮_恢复数据->click();
        QCOMPARE(f->boxes().texts().size(), 2);
        QCOMPARE(f->boxes().texts()[0], backup::kRestoreQuestion);
        QVERIFY(f->boxes().texts()[1].startsWith(backup::kRestoreDoneText.section('%', 0, 0)));
        QCOMPARE(m_starts, QStringList{program::kMainProgram});
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        RecordStore::instance().closeAll();
        QCOMPARE(contentsOf(local), onServer);
        QVERIFY(!QFile::exists(f->dir() + QStringLiteral("/mxjl.dat")));
        const QList<QStringList> restored = historyIn(f->dir());
        const QList<QStringList> onServerInOrder = storedHistory(m_db);
        QCOMPARE(restored.size(), onServerInOrder.size());
        for (int i = 0; i < restored.size(); ++i)
            QCOMPARE(restored[i].mid(0, history::ColumnCount),
                     onServerInOrder[i].mid(0, history::ColumnCount));
        // One chain through them all, in that order: not the server's per-counter values.
        QVERIFY(chainHolds({}, restored));
        QVERIFY(!chainHolds({}, onServerInOrder));
        const history::CheckResult check = history::checkHistory();
        RecordStore::instance().closeAll();
        QCOMPARE(check.entries, 7);
        QVERIFY2(check.findings.isEmpty(), qPrintable(check.details()));
        QCOMPARE(readSetting(server::kServerKey.name, QStringLiteral("-")), QString());
        QCOMPARE(readSetting(QStringLiteral("软件标题")), QStringLiteral("分店"));
    }

    // A copy that cannot be written leaves nothing in the chosen folder; a server that cannot
    // be reached is named as the reason.
    void copyRefused() {
        QVERIFY(start(QStringLiteral("店长")));
        f->boxes().clear();
        m_folders->answers = {m_parent->path() + QStringLiteral("/no-such-folder")};
        f->boxes().queueAnswers({true});
        button(QStringLiteral("按钮_从服务器复制到本机"))->click();
        QCOMPARE(f->boxes().texts().value(1), servertransfer::kCopyFailedText + QStringLiteral("\r\n") +
                                                  servertransfer::kCopyFolderHintText);
        QCOMPARE(QDir(m_parent->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});

        QVERIFY(
            writeSetting(server::kServerKey.name, QStringLiteral("host=127.0.0.1 port=1 dbname=x user=y")));
        f->boxes().clear();
        m_folders->answers = {m_parent->path()};
        f->boxes().queueAnswers({true});
        button(QStringLiteral("按钮_从服务器复制到本机"))->click();
        QCOMPARE(f->boxes().texts().value(1), servertransfer::kCopyNoConnectionText.arg(
                                                  server::failureText(server::Failure::Unreachable)));
        QCOMPARE(QDir(m_parent->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});
    }
};

QTEST_MAIN(TestServerTransfer)
#include "TestServerTransfer.moc"
