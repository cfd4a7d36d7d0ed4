// The first swipe right after the login, through the real login and the real swipe page, with the
// card scanned at a scanner's pace while the member table's check that the login started may still
// run. A file as this program last closed it is served without being read through; a file changed
// since is read through once (the open joins the running check) and, damaged, refused with
// nothing charged. Another file put in its place with the same size and times is not taken for it.
#include "app/MainWindow.h"
#include "config/RunDirectory.h"
#include "members/AddPage.h"
#include "members/History.h"
#include "members/LocalStorage.h"
#include "members/MemberListModel.h"
#include "members/MemberWorker.h"
#include "members/SwipePage.h"
#include "store/FileChecks.h"
#include "store/RecordStore.h"
#include "tests/app/AppLogin.h"
#include "tests/support/Members.h"
#include "tests/support/MessageBoxWatcher.h"
#include "tests/support/TempRunDir.h"
#include "ui_SwipePage.h"

#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

const QString kCard = QStringLiteral("107");
constexpr int kRecord = 7; // numberedMembers(40, 101): card 107 is record 7
const QString kCharged = QStringLiteral("刷卡成功");
const QString kDamaged = QStringLiteral("数据库文件已损坏");
constexpr int kVisitsField = 6; // 0-based: "充值次数"

// Read-throughs of the member table, and on which threads.
std::atomic<int> g_readThroughs{0};
std::atomic<int> g_readThroughsOnGui{0};
std::atomic<int> g_checkDelayMs{0};
QThread* g_gui = nullptr;

void noteReadThrough(const QString& path) {
    if (!path.endsWith(QLatin1String("/thy.dat")))
        return;
    ++g_readThroughs;
    if (QThread::currentThread() == g_gui)
        ++g_readThroughsOnGui;
    else if (const int ms = g_checkDelayMs.load())
        QThread::msleep(ms); // a large table: the scan comes while the check still reads
}

struct Times {
    struct timespec access, modification;
};

Times timesOf(const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return {st.st_atim, st.st_mtim};
}

bool setTimes(const QString& path, const Times& t) {
    const struct timespec both[2] = {t.access, t.modification};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), both, 0) == 0;
}

// Sets the file's times an hour back: a table last changed long ago.
bool age(const QString& path) {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec -= 3600;
    return setTimes(path, {now, now});
}

QList<MemberRow> countCards(const QString& visits) {
    QList<MemberRow> rows = numberedMembers(40, 101);
    for (MemberRow& r : rows)
        r.visits = visits;
    return rows;
}

// What a scanner sends: the digits and Enter a few milliseconds apart.
void scan(QWidget* box, const QString& card) {
    for (const QChar c : card)
        QTest::keyClick(box, c.toLatin1(), Qt::NoModifier, 5);
    QTest::keyClick(box, Qt::Key_Return, Qt::NoModifier, 5);
}

qint64 historyEntries() {
    return members::memberStorage().countHistory({});
}

} // namespace

class TestFirstSwipe : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() { g_gui = QThread::currentThread(); }
    void init();
    void cleanup();
    void firstSwipeAfterLogin_data();
    void firstSwipeAfterLogin();

  private:
    // A run of the program before this one: opens the table (a full check), closes it.
    void lastRun(const QString& path);
    void settle();

    std::unique_ptr<TempRunDir> m_dir;
    std::unique_ptr<Application> m_app;
    std::unique_ptr<MessageBoxWatcher> m_boxes;
};

void TestFirstSwipe::init() {
    m_dir = std::make_unique<TempRunDir>();
    setRunDirectory(m_dir->path());
    g_readThroughs = 0;
    g_readThroughsOnGui = 0;
    g_checkDelayMs = 0;
    RecordStore::setFullCheckHookForTesting(&noteReadThrough);
}

void TestFirstSwipe::settle() {
    MemberWorker::instance().waitIdle();
    QThreadPool::globalInstance()->waitForDone();
    MemberWorker::instance().waitIdle();
    QCoreApplication::sendPostedEvents();
}

void TestFirstSwipe::cleanup() {
    if (m_app && m_app->mainWindow())
        m_app->mainWindow()->addPage()->finishListLoad();
    settle();
    m_app.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    settle();
    RecordStore::instance().closeAll();
    RecordStore::setFullCheckHookForTesting(nullptr);
    m_boxes.reset();
    setRunDirectory(QString());
    m_dir.reset();
}

void TestFirstSwipe::lastRun(const QString& path) {
    RecordStore last;
    QVERIFY(last.openTable(path, kTablePassword));
    QVERIFY(last.goToRecord(1));
    // Past the file clock's resolution: a close right after a change would prove nothing.
    QThread::msleep(80);
    last.closeAll();
}

void TestFirstSwipe::firstSwipeAfterLogin_data() {
    QTest::addColumn<QString>("since");    // what happened to thy.dat after the last run closed it
    QTest::addColumn<int>("readThroughs"); // of thy.dat from the start to the charge
    QTest::addColumn<bool>("charged");
    QTest::newRow("as last closed") << "nothing" << 0 << true;
    QTest::newRow("written by another program") << "other program" << 1 << true;
    QTest::newRow("another table of the same size and times put in its place") << "replaced" << 1 << true;
    QTest::newRow("an earlier copy of it written back, times kept") << "earlier copy" << 1 << true;
    QTest::newRow("damaged in place, size and times kept") << "damaged" << 1 << false;
}

void TestFirstSwipe::firstSwipeAfterLogin() {
    QFETCH(QString, since);
    QFETCH(int, readThroughs);
    QFETCH(bool, charged);
    const QString path = m_dir->file(QStringLiteral("thy.dat"));
    QVERIFY(makeMemberTable(path, countCards(QStringLiteral("5"))));
    const QByteArray earlier = readBytes(path);
    {
        // The earlier copy differs from the file by one committed change, not in size.
        RecordStore change;
        QVERIFY(change.openTable(path, kTablePassword));
        QVERIFY(change.goToRecord(kRecord));
        QVERIFY(change.writeField(QStringLiteral("会员姓名"), QStringLiteral("改过名")));
        change.closeAll();
    }
    QVERIFY(age(path));
    lastRun(path);
    QVERIFY(QFile::exists(store_detail::closedRecordPath(path)));

    const Times kept = timesOf(path);
    if (since == QLatin1String("other program")) {
        // Another program writes, and keeps no record of its close.
        const QByteArray record = readBytes(store_detail::closedRecordPath(path));
        {
            RecordStore other;
            QVERIFY(other.openTable(path, kTablePassword));
            QVERIFY(other.goToRecord(kRecord));
            QVERIFY(other.writeField(QStringLiteral("会员姓名"), QStringLiteral("别人写的")));
            other.closeAll();
        }
        QVERIFY(writeBytes(store_detail::closedRecordPath(path), record));
    } else if (since == QLatin1String("replaced")) {
        const QString other = m_dir->file(QStringLiteral("other.dat"));
        QVERIFY(makeMemberTable(other, countCards(QStringLiteral("9"))));
        QCOMPARE(QFileInfo(other).size(), QFileInfo(path).size());
        QVERIFY(setTimes(other, kept));
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
    } else if (since == QLatin1String("earlier copy")) {
        QCOMPARE(earlier.size(), QFileInfo(path).size());
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QCOMPARE(f.write(earlier), earlier.size());
        f.close();
        QVERIFY(setTimes(path, kept));
    } else if (since == QLatin1String("damaged")) {
        QVERIFY(damageInPlace(path));
        QVERIFY(setTimes(path, kept));
    }
    QCOMPARE(QFileInfo(path).size(), qint64(earlier.size()));
    const QByteArray before = readBytes(path);
    // Not read back here: a close of the file by any store would record it as closed.
    const QString visitsBefore =
        since == QLatin1String("replaced") ? QStringLiteral("9") : QStringLiteral("5");
    g_readThroughs = 0;
    g_readThroughsOnGui = 0;
    // A check that reads the file takes its time, as at a large table.
    g_checkDelayMs = 400;

    m_boxes = std::make_unique<MessageBoxWatcher>();
    startAndLogInAsManager(*m_dir, m_app);
    QVERIFY(m_app && m_app->mainWindow());
    // The operator goes to the swipe page and scans at once.
    Ui::SwipePage& ui = m_app->mainWindow()->swipePage()->ui();
    ui.选择框_自动刷卡->setChecked(true);
    ui.编辑框_刷卡号->setFocus();
    scan(ui.编辑框_刷卡号, kCard);
    QTRY_VERIFY_WITH_TIMEOUT(!m_boxes->texts().isEmpty(), 10000);

    QCOMPARE(m_boxes->texts(), QStringList{charged ? kCharged : kDamaged});
    // Read through at most once, and never by the operator's swipe on the window's thread.
    QCOMPARE(g_readThroughs.load(), readThroughs);
    QCOMPARE(g_readThroughsOnGui.load(), 0);
    m_app->mainWindow()->addPage()->finishListLoad();
    settle();
    g_checkDelayMs = 0;
    if (!charged) {
        QCOMPARE(m_app->mainWindow()->swipePage()->swipeList().rowCount(), 0);
        QVERIFY2(readBytes(path) == before, "the refused file was changed");
        return;
    }
    // Stored: one visit less, one swipe more, and its history entry.
    const QStringList after = readMember(path, kRecord);
    QCOMPARE(after.value(kVisitsField), QString::number(visitsBefore.toInt() - 1));
    QCOMPARE(after.value(1), kCard);
    QCOMPARE(historyEntries(), 1);
    QStringList entry;
    members::memberStorage().readHistory({}, 0, -1, [&](const storage::HistoryEntry& e) { entry = e; });
    QCOMPARE(entry.value(members::history::ColCard), kCard);
    QCOMPARE(entry.value(members::history::ColKind), members::history::kSwipe);
    QCOMPARE(entry.value(members::history::ColVisitsBefore), visitsBefore);
    QCOMPARE(entry.value(members::history::ColVisitsAfter), after.value(kVisitsField));
}

QTEST_MAIN(TestFirstSwipe)
#include "TestFirstSwipe.moc"
