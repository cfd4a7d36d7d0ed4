/*
 * The add page: a card number typed or scanned, followed by Enter, posts a card check to the
 * member worker, which looks the card up and hands its screen steps back to the GUI thread. A
 * recognised card switches the page to top-up mode, where the add button reads kTopUpCaption, the
 * member's identity goes to setCurrentMemberRecord and its card and type to m_recognised; an
 * unknown card returns it to add mode. Adding, topping up and redeeming first settle pending
 * checks, validate the typed values, call the ledger and then reload the member list through the
 * ListLoader. A check counter on the worker discards the screen steps of superseded checks.
 */
#include "members/AddPage.h"

#include "config/Dialogs.h"
#include "members/AddOperations.h"
#include "members/AmountChecks.h"
#include "members/History.h"
#include "members/HistoryWindow.h"
#include "members/InputFilters.h"
#include "members/Ledger.h"
#include "members/ListLoader.h"
#include "members/LocalStorage.h"
#include "members/MemberListModel.h"
#include "members/MemberTable.h"
#include "members/MemberWorker.h"
#include "members/ScanInput.h"
#include "members/Session.h"
#include "text/Numbers.h"
#include "ui_AddPage.h"

#include <QCoreApplication>
#include <QKeyEvent>

namespace quorvel {

using namespace quorvel::members;

// The add button's caption is the page's mode: addOrTopUp, redeemPoints and typeForCounts compare
// it against kTopUpCaption.
const QString AddPage::kAddCaption = QStringLiteral("添加会员");
const QString AddPage::kTopUpCaption = QStringLiteral("会员充值");

namespace {

const QString kCheckingText = QStringLiteral("正在核实会员信息，请稍候……");
const QString kCardChangedQuestion = QStringLiteral(
    "存在不正当操作，会 员 卡 号 已 有 变 动！！！\r\n\r\n"
    "如果卡号有与他人员相同 将为他人充值，否则将更改为添加新顾客\r\n\r\n"
    "确认= 添加新会员           取消= 放弃这次非法更改");

// Accepts both the main Return key and the keypad's Enter.
bool isEnter(const QKeyEvent* key) {
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
}

} // namespace

AddPage::AddPage(QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::AddPage>()), m_cardChecks(std::make_unique<TaskTracker>()) {
    m_ui->setupUi(this);
    Ui::AddPage& u = *m_ui;

    m_list = new MemberListModel(MemberListModel::Kind::AddList, this);
    m_list->attachTo(u.超级列表框_添加);
    m_loader = std::make_unique<ListLoader>(ListLoader::Widgets{m_list, u.透明标签_会员加载数据, u.进度条1, this});

    u.组合框_入类型->setCurrentIndex(0);
    u.组合框_入性别->setCurrentIndex(0);
    u.编辑框_充值次数->setEnabled(true);

    // The lambda reads m_scans only when a refusal happens, so it can be created after this call.
    input::installCardNumberInput(u.编辑框_入会卡号,
                                  [this](const QString& refused) { m_scans->refuseCardInput(refused); });
    input::installNumberInput(u.编辑框_入手机号);
    input::installNumberInput(u.编辑框_充值次数, NumberKind::Count);
    input::installNumberInput(u.编辑框_入金额, NumberKind::Money);
    input::installNumberInput(u.编辑框_刷积分, NumberKind::Count);
    // The byte limit applies to five boxes; the points box has none.
    for (QLineEdit* box :
         {u.编辑框_入会卡号, u.编辑框_入名称, u.编辑框_入手机号, u.编辑框_充值次数, u.编辑框_入金额})
        input::limitGbkBytes(box, members::kFieldLength);
    for (QLineEdit* box :
         {u.编辑框_入会卡号, u.编辑框_入名称, u.编辑框_入手机号, u.编辑框_充值次数, u.编辑框_入金额, u.编辑框_刷积分}) {
        input::installPasteBlock(box);
        box->installEventFilter(this);
    }

    // Installed after the page's own filter, so it sees each key first.
    m_scans = new ScanInput(
        this, u.编辑框_入会卡号,
        [this] {
            m_ui->编辑框_入名称->setFocus();
            checkCardNumber();
        },
        u.标签_扫码提示);
    // After Enter in the card box the focus is never there again: a scan that follows lands in
    // one of these, and is the next card.
    for (QLineEdit* box :
         {u.编辑框_入名称, u.编辑框_入手机号, u.编辑框_充值次数, u.编辑框_入金额, u.编辑框_刷积分})
        m_scans->watchBox(box);

    // activated is emitted only when the user picks an item, so the setCurrentIndex calls
    // elsewhere do not run selectCardType.
    connect(u.组合框_入类型, &QComboBox::activated, this, [this] { selectCardType(); });
    connect(u.按钮_添加会员, &QPushButton::clicked, this, [this] { addOrTopUp(); });
    connect(u.按钮_刷积分, &QPushButton::clicked, this, [this] { redeemPoints(); });
    connect(u.按钮_会员信息修改, &QPushButton::clicked, this, [this] {
        if (m_openModify)
            m_openModify();
    });
    connect(u.按钮_注销会员, &QPushButton::clicked, this, [this] {
        if (m_openCancel)
            m_openCancel();
    });
    connect(u.按钮_会员消费明细, &QPushButton::clicked, this, [this] {
        HistoryWindow window(m_ui->编辑框_入会卡号->text());
        window.exec();
    });
}

// Stops card checks and list loads and waits for them before the members are destroyed, so no
// worker task reaches the page afterwards.
AddPage::~AddPage() {
    endListLoad();
}

void AddPage::setDialogOpeners(std::function<void()> modify, std::function<void()> cancel) {
    m_openModify = std::move(modify);
    m_openCancel = std::move(cancel);
}

bool AddPage::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !isEnter(static_cast<QKeyEvent*>(event)))
        return QWidget::eventFilter(watched, event);
    Ui::AddPage& u = *m_ui;
    // The Enter chain, so that a scanner typing a number and Enter drives the page.
    if (watched == u.编辑框_入会卡号) {
        u.编辑框_入名称->setFocus();
        checkCardNumber();
    } else if (watched == u.编辑框_入名称) {
        u.编辑框_入手机号->setFocus();
    } else if (watched == u.编辑框_入手机号 || watched == u.编辑框_充值次数) {
        u.编辑框_入金额->setFocus();
    } else if (watched == u.编辑框_入金额) {
        addOrTopUp();
    } else if (watched == u.编辑框_刷积分) {
        redeemPoints();
    }
    // Returning false lets the key go on to the box as well.
    return false;
}

// --- member list ------------------------------------------------------------------------------

void AddPage::startListLoad(qint64 changedMember) {
    m_loader->start(changedMember);
}

void AddPage::restartListLoad() {
    startListLoad();
}

void AddPage::endListLoad() {
    // The worker's checks are cancelled before waiting on the loader and on the tracked checks.
    MemberWorker::instance().cancel(MemberWorker::Kind::CardCheck);
    m_loader->cancelAndWait();
    m_cardChecks->wait();
}

// Delivers now the queued calls already posted to this object, instead of waiting for the event
// loop.
void AddPage::flushHandOvers() {
    // Every hand-over of this page's tasks is queued to the page itself.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void AddPage::finishListLoad() {
    // A load's first hand-over posts its row task: go on until running the hand-overs posts
    // no further task. Only this thread posts load tasks, so the count tells exactly.
    for (;;) {
        m_loader->wait();
        const auto posted = m_loader->postedTasks();
        flushHandOvers();
        if (m_loader->postedTasks() == posted)
            break;
    }
}

// Waits for running checks, then runs their screen steps, so the mode and fields read afterwards
// are the final ones.
void AddPage::settleCardChecks() {
    m_cardChecks->wait();
    flushHandOvers();
}

// The loader is cancelled before the card checks are awaited, then awaited itself, and the pending
// screen steps are run before the synchronous load, so nothing queued earlier refills the list
// afterwards.
void AddPage::loadMemberListNow() {
    m_loader->cancel();
    m_cardChecks->wait();
    m_loader->cancelAndWait();
    flushHandOvers();
    // Redemptions, modifications and removals all act on the recognised member.
    m_loader->loadNow(currentMemberRecord());
}

// --- card-number check ------------------------------------------------------------------------

bool AddPage::isCurrentCheck(unsigned generation) const {
    // A check stays current while the worker's card-check counter still equals the value read when
    // the check was posted.
    return MemberWorker::instance().generation(MemberWorker::Kind::CardCheck) == generation;
}

void AddPage::checkCardNumber() {
    // The card number as it is now; the check runs on the worker and reads no widget.
    const QString card = m_ui->编辑框_入会卡号->text();
    m_scans->say(QString());
    MemberWorker& worker = MemberWorker::instance();
    // The check empties and refills the list: a load still filling it ends here.
    m_loader->cancel();
    const unsigned generation = worker.generation(MemberWorker::Kind::CardCheck);
    worker.post(MemberWorker::Kind::CardCheck,
                m_cardChecks->track([this, generation, card](const std::atomic<bool>& cancelled) {
                    runCardCheck(generation, card, cancelled);
                }));
}

void AddPage::runCardCheck(unsigned generation, const QString& card, const std::atomic<bool>& cancelled) {
    // Runs on the worker: widgets are only touched in what is handed to the GUI thread.
    // A check whose number has left the card box (the next card is being scanned or typed) shows
    // nothing: its steps would move the focus out of the card box in the middle of that scan.
    auto gui = [this, generation, card](std::function<void()> fn) {
        // Each screen step runs only if its check is still current and the card box still holds
        // the checked number.
        MemberWorker::toGui(this, [this, generation, card, fn = std::move(fn)] {
            if (isCurrentCheck(generation) && m_ui->编辑框_入会卡号->text() == card)
                fn();
        });
    };
    // The list is cleared before the lookup, and a check cancelled by then stops here.
    gui([this] { m_list->clear(); });
    if (cancelled)
        return;
    const CardLookup lookup = members::lookUpCard(card);
    if (lookup.open != storage::Open::Ready) {
        // A storage that is not ready shows its failure text and leaves the page's mode unchanged.
        gui([this, text = memberDataFailureText(lookup.open)] { showMessage(this, text); });
        return;
    }
    gui([this] {
        m_ui->透明标签_积分->clear();
        m_list->clear();
        m_ui->编辑框_入名称->setFocus();
        m_ui->按钮_添加会员->setEnabled(true);
    });
    const int count = lookup.count;
    gui([this, count] {
        m_ui->进度条1->setMaximum(count);
        m_ui->透明标签_会员加载数据->setText(count > 0 ? kCheckingText : kEmptyTableText);
    });
    // An empty table stops after showing kEmptyTableText, so neither recognition nor the
    // new-member step runs.
    if (count == 0 || cancelled)
        return;
    if (lookup.member)
        gui([this, member = *lookup.member, count] { showRecognised(member, count); });
    else
        gui([this, count] { showUnknownCard(count); });
}

// The record identity, not the position, is stored, so a removal in between leaves it pointing at
// the same member.
void AddPage::showRecognised(const RecognisedMember& m, int count) {
    Ui::AddPage& u = *m_ui;
    u.透明标签_会员加载数据->setText(QStringLiteral("欢迎会员充值"));
    u.进度条1->setValue(count);
    u.按钮_会员信息修改->setEnabled(true);
    u.按钮_注销会员->setEnabled(true);
    u.编辑框_入名称->setText(m.name);
    u.编辑框_入手机号->setText(m.phone);
    setCurrentMemberRecord(m.id);
    m_recognised = {m.listCells.value(0) /* "会员卡号" */, m.type};
    u.按钮_刷积分->setEnabled(true);
    u.编辑框_刷积分->setEnabled(true);
    struct TypeView {
        const QString& type;
        const char* welcome;
        int item;
        bool countBox;
    };
    // A type matching none of the three rows leaves the type box and count box as they were and
    // keeps the general welcome text.
    const TypeView views[] = {{members::kCountCard, "欢迎次卡会员充值", 0, true},
                              {members::kStoredValueCard, "欢迎储蓄卡会员充值", 1, false},
                              {members::kUnlimitedCard, "欢迎无限卡会员充值", 2, false}};
    for (const TypeView& v : views) {
        if (m.type != v.type)
            continue;
        u.透明标签_会员加载数据->setText(QString::fromUtf8(v.welcome));
        u.组合框_入类型->setCurrentIndex(v.item);
        u.编辑框_充值次数->setEnabled(v.countBox);
        (v.countBox ? u.编辑框_充值次数 : u.编辑框_入金额)->setFocus();
    }
    u.按钮_添加会员->setText(kTopUpCaption);
    // Any gender other than "男" selects the second item.
    u.组合框_入性别->setCurrentIndex(m.gender == QStringLiteral("男") ? 0 : 1);
    m_list->appendRow(QStringLiteral("0"), m.listCells);
    // The points pass through a number and back, so the label shows them in the program's number
    // format.
    u.透明标签_积分->setText(numberToText(textToNumber(m.points)));
}

void AddPage::showUnknownCard(int count) {
    Ui::AddPage& u = *m_ui;
    // The scan went through every record without a match.
    u.进度条1->setValue(count);
    u.透明标签_会员加载数据->setText(QStringLiteral("欢迎新会员加入"));
    u.按钮_添加会员->setText(kAddCaption);
    u.编辑框_入名称->clear();
    u.编辑框_入手机号->clear();
    u.编辑框_入金额->clear();
    // Index -1 leaves the type box blank, which the empty-type check in addOrTopUp then refuses.
    u.组合框_入类型->setCurrentIndex(-1);
    u.编辑框_充值次数->clear();
    u.按钮_添加会员->setEnabled(true);
    u.按钮_会员信息修改->setEnabled(false);
    u.按钮_注销会员->setEnabled(false);
}

// --- card type, reset -------------------------------------------------------------------------

void AddPage::selectCardType() {
    Ui::AddPage& u = *m_ui;
    // A top-up credits what the member's stored type holds; a type chosen meanwhile is only
    // stored by a modification, so the count box keeps following the stored type.
    if (typeForCounts() == members::kCountCard) {
        u.编辑框_充值次数->setEnabled(true);
        u.编辑框_充值次数->setFocus();
    } else {
        u.编辑框_充值次数->setEnabled(false);
        u.编辑框_入金额->setFocus();
    }
}

// The points box and the button's caption are left alone; callers set the caption themselves.
void AddPage::resetAddPage() {
    Ui::AddPage& u = *m_ui;
    input::clearIfFilled(u.编辑框_入会卡号);
    input::clearIfFilled(u.编辑框_入名称);
    input::clearIfFilled(u.编辑框_入手机号);
    u.组合框_入类型->setCurrentIndex(-1);
    input::clearIfFilled(u.编辑框_入金额);
    input::clearIfFilled(u.编辑框_充值次数);
}

// --- add or top up ----------------------------------------------------------------------------

QString AddPage::typeForCounts() const {
    const Ui::AddPage& u = *m_ui;
    const bool topUp =
        u.按钮_添加会员->text() == kTopUpCaption && u.编辑框_入会卡号->text() == m_recognised.card;
    return topUp ? m_recognised.type : u.组合框_入类型->currentText();
}

// The amount is checked alone first, then with the type and visits; a failure focuses the amount
// box if the amount alone failed, the count box otherwise. An empty limit question means no
// confirmation is asked.
bool AddPage::checkTypedNumbers(const members::NewMember& typed) {
    Ui::AddPage& u = *m_ui;
    // A new member's fields keep the text as typed; only its meaning is checked here.
    const ledger::Outcome amount = ledger::checkTypedNumbers(QString(), QString(), typed.amount);
    const ledger::Outcome both =
        amount.done() ? ledger::checkTypedNumbers(typeForCounts(), typed.visits, typed.amount) : amount;
    if (!both.done()) {
        showMessage(this, ledger::outcomeText(both), MessageIcon::Error);
        (amount.done() ? u.编辑框_充值次数 : u.编辑框_入金额)->setFocus();
        return false;
    }
    const QString question = members::amountLimitQuestion(typed.amount);
    return question.isEmpty() || askOkCancel(this, question, MessageIcon::Question);
}

// Missing and Damaged get the default icon, OutcomeUnknown a warning, and every other failure an
// error icon.
void AddPage::showOutcome(const ledger::Outcome& o) {
    switch (o.result) {
    case ledger::Result::Done:
        return;
    case ledger::Result::Missing:
    case ledger::Result::Damaged:
        showMessage(this, ledger::outcomeText(o));
        return;
    case ledger::Result::OutcomeUnknown:
        showMessage(this, ledger::outcomeText(o), MessageIcon::Warning);
        return;
    default:
        showMessage(this, ledger::outcomeText(o), MessageIcon::Error);
        return;
    }
}

bool AddPage::writeNewMember(const members::NewMember& member) {
    const ledger::Outcome o = ledger::addMember(memberStorage(), member);
    if (o.done())
        m_scans->showSuccess(members::newMemberSummary(member));
    else
        showOutcome(o);
    return o.done();
}

void AddPage::addOrTopUp() {
    // Settling first means the mode and fields read below come from the last finished check.
    settleCardChecks();
    Ui::AddPage& u = *m_ui;
    members::NewMember typed;
    typed.card = u.编辑框_入会卡号->text();
    typed.name = u.编辑框_入名称->text();
    typed.gender = u.组合框_入性别->currentText();
    typed.phone = u.编辑框_入手机号->text();
    typed.type = u.组合框_入类型->currentText();
    typed.visits = u.编辑框_充值次数->text();
    typed.amount = u.编辑框_入金额->text();

    struct Check {
        bool failed;
        const char* message;
        QWidget* focus;
    };
    // Checks run in order and only the first failing one is shown; the visits check applies only
    // where typeForCounts, without spaces, is the count card.
    const Check checks[] = {
        {isBlank(typed.card), "卡号不能为空！", nullptr},
        {isBlank(typed.name), "名称不能为空！", nullptr},
        {isBlank(typed.phone), "电话号不能为空！", nullptr},
        {isBlank(typed.type), "卡类型不能为空！", nullptr},
        {withoutSpaces(typeForCounts()) == members::kCountCard && isBlank(typed.visits), "充值次数不能为空！",
         u.编辑框_充值次数},
        {isBlank(typed.amount), "充值金额不能为空！", u.编辑框_入金额},
    };
    for (const Check& c : checks) {
        if (!c.failed)
            continue;
        showMessage(this, QString::fromUtf8(c.message), MessageIcon::Error);
        if (c.focus)
            c.focus->setFocus();
        return;
    }

    if (!checkTypedNumbers(typed))
        return;

    // The caption, not a fresh lookup, decides between adding and topping up.
    if (u.按钮_添加会员->text() != kTopUpCaption) {
        // New-member mode: the last check found no member with this number.
        typed.operatorName = loggedInOperator();
        typed.signUp = u.编辑框_入时间->text();
        if (!writeNewMember(typed))
            return;
        u.编辑框_入会卡号->setFocus();
        resetAddPage();
        startListLoad();
        return;
    }

    // The top-up is given both the recognised identity and the typed card; MemberChanged means
    // they no longer match.
    const ledger::Outcome result = ledger::topUp(memberStorage(), currentMemberRecord(), typed.card,
                                                 typed.visits, typed.amount, loggedInOperator());
    switch (result.result) {
    case ledger::Result::Done:
        resetAddPage();
        u.按钮_添加会员->setText(kAddCaption);
        u.透明标签_积分->clear();
        m_scans->showSuccess(QStringLiteral("充值成功"));
        // The reload passes the topped-up member so the loader can treat it as the changed one.
        startListLoad(currentMemberRecord());
        return;
    case ledger::Result::MemberChanged:
        break;
    default:
        showOutcome(result);
        return;
    }

    // The card box no longer shows the recognised member's number.
    if (!askOkCancel(this, kCardChangedQuestion, MessageIcon::Warning)) {
        resetAddPage();
        u.按钮_添加会员->setText(kAddCaption);
        return;
    }
    // Confirming adds the typed values as a new member.
    u.按钮_添加会员->setText(kAddCaption);
    typed.operatorName = loggedInOperator();
    typed.signUp = u.编辑框_入时间->text();
    if (!writeNewMember(typed))
        return;
    resetAddPage();
}

// --- points redemption ------------------------------------------------------------------------

void AddPage::redeemPoints() {
    settleCardChecks();
    Ui::AddPage& u = *m_ui;
    // Outside top-up mode the button does nothing and shows nothing.
    if (u.按钮_添加会员->text() != kTopUpCaption)
        return;
    const ledger::Outcome o =
        ledger::redeem(memberStorage(), currentMemberRecord(), u.编辑框_入会卡号->text(),
                       u.编辑框_刷积分->text(), loggedInOperator());
    switch (o.result) {
    case ledger::Result::Done:
        break;
    case ledger::Result::MemberChanged:
        showMessage(this, QStringLiteral("操作不当 兑换失败"));
        return;
    case ledger::Result::NotEnoughPoints:
    case ledger::Result::NegativePoints:
        showMessage(this, ledger::outcomeText(o));
        return;
    default:
        showOutcome(o);
        return;
    }
    // Every box is cleared, the points box included, and the page goes back to add mode.
    u.编辑框_入会卡号->clear();
    u.编辑框_入名称->clear();
    u.编辑框_入手机号->clear();
    u.组合框_入类型->setCurrentIndex(-1);
    u.编辑框_入金额->clear();
    u.编辑框_充值次数->clear();
    u.编辑框_刷积分->clear();
    u.按钮_添加会员->setText(kAddCaption);
    u.透明标签_积分->clear();
    // The list is reloaded synchronously, so it already shows the redemption when the message
    // appears.
    loadMemberListNow();
    showMessage(this, QStringLiteral("兑换成功"));
}

} // namespace quorvel
