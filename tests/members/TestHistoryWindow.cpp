// The "消费明细" window through the real pages: opened from the swipe page and the add page with
// their card numbers, its filters over a fixed history, the totals of fixed days, the liability,
// and the CSV exports read back as a spreadsheet reads them.
#include "app/MainWindow.h"
#include "config/Dialogs.h"
#include "members/AddPage.h"
#include "members/CsvExport.h"
#include "members/History.h"
#include "members/HistoryChain.h"
#include "members/HistoryModel.h"
#include "members/HistoryWindow.h"
#include "members/MemberTable.h"
#include "members/SwipePage.h"
#include "store/RecordStore.h"
#include "tests/members/PagesFixture.h"
#include "text/XlsxReader.h"
#include "ui_AddPage.h"
#include "ui_HistoryWindow.h"
#include "ui_SwipePage.h"

#include <QFile>
#include <QStringDecoder>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::test;
namespace history = quorvel::members::history;

namespace {

// Name handed to runDialog with each opener; every test then expects the dialog it yields to cast
// to HistoryWindow.
const QString kWindow = QStringLiteral("HistoryWindow");

// time, operator, card, name, kind, amount, visits before/after, balance before/after, points
// before/after. Appended in this order: the 30 April one after the 1 May ones, so that the order
// shown is the time's, not the order of appending.
const QList<QStringList> kEntries = {
    {"2024-05-01 09:00:00", "店长", "1", "会员1", "充值", "30", "5", "8", "", "", "100", "130"},
    {"2024-05-01 09:30:00", "收银", "2", "会员2", "刷卡", "25", "", "", "100", "75", "100", "100"},
    {"2024-05-01 10:00:00", "收银", "1", "会员1", "刷卡", "1", "8", "7", "", "", "130", "130"},
    {"2024-05-01 11:00:00", "店长", "9", "新人", "新会员", "200", "", "", "", "200", "", "200"},
    {"2024-05-01 12:00:00", "店长", "2", "会员2", "积分兑换", "40", "", "", "75", "75", "100", "60"},
    {"2024-05-01 13:00:00", "收银", "2", "会员2", "刷卡", "10.5", "", "", "75", "64.5", "60", "60"},
    {"2024-05-01 14:00:00", "店长", "3", "会员3", "注销", "", "", "", "100", "", "40", ""},
    {"2024-04-30 18:00:00", "店长", "2", "会员2", "充值", "100", "", "", "0", "100", "0", "100"},
    {"2024-05-02 08:00:00", "收银", "1", "会员1", "刷卡", "1", "7", "6", "", "", "130", "130"},
};

// The liability in totals comes from these rows: stored money 100 + 100.5 + (-5) = 195.5, leaving
// out member 4's 50 because it is a count card, and visits 5 + 2 = 7 from the two count cards.
QList<MemberRow> fiveMembers() {
    auto row = [](const char* card, const char* name, const char* type, const char* visits,
                  const char* balance) {
        // Phone, operator, points and sign-up date are the same for all five; the workbook test
        // maps its date cells back to this sign-up text.
        MemberRow m;
        m.card = QString::fromUtf8(card);
        m.name = QString::fromUtf8(name);
        m.phone = QStringLiteral("13800000000");
        m.type = QString::fromUtf8(type);
        m.visits = QString::fromUtf8(visits);
        m.balance = QString::fromUtf8(balance);
        m.operatorName = QStringLiteral("店长");
        m.points = QStringLiteral("10");
        m.signUp = QStringLiteral("2018年3月5日");
        return m;
    };
    // A count card's balance (written by a changed-card addition) is no money to spend; a
    // negative balance lowers what is owed.
    return {row("1", "会员1", "次卡", "5", ""), row("2", "会员2", "储蓄卡", "", "100"),
            row("3", "会员3", "无限卡", "", "100.5"), row("4", "会员4", "次卡", "2", "50"),
            row("5", "王\"五\",李", "储蓄卡", "", "-5")};
}

// Writes entries the way the program does: under the store lock, with the member table open and
// the history attached, and inside one transaction. It returns false at the first step that fails,
// and commits only when every entry has been appended.
bool appendEntries(const QList<QStringList>& entries) {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    if (members::openMemberTableQuietly() != members::OpenResult::Ready || !history::attachHistory())
        return false;
    RecordStore::Transaction tx(store);
    // Chained as the program chains its own entries.
    QByteArray previous;
    // The chain continues from whatever the history already holds, so entries appended by a test
    // link to earlier ones.
    if (!history::latestChainValue(store, &previous))
        return false;
    for (const QStringList& e : entries) {
        QStringList values = e;
        // Entries shorter than the chain column, such as the twelve-field kEntries, are padded
        // with empty fields so the chain covers a full set of fields and sits in its own column.
        while (values.size() < history::ColChain)
            values.append(QString());
        // Each value depends on the one before, so the entries must be chained in the order they
        // are appended.
        previous = history::chainValue(previous, history::storedBytes(values));
        if (!store.appendCompanionRecord(values + QStringList{QString::fromLatin1(previous)}))
            return false;
    }
    return tx.commit();
}

// Reads the time column in the model's row order, which is the order shown.
QStringList times(const HistoryModel& model) {
    QStringList out;
    for (int r = 0; r < model.rowCount(); ++r)
        out.append(model.entry(r).value(history::ColTime));
    return out;
}

// Turns 1-based entry numbers into their times. For example, {6, 5, 2, 8} gives 13:00, 12:00 and
// 09:30 on 1 May, then 18:00 on 30 April.
QStringList entryTimes(const QList<int>& numbers) {
    QStringList out;
    for (int n : numbers)
        out.append(kEntries[n - 1][0]);
    return out;
}

// RFC 4180 as a spreadsheet reads it: quoted fields may hold commas, quotes (doubled) and line
// breaks; rows end with CR LF.
QList<QStringList> parseCsv(const QString& text) {
    QList<QStringList> rows;
    QStringList row;
    QString cell;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            // Inside quotes a doubled quote stands for one quote; a single quote ends the quoted
            // part.
            if (c == u'"' && i + 1 < text.size() && text[i + 1] == u'"') {
                cell += u'"';
                ++i;
            } else if (c == u'"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            row.append(cell);
            cell.clear();
        } else if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            row.append(cell);
            rows.append(row);
            row.clear();
            cell.clear();
            ++i;
        } else {
            cell += c;
        }
    }
    // A last row without its CR LF is still kept. Text that ends in CR LF adds no empty row, so
    // "a,x\r\n" reads as {{"a", "x"}}.
    if (!cell.isEmpty() || !row.isEmpty()) {
        row.append(cell);
        rows.append(row);
    }
    return rows;
}

// The file as a spreadsheet that honours the byte-order mark reads it.
QList<QStringList> readCsv(const QString& path, bool* hasMark) {
    const QByteArray bytes = readBytes(path);
    *hasMark = bytes.startsWith("\xEF\xBB\xBF");
    // A stateless decoder so that hasError reflects only these bytes.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(bytes.mid(3));
    // A single sentinel row makes any comparison with the expected rows fail where the test reads
    // it.
    if (utf8.hasError())
        return {{QStringLiteral("not UTF-8")}};
    QList<QStringList> rows = parseCsv(text);
    // A spreadsheet shows ="…" as the text between the quotes, kept as text.
    for (QStringList& r : rows)
        for (QString& c : r)
            if (c.size() >= 3 && c.startsWith(QLatin1String("=\"")) && c.endsWith(u'"'))
                c = c.mid(2, c.size() - 3);
    return rows;
}

// Installs itself as the platform dialogs for as long as it lives and answers every save question
// with its path. An empty path refuses the question. It must outlive the export it answers,
// because its destructor uninstalls it.
class SaveAnswer : public PlatformDialogs {
  public:
    explicit SaveAnswer(QString path) : m_path(std::move(path)) { setPlatformDialogs(this); }
    ~SaveAnswer() override { setPlatformDialogs(nullptr); }
    bool chooseSaveFile(QWidget*, const QString&, const QString&, const QString&, QString* chosen) override {
        // Counted so a test can check that an export asked exactly once.
        ++asked;
        if (m_path.isEmpty())
            return false;
        *chosen = m_path;
        return true;
    }
    int asked = 0;

  private:
    QString m_path;
};

} // namespace

// Lets QList<int> serve as a column type for QTest::addColumn and QFETCH.
Q_DECLARE_METATYPE(QList<int>)

class TestHistoryWindow : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void opensWithThePagesCardNumber_data();
    void opensWithThePagesCardNumber();
    void filters_data();
    void filters();
    void windowsOfALongHistory();
    void totals_data();
    void totals();
    void csvField_data();
    void csvField();
    void historyExportReadsBack();
    void memberExportReadsBack();
    void workbookExportsReadBack();
    void withoutAnyHistory();
    void damagedHistory();
    void historyOfAnEarlierRelease();

  private:
    // Opens the window from the swipe page with card in its card box and runs act in it.
    void inWindow(const QString& card, const std::function<void(HistoryWindow&)>& act);
    // Rebuilt by init and destroyed by cleanup, so each test starts from fresh tables and no
    // history.
    std::unique_ptr<PagesFixture> f;
};

void TestHistoryWindow::init() {
    f = std::make_unique<PagesFixture>();
    // Two operators and the five members, logged in as 店长 with password 1, which is also the
    // password the modification dialog asks for later.
    QVERIFY(f->start({{"店长", "1", true}, {"收银", "2", false}}, fiveMembers(), "店长", "1"));
    // The check after the login has looked at the tables before any test writes to them.
    f->settle();
}

void TestHistoryWindow::cleanup() {
    f.reset();
}

// Toolbar index 4 shows the swipe page; the card is set before the button is clicked, so the
// window starts filtered by it. A QVERIFY inside the lambda only leaves the lambda. The shown flag
// catches a window that never appeared.
void TestHistoryWindow::inWindow(const QString& card, const std::function<void(HistoryWindow&)>& act) {
    f->main().onToolbarClick(4);
    f->swipe().ui().编辑框_刷卡号->setText(card);
    bool shown = false;
    f->runDialog(f->swipe().ui().按钮_消费明细, kWindow, [&](QDialog* dialog) {
        auto* window = qobject_cast<HistoryWindow*>(dialog);
        QVERIFY(window);
        shown = true;
        act(*window);
    });
    QVERIFY(shown);
}

// Expected rows are entry numbers, newest first. Card 2 has entries 2, 5, 6 and 8, and entry 8 (30
// April) comes last although it was appended after the others. Card 1 has 1, 3 and 9.
void TestHistoryWindow::opensWithThePagesCardNumber_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("card");
    QTest::addColumn<QList<int>>("want");
    QTest::newRow("swipe page") << "swipe"
                                << "2" << QList<int>{6, 5, 2, 8};
    QTest::newRow("add page") << "add"
                              << "1" << QList<int>{9, 3, 1};
    QTest::newRow("empty card box") << "swipe"
                                    << "" << QList<int>{9, 7, 6, 5, 4, 3, 2, 1, 8};
}

// The two pages use different boxes and buttons. Index 2 is the add page, which needs settling
// before its card box is filled.
void TestHistoryWindow::opensWithThePagesCardNumber() {
    QFETCH(QString, page);
    QFETCH(QString, card);
    QFETCH(QList<int>, want);
    QVERIFY(appendEntries(kEntries));
    QAbstractButton* opener = nullptr;
    if (page == "swipe") {
        f->main().onToolbarClick(4);
        f->swipe().ui().编辑框_刷卡号->setText(card);
        opener = f->swipe().ui().按钮_消费明细;
    } else {
        f->main().onToolbarClick(2);
        f->settle();
        f->add().ui().编辑框_入会卡号->setText(card);
        opener = f->add().ui().按钮_会员消费明细;
    }
    bool shown = false;
    const auto end = f->runDialog(opener, kWindow, [&](QDialog* dialog) {
        auto* window = qobject_cast<HistoryWindow*>(dialog);
        QVERIFY(window);
        shown = true;
        // The window takes its card filter from the page and shows it in its own card box. The
        // view, the model and the count label all agree on the number of rows.
        QCOMPARE(window->windowTitle(), QStringLiteral("消费明细"));
        QCOMPARE(window->ui().编辑框_明细卡号->text(), card);
        QCOMPARE(times(window->entries()), entryTimes(want));
        QCOMPARE(window->ui().列表_明细->model()->rowCount(), want.size());
        QCOMPARE(window->ui().标签_明细条数->text(), QStringLiteral("共 %1 条记录").arg(want.size()));
    });
    QVERIFY(shown);
    // The window is left open, and no message box appears on the way.
    QCOMPARE(end, PagesFixture::DialogEnd::LeftOpen);
    QVERIFY(f->boxes().seen().isEmpty());
}

// "22" and "2-" match nothing, so card 2's entries are not found by a partial match. "one kind"
// picks entries 2, 3, 6 and 9, the swipes only.
void TestHistoryWindow::filters_data() {
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("from"); // empty: no days chosen
    QTest::addColumn<QString>("to");
    QTest::addColumn<QList<int>>("want");
    // clang-format off
    QTest::newRow("everything")          << "" << "" << "" << "" << QList<int>{9, 7, 6, 5, 4, 3, 2, 1, 8};
    QTest::newRow("one card")            << "2" << "" << "" << "" << QList<int>{6, 5, 2, 8};
    QTest::newRow("one kind")            << "" << "刷卡" << "" << "" << QList<int>{9, 6, 3, 2};
    QTest::newRow("one day")             << "" << "" << "2024-05-01" << "2024-05-01" << QList<int>{7, 6, 5, 4, 3, 2, 1};
    QTest::newRow("card and two days")   << "1" << "" << "2024-05-01" << "2024-05-02" << QList<int>{9, 3, 1};
    QTest::newRow("card, kind and day")  << "2" << "刷卡" << "2024-05-01" << "2024-05-01" << QList<int>{6, 2};
    QTest::newRow("the day before")      << "" << "" << "2024-04-30" << "2024-04-30" << QList<int>{8};
    QTest::newRow("a card with none")    << "22" << "" << "" << "" << QList<int>{};
    QTest::newRow("card is exact")       << "2-" << "" << "" << "" << QList<int>{};
    // clang-format on
}

void TestHistoryWindow::filters() {
    QFETCH(QString, card);
    QFETCH(QString, kind);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QList<int>, want);
    QVERIFY(appendEntries(kEntries));
    // Opens unfiltered and then sets every filter, so each data row starts from the same window.
    inWindow(QString(), [&](HistoryWindow& w) {
        Ui::HistoryWindow& u = w.ui();
        u.编辑框_明细卡号->setText(card);
        // Index 0 is used when no kind is wanted; otherwise the kind is picked by its text.
        u.组合框_明细类别->setCurrentIndex(kind.isEmpty() ? 0 : u.组合框_明细类别->findText(kind));
        u.选择框_按日期->setChecked(!from.isEmpty());
        if (!from.isEmpty()) {
            u.日期框_开始->setDate(QDate::fromString(from, Qt::ISODate));
            u.日期框_结束->setDate(QDate::fromString(to, Qt::ISODate));
        }
        // Return in the card box reruns the query with all filters at once.
        QTest::keyClick(u.编辑框_明细卡号, Qt::Key_Return);
        QCOMPARE(times(w.entries()), entryTimes(want));
        QCOMPARE(u.标签_明细条数->text(), QStringLiteral("共 %1 条记录").arg(want.size()));
        // Every cell of a row is its entry's.
        for (int r = 0; r < want.size(); ++r)
            for (int c = 0; c < history::ColumnCount; ++c)
                QCOMPARE(w.entries().data(w.entries().index(r, c)).toString(),
                         kEntries[want[r] - 1].value(c));
    });
}

// Entry i is stored one minute after entry i-1, has amount i, and alternates between card 0 and
// card 1. Newest first, row r therefore holds amount n-1-r. The rows chosen sit on both sides of
// block edges, at the ends, and near the start.
void TestHistoryWindow::windowsOfALongHistory() {
    // More entries than several blocks: rows far down and back up read the right entries.
    QList<QStringList> many;
    const int n = HistoryModel::kBlockRows * 3 + 17;
    for (int i = 0; i < n; ++i)
        many.append({QDateTime(QDate(2024, 1, 1), QTime(0, 0)).addSecs(60 * i).toString(history::kTimeFormat),
                     "店长", QString::number(i % 2), "x", "刷卡", QString::number(i), "", "", "", "", "",
                     ""});
    QVERIFY(appendEntries(many));
    inWindow(QString(), [&](HistoryWindow& w) {
        QCOMPARE(w.entries().rowCount(), n);
        for (int row : {0, n - 1, HistoryModel::kBlockRows, HistoryModel::kBlockRows - 1,
                        2 * HistoryModel::kBlockRows + 5, 1})
            QCOMPARE(w.entries().entry(row).value(history::ColAmount), QString::number(n - 1 - row));
        // A row one past the last gives an empty entry.
        QVERIFY(w.entries().entry(n).isEmpty());
        // With a card filter the blocks are counted within the matching entries: card "1" has
        // the odd ones, newest first.
        w.ui().编辑框_明细卡号->setText("1");
        // Runs the query directly, without the Return key.
        w.runQuery();
        // Card 1 holds the odd i. Below n there are n/2 of them (integer division), and the newest
        // is n-1 when n is even, else n-2. For n = 20 that gives 10 rows with amounts 19, 17, …,
        // so row 1 reads 17.
        const int matching = n / 2;
        const int newest = n % 2 == 0 ? n - 1 : n - 2;
        QCOMPARE(w.entries().rowCount(), matching);
        for (int row : {0, matching - 1, HistoryModel::kBlockRows, HistoryModel::kBlockRows + 1, 7})
            QCOMPARE(w.entries().entry(row).value(history::ColAmount), QString::number(newest - 2 * row));
    });
}

// On 1 May, 店长 has recharges of 30 plus the new member's 200, giving 230, one exchange of 40, one
// new member and one cancellation. 收银's stored-card swipes give 25 + 10.5 = 35.5, while the
// count-card swipe of entry 3 counts as one visit. Widening to 30 April and 2 May adds entry 8's
// 100 and entry 9's visit. A day without entries still has the 合计 row.
void TestHistoryWindow::totals_data() {
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QList<QStringList>>("rows");
    const QStringList header{"操作员", "充值金额", "刷卡金额", "刷卡次数", "兑换积分", "新会员", "注销会员"};
    // clang-format off
    QTest::newRow("1 May") << "2024-05-01" << "2024-05-01" << QList<QStringList>{
        {"店长", "230", "0", "0", "40", "1", "1"},
        {"收银", "0", "35.5", "1", "0", "0", "0"},
        {"合计", "230", "35.5", "1", "40", "1", "1"}};
    QTest::newRow("30 April to 2 May") << "2024-04-30" << "2024-05-02" << QList<QStringList>{
        {"店长", "330", "0", "0", "40", "1", "1"},
        {"收银", "0", "35.5", "2", "0", "0", "0"},
        {"合计", "330", "35.5", "2", "40", "1", "1"}};
    QTest::newRow("dates the wrong way round") << "2024-05-02" << "2024-05-02" << QList<QStringList>{
        {"收银", "0", "0", "1", "0", "0", "0"},
        {"合计", "0", "0", "1", "0", "0", "0"}};
    QTest::newRow("a day without entries") << "2024-05-03" << "2024-05-03" << QList<QStringList>{
        {"合计", "0", "0", "0", "0", "0", "0"}};
    // clang-format on
}

void TestHistoryWindow::totals() {
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QList<QStringList>, rows);
    QVERIFY(appendEntries(kEntries));
    inWindow(QString(), [&](HistoryWindow& w) {
        Ui::HistoryWindow& u = w.ui();
        u.日期框_开始->setDate(QDate::fromString(from, Qt::ISODate));
        u.日期框_结束->setDate(QDate::fromString(to, Qt::ISODate));
        // The start is moved to 3 May after both dates are set, so it lies past the end. The
        // expected row, entry 9 only, shows that the window uses the days between the two dates, 2
        // and 3 May.
        if (QTest::currentDataTag() == QByteArray("dates the wrong way round"))
            u.日期框_开始->setDate(QDate(2024, 5, 3));
        u.按钮_日结统计->click();
        QTableWidget* table = u.列表_日结;
        // The header texts are read from the table itself, not taken from the data.
        QCOMPARE(table->columnCount(), 7);
        QStringList headers;
        for (int c = 0; c < table->columnCount(); ++c)
            headers.append(table->horizontalHeaderItem(c)->text());
        QCOMPARE(headers, (QStringList{"操作员", "充值金额", "刷卡金额", "刷卡次数", "兑换积分", "新会员",
                                       "注销会员"}));
        QList<QStringList> shown;
        for (int r = 0; r < table->rowCount(); ++r) {
            QStringList cells;
            for (int c = 0; c < table->columnCount(); ++c)
                cells.append(table->item(r, c)->text());
            shown.append(cells);
        }
        QCOMPARE(shown, rows);
        // What is owed now comes from the member table, whatever the days.
        QCOMPARE(u.标签_未消费余额->text(),
                 QStringLiteral("现有会员 5 人，储值余额合计 195.5 元，剩余次数合计 7 次"));
    });
}

// The rules shown: a field starting with =, +, @, a tab or - gets a leading apostrophe unless the
// whole field is a number, including signed, fractional and exponent forms. A comma, quote or line
// break quotes the field and doubles its quotes. The apostrophe goes in before quoting, as "-a,b"
// shows. The read-back keeps the apostrophe, since parseCsv does not remove it.
void TestHistoryWindow::csvField_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("readBack"); // the cell a spreadsheet reads from the field
    // clang-format off
    QTest::newRow("plain")             << "会员2" << "会员2" << "会员2";
    QTest::newRow("empty")             << "" << "" << "";
    QTest::newRow("comma")             << "a,b" << "\"a,b\"" << "a,b";
    QTest::newRow("quotes")            << "say \"hi\"" << "\"say \"\"hi\"\"\"" << "say \"hi\"";
    QTest::newRow("line break")        << "one\r\ntwo" << "\"one\r\ntwo\"" << "one\r\ntwo";
    QTest::newRow("formula")           << "=1+2" << "'=1+2" << "'=1+2";
    QTest::newRow("plus text")         << "+86 139" << "'+86 139" << "'+86 139";
    QTest::newRow("at")                << "@cmd" << "'@cmd" << "'@cmd";
    QTest::newRow("tab")               << "\tx" << "'\tx" << "'\tx";
    QTest::newRow("minus alone")       << "-" << "'-" << "'-";
    QTest::newRow("minus text, comma") << "-a,b" << "\"'-a,b\"" << "'-a,b";
    QTest::newRow("negative number")   << "-30" << "-30" << "-30";
    QTest::newRow("negative fraction") << "-30.5" << "-30.5" << "-30.5";
    QTest::newRow("signed number")     << "+5" << "+5" << "+5";
    QTest::newRow("exponent")          << "-1e5" << "-1e5" << "-1e5";
    QTest::newRow("number then text")  << "-30元" << "'-30元" << "'-30元";
    // clang-format on
}

// Checks the field alone, the same field leading a two-field row that ends in CR LF, and that row
// parsed back.
void TestHistoryWindow::csvField() {
    QFETCH(QString, text);
    QFETCH(QString, field);
    QFETCH(QString, readBack);
    QCOMPARE(csv::field(text), field);
    QCOMPARE(csv::row({text, "x"}), field + QStringLiteral(",x\r\n"));
    QCOMPARE(parseCsv(csv::row({text, "x"})), (QList<QStringList>{{readBack, "x"}}));
}

// The extra entry is for card 5, with texts that must be neutralised or kept whole, and it also
// fills the thirteenth, changes field. With card 5 in the box only that entry is exported. The
// message gives the count and the path.
void TestHistoryWindow::historyExportReadsBack() {
    QList<QStringList> entries = kEntries;
    // Texts a spreadsheet must not take apart or run.
    entries.append({"2024-05-01 15:00:00", "@店长", "5", "王\"五\",李", "修改", "", "", "", "-5", "-5",
                    "=SUM(A1:A2)", "+3", "会员姓名：王五→王\"五\",李"});
    QVERIFY(appendEntries(entries));
    const QString path = f->dir() + QStringLiteral("/明细.csv");
    SaveAnswer answer(path);
    inWindow("5", [&](HistoryWindow& w) { w.ui().按钮_导出明细->click(); });
    QCOMPARE(answer.asked, 1);
    QCOMPARE(f->boxes().texts(), QStringList{QStringLiteral("导出完成，共 1 条记录\r\n") + path});
    bool mark = false;
    const QList<QStringList> rows = readCsv(path, &mark);
    QVERIFY(mark);
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[0],
             (QStringList{"时间", "操作员", "会员卡号", "会员姓名", "类别", "数额", "原充值次数",
                          "现充值次数", "原充值金额", "现充值金额", "原累计积分", "现累计积分", "修改内容"}));
    // "@店长" and "=SUM(A1:A2)" gain an apostrophe, while "+3" and "-5" pass as numbers. The name
    // keeps its quotes and comma.
    QCOMPARE(rows[1], (QStringList{"2024-05-01 15:00:00", "'@店长", "5", "王\"五\",李", "修改", "", "", "",
                                   "-5", "-5", "'=SUM(A1:A2)", "+3", "会员姓名：王五→王\"五\",李"}));

    // The whole history, newest first, each entry whole.
    f->boxes().clear();
    inWindow(QString(), [&](HistoryWindow& w) { w.ui().按钮_导出明细->click(); });
    const QList<QStringList> all = readCsv(path, &mark);
    // Header plus all ten entries. The newest is 2 May's (kEntries[8]) and the oldest is 30
    // April's (kEntries[7]), each given an empty changes field.
    QCOMPARE(all.size(), entries.size() + 1);
    QCOMPARE(all[1], kEntries[8] + QStringList{""});
    QCOMPARE(all.last(), kEntries[7] + QStringList{""});
}

void TestHistoryWindow::memberExportReadsBack() {
    const QString path = f->dir() + QStringLiteral("/会员.csv");
    SaveAnswer answer(path);
    // No history entries are appended, since the member export reads the member table only.
    inWindow(QString(), [&](HistoryWindow& w) { w.ui().按钮_导出会员->click(); });
    QCOMPARE(f->boxes().texts(), QStringList{QStringLiteral("导出完成，共 5 条记录\r\n") + path});
    bool mark = false;
    const QList<QStringList> rows = readCsv(path, &mark);
    QVERIFY(mark);
    QCOMPARE(rows.size(), 6);
    QCOMPARE(rows[0], (QStringList{"会员卡号", "会员姓名", "性别", "会员通讯", "会员类型", "充值次数",
                                   "充值金额", "操作员", "累计积分", "注册时间", "刷卡次数"}));
    for (int r = 1; r <= 5; ++r)
        QCOMPARE(rows[r], f->member(r).mid(1));
    QCOMPARE(rows[5][1], QStringLiteral("王\"五\",李"));
    QCOMPARE(rows[5][6], QStringLiteral("-5"));
    // Card and phone numbers are written so that a spreadsheet keeps them as text; the other
    // fields as they are.
    const QByteArray bytes = readBytes(path);
    // Quoting makes the card 1 held as ="1" appear as "=""1""" right after the header's CR LF. A
    // balance such as 100 is not wrapped.
    QVERIFY(bytes.contains(QStringLiteral("\r\n\"=\"\"1\"\"\",会员1,").toUtf8()));
    QVERIFY(bytes.contains("\"=\"\"13800000000\"\"\""));
    QVERIFY(!bytes.contains("\"=\"\"100\"\"\""));
}

void TestHistoryWindow::workbookExportsReadBack() {
    QVERIFY(appendEntries(kEntries));
    // A name without an ending becomes a workbook: the format offered first.
    SaveAnswer members(f->dir() + QStringLiteral("/会员"));
    inWindow(QString(), [&](HistoryWindow& w) { w.ui().按钮_导出会员->click(); });
    const QString membersPath = f->dir() + QStringLiteral("/会员.xlsx");
    QCOMPARE(f->boxes().texts(), QStringList{QStringLiteral("导出完成，共 5 条记录\r\n") + membersPath});
    const sheets::XlsxRead read = sheets::readXlsx(membersPath);
    QCOMPARE(read.error, sheets::XlsxError::None);
    QCOMPARE(read.sheet.rows.size(), 6);
    for (int r = 1; r <= 5; ++r) {
        QStringList shown;
        for (const sheets::Cell& c : read.sheet.rows[r])
            shown.append(c.kind == sheets::Cell::DateTime ? QStringLiteral("2018年3月5日") : c.text);
        while (shown.size() < 11)
            shown.append(QString());
        QCOMPARE(shown, f->member(r).mid(1));
        // The card and phone columns are text, the points are numbers, and the sign-up date is a
        // date cell.
        QCOMPARE(read.sheet.rows[r][0].kind, sheets::Cell::Text);
        QCOMPARE(read.sheet.rows[r][3].kind, sheets::Cell::Text);
        QCOMPARE(read.sheet.rows[r][8].kind, sheets::Cell::Number);
        QCOMPARE(read.sheet.rows[r][9].kind, sheets::Cell::DateTime);
    }
    QCOMPARE(read.sheet.rows[5][6].number, -5.0);

    f->boxes().clear();
    const QString historyPath = f->dir() + QStringLiteral("/明细.xlsx");
    SaveAnswer entries(historyPath);
    inWindow(QString(), [&](HistoryWindow& w) { w.ui().按钮_导出明细->click(); });
    QCOMPARE(f->boxes().texts(), QStringList{QStringLiteral("导出完成，共 9 条记录\r\n") + historyPath});
    const sheets::Sheet s = sheets::readXlsx(historyPath).sheet;
    QCOMPARE(s.rows.size(), 10);
    // The header row is frozen.
    QCOMPARE(s.frozenRows, 1);
    // Newest first: 2 May, a swipe of one visit from a count card.
    QCOMPARE(s.rows[1][0].kind, sheets::Cell::DateTime);
    QCOMPARE(s.rows[1][0].text, kEntries[8][0]);
    QCOMPARE(s.rows[1][2].kind, sheets::Cell::Text);
    QCOMPARE(s.rows[1][6].kind, sheets::Cell::Number);
    // Entry 9 had 7 visits before the swipe, and that field is written as a number.
    QCOMPARE(s.rows[1][6].number, 7.0);
}

void TestHistoryWindow::withoutAnyHistory() {
    // Nothing has happened yet: the window opens empty, without a message and without making
    // the history file, and an export says what it would hold.
    const QString path = f->dir() + QStringLiteral("/空.csv");
    SaveAnswer answer(path);
    inWindow(QString(), [&](HistoryWindow& w) {
        QCOMPARE(w.entries().rowCount(), 0);
        // The day totals show only the 合计 row.
        QCOMPARE(w.ui().列表_日结->rowCount(), 1);
        w.ui().按钮_导出明细->click();
    });
    // Neither opening the window nor exporting from it creates the history file.
    QVERIFY(!holdsHistory(f->dir()));
    bool mark = false;
    // Only the header row is written.
    QCOMPARE(readCsv(path, &mark).size(), 1);
    QCOMPARE(f->boxes().texts(), QStringList{QStringLiteral("导出完成，共 0 条记录\r\n") + path});
}

void TestHistoryWindow::damagedHistory() {
    // 8192 bytes of the same letter under the history file's name.
    QVERIFY(writeBytes(f->dir() + QStringLiteral("/mxjl.dat"), QByteArray(8192, 'z')));
    // The window still opens, with no rows, and one message says the history cannot be read.
    inWindow("2", [&](HistoryWindow& w) { QCOMPARE(w.entries().rowCount(), 0); });
    QCOMPARE(f->boxes().texts(), QStringList{history::kHistoryUnreadableText});
}

void TestHistoryWindow::historyOfAnEarlierRelease() {
    // A history written before entries said what a modification changed: twelve fields.
    {
        RecordStore old;
        const QString path = f->dir() + QStringLiteral("/mxjl.dat");
        // The table has only the fields before ColChanges, and is then opened and given the table
        // password.
        QVERIFY(old.createTable(path, history::historyFields().first(history::ColChanges)) &&
                old.openTable(path) && old.setPassword(kTablePassword));
        RecordStore::Transaction tx(old);
        for (const QStringList& e : kEntries) {
            QVERIFY(old.addBlankRecord());
            // modifyField is passed c + 1 for the value at index c.
            for (int c = 0; c < e.size(); ++c)
                QVERIFY(old.modifyField(c + 1, e[c]));
        }
        QVERIFY(tx.commit());
    }
    // A modification through the pages appends its entry after them.
    f->main().onToolbarClick(2);
    f->settle();
    f->add().ui().编辑框_入会卡号->setText(QStringLiteral("2"));
    QTest::keyClick(f->add().ui().编辑框_入会卡号, Qt::Key_Return);
    f->settle();
    f->add().ui().编辑框_入手机号->setText(QStringLiteral("13900000000"));
    f->runDialog(f->add().ui().按钮_会员信息修改, QStringLiteral("ModifyMemberWindow"), [](QDialog* dialog) {
        auto* password = dialog->findChild<QLineEdit*>(QStringLiteral("编辑框_验证密码"));
        QTest::keyClicks(password, QStringLiteral("1"));
        QTest::keyClick(password, Qt::Key_Return);
    });
    QCOMPARE(f->boxes().texts(), QStringList{QStringLiteral("会员信息修改成功")});
    QCOMPARE(f->member(2).value(VPhone), QStringLiteral("13900000000"));
    f->boxes().clear();

    const QString path = f->dir() + QStringLiteral("/明细.csv");
    SaveAnswer answer(path);
    inWindow("2", [&](HistoryWindow& w) {
        // Four old entries for card 2 plus the new modification, which is the newest.
        QCOMPARE(w.entries().rowCount(), 5);
        QCOMPARE(w.entries().columnCount(), int(history::ColumnCount));
        const QStringList newest = w.entries().entry(0);
        QCOMPARE(newest.value(history::ColKind), history::kModification);
        QCOMPARE(newest.value(history::ColChanges), QStringLiteral("会员通讯：13800000000→13900000000"));
        // The earlier entries read as they were written, with nothing in the new field.
        QCOMPARE(w.entries().entry(1).mid(0, history::ColumnCount), kEntries[5] + QStringList{""});
        w.ui().按钮_导出明细->click();
    });
    bool mark = false;
    const QList<QStringList> rows = readCsv(path, &mark);
    // Header plus five entries. Entry 6 of the old ones (13:00) comes second after the
    // modification, and 30 April's comes last.
    QCOMPARE(rows.size(), 6);
    QCOMPARE(rows[2], kEntries[5] + QStringList{""});
    QCOMPARE(rows.last(), kEntries[7] + QStringList{""});
}

QTEST_MAIN(TestHistoryWindow)
#include "TestHistoryWindow.moc"
