// A damaged member history does not close the shop: a charge is refused with a message naming
// the history file and writes nothing; the administrator's "重建消费明细" sets the damaged file
// aside, byte for byte, and starts a new history whose first entries are the member table as it
// stands; charges work again. Everyone else, or a sound history, changes nothing.
#include "app/DataBackup.h"
#include "app/MainWindow.h"
#include "app/OperatorTable.h"
#include "config/RunDirectory.h"
#include "config/SettingsPage.h"
#include "members/History.h"
#include "members/HistoryRestart.h"
#include "members/MemberTable.h"
#include "members/SwipePage.h"
#include "store/RecordStore.h"
#include "tests/app/BackupSupport.h"
#include "tests/members/PagesFixture.h"
#include "ui_SettingsPage.h"
#include "ui_SwipePage.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::test;
namespace history = quorvel::members::history;

namespace {

// Builds three members with cards "1" to "3" and points 10, 20 and 30. Only the first has visits
// ("5") and an empty balance. The other two have a balance of "100" and empty visits, so member 2
// is the one that charge() can debit by 20, taking "100" to "80".
QList<MemberRow> threeMembers() {
    QList<MemberRow> rows(3);
    const char* types[3] = {"次卡", "储蓄卡", "无限卡"};
    for (int i = 0; i < 3; ++i) {
        MemberRow& m = rows[i];
        m.card = QString::number(i + 1);
        m.name = QStringLiteral("会员%1").arg(i + 1);
        m.phone = QStringLiteral("1380000000%1").arg(i + 1);
        m.type = QString::fromUtf8(types[i]);
        m.visits = i == 0 ? QStringLiteral("5") : QString();
        m.balance = i == 0 ? QString() : QStringLiteral("100");
        m.points = QString::number(10 * (i + 1));
    }
    return rows;
}

// XORs one byte with 0x20, so exactly that byte changes and the length stays the same. The array
// is taken by value, so the caller's good copy is left as read.
QByteArray flipped(QByteArray bytes, qsizetype at) {
    bytes[at] = char(bytes[at] ^ 0x20);
    return bytes;
}

} // namespace

class TestHistoryRestart : public QObject {
    Q_OBJECT
  private slots:
    void cleanup();
    void damagedHistorySetAsideAndRestarted_data();
    void damagedHistorySetAsideAndRestarted();
    void nothingChanges_data();
    void nothingChanges();
    void fullDiskChangesNothing();

  private:
    // Each call makes a new f, with two operators: "店长" (password "1", with the right) and "收银"
    // (password "2", without it). It logs in as login, and any login other than "店长" is given
    // password "2".
    bool start(const QString& login);
    // A charge of 20 yuan to member 2 on the swipe page.
    void charge();
    void pressRestart();
    // The set-aside names checked below all start with "mxjl_损坏_", derived from this file's base
    // name.
    QString historyPath() const { return f->dir() + "/mxjl.dat"; }
    QStringList setAsideFiles() const {
        // Sorting by name puts "x.dat" before "x.dat-journal", because the shorter prefix sorts
        // first; the journal case relies on this to find the journal as the second entry.
        return QDir(f->dir()).entryList({"mxjl_损坏_*"}, QDir::AllEntries, QDir::Name);
    }

    std::unique_ptr<PagesFixture> f;
};

void TestHistoryRestart::cleanup() {
    f.reset();
}

bool TestHistoryRestart::start(const QString& login) {
    f = std::make_unique<PagesFixture>();
    return f->start({{"店长", "1", true}, {"收银", "2", false}}, threeMembers(), login,
                    login == QStringLiteral("店长") ? "1" : "2");
}

void TestHistoryRestart::charge() {
    // Toolbar click 4 shows the swipe page. Enter on the card box comes before the amount, so the
    // member is looked up before the manual charge is pressed.
    f->main().onToolbarClick(4);
    Ui::SwipePage& u = f->swipe().ui();
    u.编辑框_刷卡号->setText("2");
    QTest::keyClick(u.编辑框_刷卡号, Qt::Key_Return);
    u.编辑框_刷去金额->setText("20");
    u.按钮_手动刷卡->click();
}

void TestHistoryRestart::pressRestart() {
    // Found by its design name, as an operator without the right reaches it too.
    auto* button = f->main().settingsPage()->findChild<QPushButton*>("按钮_重建明细");
    QVERIFY(button);
    QCOMPARE(button->text(), QStringLiteral("重建消费明细"));
    button->click();
}

void TestHistoryRestart::damagedHistorySetAsideAndRestarted_data() {
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("journal"); // a journal left beside the damaged file
    QTest::newRow("garbage") << "garbage" << false;
    QTest::newRow("truncated") << "truncate" << false;
    QTest::newRow("byte flipped in the last page") << "flip" << false;
    QTest::newRow("empty file") << "empty" << false;
    QTest::newRow("truncated, with a journal beside it") << "truncate" << true;
}

void TestHistoryRestart::damagedHistorySetAsideAndRestarted() {
    QFETCH(QString, damage);
    QFETCH(bool, journal);
    QVERIFY(start("店长"));
    // Closes every table before the history file is rewritten under it.
    RecordStore::instance().closeAll();
    QVERIFY(makeOldHistoryFile(f->dir()));
    const QByteArray good = readBytes(historyPath());
    QByteArray damaged;
    // The "empty" case matches none of these branches, so damaged stays an empty array and a
    // zero-length history file is written.
    if (damage == "garbage")
        damaged = QByteArray(8192, 'z');
    else if (damage == "truncate")
        damaged = good.left(good.size() / 2);
    else if (damage == "flip")
        damaged = flipped(good, good.size() - 700);
    QVERIFY(writeBytes(historyPath(), damaged));
    const QByteArray journalBytes(3000, 'j');
    if (journal)
        QVERIFY(writeBytes(historyPath() + "-journal", journalBytes));

    // A charge is refused, naming the history file, and writes nothing.
    const QStringList member = f->member(2);
    f->boxes().clear();
    charge();
    QCOMPARE(f->boxes().texts(), QStringList{history::kHistoryDamagedText});
    QCOMPARE(f->boxes().seen()[0].icon, QMessageBox::Critical);
    QCOMPARE(f->member(2), member);
    QCOMPARE(readBytes(historyPath()), damaged);

    // The administrator sets it aside.
    f->boxes().clear();
    // The one queued answer accepts the restart question. Toolbar click 0 reaches the page that
    // holds the restart button.
    f->boxes().queueAnswers({true});
    f->main().onToolbarClick(0);
    pressRestart();
    const QStringList aside = setAsideFiles();
    // The damaged file is always set aside; the journal is set aside only if one was there, next
    // to it under the same name plus "-journal".
    QCOMPARE(aside.size(), journal ? 2 : 1);
    // The set-aside name carries a date and a six-digit time before ".dat".
    QVERIFY2(QRegularExpression("^mxjl_损坏_\\d{4}-\\d\\d-\\d\\d_\\d{6}\\.dat$").match(aside[0]).hasMatch(),
             qPrintable(aside[0]));
    const QString asidePath = f->dir() + "/" + aside[0];
    QCOMPARE(f->boxes().texts(),
             (QStringList{backup::kRestartHistoryQuestion, backup::kHistoryRestartedText.arg(asidePath)}));
    QCOMPARE(f->boxes().seen()[0].icon, QMessageBox::Warning);
    QCOMPARE(f->boxes().seen()[1].icon, QMessageBox::Information);
    QCOMPARE(readBytes(asidePath), damaged);
    if (journal) {
        QCOMPARE(aside[1], aside[0] + "-journal");
        QCOMPARE(readBytes(asidePath + "-journal"), journalBytes);
    }
    // Neither the history nor its journal remains under the old names, so the next charge cannot
    // reopen the damaged bytes.
    QVERIFY(!QFileInfo::exists(historyPath() + "-journal"));
    QVERIFY(!QFileInfo::exists(historyPath()));

    // The new history, in the member table's file: why, then every member as the member table
    // holds it.
    RecordStore::instance().closeAll();
    const QList<QStringList> entries = recordsInside(f->memberPath(), history::historyFields());
    // One reason entry first, then one entry per member in table order, so entries[n] pairs with
    // member n.
    QCOMPARE(entries.size(), 1 + f->memberCount());
    QCOMPARE(entries[0][history::ColKind], history::kRestartKind);
    QCOMPARE(entries[0][history::ColName], history::kRestartReason);
    QCOMPARE(entries[0][history::ColCard], QString());
    QCOMPARE(entries[0][history::ColOperator], QStringLiteral("店长"));
    for (int n = 1; n <= f->memberCount(); ++n) {
        const QStringList m = f->member(n);
        const QStringList& e = entries[n];
        QCOMPARE(e[history::ColKind], history::kRestartKind);
        QCOMPARE(e[history::ColCard], m[VCard]);
        QCOMPARE(e[history::ColName], m[VName]);
        QCOMPARE(e[history::ColAmount], QString());
        for (int col : {history::ColVisitsBefore, history::ColVisitsAfter})
            QCOMPARE(e[col], m[VVisits]);
        for (int col : {history::ColBalanceBefore, history::ColBalanceAfter})
            QCOMPARE(e[col], m[VBalance]);
        for (int col : {history::ColPointsBefore, history::ColPointsAfter})
            QCOMPARE(e[col], m[VPoints]);
    }
    // A worked case: member 2's balance, "100", is copied into the restart entry unchanged as both
    // before and after.
    QCOMPARE(entries[2][history::ColBalanceAfter], QStringLiteral("100"));

    // Charges work again, recorded after the start entries.
    f->boxes().clear();
    charge();
    QCOMPARE(f->boxes().texts(), QStringList{"刷卡成功"});
    QCOMPARE(f->member(2)[VBalance], QStringLiteral("80"));
    RecordStore::instance().closeAll();
    const QList<QStringList> after = recordsInside(f->memberPath(), history::historyFields());
    // The earlier entries stay exactly as they were, and the swipe is appended after them.
    // mid(ColBalanceBefore, 2) takes the before and after balances, which must be adjacent
    // columns: 100 minus the 20 charged gives "80".
    QCOMPARE(after.size(), entries.size() + 1);
    QCOMPARE(after.mid(0, entries.size()), entries);
    QCOMPARE(after.last()[history::ColKind], history::kSwipe);
    QCOMPARE(after.last().mid(history::ColBalanceBefore, 2), (QStringList{"100", "80"}));
    QCOMPARE(readBytes(asidePath), damaged);
}

void TestHistoryRestart::nothingChanges_data() {
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("history");     // "damaged", "sound" or "none"
    QTest::addColumn<bool>("rightTakenAway"); // by the operator program after the login
    // Only answers for questions that are actually asked are queued; an empty list means the press
    // must not ask anything.
    QTest::addColumn<QList<bool>>("answers");
    QTest::addColumn<QStringList>("messages");
    const QString damagedAsk = backup::kRestartHistoryQuestion;
    QTest::newRow("question answered Cancel")
        << "店长"
        << "damaged" << false << QList<bool>{false} << QStringList{damagedAsk};
    QTest::newRow("operator without the right")
        << "收银"
        << "damaged" << false << QList<bool>{} << QStringList{backup::kNoHistoryRightText};
    QTest::newRow("right taken away after the login")
        << "店长"
        << "damaged" << true << QList<bool>{} << QStringList{backup::kNoHistoryRightText};
    QTest::newRow("sound history") << "店长"
                                   << "sound" << false << QList<bool>{}
                                   << QStringList{backup::kHistorySoundText};
    QTest::newRow("no history yet") << "店长"
                                    << "none" << false << QList<bool>{}
                                    << QStringList{backup::kNoHistoryText};
}

void TestHistoryRestart::nothingChanges() {
    QFETCH(QString, login);
    QFETCH(QString, history);
    QFETCH(bool, rightTakenAway);
    QFETCH(QList<bool>, answers);
    QFETCH(QStringList, messages);
    QVERIFY(start(login));
    // A "sound" history exists only because a charge wrote one.
    if (history == "sound")
        charge();
    RecordStore::instance().closeAll();
    if (history == "damaged") {
        QVERIFY(makeOldHistoryFile(f->dir()));
        // Keeps the first 3000 bytes of a valid old history, which leaves it truncated.
        QVERIFY(writeBytes(historyPath(), readBytes(historyPath()).left(3000)));
    }
    // Record 1 is "店长". The right is cleared after the login, so the press must check the table
    // again rather than what the session held at login.
    if (rightTakenAway) {
        RecordStore other;
        QVERIFY(other.openTable(f->operatorPath(), kTablePassword, operators::fieldList()) &&
                other.goToRecord(1) && other.writeFlag(operators::kFieldRight, false));
    }
    RecordStore::instance().closeAll();
    // The whole folder is compared before and after, so any stray file, rename or write fails the
    // test.
    const FolderState before = folderState(f->dir());
    f->boxes().clear();
    f->boxes().queueAnswers(answers);

    pressRestart();
    QCOMPARE(f->boxes().texts(), messages);
    RecordStore::instance().closeAll();
    const FolderState after = folderState(f->dir());
    QVERIFY2(after == before, qPrintable(describeDifference(before, after)));
    QCOMPARE(setAsideFiles(), QStringList{});
}

void TestHistoryRestart::fullDiskChangesNothing() {
    QVERIFY(start("店长"));
    RecordStore::instance().closeAll();
    QVERIFY(makeOldHistoryFile(f->dir()));
    // The run directory on a small disk of its own, with the damaged history.
    const QString disk = f->dir() + "/disk";
    QVERIFY(QDir().mkdir(disk));
    // Tests that cannot mount the small disk are skipped, not failed.
    SmallDisk small;
    QString why;
    if (!small.mount(disk, &why))
        QSKIP(qPrintable(why));
    for (const QString& name : QDir(f->dir()).entryList(QDir::Files))
        QVERIFY(QFile::copy(f->dir() + "/" + name, disk + "/" + name));
    // From here on the program works on the copy on the small disk.
    setRunDirectory(disk);
    const QByteArray damaged = readBytes(disk + "/mxjl.dat").left(3000);
    QVERIFY(writeBytes(disk + "/mxjl.dat", damaged));
    // Leaves no free space, so setting aside and building the new history cannot write.
    QVERIFY(small.fillLeaving(0));
    const FolderState before = folderState(disk);
    f->boxes().clear();
    f->boxes().queueAnswers({true});

    pressRestart();
    QCOMPARE(f->boxes().texts(),
             (QStringList{backup::kRestartHistoryQuestion, backup::kHistoryRestartFailedText}));
    // After the accepted question, the failure is shown as a critical message and the folder is
    // left byte for byte as before.
    QCOMPARE(f->boxes().seen()[1].icon, QMessageBox::Critical);
    RecordStore::instance().closeAll();
    const FolderState after = folderState(disk);
    QVERIFY2(after == before, qPrintable(describeDifference(before, after)));

    // With room again it goes through, the damaged file kept as it was.
    small.release();
    f->boxes().clear();
    // Nothing is queued for this press; two messages appear and the damaged bytes are kept under
    // the set-aside name.
    pressRestart();
    QCOMPARE(f->boxes().texts().size(), 2);
    const QStringList aside = QDir(disk).entryList({"mxjl_损坏_*"}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QCOMPARE(readBytes(disk + "/" + aside[0]), damaged);
    QVERIFY(!QFileInfo::exists(disk + "/mxjl.dat"));
    QCOMPARE(recordsInside(disk + "/thy.dat", history::historyFields()).size(), 1 + f->memberCount());
    RecordStore::instance().closeAll();
    // Points the run directory back so cleanup and any later test use f's directory again.
    setRunDirectory(f->dir());
}

QTEST_MAIN(TestHistoryRestart)
#include "TestHistoryRestart.moc"
