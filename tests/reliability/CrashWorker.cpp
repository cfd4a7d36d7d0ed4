// Runs every kind of member operation through the real add page, swipe page and member
// dialogs, typed as an operator types them, against the member table and history of a run
// folder. Before each operation it notes it in its journal; once the page has reported it, it
// notes the outcome, syncs the journal and only then prints its acknowledgement. The crash test
// kills it at random moments and checks the files against the journal.
//
//   quorvel-crash-worker RUNDIR SEED FIRST JOURNAL
//
// runs the operations FIRST, FIRST + 1, ... of the plan fixed by SEED, each drawn for the
// members as the worker finds them at its start and as its own operations leave them, until it
// is killed. Several workers may share RUNDIR: each needs its own JOURNAL and an index range of
// its own (FIRST far apart), since new members take their card numbers from the index.
// QUORVEL_CRASH_SHARED=1 is for a run folder that another process changes too: the worker reads
// the members again before each operation, answers Cancel when a page asks whether to add the
// card as a new member instead (the member it recognised is gone), and notes an operation on a
// member that is no longer there as "gone"; QUORVEL_CRASH_OPERATOR names the operator it works
// as (default the first of kCrashOperators), so that the history tells two workers apart.
//
// Environment: QUORVEL_CRASH_POWER_LOG=FILE keeps a power-cut log (see PowerCut.h);
// QUORVEL_CRASH_NO_SYNC=1 turns every sync into a no-op; QUORVEL_CRASH_SWEEP=N runs one
// operation of each kind with an I/O error at each N-th step of its history writes, in turn,
// waiting for a line on stdin after each failure (the test checks the files meanwhile).
//
// Output: "READY", then one line per operation (ackLine) and "COMMIT" as each commit begins
// (not in a sweep), "FAILED index step" in a sweep;
// "ERR ..." and exit code 2 when the page shows anything the operation should not have shown.
#include "config/Dialogs.h"
#include "config/RunDirectory.h"
#include "members/AddPage.h"
#include "members/CancelMemberWindow.h"
#include "members/History.h"
#include "members/MemberTable.h"
#include "members/ModifyMemberWindow.h"
#include "members/Session.h"
#include "members/SwipePage.h"
#include "store/RecordStore.h"
#include "tests/reliability/CrashPlan.h"
#include "tests/reliability/PowerCut.h"
#include "ui_AddPage.h"
#include "ui_CancelMemberWindow.h"
#include "ui_ModifyMemberWindow.h"
#include "ui_SwipePage.h"

#include <QApplication>
#include <QFile>
#include <QInputMethodEvent>
#include <QStringList>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

const QString kOperatorPassword = QStringLiteral("8888");
QStringList g_seen;

void say(const QByteArray& line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void die(qint64 index, const QString& what) {
    say("ERR " + QByteArray::number(index) + ' ' + what.toUtf8());
    std::_Exit(2);
}

// The journal outlives the run folder's power cuts: it is written past the file layer and
// synced before anything is acknowledged.
class Journal {
  public:
    explicit Journal(const QString& path) : m_file(path) {
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append))
            die(-1, QStringLiteral("cannot open the journal ") + path);
    }
    void note(const QByteArray& line) {
        if (m_file.write(line + '\n') != line.size() + 1 || !m_file.flush() || ::fsync(m_file.handle()) != 0)
            die(-1, QStringLiteral("cannot write the journal"));
    }

  private:
    QFile m_file;
};

// Keys for what a keyboard types; the rest (a name in Chinese) arrives as an input method
// commits it.
void typeInto(QLineEdit* box, const QString& text) {
    box->clear();
    box->setFocus();
    for (QChar c : text) {
        if (c.unicode() < 0x80) {
            QTest::keyClick(box, c.toLatin1());
        } else {
            QInputMethodEvent commit;
            commit.setCommitString(QString(c));
            QCoreApplication::sendEvent(box, &commit);
        }
    }
}

void choose(QComboBox* box, const QString& text) {
    const int i = box->findText(text);
    box->setCurrentIndex(i);
    emit box->activated(i);
}

enum class Outcome { Applied, Refused, Failed, Gone, Unexpected };

class Worker {
  public:
    Worker() {
        add.show();
        swipe.show();
    }

    // Scans card on the add page; the page must recognise the member, or not. With another
    // process on the folder a member may be gone: false, and the caller finds out whether it is.
    bool scanCard(const QString& card, bool member, qint64 index) {
        Ui::AddPage& u = add.ui();
        add.resetAddPage();
        typeInto(u.编辑框_入会卡号, card);
        QTest::keyClick(u.编辑框_入会卡号, Qt::Key_Return);
        add.settleCardChecks();
        if (u.按钮_添加会员->text() == (member ? AddPage::kTopUpCaption : AddPage::kAddCaption))
            return true;
        if (!member || !shared)
            die(index, QStringLiteral("card %1 %2 recognised: %3")
                           .arg(card, member ? QStringLiteral("not") : QStringLiteral("wrongly"),
                                g_seen.join(u'|')));
        return false;
    }

    void typeMember(const CrashOp& op) {
        Ui::AddPage& u = add.ui();
        typeInto(u.编辑框_入名称, op.name);
        typeInto(u.编辑框_入手机号, op.phone);
        u.组合框_入性别->setCurrentIndex(u.组合框_入性别->findText(op.gender));
    }

    // The password dialog of a modification or a removal, confirmed with Enter.
    template <class Window> void confirmIn() {
        Window window(add);
        window.show();
        typeInto(window.ui().编辑框_验证密码, kOperatorPassword);
        QTest::keyClick(window.ui().编辑框_验证密码, Qt::Key_Return);
    }

    // Runs op through the pages; the messages they showed, or nullopt when the add page did not
    // recognise the member (only where another process may have removed it).
    std::optional<QStringList> run(const CrashOp& op, const CrashMember* m) {
        g_seen.clear();
        Ui::AddPage& a = add.ui();
        Ui::SwipePage& s = swipe.ui();
        const bool adding = op.kind == OpKind::Add;
        if (op.kind != OpKind::AutoVisits && op.kind != OpKind::AutoMoney &&
            op.kind != OpKind::ManualVisits && op.kind != OpKind::ManualMoney &&
            !scanCard(op.card, !adding, op.index))
            return std::nullopt;
        switch (op.kind) {
        case OpKind::Add:
            typeMember(op);
            choose(a.组合框_入类型, op.type);
            if (op.type == members::kCountCard)
                typeInto(a.编辑框_充值次数, QString::number(op.visits));
            typeInto(a.编辑框_入金额, centsText(op.amount));
            QTest::keyClick(a.编辑框_入金额, Qt::Key_Return);
            break;
        case OpKind::TopUp:
            // The type stays as the page shows it for the recognised member.
            if (m->countCard())
                typeInto(a.编辑框_充值次数, QString::number(op.visits));
            typeInto(a.编辑框_入金额, centsText(op.amount));
            QTest::keyClick(a.编辑框_入金额, Qt::Key_Return);
            break;
        case OpKind::Redeem:
            typeInto(a.编辑框_刷积分, centsText(op.amount));
            QTest::keyClick(a.编辑框_刷积分, Qt::Key_Return);
            break;
        case OpKind::Modify:
            typeMember(op);
            confirmIn<ModifyMemberWindow>();
            break;
        case OpKind::Remove:
            confirmIn<CancelMemberWindow>();
            break;
        case OpKind::AutoVisits:
        case OpKind::AutoMoney:
        case OpKind::ManualVisits:
        case OpKind::ManualMoney: {
            const bool automatic = op.kind == OpKind::AutoVisits || op.kind == OpKind::AutoMoney;
            // Set as the stored setting would have it, without writing the setting.
            s.选择框_自动刷卡->setChecked(automatic);
            typeInto(s.编辑框_刷卡号, op.card);
            QTest::keyClick(s.编辑框_刷卡号, Qt::Key_Return);
            if (op.kind == OpKind::ManualVisits) {
                s.按钮_手动刷卡->click();
            } else if (op.kind != OpKind::AutoVisits) {
                typeInto(s.编辑框_刷去金额, centsText(op.amount));
                QTest::keyClick(s.编辑框_刷去金额, Qt::Key_Return);
            }
            break;
        }
        }
        return g_seen;
    }

    AddPage add;
    SwipePage swipe;
    bool shared = false;
};

// What the page's messages say of op; Unexpected for anything an operation of that kind never
// shows.
Outcome judge(const CrashOp& op, const QStringList& seen) {
    static const QString writeFailed = QStringLiteral("数据库写入失败，本次操作未保存");
    QStringList rest = seen;
    if (op.kind == OpKind::AutoMoney && !rest.isEmpty() &&
        rest.first() == QStringLiteral("刷金额 请选择手动"))
        rest.removeFirst();
    if (rest.size() != 1)
        return Outcome::Unexpected;
    const QString& said = rest.first();
    if (said == writeFailed)
        return Outcome::Failed;
    QString done, refused;
    switch (op.kind) {
    case OpKind::Add:
        if (said.startsWith(QStringLiteral("会员卡号：") + op.card + QStringLiteral("\r\n")))
            return Outcome::Applied;
        break;
    case OpKind::TopUp:
        done = QStringLiteral("充值成功");
        break;
    case OpKind::AutoVisits:
        done = QStringLiteral("刷卡成功");
        refused = QStringLiteral("会员充值的次数已用完 \r\n\r\n 请尽快充值\r\n\r\n方便您今后使用");
        break;
    case OpKind::ManualVisits:
        done = QStringLiteral("刷卡成功");
        refused = QStringLiteral("会员充值的次数已用完  请尽快充值\r\n\r\n方便您今后使用");
        break;
    case OpKind::AutoMoney:
    case OpKind::ManualMoney:
        done = QStringLiteral("刷卡成功");
        refused = QStringLiteral("预存金额不足   请尽快充值");
        break;
    case OpKind::Redeem:
        done = QStringLiteral("兑换成功");
        refused = QStringLiteral("会员积分不足 兑换失败");
        break;
    case OpKind::Modify:
        done = QStringLiteral("会员信息修改成功");
        break;
    case OpKind::Remove:
        done = QStringLiteral("会员注销成功");
        break;
    }
    if (said == done)
        return Outcome::Applied;
    if (!refused.isEmpty() && said == refused)
        return Outcome::Refused;
    return Outcome::Unexpected;
}

CrashState readMembers(qint64 index) {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    CrashState state;
    QString error;
    if (members::openMemberTableQuietly() != members::OpenResult::Ready)
        die(index, QStringLiteral("cannot open the members: ") + store.lastError());
    // Record by record, as one picture: the other worker may remove a member meanwhile.
    RecordStore::ReadSnapshot snapshot(store);
    if (!readCrashState(store, &state, &error))
        die(index, QStringLiteral("cannot read the members: ") + error + store.lastError());
    return state;
}

// An earlier operation may have left its history's journal behind (its deletion after the
// commit point failed, which changes nothing stored); the engine finishes that at its next read of
// the file. Done before an error is armed, so that the steps counted are the operation's own.
void settleHistory(qint64 index) {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    if (members::openMemberTableQuietly() != members::OpenResult::Ready ||
        !members::history::attachHistory() || store.countCompanionRecords({}) < 0)
        die(index, QStringLiteral("cannot read the history: ") + store.lastError());
}

bool envFlag(const char* name) {
    return qEnvironmentVariableIntValue(name) == 1;
}

} // namespace

int main(int argc, char** argv) {
    // Never outlive the test that started it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: quorvel-crash-worker RUNDIR SEED FIRST JOURNAL\n");
        return 1;
    }
    // The sweep's stride: kind k meets the errors at steps 1 + k % stride, then every stride-th.
    const int stride = qEnvironmentVariableIntValue("QUORVEL_CRASH_SWEEP");
    const bool sweep = stride > 0;
    const bool shared = envFlag("QUORVEL_CRASH_SHARED");
    PowerCutOptions layer{args[1], qEnvironmentVariable("QUORVEL_CRASH_POWER_LOG"),
                          !envFlag("QUORVEL_CRASH_NO_SYNC"), !sweep};
    installFileLayer(layer);
    setRunDirectory(args[1]);
    const std::uint64_t seed = args[2].toULongLong();
    const qint64 first = args[3].toLongLong();
    Journal journal(args[4]);
    setLoggedInOperator(qEnvironmentVariableIsEmpty("QUORVEL_CRASH_OPERATOR")
                            ? kCrashOperators[0]
                            : qEnvironmentVariable("QUORVEL_CRASH_OPERATOR"));
    // Questions are answered OK (the amount's confirmation, a type change's consequences), except
    // with another process on the folder the offer to add a recognised card, now gone, anew.
    setMessageHookForTesting([shared](QWidget*, const QString& text, MessageIcon icon, bool okCancel) {
        g_seen.append(text);
        return !(shared && okCancel && icon != MessageIcon::Question);
    });

    Worker w;
    w.shared = shared;
    QCoreApplication::processEvents();
    CrashState state = readMembers(first);

    // The first use of the pages (opening the table, the first typed keys) takes far longer than
    // an operation: do it before READY with lookups that write nothing, so that the kill moments
    // fall among operations.
    if (!state.isEmpty()) {
        typeInto(w.swipe.ui().编辑框_刷卡号, state[0].card);
        w.swipe.ui().选择框_自动刷卡->setChecked(false);
        QTest::keyClick(w.swipe.ui().编辑框_刷卡号, Qt::Key_Return);
        w.scanCard(state[0].card, true, first);
    }
    if (!g_seen.isEmpty())
        die(first, QStringLiteral("lookup showed: ") + g_seen.join(u'|'));
    QCoreApplication::processEvents();
    say(kReadyLine);

    const qint64 last = sweep ? first + kOpKinds : std::numeric_limits<qint64>::max();
    for (qint64 i = first; i < last; ++i) {
        if (shared)
            state = readMembers(i);
        const std::optional<OpKind> kind = sweep ? std::optional(OpKind(i - first)) : std::nullopt;
        // Beside another process, most operations go to two members: the two meet there often.
        const CrashOp op = planOp(seed, i, state, kind, shared ? 2 : 0);
        CrashState expected = state;
        const bool accepted = applyOp(op, expected);
        const CrashMember* member = nullptr;
        for (const CrashMember& m : state)
            if (m.card == op.card)
                member = &m;
        journal.note("B\t" + op.toLine());
        Outcome outcome = Outcome::Failed;
        QStringList seen;
        for (int step = sweep ? 1 + int(i - first) % stride : 1;; step += sweep ? stride : 1) {
            if (sweep) {
                settleHistory(i);
                armHistoryFault(step);
            }
            const std::optional<QStringList> said = w.run(op, member);
            seen = said.value_or(QStringList());
            outcome = said ? judge(op, *said) : Outcome::Gone;
            const bool fired = sweep && faultFired();
            if (fired && outcome != Outcome::Failed)
                std::fprintf(stderr, "%s: the error at step %d went unreported\n", qPrintable(describe(op)),
                             step);
            armHistoryFault(0);
            if (outcome != Outcome::Failed || !fired)
                break;
            // Reported as failed: the test checks that nothing of it was stored, then the same
            // operation runs again with the error one step later.
            journal.note("F\t" + QByteArray::number(i) + '\t' + QByteArray::number(step));
            say("FAILED " + QByteArray::number(i) + ' ' + QByteArray::number(step));
            std::string line;
            if (!std::getline(std::cin, line))
                return 0;
            QCoreApplication::processEvents();
        }
        // Another process may have removed the member at any step, and the pages then answer as
        // for a member they cannot find or a record they cannot write; only so if it is gone.
        if (shared && outcome != Outcome::Applied && outcome != Outcome::Refused && op.kind != OpKind::Add) {
            bool there = false;
            for (const CrashMember& m : readMembers(i))
                there = there || m.card == op.card;
            if (!there)
                outcome = Outcome::Gone;
            else if (outcome == Outcome::Gone)
                outcome = Outcome::Unexpected; // a member that is there, not recognised
        }
        if (outcome == Outcome::Failed)
            die(i, describe(op) + QStringLiteral(": write failed without an injected error: ") +
                       RecordStore::instance().lastError());
        if (outcome == Outcome::Unexpected)
            die(i, QStringLiteral("%1: unexpected messages: %2 (store: %3)")
                       .arg(describe(op), seen.join(u'|'), RecordStore::instance().lastError()));
        const bool applied = outcome == Outcome::Applied;
        if (!shared && applied != accepted)
            die(i, describe(op) + (applied ? QStringLiteral(": applied, the rules refuse it")
                                           : QStringLiteral(": refused, the rules accept it")));
        const char* word = applied ? "applied" : (outcome == Outcome::Gone ? "gone" : "refused");
        journal.note("D\t" + QByteArray::number(i) + '\t' + word);
        say(outcome == Outcome::Gone ? "ACK " + QByteArray::number(i) + " gone" : ackLine(i, applied));
        if (applied)
            state = expected;
        QCoreApplication::processEvents();
    }
    say("END");
    return 0;
}
