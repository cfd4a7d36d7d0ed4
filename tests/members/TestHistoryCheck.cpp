// The history check: entries chained to each other, members compared with their last entry.
// Edits are made as someone with the files and the tables' key would make them: through a store
// of their own, or with the stock command-line tool; the program's own operations run through
// the real pages.
#include "app/Application.h"
#include "app/DataBackup.h"
#include "app/LoginWindow.h"
#include "app/MainWindow.h"
#include "members/AddPage.h"
#include "members/History.h"
#include "members/HistoryChain.h"
#include "members/HistoryCheck.h"
#include "members/HistoryWindow.h"
#include "members/Ledger.h"
#include "members/LocalStorage.h"
#include "members/MemberTable.h"
#include "members/SwipePage.h"
#include "store/RecordStore.h"
#include "store/Sql.h"
#include "tests/members/PagesFixture.h"
#include "text/Gbk.h"
#include "ui_AddPage.h"
#include "ui_HistoryWindow.h"
#include "ui_SwipePage.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace quorvel;
using namespace quorvel::test;
namespace history = quorvel::members::history;
using Kind = history::Finding::Kind;

namespace {

// Members 1 (count card), 2 (stored value), 3 (unlimited), 4 (stored value, never changed).
QList<MemberRow> fourMembers() {
    QList<MemberRow> rows = numberedMembers(4);
    rows[0].type = QStringLiteral("次卡");
    rows[0].visits = QStringLiteral("5");
    for (int i = 1; i < 4; ++i) {
        rows[i].type = i == 2 ? QStringLiteral("无限卡") : QStringLiteral("储蓄卡");
        rows[i].balance = QStringLiteral("100");
        rows[i].points = QStringLiteral("100");
    }
    return rows;
}

// The check value as the history documents it, computed here on its own.
QByteArray documentedChain(const QByteArray& previous, const QList<QByteArray>& values) {
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(QByteArrayView("QVH1"));
    auto part = [&](const QByteArray& b) {
        char n[4];
        qToBigEndian(quint32(b.size()), n);
        h.addData(QByteArrayView(n, 4));
        h.addData(b);
    };
    part(previous);
    for (const QByteArray& v : values)
        part(v);
    return h.result().toHex();
}

// A table file opened by a store of its own, as another program holding the key would.
struct Outside {
    RecordStore store;
    explicit Outside(const QString& path, const QList<FieldDef>& fields) {
        opened = store.openTable(path, kTablePassword, fields);
    }
    bool opened = false;
    bool set(int record, const QString& field, const QString& value) {
        return opened && store.goToRecord(record) && store.writeField(field, value);
    }
};

// The history's table inside the member table's file, edited directly with the key, as another
// program holding it would: entries by their place in the history (1 = the oldest).
struct OutsideHistory {
    store_detail::DbPtr db;
    bool opened = false;
    explicit OutsideHistory(const QString& memberPath) {
        QString error;
        db = store_detail::openConnection(QFile::encodeName(memberPath), SQLITE_OPEN_READWRITE,
                                          toGbk(kTablePassword), &error);
        opened = db && count() >= 0;
    }
    qint64 count() {
        qint64 n = -1;
        QString error;
        return store_detail::queryInt(db.get(), "SELECT count(*) FROM companion_records", &n, &error) ? n
                                                                                                      : -1;
    }
    static QByteArray column(const QString& field) {
        const QList<FieldDef> fields = history::historyFields();
        for (int i = 0; i < fields.size(); ++i)
            if (fields[i].name == field)
                return "f" + QByteArray::number(i + 1);
        return "no_such_field";
    }
    static QByteArray at(int place) {
        return "(SELECT rn FROM companion_records ORDER BY rn LIMIT 1 OFFSET " +
               QByteArray::number(place - 1) + ")";
    }
    bool set(int place, const QString& field, const QString& value) {
        store_detail::Stmt s;
        if (!opened || !s.prepare(db.get(), "UPDATE companion_records SET " + column(field) +
                                                " = ? WHERE rn = " + at(place)))
            return false;
        s.bindBlob(1, toGbk(value));
        return s.step() == SQLITE_DONE && sqlite3_changes(db.get()) == 1;
    }
    QString get(int place, const QString& field) {
        store_detail::Stmt s;
        if (!opened ||
            !s.prepare(db.get(),
                       "SELECT " + column(field) + " FROM companion_records WHERE rn = " + at(place)) ||
            s.step() != SQLITE_ROW)
            return QStringLiteral("(unread)");
        return fromGbk(s.columnBlob(0));
    }
    bool remove(int place) {
        return opened && exec(("DELETE FROM companion_records WHERE rn = " + at(place)).constData()) &&
               sqlite3_changes(db.get()) == 1;
    }
    bool append(const QStringList& values) {
        QByteArray columns = "rn", params = "NULL";
        for (int i = 0; i < values.size(); ++i) {
            columns += ", f" + QByteArray::number(i + 1);
            params += ", ?";
        }
        store_detail::Stmt s;
        if (!opened ||
            !s.prepare(db.get(), "INSERT INTO companion_records(" + columns + ") VALUES(" + params + ")"))
            return false;
        for (int i = 0; i < values.size(); ++i)
            s.bindBlob(i + 1, toGbk(values[i]));
        return s.step() == SQLITE_DONE;
    }
    bool exec(const char* sql) {
        QString error;
        return store_detail::exec(db.get(), sql, &error);
    }
};

// The stock command-line tool with the tables' key and cipher settings.
bool sqlTool(const QString& file, const QByteArray& sql) {
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("sqlcipher"));
    if (tool.isEmpty())
        return false;
    QProcess p;
    p.start(tool, {file});
    p.write("PRAGMA key = '~^!5';\nPRAGMA kdf_iter = 64000;\nPRAGMA cipher_page_size = 1024;\n"
            "PRAGMA cipher_use_hmac = ON;\nPRAGMA cipher_hmac_algorithm = HMAC_SHA1;\n"
            "PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA1;\n" +
            sql + "\n");
    p.closeWriteChannel();
    return p.waitForFinished(30000) && p.exitCode() == 0 && !p.readAllStandardError().contains("Error");
}

// Creates a history file holding entries (twelve values each), chained, or in the fields of
// earlier versions without check values.
bool makeHistory(const QString& path, const QList<QStringList>& entries, bool chained = true) {
    RecordStore store;
    const QList<FieldDef> fields = chained ? history::historyFields() : history::unchainedHistoryFields();
    if (!store.createTable(path, fields) || !store.openTable(path) || !store.setPassword(kTablePassword))
        return false;
    QByteArray previous;
    for (const QStringList& e : entries) {
        if (!store.addBlankRecord())
            return false;
        // Every field but the check value; an older history has fewer.
        const int shown = int(std::min<qsizetype>(fields.size(), history::ColChain));
        for (int i = 0; i < shown; ++i)
            if (!store.writeField(fields[i].name, e.value(i)))
                return false;
        if (chained) {
            QList<QByteArray> values;
            for (int i = 0; i < history::ColChain; ++i)
                values.append(toGbk(e.value(i)));
            previous = documentedChain(previous, values);
            if (!store.writeField(history::kFieldChain, QString::fromLatin1(previous)))
                return false;
        }
    }
    store.closeAll();
    return true;
}

QStringList entry(const QString& card, const QString& kind, const QStringList& before,
                  const QStringList& after) {
    return QStringList{"2024-05-01 09:00:00", "店长", card, "会员" + card, kind, ""} +
           QStringList{before[0], after[0], before[1], after[1], before[2], after[2]};
}

// "kind card member" for each finding, for comparing with expectations.
QStringList brief(const history::CheckResult& r) {
    static const char* names[] = {"changed", "removed", "jumped", "differs", "unexpected", "missing"};
    QStringList out;
    for (const history::Finding& f : r.findings)
        out.append(QStringLiteral("%1 %2 %3").arg(QLatin1String(names[f.kind]), f.card).arg(f.record));
    return out;
}

} // namespace

class TestHistoryCheck : public QObject {
    Q_OBJECT
  private slots:
    void cleanup();
    void untouchedBusyHistoryReportsNothing();
    void outsideMemberEdits_data();
    void outsideMemberEdits();
    void historyEdits_data();
    void historyEdits();
    void cardNumberUsedTwice();
    void olderHistoryIsChainedOnce();
    void reportAfterLogin_data();
    void reportAfterLogin();
    void checkOnDemand();
    void checkWhileTheCounterWorks();

  private:
    bool start(const QList<MemberRow>& members = fourMembers());
    // A day's work through the pages: top-ups, swipes, a redemption, a new member, a
    // modification and a cancellation (of member 3).
    void dayOfWork();
    void recognise(const QString& card);
    void swipe(const QString& card, const QString& amount);
    void confirm(const QString& window, QAbstractButton* opener);
    QString historyPath() const { return f->dir() + QStringLiteral("/mxjl.dat"); }
    Ui::AddPage& add() { return f->add().ui(); }

    std::unique_ptr<PagesFixture> f;
};

void TestHistoryCheck::cleanup() {
    f.reset();
}

bool TestHistoryCheck::start(const QList<MemberRow>& members) {
    f = std::make_unique<PagesFixture>();
    const bool ok = f->start({{"店长", "1", true}}, members, "店长", "1");
    f->settle();
    return ok;
}

void TestHistoryCheck::recognise(const QString& card) {
    f->main().onToolbarClick(2);
    f->settle();
    add().编辑框_入会卡号->setText(card);
    QTest::keyClick(add().编辑框_入会卡号, Qt::Key_Return);
    f->settle();
}

void TestHistoryCheck::swipe(const QString& card, const QString& amount) {
    f->main().onToolbarClick(4);
    Ui::SwipePage& s = f->swipe().ui();
    if (amount.isEmpty() != s.选择框_自动刷卡->isChecked())
        s.选择框_自动刷卡->click();
    s.编辑框_刷卡号->setText(card);
    QTest::keyClick(s.编辑框_刷卡号, Qt::Key_Return);
    if (!amount.isEmpty()) {
        s.编辑框_刷去金额->setText(amount);
        s.按钮_手动刷卡->click();
    }
    f->settle();
}

void TestHistoryCheck::confirm(const QString& window, QAbstractButton* opener) {
    f->runDialog(opener, window, [](QDialog* dialog) {
        auto* box = dialog->findChild<QLineEdit*>(QStringLiteral("编辑框_验证密码"));
        QTest::keyClicks(box, "1");
        QTest::keyClick(box, Qt::Key_Return);
    });
    f->settle();
}

void TestHistoryCheck::dayOfWork() {
    recognise("2");
    add().编辑框_入金额->setText("50");
    add().按钮_添加会员->click();
    f->settle();
    swipe("1", QString());
    swipe("2", "30");
    swipe("3", "20");
    recognise("2");
    add().编辑框_刷积分->setText("40");
    add().按钮_刷积分->click();
    f->settle();
    recognise("9");
    add().编辑框_入名称->setText("新人");
    add().编辑框_入手机号->setText("139");
    add().组合框_入类型->setCurrentIndex(1);
    add().编辑框_入金额->setText("200");
    add().按钮_添加会员->click();
    f->settle();
    recognise("1");
    add().编辑框_入名称->setText("改名");
    confirm("ModifyMemberWindow", add().按钮_会员信息修改);
    recognise("3");
    confirm("CancelMemberWindow", add().按钮_注销会员);
    swipe("9", "15");
}

void TestHistoryCheck::untouchedBusyHistoryReportsNothing() {
    QVERIFY(start());
    dayOfWork();
    // And a long day after it, through the same writes the pages make.
    RecordStore& store = RecordStore::instance();
    for (int i = 0; i < 400; ++i) {
        RecordStore::Lock lock(store);
        QVERIFY(members::openMemberTableQuietly() == members::OpenResult::Ready && history::attachHistory());
        RecordStore::Transaction tx(store);
        QVERIFY(store.goToRecord(1 + i % 2));
        const history::MemberValues before = history::currentValues(store);
        QVERIFY(store.writeField(members::kFieldPoints, QString::number(i)));
        QVERIFY(history::appendEntry(history::kRedemption, QString::number(i), before,
                                     history::currentValues(store)));
        QVERIFY(tx.commit());
    }
    QVERIFY2(!f->boxes().texts().join('|').contains("失败"), qPrintable(f->boxes().texts().join('|')));
    const history::CheckResult r = history::checkHistory();
    QCOMPARE(r.access, history::Access::Ready);
    QCOMPARE(brief(r), QStringList());
    QCOMPARE(r.entries, 409);
    QCOMPARE(r.members, 4);
    QCOMPARE(r.unchecked, 1); // member 4 has no entry

    // Every stored check value is the documented one, chained in record order.
    const QList<QStringList> stored = storedEntries(f->dir());
    QCOMPARE(stored.size(), 409);
    QByteArray previous;
    for (const QStringList& e : stored) {
        QList<QByteArray> values;
        for (int i = 0; i < history::ColumnCount; ++i)
            values.append(toGbk(e[i]));
        previous = documentedChain(previous, values);
        QCOMPARE(e[history::ColChain].toLatin1(), previous);
    }
}

void TestHistoryCheck::outsideMemberEdits_data() {
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QStringList>("findings");
    QTest::addColumn<QString>("line"); // a part of the first finding's text
    // After the day: member 1 has 4 visits, member 2 a balance of 120 and 110 points, member 3
    // is cancelled, member 9 was added and charged (185 left).
    QTest::newRow("balance") << "balance 2 999" << QStringList{"differs 2 5"}
                             << "会员会员2（卡号2）：会员表中为 充值次数 空，充值金额 999，累计积分 110，"
                                "而最后一条明细（记录号5，";
    QTest::newRow("visits") << "visits 1 40" << QStringList{"differs 1 7"} << "充值次数 40";
    QTest::newRow("points") << "points 9 5000" << QStringList{"differs 9 9"} << "累计积分 5000";
    QTest::newRow("new member's balance by tool")
        << "tool balance 9 9999" << QStringList{"differs 9 9"} << "充值金额 9999";
    QTest::newRow("member removed") << "remove 9" << QStringList{"missing 9 9"} << "但会员表中已没有这位会员";
    QTest::newRow("cancelled member put back") << "add 3" << QStringList{"unexpected 3 8"} << "之后不应再有";
    QTest::newRow("edited, then charged")
        << "balance 2 999 + swipe 2 9" << QStringList{"jumped 2 10"} << "两次操作之间会员数据被改动过";
    // A member the history never saw cannot be checked against it.
    QTest::newRow("member without entries") << "balance 4 999" << QStringList{} << "";
}

void TestHistoryCheck::outsideMemberEdits() {
    QFETCH(QString, edit);
    QFETCH(QStringList, findings);
    QFETCH(QString, line);
    QVERIFY(start());
    dayOfWork();
    QCOMPARE(brief(history::checkHistory()), QStringList());
    // Records after the cancellation: 1, 2, 4, 9.
    const QMap<QString, int> record = {{"1", 1}, {"2", 2}, {"4", 3}, {"9", 4}};
    RecordStore::instance().closeAll();
    const QStringList steps = edit.split(" + ");
    for (const QString& step : steps) {
        const QStringList w = step.split(' ');
        if (w[0] == "swipe") {
            swipe(w[1], w[2]);
            continue;
        }
        if (w[0] == "tool") {
            // Record numbers are positions: the tool finds the stored number of that position.
            QVERIFY(sqlTool(f->memberPath(),
                            "UPDATE records SET f8 = '" + w[3].toLatin1() +
                                "' WHERE rn = (SELECT rn FROM records ORDER BY rn LIMIT 1 OFFSET " +
                                QByteArray::number(record[w[2]] - 1) + ");"));
            continue;
        }
        Outside tool(f->memberPath(), members::memberFields());
        QVERIFY(tool.opened);
        if (w[0] == "balance")
            QVERIFY(tool.set(record[w[1]], members::kFieldBalance, w[2]));
        else if (w[0] == "visits")
            QVERIFY(tool.set(record[w[1]], members::kFieldVisits, w[2]));
        else if (w[0] == "points")
            QVERIFY(tool.set(record[w[1]], members::kFieldPoints, w[2]));
        else if (w[0] == "remove")
            QVERIFY(tool.store.goToRecord(record[w[1]]) && tool.store.deleteRecord() &&
                    tool.store.purgeDeleted());
        else if (w[0] == "add")
            QVERIFY(tool.store.addBlankRecord() && tool.store.writeField(members::kFieldCard, w[1]) &&
                    tool.store.writeField(members::kFieldName, "会员" + w[1]) &&
                    tool.store.writeField(members::kFieldBalance, "80"));
    }
    const QList<QStringList> before = storedEntries(f->dir());
    const history::CheckResult r = history::checkHistory();
    QCOMPARE(brief(r), findings);
    if (!findings.isEmpty())
        QVERIFY2(r.findings[0].text().contains(line), qPrintable(r.findings[0].text()));
    else
        QCOMPARE(r.unchecked, 1);
    // The check changes nothing.
    QCOMPARE(storedEntries(f->dir()), before);
}

void TestHistoryCheck::historyEdits_data() {
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QStringList>("findings");
    QTest::addColumn<QString>("line");
    // The day's entries: 1 top-up 2, 2 swipe 1, 3 swipe 2, 4 swipe 3, 5 redemption 2, 6 new
    // member 9, 7 modification 1, 8 cancellation 3, 9 swipe 9.
    QTest::newRow("amount changed") << "set 3 数额 3" << QStringList{"changed 2 3"}
                                    << "明细（记录号3，2024-05-01 10:15:30，刷卡，卡号2）与校验码不符";
    QTest::newRow("entry and member changed together")
        << "set 9 现充值金额 999 + member 9 999" << QStringList{"changed 9 9"} << "记录号9";
    QTest::newRow("check value copied from the next")
        << "copy 8 9" << QStringList{"changed 3 8", "changed 9 9"} << "记录号8";
    QTest::newRow("entry removed by the tool")
        << "tool DELETE FROM records WHERE rn = 4;" << QStringList{"removed 2 5"} << "记录号4的明细已被删除";
    QTest::newRow("two removed by the tool")
        << "tool DELETE FROM records WHERE rn IN (3, 4);" << QStringList{"removed 2 5", "jumped 2 5"}
        << "记录号3至4的明细已被删除";
    // Member 1's next entry is then taken as its first: only the chain tells.
    QTest::newRow("entry removed and renumbered")
        << "tool DELETE FROM records WHERE rn = 2; UPDATE records SET rn = -rn WHERE rn > 2;"
           " UPDATE records SET rn = -rn - 1 WHERE rn < 0;"
        << QStringList{"changed 2 2"} << "记录号2";
    // The store itself no longer renumbers: the number left behind tells.
    QTest::newRow("entry removed by the store")
        << "purge 2" << QStringList{"removed 2 3"} << "记录号2的明细已被删除";
    QTest::newRow("entry added without check value")
        << "append 2 充值 120 500" << QStringList{"changed 2 10", "differs 2 10"} << "记录号10";
    QTest::newRow("entry added with the last check value")
        << "append-copy 2 充值 120 500" << QStringList{"changed 2 10", "differs 2 10"} << "记录号10";
}

void TestHistoryCheck::historyEdits() {
    QFETCH(QString, edit);
    QFETCH(QStringList, findings);
    QFETCH(QString, line);
    history::setClockForTesting([] { return QDateTime(QDate(2024, 5, 1), QTime(10, 15, 30)); });
    QVERIFY(start());
    dayOfWork();
    history::setClockForTesting({});
    QCOMPARE(brief(history::checkHistory()), QStringList());
    RecordStore::instance().closeAll();
    for (const QString& step : edit.split(" + ")) {
        const QStringList w = step.split(' ');
        if (w[0] == "tool") {
            OutsideHistory tool(f->memberPath());
            QVERIFY(tool.opened && tool.exec(step.mid(5).replace("records", "companion_records").toLatin1()));
            continue;
        }
        if (w[0] == "member") {
            Outside tool(f->memberPath(), members::memberFields());
            QVERIFY(tool.set(4, members::kFieldBalance, w[2]));
            continue;
        }
        OutsideHistory tool(f->memberPath());
        QVERIFY(tool.opened);
        if (w[0] == "set") {
            QVERIFY(tool.set(w[1].toInt(), w[2], w[3]));
        } else if (w[0] == "copy") {
            const QString next = tool.get(w[2].toInt(), history::kFieldChain);
            QVERIFY(tool.set(w[1].toInt(), history::kFieldChain, next));
        } else if (w[0] == "purge") {
            QVERIFY(tool.remove(w[1].toInt()));
        } else if (w[0] == "append" || w[0] == "append-copy") {
            const QString last = tool.get(int(tool.count()), history::kFieldChain);
            QStringList e = entry(w[1], w[2], {"", w[3], "110"}, {"", w[4], "110"});
            while (e.size() < history::ColumnCount)
                e.append(QString());
            QVERIFY(tool.append(e + QStringList{w[0] == "append-copy" ? last : QString()}));
        }
    }
    const history::CheckResult r = history::checkHistory();
    QCOMPARE(brief(r), findings);
    QVERIFY2(r.findings[0].text().contains(line), qPrintable(r.findings[0].text()));
}

void TestHistoryCheck::cardNumberUsedTwice() {
    // Two members under one number from before the history: the charges go to the first, and
    // the second, whom the history never saw, is no finding; a changed balance still is.
    QList<MemberRow> rows = fourMembers();
    rows[3].card = QStringLiteral("2");
    rows[3].name = QStringLiteral("同号");
    QVERIFY(start(rows));
    swipe("2", "30");
    swipe("2", "5");
    history::CheckResult r = history::checkHistory();
    QCOMPARE(brief(r), QStringList());
    QCOMPARE(r.unchecked, 3); // members 1 and 3 without entries, and the second of number 2
    RecordStore::instance().closeAll();
    {
        Outside tool(f->memberPath(), members::memberFields());
        QVERIFY(tool.set(2, members::kFieldBalance, "650"));
    }
    r = history::checkHistory();
    QCOMPARE(brief(r), QStringList{"differs 2 2"});
    QVERIFY2(r.findings[0].text().startsWith("会员会员2（卡号2）：会员表中为 充值次数 空，充值金额 650"),
             qPrintable(r.findings[0].text()));
}

void TestHistoryCheck::olderHistoryIsChainedOnce() {
    // A history of an earlier version: twelve fields, no check values, one top-up of member 2.
    f = std::make_unique<PagesFixture>();
    QVERIFY(makeHistory(historyPath(), {entry("2", "充值", {"", "50", "50"}, {"", "100", "100"})}, false));
    QVERIFY(f->start({{"店长", "1", true}}, fourMembers(), "店长", "1"));
    f->settle();
    QVERIFY2(f->boxes().seen().isEmpty(), qPrintable(f->boxes().texts().join('|')));
    // The check after the login has chained it, in place.
    QList<QStringList> stored = storedEntries(f->dir());
    QCOMPARE(stored.size(), 1);
    QList<QByteArray> values;
    for (int i = 0; i < history::ColumnCount; ++i)
        values.append(toGbk(stored[0][i]));
    QCOMPARE(stored[0][history::ColChain].toLatin1(), documentedChain({}, values));

    swipe("2", "30");
    stored = storedEntries(f->dir());
    QCOMPARE(stored.size(), 2);
    QCOMPARE(brief(history::checkHistory()), QStringList());

    // A backup made by an earlier version, with such a history, is still one to restore.
    const QString folder = f->dir() + QStringLiteral("/older-backup");
    QVERIFY(QDir().mkdir(folder));
    QVERIFY(QFile::copy(f->operatorPath(), folder + "/gly.dat"));
    QVERIFY(QFile::copy(f->memberPath(), folder + "/thy.dat"));
    QVERIFY(writeBytes(folder + "/配置文件.ini", QByteArray()));
    QVERIFY(
        makeHistory(folder + "/mxjl.dat", {entry("2", "充值", {"", "50", "50"}, {"", "100", "100"})}, false));
    QVERIFY(backup::isBackup(folder));
    QVERIFY(writeBytes(folder + "/mxjl.dat", QByteArray(4096, 'x')));
    QVERIFY(!backup::isBackup(folder));

    // From then on the older entry is held by the chain too.
    RecordStore::instance().closeAll();
    {
        OutsideHistory tool(f->memberPath());
        QVERIFY(tool.set(1, history::kFieldAmount, "5000"));
    }
    QCOMPARE(brief(history::checkHistory()), QStringList{"changed 2 1"});
}

void TestHistoryCheck::reportAfterLogin_data() {
    QTest::addColumn<QString>("balance2"); // member 2's stored balance
    QTest::addColumn<bool>("reported");
    QTest::newRow("as the history left it") << "100" << false;
    QTest::newRow("set outside the program") << "1000" << true;
}

void TestHistoryCheck::reportAfterLogin() {
    QFETCH(QString, balance2);
    QFETCH(bool, reported);
    QList<MemberRow> members = fourMembers();
    members[1].balance = balance2;
    f = std::make_unique<PagesFixture>();
    QVERIFY(makeHistory(historyPath(), {entry("2", "充值", {"", "50", "50"}, {"", "100", "100"}),
                                        entry("1", "刷卡", {"6", "", "0"}, {"5", "", "0"})}));
    QVERIFY(f->start({{"店长", "1", true}}, members, "店长", "1"));
    // The login is done and the main window is in use before the check has said anything.
    QVERIFY(f->main().isVisible());
    QVERIFY(f->boxes().seen().isEmpty());
    swipe("1", QString());
    QCOMPARE(f->member(1)[VVisits], QStringLiteral("4"));
    // settle() has let the worker finish: the box is up by now, or never will be; the watcher
    // answers it at its next look.
    auto reports = [this] {
        QList<SeenBox> out;
        for (const SeenBox& b : f->boxes().seen())
            if (b.text.startsWith(QStringLiteral("核对明细")))
                out.append(b);
        return out;
    };
    QTest::qWait(50);
    QTRY_COMPARE(reports().size(), reported ? 1 : 0);
    if (!reported)
        return;
    const SeenBox box = reports()[0];
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.modality, Qt::NonModal);
    QCOMPARE(box.text,
             QStringLiteral("核对明细发现1处问题，可能有人在本软件之外改动过会员数据或明细：\r\n"
                            "会员会员2（卡号2）：会员表中为 充值次数 空，充值金额 1000，累计积分 100，"
                            "而最后一条明细（记录号1，2024-05-01 09:00:00，充值）之后应为 充值次数 空，"
                            "充值金额 100，累计积分 100"));
    // Nothing was changed by it.
    QCOMPARE(f->member(2)[VBalance], QStringLiteral("1000"));
}

void TestHistoryCheck::checkOnDemand() {
    QVERIFY(start());
    dayOfWork();
    f->boxes().clear();
    f->main().onToolbarClick(4);
    bool shown = false;
    f->runDialog(f->swipe().ui().按钮_消费明细, QStringLiteral("HistoryWindow"), [&](QDialog* dialog) {
        auto* window = qobject_cast<HistoryWindow*>(dialog);
        QVERIFY(window);
        shown = true;
        QPushButton* button = window->ui().按钮_核对明细;
        QCOMPARE(button->text(), QStringLiteral("核对明细"));
        button->click();
        QVERIFY(!button->isEnabled());
        QVERIFY(f->boxes().waitForBoxes(1));
        QCOMPARE(f->boxes().seen()[0].icon, QMessageBox::Information);
        QCOMPARE(f->boxes().seen()[0].text, QStringLiteral("核对明细完毕：9条明细，4位会员，未发现问题\r\n"
                                                           "（其中1位会员还没有明细，无从核对）"));
        QTRY_VERIFY(button->isEnabled());

        // Many members changed outside: the box names the first, the details all of them.
        {
            Outside tool(f->memberPath(), members::memberFields());
            for (int record : {1, 2, 4})
                QVERIFY(tool.set(record, members::kFieldPoints, "7777"));
            OutsideHistory entries(f->memberPath());
            for (int record = 1; record <= 8; ++record)
                QVERIFY(entries.set(record, history::kFieldOperator, "谁"));
        }
        button->click();
        QVERIFY(f->boxes().waitForBoxes(2));
        const SeenBox box = f->boxes().seen()[1];
        QCOMPARE(box.icon, QMessageBox::Warning);
        QVERIFY2(box.text.startsWith("核对明细发现11处问题"), qPrintable(box.text));
        QVERIFY2(box.text.endsWith("……其余3处见“详细信息”"), qPrintable(box.text));
        QCOMPARE(box.details.split('\n', Qt::SkipEmptyParts).size(), 11);
        QVERIFY(
            box.details.contains("会员新人（卡号9）：会员表中为 充值次数 空，充值金额 185，累计积分 7777"));
        QTRY_VERIFY(button->isEnabled());
    });
    QVERIFY(shown);
}

// A table larger than the pieces the check reads its members in, charged without a pause while
// the check runs: members read after a charge must not be compared with the history as it stood
// before it, nor members be missed or read twice.
void TestHistoryCheck::checkWhileTheCounterWorks() {
    QList<MemberRow> rows = numberedMembers(12000);
    for (MemberRow& r : rows)
        r.visits = QStringLiteral("100000");
    QVERIFY(start(rows));
    storage::Storage& storage = members::memberStorage();
    // Mostly members of the last piece: read after any charge made while the first pieces are read.
    const QStringList cards{"11999", "12000", "11998", "1"};
    auto charge = [&](const QString& card) {
        const storage::Lookup found = storage.findMember(storage::Key::Card, card);
        return found.found &&
               members::ledger::chargeVisits(storage, found.found->member.id, card, "1", "店长").done();
    };
    QVERIFY(charge("11999")); // a history to check against

    std::atomic<bool> done{false};
    history::CheckResult result;
    std::thread checker([&] {
        result = history::checkHistory();
        done = true;
    });
    int charges = 0;
    while (!done) {
        QVERIFY(charge(cards[charges % cards.size()]));
        ++charges;
    }
    checker.join();
    QCOMPARE(result.access, history::Access::Ready);
    QCOMPARE(result.findings.size(), 0);
    QCOMPARE(result.members, 12000);
    QVERIFY(charges > 0);
    // The same check with the counter idle agrees.
    const history::CheckResult idle = history::checkHistory();
    QCOMPARE(idle.findings.size(), 0);
    QCOMPARE(idle.entries, qint64(charges + 1));
}

QTEST_MAIN(TestHistoryCheck)
#include "TestHistoryCheck.moc"
