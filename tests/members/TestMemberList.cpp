// The add page's member list over a large table, through the real windows: the rows shown at
// the top, the middle and the end; one changed member repaints its row alone; a removal takes
// its row out and moves the later ones up. And the first swipe after the login, on a member file
// this program left as it closed it, reads nothing through.
#include "app/MainWindow.h"
#include "members/AddPage.h"
#include "members/History.h"
#include "members/ListLoader.h"
#include "members/MemberListModel.h"
#include "members/SwipePage.h"
#include "store/FileChecks.h"
#include "store/RecordStore.h"
#include "tests/members/PagesFixture.h"
#include "ui_AddPage.h"
#include "ui_SwipePage.h"

#include <QDir>
#include <QFileInfo>
#include <QSemaphore>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Where the store keeps the record of its last close of the table file at path.
QString closedRecord(const QString& path) {
    return store_detail::closedRecordPath(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

const QList<OperatorRow> kOperators = {{"店长", "1", true}};
// Many blocks of rows; the scrolling test needs more rows than the list keeps.
constexpr int kMembers = 1000;
constexpr int kManyMembers = MemberListModel::kBlockRows * MemberListModel::kKeptBlocks + 500;

// Stored-value members with money and points enough for a top-up and a redemption.
QList<MemberRow> storedValueMembers(int n) {
    QList<MemberRow> rows = numberedMembers(n);
    for (MemberRow& m : rows) {
        m.type = QStringLiteral("储蓄卡");
        m.balance = QStringLiteral("100");
        m.points = QStringLiteral("50");
        m.operatorName = QStringLiteral("店长");
        m.signUp = QStringLiteral("2020年1月1日");
    }
    return rows;
}

// Full checks of thy.dat: the GUI thread's are counted; the others (the login's check) wait
// until the test lets them go.
QThread* g_guiThread = nullptr;
std::atomic<int> g_guiReads{0};
std::atomic<int> g_otherReads{0};
QSemaphore g_letGo;
QString g_heldPath;
void holdChecks(const QString& path) {
    // Only the test's own file: the checks of earlier tests' files may still be finishing.
    if (path != g_heldPath)
        return;
    if (QThread::currentThread() == g_guiThread) {
        ++g_guiReads;
        return;
    }
    ++g_otherReads;
    g_letGo.tryAcquire(1, 30000);
}

} // namespace

class TestMemberList : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();

    void rowsWhereTheViewIs_data();
    void rowsWhereTheViewIs();
    void scrollingKeepsABoundedWindow();
    void oneChangedMemberRepaintsItsRow_data();
    void oneChangedMemberRepaintsItsRow();
    void removalMovesLaterRowsUp_data();
    void removalMovesLaterRowsUp();
    void firstSwipeOfAFileLeftAsClosedReadsNothingThrough();

  private:
    bool startOnAddPage(int n);
    // Recognises member `record` by its card number, then the toolbar's load: the whole table.
    bool recogniseThenShowAll(int record);
    QTableView* view() const { return f->add().ui().超级列表框_添加; }
    MemberListModel& list() const { return *f->add().memberList(); }
    Ui::AddPage& page() const { return f->add().ui(); }
    void showRow(int row) {
        view()->scrollTo(list().index(row, 0), QAbstractItemView::PositionAtCenter);
        view()->viewport()->repaint();
    }
    // The row shows record `record` as stored: column 0 its position, then its ten list fields.
    void expectRow(int row, int record) {
        const QStringList stored = f->member(record);
        QCOMPARE(stored.size(), 12);
        QCOMPARE(list().cell(row, 0), QString::number(row));
        for (int c = 1; c <= 10; ++c)
            QCOMPARE(list().cell(row, c), stored.value(c));
    }
    QList<QStringList> history() const { return storedEntries(f->dir()); }

    std::unique_ptr<PagesFixture> f;
};

void TestMemberList::init() {
    g_guiThread = QThread::currentThread();
    g_guiReads = 0;
    g_otherReads = 0;
}

void TestMemberList::cleanup() {
    RecordStore::setFullCheckHookForTesting(nullptr);
    g_letGo.release(1000);
    f.reset();
    g_letGo.acquire(g_letGo.available());
}

bool TestMemberList::startOnAddPage(int n) {
    f = std::make_unique<PagesFixture>();
    if (!f->start(kOperators, storedValueMembers(n), QStringLiteral("店长"), QStringLiteral("1")))
        return false;
    f->main().onToolbarClick(2);
    f->settle();
    return true;
}

bool TestMemberList::recogniseThenShowAll(int record) {
    if (!startOnAddPage(kMembers))
        return false;
    page().编辑框_入会卡号->setText(QString::number(record));
    QTest::keyClick(page().编辑框_入会卡号, Qt::Key_Return);
    f->settle();
    if (list().rowCount() != 1 || page().按钮_添加会员->text() != AddPage::kTopUpCaption)
        return false;
    // Back to the page by its toolbar button: the list shows every member again, and the member
    // stays recognised.
    f->main().onToolbarClick(2);
    f->settle();
    f->boxes().clear();
    return list().rowCount() == kMembers && list().tableRows() == kMembers;
}

void TestMemberList::rowsWhereTheViewIs_data() {
    QTest::addColumn<int>("row");
    QTest::newRow("top") << 0;
    QTest::newRow("middle") << kMembers / 2;
    QTest::newRow("end") << kMembers - 1;
}

void TestMemberList::rowsWhereTheViewIs() {
    QFETCH(int, row);
    QVERIFY(startOnAddPage(kMembers));
    QCOMPARE(page().透明标签_会员加载数据->text(), kLoadedText);
    QCOMPARE(page().进度条1->maximum(), kMembers);
    QCOMPARE(page().进度条1->value(), kMembers);
    QCOMPARE(list().rowCount(), kMembers);
    view()->viewport()->repaint();
    // The load read the count and what the view shows, nothing more.
    QVERIFY(list().keptTableRows() <= 2 * MemberListModel::kBlockRows);

    showRow(row);
    for (int r = std::max(0, row - 2); r <= std::min(kMembers - 1, row + 2); ++r)
        expectRow(r, r + 1);
    QVERIFY(list().keptTableRows() <= 4 * MemberListModel::kBlockRows);
}

void TestMemberList::scrollingKeepsABoundedWindow() {
    QVERIFY(startOnAddPage(kManyMembers));
    const int screen =
        std::max(1, view()->viewport()->height() / view()->verticalHeader()->defaultSectionSize());
    for (int row = 0; row < kManyMembers; row += screen) {
        showRow(row);
        QVERIFY(list().keptTableRows() <= MemberListModel::kBlockRows * MemberListModel::kKeptBlocks);
    }
    showRow(kManyMembers - 1);
    expectRow(kManyMembers - 1, kManyMembers);
    // Rows let go on the way are read again when shown again.
    showRow(0);
    expectRow(0, 1);
    expectRow(1, 2);
}

void TestMemberList::oneChangedMemberRepaintsItsRow_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("record");
    QTest::addColumn<int>("field");     // the field the operation changes
    QTest::addColumn<QString>("value"); // its stored value afterwards
    QTest::addColumn<QString>("kind");  // the history entry's kind
    QTest::addColumn<QString>("message");
    QTest::newRow("top-up, first member") << "top-up" << 1 << int(VBalance) << "110"
                                          << "充值"
                                          << "充值成功";
    QTest::newRow("top-up, last member") << "top-up" << kMembers << int(VBalance) << "110"
                                         << "充值"
                                         << "充值成功";
    QTest::newRow("redemption, middle") << "redemption" << kMembers / 2 << int(VPoints) << "45"
                                        << "积分兑换"
                                        << "兑换成功";
    QTest::newRow("modification, middle") << "modification" << kMembers / 2 + 7 << int(VName) << "改过的名字"
                                          << "修改"
                                          << "会员信息修改成功";
}

void TestMemberList::oneChangedMemberRepaintsItsRow() {
    QFETCH(QString, operation);
    QFETCH(int, record);
    QFETCH(int, field);
    QFETCH(QString, value);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QVERIFY(recogniseThenShowAll(record));
    const int row = record - 1;
    showRow(row);
    const QStringList before = f->member(record);
    const int entriesBefore = int(history().size());

    QSignalSpy changed(&list(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&list(), &QAbstractItemModel::modelReset);
    QSignalSpy removed(&list(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&list(), &QAbstractItemModel::rowsInserted);
    if (operation == "top-up") {
        page().编辑框_入金额->setText(QStringLiteral("10"));
        page().按钮_添加会员->click();
    } else if (operation == "redemption") {
        page().编辑框_刷积分->setText(QStringLiteral("5"));
        page().按钮_刷积分->click();
    } else {
        page().编辑框_入名称->setText(value);
        const auto end =
            f->runDialog(page().按钮_会员信息修改, QStringLiteral("ModifyMemberWindow"), [](QDialog* d) {
                auto* box = d->findChild<QLineEdit*>(QStringLiteral("编辑框_验证密码"));
                QTest::keyClicks(box, QStringLiteral("1"));
                QTest::keyClick(box, Qt::Key_Return);
            });
        QCOMPARE(end, PagesFixture::DialogEnd::Closed);
    }
    QVERIFY(f->boxes().waitForBoxes(1));
    f->settle();
    QCOMPARE(f->boxes().texts(), QStringList{message});

    // Stored: the member's field and its history entry.
    const QStringList after = f->member(record);
    QCOMPARE(after.value(field), value);
    QCOMPARE(after.value(VCard), before.value(VCard));
    const QList<QStringList> entries = history();
    QCOMPARE(entries.size(), entriesBefore + 1);
    QCOMPARE(entries.last().value(members::history::ColKind), kind);
    QCOMPARE(entries.last().value(members::history::ColCard), before.value(VCard));

    // Shown: that row alone changed, and shows the stored values; the load left the rest be.
    QCOMPARE(reset.count(), 0);
    QCOMPARE(removed.count(), 0);
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed[0][0].value<QModelIndex>().row(), row);
    QCOMPARE(changed[0][1].value<QModelIndex>().row(), row);
    QCOMPARE(list().rowCount(), kMembers);
    expectRow(row, record);
    QCOMPARE(list().cell(row, field), value);
    if (row > 0)
        expectRow(row - 1, record - 1);
    if (record < kMembers)
        expectRow(row + 1, record + 1);
    QCOMPARE(page().透明标签_会员加载数据->text(), kLoadedText);
}

void TestMemberList::removalMovesLaterRowsUp_data() {
    QTest::addColumn<int>("record");
    QTest::newRow("first") << 1;
    QTest::newRow("middle") << kMembers / 2;
    QTest::newRow("last") << kMembers;
}

void TestMemberList::removalMovesLaterRowsUp() {
    QFETCH(int, record);
    QVERIFY(recogniseThenShowAll(record));
    const int row = record - 1;
    showRow(row);
    const QStringList removedMember = f->member(record);
    const QStringList next = record < kMembers ? f->member(record + 1) : QStringList();
    // The last member once the removal is done.
    const QStringList last = f->member(record == kMembers ? kMembers - 1 : kMembers);
    const int entriesBefore = int(history().size());

    QSignalSpy reset(&list(), &QAbstractItemModel::modelReset);
    QSignalSpy removed(&list(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&list(), &QAbstractItemModel::rowsInserted);
    const auto end = f->runDialog(page().按钮_注销会员, QStringLiteral("CancelMemberWindow"), [](QDialog* d) {
        auto* box = d->findChild<QLineEdit*>(QStringLiteral("编辑框_验证密码"));
        QTest::keyClicks(box, QStringLiteral("1"));
        QTest::keyClick(box, Qt::Key_Return);
    });
    QCOMPARE(end, PagesFixture::DialogEnd::Closed);
    f->settle();
    QCOMPARE(f->boxes().texts(), QStringList{QStringLiteral("会员注销成功")});

    // Stored: the member is gone, the later ones moved up, the removal is in the history.
    QCOMPARE(f->memberCount(), kMembers - 1);
    if (record < kMembers)
        QCOMPARE(f->member(record).value(VCard), next.value(VCard));
    QCOMPARE(f->member(kMembers - 1).value(VCard), last.value(VCard));
    const QList<QStringList> entries = history();
    QCOMPARE(entries.size(), entriesBefore + 1);
    QCOMPARE(entries.last().value(members::history::ColKind), QStringLiteral("注销"));
    QCOMPARE(entries.last().value(members::history::ColCard), removedMember.value(VCard));

    // Shown: one row taken out where the member was, the rest moved up with their positions.
    QCOMPARE(reset.count(), 0);
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(removed.count(), 1);
    QCOMPARE(removed[0][1].toInt(), row);
    QCOMPARE(removed[0][2].toInt(), row);
    QCOMPARE(list().rowCount(), kMembers - 1);
    showRow(std::min(row, kMembers - 2));
    for (int r = std::max(0, row - 1); r <= std::min(kMembers - 2, row + 1); ++r)
        expectRow(r, r + 1);
    showRow(kMembers - 2);
    expectRow(kMembers - 2, kMembers - 1);
    QCOMPARE(list().cell(kMembers - 2, 1), last.value(VCard));
    QCOMPARE(page().透明标签_会员加载数据->text(), kLoadedText);
    QCOMPARE(page().进度条1->maximum(), kMembers - 1);
    QCOMPARE(page().进度条1->value(), kMembers - 1);
}

void TestMemberList::firstSwipeOfAFileLeftAsClosedReadsNothingThrough() {
    QList<MemberRow> rows = storedValueMembers(2000);
    MemberRow& counted = rows[1500];
    counted.type = QStringLiteral("次卡");
    counted.visits = QStringLiteral("3");
    counted.balance.clear();
    counted.swipes = QStringLiteral("0");
    const QString card = counted.card;

    f = std::make_unique<PagesFixture>();
    const QString path = f->memberPath();
    g_heldPath = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    f->beforeLogin = [&] {
        // The last run: opened the file, worked a while, closed it.
        RecordStore::instance().closeAll();
        {
            RecordStore last;
            QVERIFY(last.openTable(path, kTablePassword));
            QThread::msleep(80); // a close is trusted only past the file clock's resolution
            last.closeAll();
        }
        QVERIFY(QFile::exists(closedRecord(path)));
        RecordStore::instance().closeAll();
        RecordStore::setFullCheckHookForTesting(&holdChecks);
        g_letGo.release(1000); // nothing is held here: every full check only counts
    };
    QVERIFY(f->start(kOperators, rows, QStringLiteral("店长"), QStringLiteral("1")));

    f->main().onToolbarClick(4);
    Ui::SwipePage& swipe = f->swipe().ui();
    if (!swipe.选择框_自动刷卡->isChecked())
        swipe.选择框_自动刷卡->click();
    QVERIFY(swipe.选择框_自动刷卡->isChecked());
    // A scanner: a few milliseconds a key, then Enter.
    QTest::keyClicks(swipe.编辑框_刷卡号, card, Qt::NoModifier, 5);
    QTest::keyClick(swipe.编辑框_刷卡号, Qt::Key_Return, Qt::NoModifier, 5);
    QVERIFY(f->boxes().waitForBoxes(1));
    QCOMPARE(f->boxes().texts(), QStringList{QStringLiteral("刷卡成功")});
    f->settle();

    // Neither the login's check nor the swipe's open read the file through.
    QCOMPARE(g_guiReads.load(), 0);
    QCOMPARE(g_otherReads.load(), 0);
    const QStringList stored = f->member(1501);
    QCOMPARE(stored.value(VCard), card);
    QCOMPARE(stored.value(VVisits), QStringLiteral("2"));
    QCOMPARE(stored.value(VSwipes), QStringLiteral("1"));
    const QList<QStringList> entries = history();
    QVERIFY(!entries.isEmpty());
    QCOMPARE(entries.last().value(members::history::ColKind), QStringLiteral("刷卡"));
    QCOMPARE(entries.last().value(members::history::ColCard), card);

    // Changed by another program since: the next first open reads it through again.
    RecordStore::instance().closeAll();
    QVERIFY(QFile::exists(closedRecord(path)));
    {
        RecordStore other;
        QVERIFY(other.openTable(path, kTablePassword));
        QVERIFY(other.goToRecord(1));
        QVERIFY(other.writeField(QStringLiteral("会员姓名"), QStringLiteral("别人写的")));
    }
    QVERIFY(QFile::remove(closedRecord(path))); // a program that keeps no such record
    g_guiReads = 0;
    RecordStore next;
    QVERIFY(next.openTable(path, kTablePassword));
    QCOMPARE(g_guiReads.load(), 1);
}

QTEST_MAIN(TestMemberList)
#include "TestMemberList.moc"
