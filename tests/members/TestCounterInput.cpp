// Money and card input at the counter, through the real main window: the keys come as real key
// events to whatever has the focus, timed as a scanner sends them (5 ms apart, a card number and
// Enter) or as a person types (100 ms apart). Each key carries the time the keyboard stamped it
// with, as the window system's keys do, so the pages judge the pace the keys were made at, not
// the moment a loaded machine got round to them.
#include "app/MainWindow.h"
#include "config/ConfigFile.h"
#include "config/Settings.h"
#include "members/AddPage.h"
#include "members/History.h"
#include "members/HistoryModel.h"
#include "members/HistoryWindow.h"
#include "members/MemberListModel.h"
#include "members/Session.h"
#include "members/SwipePage.h"
#include "store/RecordStore.h"
#include "tests/members/PagesFixture.h"
#include "text/CardNumbers.h"
#include "ui_AddPage.h"
#include "ui_HistoryWindow.h"
#include "ui_SwipePage.h"

#include <QFile>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::test;
namespace history = quorvel::members::history;

namespace {

// Both values are passed to Keyboard as its pace. Each key is stamped that many ms after the key
// before it and sent that much real time later. A five-character card scanned at kScannerMs
// therefore spans 25 ms of stamps, plus 5 ms for its Enter.
constexpr int kScannerMs = 5;
constexpr int kPersonMs = 100;

// Compared word for word with the texts the fixture's boxes recorded. kNotExact is expected both
// for a 14-digit amount and for an amount whose sum would lose its last digits.
const QString kTopUpDone = QStringLiteral("充值成功");
const QString kSwipeDone = QStringLiteral("刷卡成功");
const QString kNotExact = QStringLiteral("数额超出可精确保存的范围（最多13位有效数字），本次操作未保存");

// Record 1, 2, 3.
QList<MemberRow> counterMembers() {
    // The tests reach these rows as records 1, 2 and 3 through f->member. The refused rows below
    // show the starting values: 30003 holds balance 100 and points 100, and 40004 holds 5 visits
    // and 20 points.
    return {
        {"30003", "张三", "男", "13800000001", "储蓄卡", "", "100", "店长", "100", "2024年1月1日", "0"},
        {"40004", "李四", "女", "13800000002", "次卡", "5", "", "店长", "20", "2024年1月1日", "0"},
        {"VIP001", "王五", "男", "13800000003", "无限卡", "", "50", "店长", "50", "2024年1月1日", "0"},
    };
}

// The keyboard: real key events to the focused widget (a modal box's, while one shows), each
// stamped pace ms after the one before and sent that much real time later.
class Keyboard {
  public:
    // The fallback takes the keys only when no modal box shows and no widget has the focus.
    explicit Keyboard(QWidget* fallback) : m_fallback(fallback) {}

    // ASCII characters go out as a press and a release, with the upper-cased character as the key
    // code and the character itself as the text. Any other character, such as "１" or "。", is
    // delivered as an input-method commit. The clock still advances by pace for it, so later keys
    // keep their spacing.
    void type(const QString& text, int pace) {
        for (QChar c : text) {
            if (c.unicode() < 0x80) {
                key(c.toUpper().unicode(), QString(c), pace);
            } else {
                // What an input method does for a full-width character: it commits it.
                wait(pace);
                QInputMethodEvent commit;
                commit.setCommitString(QString(c));
                QCoreApplication::sendEvent(target(), &commit);
            }
        }
    }
    // Enter is paced like the keys before it, so a scan's Enter lands 5 ms after its last
    // character.
    void enter(int pace) { key(Qt::Key_Return, QStringLiteral("\r"), pace); }
    // The leading pause makes the first character's gap clearly longer than a burst's. The gaps
    // for "30003" are 300, then 5 ms five times for the characters and once more for Enter.
    void scan(const QString& card) {
        pause();
        type(card, kScannerMs);
        enter(kScannerMs);
    }
    // No leading pause is taken here. Callers pause first when the keys must not read as a
    // continuation of the last burst.
    void person(const QString& text) {
        type(text, kPersonMs);
        enter(kPersonMs);
    }
    // A moment between one thing and the next, longer than any burst's gap.
    void pause() { wait(300); }

  private:
    // The stamped clock moves by exactly ms, whatever the load. qWait keeps the event loop running
    // meanwhile, so the pages' timers and queued work run between keys.
    void wait(int ms) {
        m_clock += ms;
        QTest::qWait(ms);
    }
    // The target is resolved for each key, not once per burst. A modal box that opens partway
    // through a scan therefore receives the rest of the scan, which scanWhileSuccessShows depends
    // on.
    QWidget* target() const {
        if (QWidget* modal = QApplication::activeModalWidget())
            return modal->focusWidget() ? modal->focusWidget() : modal;
        QWidget* focus = QApplication::focusWidget();
        return focus ? focus : m_fallback;
    }
    // The press is stamped m_clock and the release m_clock + 1. Both are marked spontaneous and
    // sent through qApp->notify, so application-wide event filters see them as they would a
    // window-system key. The release target is looked up again, because the press (an Enter that
    // saves, say) may have opened or closed a box. If nothing can take the release, it is dropped.
    void key(int code, const QString& text, int pace) {
        wait(pace);
        QWidget* to = target();
        QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, text);
        press.setTimestamp(ulong(m_clock));
        QSpontaneKeyEvent::setSpontaneous(&press);
        qApp->notify(to, &press);
        QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, text);
        release.setTimestamp(ulong(m_clock + 1));
        QSpontaneKeyEvent::setSpontaneous(&release);
        if (QWidget* now = target())
            qApp->notify(now, &release);
    }

    QWidget* m_fallback;
    // Only the differences between stamps carry the pace. The first scan's first key is stamped
    // 5'000'305.
    qint64 m_clock = 5'000'000;
};

} // namespace

// Every test function calls start() itself. cleanup() runs after each function and each data row,
// so no row sees another row's members, history or settings.
class TestCounterInput : public QObject {
    Q_OBJECT
  private slots:
    void cleanup();

    void topUpAmounts_data();
    void topUpAmounts();
    void amountLimit_data();
    void amountLimit();
    void cardNumbersStoredAndFound();
    void cardInputRefusedWhole();
    void burstIntoNumberBoxes_data();
    void burstIntoNumberBoxes();
    void nextScanReplacesTheNumber();
    void scanWhileSuccessShows_data();
    void scanWhileSuccessShows();

  private:
    bool start();
    void addPage();
    void swipePage();
    QList<QStringList> entries() const { return storedEntries(f->dir()); }
    Ui::AddPage& add() { return f->add().ui(); }
    Ui::SwipePage& swipe() { return f->swipe().ui(); }

    // cleanup() releases keys before f, because the keyboard holds f->main() as its fallback.
    std::unique_ptr<PagesFixture> f;
    std::unique_ptr<Keyboard> keys;
};

// The single user entry and the three counter members are set up, and the same name and "1" are
// passed again. The current member record is reset to 0, so a later currentMemberRecord() shows
// which record a scan loaded: 1 for 30003, 2 for 40004.
bool TestCounterInput::start() {
    f = std::make_unique<PagesFixture>();
    if (!f->start({{"店长", "1", true}}, counterMembers(), "店长", "1"))
        return false;
    keys = std::make_unique<Keyboard>(&f->main());
    setCurrentMemberRecord(0);
    return true;
}

void TestCounterInput::cleanup() {
    keys.reset();
    f.reset();
}

// Toolbar button 2 shows the add page. The main window is made active so that setFocus takes
// effect and QApplication::focusWidget(), which Keyboard follows, is the card box.
void TestCounterInput::addPage() {
    f->main().onToolbarClick(2);
    f->settle();
    QApplication::setActiveWindow(&f->main());
    add().编辑框_入会卡号->setFocus();
}

// The same as addPage for toolbar button 4, the swipe page, with the focus left in its card box.
void TestCounterInput::swipePage() {
    f->main().onToolbarClick(4);
    f->settle();
    QApplication::setActiveWindow(&f->main());
    swipe().编辑框_刷卡号->setFocus();
}

// --- amounts -------------------------------------------------------------------------------------

void TestCounterInput::topUpAmounts_data() {
    // The visits column matters only for count cards, whose count box gets the focus after the
    // scan. Empty stored values are columns the card type leaves blank.
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("visits"); // typed into the count box first (count cards)
    QTest::addColumn<QString>("amount");
    QTest::addColumn<int>("pace");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("storedVisits");
    QTest::addColumn<QString>("storedBalance");
    QTest::addColumn<QString>("storedPoints");
    QTest::addColumn<QString>("entryAmount"); // empty: no entry
    // A minus sign is accepted only in front, as the -30 row shows. "3-0" gets this message and
    // saves nothing.
    const QString malformed = QStringLiteral("充值金额填写有误：请填写数字，最多一个小数点");
    // clang-format off
    QTest::newRow("12.5")                 << "30003" << "" << "12.5"   << kPersonMs << kTopUpDone << "" << "112.5" << "112.5" << "12.5";
    QTest::newRow("full-width 12.5")      << "30003" << "" << "１２．５" << kPersonMs << kTopUpDone << "" << "112.5" << "112.5" << "12.5";
    QTest::newRow("ideographic point")    << "30003" << "" << "12。5"  << kPersonMs << kTopUpDone << "" << "112.5" << "112.5" << "12.5";
    // Only the first point counts as a point. The digits after the second point are kept, so
    // "12.5.1" is saved as 12.51, and 100 + 12.51 gives a balance of 112.51.
    QTest::newRow("one point only")       << "30003" << "" << "12.5.1" << kPersonMs << kTopUpDone << "" << "112.51" << "112.51" << "12.51";
    QTest::newRow("fast typist, 60 ms")   << "30003" << "" << "250"    << 60 << kTopUpDone << "" << "350" << "350" << "250";
    QTest::newRow("negative correction")  << "30003" << "" << "-30"    << kPersonMs << kTopUpDone << "" << "70" << "70" << "-30";
    QTest::newRow("balance below zero")   << "30003" << "" << "-500"   << kPersonMs << "充值后余额将小于零，本次操作未保存" << "" << "100" << "100" << "";
    // Count card 40004: 5 + 2 visits gives 7 and 20 + 10 points gives 30. The balance stays empty.
    QTest::newRow("count card visits")    << "40004" << "2" << "10"    << kPersonMs << kTopUpDone << "7" << "" << "30" << "10";
    QTest::newRow("visits below zero")    << "40004" << "-6" << "0"    << kPersonMs << "充值后次数将小于零，本次操作未保存" << "5" << "" << "20" << "";
    // 20 - 30 would leave -10 points, so nothing is saved. The 1 visit typed first is not added
    // either, and visits stay at 5.
    QTest::newRow("points below zero")    << "40004" << "1" << "-30"   << kPersonMs << "充值后积分将小于零，本次操作未保存" << "5" << "" << "20" << "";
    QTest::newRow("14 digits")            << "30003" << "" << "99999999999999" << kPersonMs << kNotExact << "" << "100" << "100" << "";
    QTest::newRow("result's tail lost")   << "30003" << "" << "0.000000000001" << kPersonMs << kNotExact << "" << "100" << "100" << "";
    QTest::newRow("minus inside")         << "30003" << "" << "3-0"    << kPersonMs << malformed << "" << "100" << "100" << "";
    // clang-format on
}

// The row's card is scanned into the add page. The card box must keep it, and the button must show
// the top-up caption, meaning the member was found. The visits, if any, and then the amount are
// typed at the row's pace. Exactly one box must follow, and the stored member and the history must
// agree with the row.
void TestCounterInput::topUpAmounts() {
    QFETCH(QString, card);
    QFETCH(QString, visits);
    QFETCH(QString, amount);
    QFETCH(int, pace);
    QFETCH(QString, message);
    QFETCH(QString, storedVisits);
    QFETCH(QString, storedBalance);
    QFETCH(QString, storedPoints);
    QFETCH(QString, entryAmount);
    QVERIFY(start());
    addPage();
    keys->scan(card);
    f->add().settleCardChecks();
    // The record is read right after the lookup, because the scan is what makes this member
    // current.
    const int record = currentMemberRecord();
    QCOMPARE(add().编辑框_入会卡号->text(), card);
    QCOMPARE(add().按钮_添加会员->text(), AddPage::kTopUpCaption);
    if (!visits.isEmpty()) {
        QCOMPARE(QApplication::focusWidget(), add().编辑框_充值次数);
        // Without this pause the operator's first key would follow the scan's Enter more closely
        // than a person types.
        keys->pause();
        keys->person(visits);
    }
    QCOMPARE(QApplication::focusWidget(), add().编辑框_入金额);
    keys->pause();
    keys->type(amount, pace);
    keys->enter(pace);
    f->settle();

    // A success and every refusal alike show exactly one box, with the row's message.
    QCOMPARE(f->boxes().texts(), QStringList{message});
    const QStringList stored = f->member(record);
    QCOMPARE(stored.value(VVisits), storedVisits);
    QCOMPARE(stored.value(VBalance), storedBalance);
    QCOMPARE(stored.value(VPoints), storedPoints);
    const QList<QStringList> written = entries();
    // A refused operation writes no history entry at all.
    if (entryAmount.isEmpty()) {
        QCOMPARE(written.size(), 0);
        return;
    }
    QCOMPARE(written.size(), 1);
    const QStringList& e = written[0];
    QCOMPARE(e[history::ColKind], history::kTopUp);
    QCOMPARE(e[history::ColCard], card);
    QCOMPARE(e[history::ColAmount], entryAmount);
    // The entry's after columns must match the values just stored on the member, including empty
    // ones.
    QCOMPARE(e[history::ColBalanceAfter], storedBalance);
    QCOMPARE(e[history::ColVisitsAfter], storedVisits);
    QCOMPARE(e[history::ColPointsAfter], storedPoints);
}

// An empty limit leaves the setting unwritten. The rows show its default acting as 10000: 12000 is
// questioned, while exactly 10000 is not. For a negative correction the size is compared, so -30
// exceeds a limit of 20.
void TestCounterInput::amountLimit_data() {
    QTest::addColumn<bool>("onSwipePage");
    QTest::addColumn<QString>("limit"); // empty: the default
    QTest::addColumn<QString>("amount");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("answerOk");
    QTest::addColumn<QString>("storedBalance");
    QTest::addColumn<QString>("question");
    const QString over = QStringLiteral(
        "本次金额为 %1 元，超过单笔金额上限 %2 元。\r\n\r\n金额无误请按“确定”，否则请按“取消”。");
    QTest::newRow("top-up over the default, cancelled")
        << false << ""
        << "12000" << true << false << "100" << over.arg("12000", "10000");
    QTest::newRow("top-up over the default, confirmed")
        << false << ""
        << "12000" << true << true << "12100" << over.arg("12000", "10000");
    QTest::newRow("top-up at the default") << false << ""
                                           << "10000" << false << true << "10100"
                                           << "";
    QTest::newRow("negative correction over the limit, cancelled")
        << false << "20"
        << "-30" << true << false << "100" << over.arg("-30", "20");
    QTest::newRow("charge over a set limit, cancelled")
        << true << "50"
        << "60.5" << true << false << "100" << over.arg("60.5", "50");
    // On the swipe page the amount is charged, so 100 - 60.5 leaves 39.5.
    QTest::newRow("charge over a set limit, confirmed")
        << true << "50"
        << "60.5" << true << true << "39.5" << over.arg("60.5", "50");
}

// The answer is queued before the amount is typed, because the question box opens on that Enter.
// There are three outcomes. A questioned and confirmed amount shows the question, then the success
// box. A cancelled one shows only the question. An unquestioned one shows only the success box.
void TestCounterInput::amountLimit() {
    QFETCH(bool, onSwipePage);
    QFETCH(QString, limit);
    QFETCH(QString, amount);
    QFETCH(bool, asked);
    QFETCH(bool, answerOk);
    QFETCH(QString, storedBalance);
    QFETCH(QString, question);
    QVERIFY(start());
    if (!limit.isEmpty())
        QVERIFY(settings::write(settings::kAmountLimit, limit));
    if (onSwipePage)
        swipePage();
    else
        addPage();
    // Both pages start on card 30003, which is record 1, with a balance of 100.
    keys->scan(QStringLiteral("30003"));
    f->add().settleCardChecks();
    keys->pause();
    f->boxes().queueAnswers({answerOk});
    keys->person(amount);
    f->settle();

    const QList<SeenBox>& seen = f->boxes().seen();
    QVERIFY(!seen.isEmpty());
    if (asked) {
        QCOMPARE(seen[0].text, question);
        QCOMPARE(seen[0].icon, QMessageBox::Question);
        QVERIFY(seen[0].hasCancel);
    }
    const QString done = onSwipePage ? kSwipeDone : kTopUpDone;
    const bool written = !asked || answerOk;
    QCOMPARE(seen.last().text, written ? done : question);
    // Two boxes only when the question was asked and answered OK.
    QCOMPARE(seen.size(), asked && written ? 2 : 1);
    QCOMPARE(f->member(1).value(VBalance), storedBalance);
    const QList<QStringList> e = entries();
    QCOMPARE(e.size(), written ? 1 : 0);
    if (written)
        QCOMPARE(e[0][history::ColBalanceAfter], storedBalance);
}

// --- card numbers -------------------------------------------------------------------------------

void TestCounterInput::cardNumbersStoredAndFound() {
    // Three unknown cards are each typed by a person and must show the add caption. The name,
    // phone and card type are filled in, then 100 is typed and saved. They must become records 4
    // to 6 with balance 100, with one new-member entry each, in typing order.
    QVERIFY(start());
    addPage();
    // Letters are kept: "A001" and "B001" are two members, not one "001".
    const QStringList cards = {"VIP002", "A001", "B001"};
    for (const QString& card : cards) {
        add().编辑框_入会卡号->setFocus();
        keys->pause();
        keys->person(card);
        f->add().settleCardChecks();
        QCOMPARE(add().按钮_添加会员->text(), AddPage::kAddCaption);
        add().编辑框_入名称->setText(QStringLiteral("新会员") + card);
        add().编辑框_入手机号->setText(QStringLiteral("139"));
        add().组合框_入类型->setCurrentIndex(1);
        f->add().selectCardType();
        keys->pause();
        keys->person(QStringLiteral("100"));
        f->settle();
    }
    // The three starting members plus the three added.
    QCOMPARE(f->memberCount(), 6);
    for (int i = 0; i < cards.size(); ++i) {
        QCOMPARE(f->member(4 + i).value(VCard), cards[i]);
        QCOMPARE(f->member(4 + i).value(VBalance), QStringLiteral("100"));
    }
    QList<QStringList> e = entries();
    QCOMPARE(e.size(), 3);
    for (int i = 0; i < cards.size(); ++i) {
        QCOMPARE(e[i][history::ColKind], history::kNewMember);
        QCOMPARE(e[i][history::ColCard], cards[i]);
    }

    // The swipe page finds the scanned letters and charges that member.
    swipePage();
    // The name is compared without a settle, so the swipe page's lookup must finish within the
    // scan's own key handling.
    keys->scan(QStringLiteral("VIP002"));
    QCOMPARE(swipe().编辑框_刷会员名称->text(), QStringLiteral("新会员VIP002"));
    keys->pause();
    keys->person(QStringLiteral("10"));
    f->settle();
    // Record 4 is VIP002: 100 - 10 leaves 90, written as the fourth entry.
    QCOMPARE(f->member(4).value(VBalance), QStringLiteral("90"));
    e = entries();
    QCOMPARE(e.size(), 4);
    QCOMPARE(e[3][history::ColKind], history::kSwipe);
    QCOMPARE(e[3][history::ColCard], QStringLiteral("VIP002"));
    QCOMPARE(e[3][history::ColBalanceAfter], QStringLiteral("90"));

    // An input method's full-width letters are the same card.
    swipe().编辑框_刷卡号->setFocus();
    keys->pause();
    // The full-width letters arrive as input-method commits and must be stored as ASCII. The
    // lookup finds the same single member.
    keys->person(QStringLiteral("ＶＩＰ００２"));
    QCOMPARE(swipe().编辑框_刷卡号->text(), QStringLiteral("VIP002"));
    QCOMPARE(f->swipe().swipeList().rowCount(), 1);

    // The history window's card box takes the same characters and finds the member's entries.
    HistoryWindow window{QString()};
    window.show();
    QLineEdit* box = window.ui().编辑框_明细卡号;
    QTest::keyClicks(box, QStringLiteral("VIP002"));
    QTest::keyClick(box, Qt::Key_Return);
    QCOMPARE(box->text(), QStringLiteral("VIP002"));
    QCOMPARE(window.entries().rowCount(), 2);
}

// A scan containing a character outside the card set leaves the card box empty. The hint line
// shows the refusal, with the raw scan as its tooltip, and no lookup or box follows. The next
// valid scan restores the hint.
void TestCounterInput::cardInputRefusedWhole() {
    QVERIFY(start());
    const QString refused = cardRefusalText(CardProblem::Character);
    addPage();
    const QString hint = add().标签_扫码提示->text();
    // A scan holding a space is refused whole: nothing looked up, nothing added.
    keys->scan(QStringLiteral("VIP 003"));
    f->settle();
    QCOMPARE(add().编辑框_入会卡号->text(), QString());
    QCOMPARE(add().标签_扫码提示->text(), refused);
    QCOMPARE(add().标签_扫码提示->toolTip(), QStringLiteral("VIP 003"));
    // The add button stays disabled because no card check ran to enable it.
    QCOMPARE(add().按钮_添加会员->isEnabled(), false); // no check ran
    QCOMPARE(f->boxes().texts(), QStringList());
    // The next card is taken, and the line goes back to its hint.
    keys->scan(QStringLiteral("40004"));
    f->add().settleCardChecks();
    // Record 2 is 40004, loaded by the scan that followed the refused one.
    QCOMPARE(currentMemberRecord(), 2);
    QCOMPARE(add().标签_扫码提示->text(), hint);

    // A person's refused key leaves the box as it was and says why.
    swipePage();
    keys->pause();
    // The 1 and the 2 are taken and the * is refused. The box keeps what it had rather than being
    // cleared, unlike a refused scan.
    keys->type(QStringLiteral("12*"), kPersonMs);
    QCOMPARE(swipe().编辑框_刷卡号->text(), QStringLiteral("12"));
    QCOMPARE(swipe().标签_刷卡提示->text(), refused);

    // Querying by card number takes card characters only; by name, anything.
    QLineEdit* query = swipe().编辑框_查询内容;
    query->setFocus();
    keys->type(QStringLiteral("1*"), kPersonMs);
    QCOMPARE(query->text(), QStringLiteral("1"));
    swipe().组合框_会员信息查询类型->setCurrentIndex(1);
    query->clear();
    keys->type(QStringLiteral("张三"), kPersonMs);
    QCOMPARE(query->text(), QStringLiteral("张三"));
    // A name left in the box when the kind goes back to card numbers is not looked up.
    swipe().组合框_会员信息查询类型->setCurrentIndex(0);
    // The query is run directly, with the name still in the box under the card-number kind. It
    // must be refused in the hint line, with no box.
    f->swipe().memberQuery();
    f->settle();
    QCOMPARE(swipe().标签_刷卡提示->text(), refused);
    QCOMPARE(f->boxes().texts(), QStringList());

    // The history window says so in its own line.
    HistoryWindow window{QString()};
    QLineEdit* box = window.ui().编辑框_明细卡号;
    // The history window accepts the hyphen and refuses only the *.
    QTest::keyClicks(box, QStringLiteral("A-1*"));
    QCOMPARE(box->text(), QStringLiteral("A-1"));
    QCOMPARE(window.ui().标签_明细卡号提示->text(), refused);

    // Nothing was written anywhere.
    QCOMPARE(f->memberCount(), 3);
    QCOMPARE(entries().size(), 0);
}

// --- scanner bursts -----------------------------------------------------------------------------

void TestCounterInput::burstIntoNumberBoxes_data() {
    QTest::addColumn<bool>("onSwipePage");
    QTest::addColumn<QString>("box");
    QTest::newRow("add page amount") << false << "编辑框_入金额";
    QTest::newRow("add page count") << false << "编辑框_充值次数";
    QTest::newRow("add page points") << false << "编辑框_刷积分";
    QTest::newRow("add page phone") << false << "编辑框_入手机号";
    QTest::newRow("swipe page amount") << true << "编辑框_刷去金额";
}

// A member is loaded and a person's digit put in a number box. A new card is then scanned while
// that box has the focus. The scan must load the new member and leave the digit, and it must save
// nothing and show no box.
void TestCounterInput::burstIntoNumberBoxes() {
    QFETCH(bool, onSwipePage);
    QFETCH(QString, box);
    QVERIFY(start());
    // Records 1 to 3 are copied before anything happens, to prove afterwards that the scan changed
    // no member.
    const QList<QStringList> before = {f->member(1), f->member(2), f->member(3)};
    // The cast gives both branches of the conditional the common type QWidget*.
    QWidget* page = onSwipePage ? static_cast<QWidget*>(&f->swipe()) : &f->add();
    onSwipePage ? swipePage() : addPage();
    // A member is on the page and the focus sits in the box, where the operator typed a digit.
    keys->scan(onSwipePage ? QStringLiteral("VIP001") : QStringLiteral("40004"));
    f->add().settleCardChecks();
    auto* edit = page->findChild<QLineEdit*>(box);
    QVERIFY(edit);
    QVERIFY(edit->isEnabled());
    edit->clear();
    edit->setFocus();
    keys->pause();
    keys->type(QStringLiteral("7"), kPersonMs);
    QCOMPARE(edit->text(), QStringLiteral("7"));

    // The next customer's card is scanned with the focus still there.
    keys->scan(QStringLiteral("30003"));
    f->add().settleCardChecks();
    f->settle();

    // The box has its digit back (the phone box then shows the new member's phone).
    QCOMPARE(edit->text(), box == "编辑框_入手机号" ? QStringLiteral("13800000001") : QStringLiteral("7"));
    if (onSwipePage) {
        QCOMPARE(swipe().编辑框_刷卡号->text(), QStringLiteral("30003"));
        QCOMPARE(swipe().编辑框_刷会员名称->text(), QStringLiteral("张三"));
        // The swipe list must hold only the member just scanned.
        QCOMPARE(f->swipe().swipeList().rowCount(), 1);
    } else {
        QCOMPARE(add().编辑框_入会卡号->text(), QStringLiteral("30003"));
        QCOMPARE(currentMemberRecord(), 1);
        QCOMPARE(add().编辑框_入名称->text(), QStringLiteral("张三"));
    }
    QCOMPARE(f->boxes().texts(), QStringList());
    QCOMPARE((QList<QStringList>{f->member(1), f->member(2), f->member(3)}), before);
    QCOMPARE(entries().size(), 0);
}

// On the swipe page an unknown card stays in the box with a not-found hint. The next scan replaces
// that number instead of appending to it, giving 30003, not 9999930003. Keys typed by a person
// after a pause do append.
void TestCounterInput::nextScanReplacesTheNumber() {
    QVERIFY(start());
    swipePage();
    keys->scan(QStringLiteral("99999"));
    QCOMPARE(swipe().编辑框_刷卡号->text(), QStringLiteral("99999"));
    QCOMPARE(swipe().标签_刷卡提示->text(), QStringLiteral("卡号“99999”没有对应的会员"));
    QCOMPARE(f->boxes().texts(), QStringList());
    keys->scan(QStringLiteral("30003"));
    QCOMPARE(swipe().编辑框_刷卡号->text(), QStringLiteral("30003"));
    QCOMPARE(swipe().编辑框_刷会员名称->text(), QStringLiteral("张三"));
    QCOMPARE(swipe().标签_刷卡提示->text(), QString());
    // A person adding a digit to the number left there edits it, as typed.
    swipe().编辑框_刷卡号->setText(QStringLiteral("3000"));
    swipe().编辑框_刷卡号->setFocus();
    keys->pause();
    // A single key at 100 ms reads as typing, so it is added to "3000" instead of starting a new
    // number.
    keys->person(QStringLiteral("3"));
    QCOMPARE(swipe().编辑框_刷卡号->text(), QStringLiteral("30003"));

    // The add page: the number that found nobody stays, and the next scan replaces it.
    addPage();
    keys->scan(QStringLiteral("99999"));
    f->add().settleCardChecks();
    // An unknown card on the add page shows the welcome text for a new member.
    QCOMPARE(add().透明标签_会员加载数据->text(), QStringLiteral("欢迎新会员加入"));
    // The focus has gone on to the name box; the next card is scanned there.
    QCOMPARE(QApplication::focusWidget(), add().编辑框_入名称);
    // The scan lands in the name box, yet the card must go to the card box and load 40004, with
    // nothing saved.
    keys->scan(QStringLiteral("40004"));
    f->add().settleCardChecks();
    QCOMPARE(add().编辑框_入会卡号->text(), QStringLiteral("40004"));
    QCOMPARE(currentMemberRecord(), 2);
    QCOMPARE(add().编辑框_入名称->text(), QStringLiteral("李四"));
    QCOMPARE(entries().size(), 0);
}

// "auto" and "manual" run on the swipe page, and "top-up" and "new" on the add page.
void TestCounterInput::scanWhileSuccessShows_data() {
    QTest::addColumn<QString>("operation");
    QTest::newRow("automatic count charge") << "auto";
    QTest::newRow("manual money charge") << "manual";
    QTest::newRow("top-up") << "top-up";
    QTest::newRow("new member") << "new";
}

void TestCounterInput::scanWhileSuccessShows() {
    QFETCH(QString, operation);
    QVERIFY(start());
    // The first success box stays until the next card is scanned into it.
    bool scanned = false;
    // A modal success box takes Keyboard's keys, so this 40004 scan is delivered into the open
    // box. It runs at most once, on the first box the fixture reports.
    f->boxes().setLeaveOpen([&](QMessageBox*) {
        if (scanned)
            return false;
        scanned = true;
        keys->scan(QStringLiteral("40004"));
        return true;
    });

    if (operation == "auto" || operation == "manual") {
        swipePage();
        // With the automatic option, scanning count card 40004 charges a visit by itself. Manual
        // mode needs the amount typed.
        swipe().选择框_自动刷卡->setChecked(operation == "auto");
        keys->scan(operation == "auto" ? QStringLiteral("40004") : QStringLiteral("30003"));
        if (operation == "manual") {
            keys->pause();
            keys->person(QStringLiteral("8"));
        }
        f->settle();
        QVERIFY(scanned);
        if (operation == "auto") {
            // Both customers charged: not one visit lost.
            QCOMPARE(f->boxes().texts(), (QStringList{kSwipeDone, kSwipeDone}));
            // 5 visits less two charges gives 3, and the second entry records going from 4 to 3.
            QCOMPARE(f->member(2).value(VVisits), QStringLiteral("3"));
            QCOMPARE(f->member(2).value(VSwipes), QStringLiteral("2"));
            const QList<QStringList> e = entries();
            QCOMPARE(e.size(), 2);
            QCOMPARE(e[1][history::ColVisitsBefore], QStringLiteral("4"));
            QCOMPARE(e[1][history::ColVisitsAfter], QStringLiteral("3"));
        } else {
            // The scanned card is looked up in full.
            QCOMPARE(f->boxes().texts(), QStringList{kSwipeDone});
            // In manual mode only 30003 is charged: 100 - 8 leaves 92. The second scan just loads
            // 40004 onto the page, without a second success box or entry.
            QCOMPARE(f->member(1).value(VBalance), QStringLiteral("92"));
            QCOMPARE(swipe().编辑框_刷卡号->text(), QStringLiteral("40004"));
            QCOMPARE(swipe().编辑框_刷会员名称->text(), QStringLiteral("李四"));
            QCOMPARE(entries().size(), 1);
        }
        return;
    }

    // Either 30003 is topped up or the unknown VIP009 is filled in as a new member. 10 is typed
    // and saved, and the success box receives the 40004 scan. One box and one entry must remain,
    // with 40004 loaded afterwards.
    addPage();
    if (operation == "top-up") {
        keys->scan(QStringLiteral("30003"));
        f->add().settleCardChecks();
    } else {
        keys->scan(QStringLiteral("VIP009"));
        f->add().settleCardChecks();
        add().编辑框_入名称->setText(QStringLiteral("新会员"));
        add().编辑框_入手机号->setText(QStringLiteral("139"));
        add().组合框_入类型->setCurrentIndex(1);
        f->add().selectCardType();
    }
    keys->pause();
    keys->person(QStringLiteral("10"));
    f->settle();
    f->add().settleCardChecks();
    QVERIFY(scanned);
    QCOMPARE(f->boxes().texts().size(), 1);
    QCOMPARE(add().编辑框_入会卡号->text(), QStringLiteral("40004"));
    QCOMPARE(currentMemberRecord(), 2);
    QCOMPARE(add().编辑框_入名称->text(), QStringLiteral("李四"));
    const QList<QStringList> e = entries();
    QCOMPARE(e.size(), 1);
    if (operation == "top-up") {
        // 100 + 10 gives the topped-up balance of 110.
        QCOMPARE(f->member(1).value(VBalance), QStringLiteral("110"));
        QCOMPARE(e[0][history::ColKind], history::kTopUp);
    } else {
        // VIP009 becomes record 4, after the three starting members.
        QCOMPARE(f->memberCount(), 4);
        QCOMPARE(f->member(4).value(VCard), QStringLiteral("VIP009"));
        QCOMPARE(e[0][history::ColKind], history::kNewMember);
    }
}

// QTEST_MAIN builds the application object that the widgets need, then runs every private slot,
// once for each data row. The .moc include is needed because the Q_OBJECT class is declared in
// this source file.
QTEST_MAIN(TestCounterInput)
#include "TestCounterInput.moc"
