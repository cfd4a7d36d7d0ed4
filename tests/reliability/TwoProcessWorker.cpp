// One of two copies of the program working on the same run folder at once: top-ups on the add
// page and charges on the swipe page, typed as an operator types them, on the shared members, and
// removals of other members between them. Prints what the pages acknowledged; the two-process
// test adds up both copies' acknowledgements and compares them with the tables.
//
//   quorvel-two-process-worker RUNDIR NAME SEED OPERATIONS [REMOVE-CARD ...]
//
// NAME is the operator's name (so the history tells the copies apart). Output, one line each:
//   "TOPUP card visits amount" / "CHARGE card visits amount" (acknowledged with "成功"),
//   "REFUSED card" (a charge the rules refused), "REMOVED card", "DONE";
//   "ERR ..." and exit code 2 when a page shows anything it should not.
#include "config/Dialogs.h"
#include "config/RunDirectory.h"
#include "members/AddPage.h"
#include "members/History.h"
#include "members/MemberTable.h"
#include "members/Session.h"
#include "members/SwipePage.h"
#include "store/RecordStore.h"
#include "ui_AddPage.h"
#include "ui_SwipePage.h"

#include <QApplication>
#include <QRandomGenerator>
#include <QStringList>
#include <QTest>
#include <QThread>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <sys/prctl.h>

using namespace quorvel;
using namespace quorvel::members;

namespace {

QStringList g_seen;

void say(const QString& line) {
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void die(const QString& what) {
    say(QStringLiteral("ERR ") + what + QStringLiteral(" (store: ") + RecordStore::instance().lastError() +
        QLatin1Char(')'));
    std::_Exit(2);
}

void typeInto(QLineEdit* box, const QString& text) {
    box->clear();
    box->setFocus();
    QTest::keyClicks(box, text);
}

// The cancellation's own steps: the member found by card, read again by its identity inside the
// write transaction, removed and purged with its history entry.
bool removeMember(const QString& card) {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    if (openMemberTableQuietly() != OpenResult::Ready || store.goToFirst(kFieldCard, card) == 0)
        return false;
    const qint64 id = store.currentRecordId();
    if (!history::attachHistory())
        return false;
    RecordStore::Transaction tx(store);
    if (!tx.isActive() || store.goToRecordId(id) == 0 || store.readField(kFieldCard) != card)
        return false;
    const history::MemberValues before = history::currentValues(store);
    return store.deleteRecord() && store.purgeDeleted() &&
           history::appendEntry(history::kCancellation, QString(), before, {}) && tx.commit();
}

} // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        std::fprintf(stderr,
                     "usage: quorvel-two-process-worker RUNDIR NAME SEED OPERATIONS [REMOVE-CARD ...]\n");
        return 1;
    }
    setRunDirectory(args[1]);
    setLoggedInOperator(args[2]);
    QRandomGenerator random(args[3].toUInt());
    const int operations = args[4].toInt();
    const QStringList removals = args.mid(5);
    setMessageHookForTesting([](QWidget*, const QString& text, MessageIcon, bool) {
        g_seen.append(text);
        return true;
    });

    AddPage add;
    SwipePage swipe;
    add.show();
    swipe.show();
    QCoreApplication::processEvents();
    Ui::AddPage& a = add.ui();
    Ui::SwipePage& s = swipe.ui();
    s.选择框_自动刷卡->setChecked(false);

    const QStringList countCards = {"7001", "7002", "7003"};
    const QStringList moneyCards = {"8001", "8002", "8003"};
    const QString topUpDone = QStringLiteral("充值成功");
    const QString swipeDone = QStringLiteral("刷卡成功");
    const QStringList refusals = {QStringLiteral("会员充值的次数已用完  请尽快充值\r\n\r\n方便您今后使用"),
                                  QStringLiteral("预存金额不足   请尽快充值")};
    qsizetype removed = 0;
    for (int i = 0; i < operations; ++i) {
        // Removals spread over the run, so that they renumber the records while the other copy
        // has a member recognised or a charge under way.
        if (removed < removals.size() && i * removals.size() >= removed * operations) {
            const QString card = removals[removed++];
            if (!removeMember(card))
                die(QStringLiteral("removing %1 failed").arg(card));
            say(QStringLiteral("REMOVED ") + card);
        }
        const bool count = random.bounded(2) == 0;
        const QString card = (count ? countCards : moneyCards)[random.bounded(3)];
        g_seen.clear();
        if (random.bounded(2) == 0) {
            const int visits = count ? 1 + random.bounded(5) : 0;
            const int amount = 1 + random.bounded(50);
            typeInto(a.编辑框_入会卡号, card);
            QTest::keyClick(a.编辑框_入会卡号, Qt::Key_Return);
            add.settleCardChecks();
            if (a.按钮_添加会员->text() != AddPage::kTopUpCaption)
                die(QStringLiteral("%1 not recognised: %2").arg(card, g_seen.join(u'|')));
            // The other copy works meanwhile: let it renumber the records or charge this member
            // between the recognition and the top-up.
            QThread::msleep(random.bounded(3));
            if (count)
                typeInto(a.编辑框_充值次数, QString::number(visits));
            typeInto(a.编辑框_入金额, QString::number(amount));
            QTest::keyClick(a.编辑框_入金额, Qt::Key_Return);
            if (g_seen != QStringList{topUpDone})
                die(QStringLiteral("top-up of %1 showed %2").arg(card, g_seen.join(u'|')));
            say(QStringLiteral("TOPUP %1 %2 %3").arg(card).arg(visits).arg(amount));
        } else {
            const int amount = count ? 0 : 1 + random.bounded(30);
            typeInto(s.编辑框_刷卡号, card);
            QTest::keyClick(s.编辑框_刷卡号, Qt::Key_Return);
            if (count) {
                s.按钮_手动刷卡->click();
            } else {
                typeInto(s.编辑框_刷去金额, QString::number(amount));
                QTest::keyClick(s.编辑框_刷去金额, Qt::Key_Return);
            }
            if (g_seen == QStringList{swipeDone})
                say(QStringLiteral("CHARGE %1 %2 %3").arg(card).arg(count ? 1 : 0).arg(amount));
            else if (g_seen.size() == 1 && refusals.contains(g_seen[0]))
                say(QStringLiteral("REFUSED ") + card);
            else
                die(QStringLiteral("charge of %1 showed %2").arg(card, g_seen.join(u'|')));
        }
        QCoreApplication::processEvents();
    }
    say(QStringLiteral("DONE"));
    // Everything is acknowledged and committed; the pages' background list loads need no
    // orderly end.
    std::_Exit(0);
}
