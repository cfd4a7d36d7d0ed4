#include "members/SwipePage.h"

#include "config/Dialogs.h"
#include "config/Settings.h"
#include "members/AmountChecks.h"
#include "members/History.h"
#include "members/HistoryWindow.h"
#include "members/InputFilters.h"
#include "members/Ledger.h"
#include "members/LocalStorage.h"
#include "members/MemberConfirmation.h"
#include "members/MemberListModel.h"
#include "members/MemberQuery.h"
#include "members/MemberTable.h"
#include "members/MemberWorker.h"
#include "members/ScanInput.h"
#include "members/Session.h"
#include "text/CardNumbers.h"
#include "text/Numbers.h"

#include "ui_SwipePage.h"

#include <mutex>

namespace quorvel {

using namespace members;

namespace {

const QString kSwipeDone = QStringLiteral("刷卡成功");
// The two paths word the same refusal differently; each keeps its own.
const QString kAutoVisitsUsedUp = QStringLiteral("会员充值的次数已用完 \r\n\r\n 请尽快充值\r\n\r\n方便您今后使用");
const QString kManualVisitsUsedUp = QStringLiteral("会员充值的次数已用完  请尽快充值\r\n\r\n方便您今后使用");
const QString kChooseManual = QStringLiteral("刷金额 请选择手动");
constexpr int kQueryByCard = 0;

QString notFoundText(const QString& card) {
    return QStringLiteral("卡号“%1”没有对应的会员").arg(card);
}

} // namespace

// Lets the query on the worker hand its steps to the page for as long as the page exists.
struct SwipePage::Relay {
    std::mutex mutex;
    SwipePage* page = nullptr;

    void post(std::function<void(SwipePage&)> step) {
        std::lock_guard guard(mutex);
        if (!page)
            return;
        SwipePage* target = page;
        MemberWorker::toGui(target, [target, step = std::move(step)] {
            target->queueQueryStep([target, step] { step(*target); });
        });
    }
};

SwipePage::SwipePage(QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::SwipePage>()), m_relay(std::make_shared<Relay>()) {
    m_ui->setupUi(this);
    m_relay->page = this;

    m_list = new MemberListModel(MemberListModel::Kind::SwipeList, this);
    m_list->attachTo(m_ui->超级列表框_刷卡);

    // The card-number box takes a pasted number too.
    input::installCardNumberInput(m_ui->编辑框_刷卡号,
                                  [this](const QString& refused) { m_scans->refuseCardInput(refused); });
    input::installCardNumberInput(
        m_ui->编辑框_查询内容, [this](const QString& refused) { m_scans->refuseCardInput(refused); },
        [this] { return m_ui->组合框_会员信息查询类型->currentIndex() == kQueryByCard; });
    input::installNumberInput(m_ui->编辑框_刷去金额, NumberKind::Money);
    // Both are compared with stored fields: GBK text of at most a field's length.
    input::limitGbkBytes(m_ui->编辑框_刷卡号, kFieldLength);
    input::limitGbkBytes(m_ui->编辑框_查询内容, kFieldLength);
    for (QWidget* box : {static_cast<QWidget*>(m_ui->编辑框_刷去金额), static_cast<QWidget*>(m_ui->编辑框_刷会员名称),
                         static_cast<QWidget*>(m_ui->编辑框_刷手机号), static_cast<QWidget*>(m_ui->编辑框_刷卡类型),
                         static_cast<QWidget*>(m_ui->编辑框_刷卡次数)})
        input::installPasteBlock(box);

    // Installed after the boxes' own filters, so it sees each key first.
    m_scans = new ScanInput(
        this, m_ui->编辑框_刷卡号, [this] { swipeLookup(); }, m_ui->标签_刷卡提示);
    m_scans->watchBox(m_ui->编辑框_刷去金额);

    connect(m_ui->编辑框_刷卡号, &QLineEdit::returnPressed, this, &SwipePage::swipeLookup);
    connect(m_ui->编辑框_刷去金额, &QLineEdit::returnPressed, this, &SwipePage::manualSwipe);
    connect(m_ui->按钮_手动刷卡, &QPushButton::clicked, this, &SwipePage::manualSwipe);
    connect(m_ui->选择框_自动刷卡, &QCheckBox::clicked, this, &SwipePage::onAutoSwipeClicked);
    connect(m_ui->按钮_会员信息查询, &QPushButton::clicked, this, &SwipePage::memberQuery);
    connect(m_ui->编辑框_查询内容, &QLineEdit::returnPressed, this, &SwipePage::memberQuery);
    connect(m_ui->组合框_会员信息查询类型, &QComboBox::activated, this,
            [this] { m_ui->编辑框_查询内容->setFocus(); });
    connect(m_ui->按钮_消费明细, &QPushButton::clicked, this, [this] {
        HistoryWindow window(m_ui->编辑框_刷卡号->text());
        window.exec();
    });
    m_ui->组合框_会员信息查询类型->setCurrentIndex(0);
}

SwipePage::~SwipePage() {
    {
        std::lock_guard guard(m_relay->mutex);
        m_relay->page = nullptr;
    }
    MemberWorker::instance().cancel(MemberWorker::Kind::Query);
}

void SwipePage::onAutoSwipeClicked(bool checked) {
    settings::saveFlag(this, settings::kAutoSwipe, checked);
}

void SwipePage::fillMemberBoxes(const storage::Member& member) {
    m_ui->编辑框_刷会员名称->setText(member.name);
    m_ui->编辑框_刷手机号->setText(member.phone);
    m_ui->编辑框_刷卡类型->setText(member.type);
}

void SwipePage::clearMemberBoxes() {
    // After a done charge only the card box holds anything.
    for (QLineEdit* box : {m_ui->编辑框_刷卡号, m_ui->编辑框_刷会员名称, m_ui->编辑框_刷手机号, m_ui->编辑框_刷卡类型})
        input::clearIfFilled(box);
}

void SwipePage::appendSwipeRow(double value, const QStringList& cells) {
    m_list->appendRow(numberToText(value), cells);
}

void SwipePage::swipeLookup() {
    storage::Storage& storage = memberStorage();
    const QString card = m_ui->编辑框_刷卡号->text();
    QLineEdit* amountBox = m_ui->编辑框_刷去金额;
    if (m_ui->选择框_自动刷卡->isChecked()) {
        // Found and charged in one go: a count card is charged at once, a money card only shown.
        const ledger::SwipeOutcome swiped = ledger::swipeCard(
            storage, {card, m_ui->编辑框_刷卡次数->text(), QString(), false, loggedInOperator()});
        const ledger::Outcome& o = swiped.outcome;
        if (!startSwipe(o, card))
            return;
        if (o.result != ledger::Result::NotCharged) {
            if (!showVisitsCharge(o, kAutoVisitsUsedUp))
                return;
            m_scans->showSuccess(kSwipeDone);
            clearMemberBoxes();
            amountBox->setFocus();
        } else {
            fillMemberBoxes(o.member);
            amountBox->setEnabled(true);
            // Off for this window only: the stored setting keeps what the operator chose.
            m_ui->选择框_自动刷卡->setChecked(false);
            showMessage(this, kChooseManual, MessageIcon::Question);
            amountBox->setFocus();
        }
        appendSwipeRow(swiped.position, ledger::swipeListCells(o.member));
        return;
    }

    // A lookup only: every member with this number, the boxes ending at the last one. Each match
    // is found and read at once, and tells whether another follows. The first lookup opens the
    // table too: a table that cannot be used is told before the list is touched.
    storage::Lookup lookup = storage.findMember(storage::Key::Card, card);
    if (lookup.open != storage::Open::Ready) {
        showMessage(this, openFailureText(lookup.open));
        return;
    }
    m_list->clear();
    m_scans->say(QString());
    while (lookup.found) {
        const storage::Member& m = lookup.found->member;
        fillMemberBoxes(m);
        if (m.type == kCountCard) {
            amountBox->setEnabled(false);
        } else {
            amountBox->setEnabled(true);
            amountBox->setFocus();
        }
        appendSwipeRow(lookup.found->position, ledger::swipeListCells(m));
        if (lookup.nextPosition == 0)
            break;
        lookup = storage.findMember(storage::Key::Card, card, lookup.nextPosition);
        if (lookup.open != storage::Open::Ready) {
            // Unreadable now (a server gone away): no "not found" for a card never looked at.
            showMessage(this, openFailureText(lookup.open));
            return;
        }
    }
    if (m_list->rowCount() == 0)
        m_scans->say(notFoundText(card));
}

bool SwipePage::startSwipe(const ledger::Outcome& o, const QString& card) {
    // A table that cannot be used is told before the list is touched.
    if (o.result == ledger::Result::Missing || o.result == ledger::Result::Damaged) {
        showMessage(this, ledger::outcomeText(o));
        return false;
    }
    m_list->clear();
    m_scans->say(QString());
    if (o.result == ledger::Result::UnknownCard) {
        m_scans->say(notFoundText(card));
        return false;
    }
    return true;
}

void SwipePage::manualSwipe() {
    // Asked before the store is touched: a question must not wait with the store's lock held.
    QLineEdit* amountBox = m_ui->编辑框_刷去金额;
    if (!m_ui->选择框_自动刷卡->isChecked() && amountBox->isEnabled()) {
        const QString question = amountLimitQuestion(amountBox->text());
        if (!question.isEmpty() && !askOkCancel(this, question, MessageIcon::Question))
            return;
    }
    m_scans->say(QString());
    storage::Storage& storage = memberStorage();
    if (m_ui->选择框_自动刷卡->isChecked()) {
        const storage::Open opened = storage.openMembers();
        if (opened != storage::Open::Ready)
            showMessage(this, openFailureText(opened));
        return;
    }
    const QString card = m_ui->编辑框_刷卡号->text();
    const ledger::SwipeOutcome swiped = ledger::swipeCard(
        storage, {card, m_ui->编辑框_刷卡次数->text(), amountBox->text(), true, loggedInOperator()});
    const ledger::Outcome& o = swiped.outcome;
    if (!startSwipe(o, card))
        return;
    if (o.member.type == kCountCard) {
        if (!showVisitsCharge(o, kManualVisitsUsedUp))
            return;
        clearMemberBoxes();
    } else {
        if (!showMoneyCharge(o))
            return;
        clearMemberBoxes();
        input::clearIfFilled(amountBox);
    }
    m_ui->编辑框_刷卡号->setFocus();
    m_scans->showSuccess(kSwipeDone);
    appendSwipeRow(swiped.position, ledger::swipeListCells(o.member));
}

bool SwipePage::showVisitsCharge(const ledger::Outcome& o, const QString& usedUp) {
    if (o.result != ledger::Result::VisitsUsedUp)
        m_ui->编辑框_刷去金额->setEnabled(false);
    showChargeRefusal(o, usedUp);
    return o.done();
}

bool SwipePage::showMoneyCharge(const ledger::Outcome& o) {
    switch (o.result) {
    case ledger::Result::Malformed:
    case ledger::Result::NotExact:
    case ledger::Result::BalanceShort:
    case ledger::Result::AmountMissing:
        break;
    default:
        // The amount was one to charge: the box takes the next one.
        m_ui->编辑框_刷去金额->setEnabled(true);
        break;
    }
    showChargeRefusal(o, QString());
    return o.done();
}

void SwipePage::showChargeRefusal(const ledger::Outcome& o, const QString& visitsUsedUp) {
    using ledger::Result;
    if (o.done())
        return;
    // The member the charge was meant for, beside the refusal (a done charge clears the boxes).
    fillMemberBoxes(o.member);
    switch (o.result) {
    case Result::Done:
        return;
    case Result::VisitsUsedUp:
        showMessage(this, visitsUsedUp);
        clearMemberBoxes();
        return;
    case Result::BalanceShort:
        showMessage(this, ledger::outcomeText(o));
        clearMemberBoxes();
        input::clearIfFilled(m_ui->编辑框_刷去金额);
        return;
    case Result::WriteFailed:
    case Result::HistoryDamaged:
        showMessage(this, ledger::outcomeText(o), MessageIcon::Error);
        return;
    case Result::OutcomeUnknown:
        showMessage(this, ledger::outcomeText(o), MessageIcon::Warning);
        return;
    default:
        // Plain, as every refusal of this page.
        showMessage(this, ledger::outcomeText(o));
        return;
    }
}

void SwipePage::memberQuery() {
    // The task sees the kind and the text as they are now, never the widgets.
    const int kind = m_ui->组合框_会员信息查询类型->currentIndex();
    const QString text = m_ui->编辑框_查询内容->text();
    // A name typed before the kind was switched to card numbers is no card number.
    const CardProblem problem =
        kind == kQueryByCard ? cardNumberProblem(text, kFieldLength) : CardProblem::None;
    if (problem != CardProblem::None) {
        m_scans->say(cardRefusalText(problem), text);
        return;
    }
    std::shared_ptr<Relay> relay = m_relay;
    MemberWorker::instance().post(MemberWorker::Kind::Query, [relay, kind, text](const std::atomic<bool>& cancelled) {
        runMemberQuery(kind, text, cancelled, [relay](QueryStep step) {
            relay->post([step = std::move(step)](SwipePage& page) {
                Ui::SwipePage& ui = page.ui();
                switch (step.kind) {
                case QueryStep::Message:
                    showMessage(&page, step.text, step.icon);
                    break;
                case QueryStep::Start:
                    page.swipeList().clear();
                    ui.透明标签_会员刷卡加载->setText(step.text);
                    ui.进度条2->setValue(0);
                    break;
                case QueryStep::Found:
                    ui.透明标签_会员刷卡加载->setText(step.text);
                    ui.进度条2->setMaximum(step.recordCount);
                    ui.进度条2->setValue(step.recordCount);
                    page.appendSwipeRow(step.record - 1, step.cells);
                    break;
                case QueryStep::NotFound:
                    ui.进度条2->setMaximum(step.recordCount);
                    ui.进度条2->setValue(step.recordCount);
                    showMessage(&page, step.text, step.icon);
                    break;
                }
            });
        });
    });
    m_ui->编辑框_刷卡号->setFocus();
}

void SwipePage::queueQueryStep(std::function<void()> step) {
    m_querySteps.push_back(std::move(step));
    runQueryStepsInOrder();
}

void SwipePage::runQueryStepsInOrder() {
    // A step showing a message box runs an event loop; steps arriving meanwhile wait for it.
    if (m_runningQuerySteps)
        return;
    m_runningQuerySteps = true;
    while (!m_querySteps.empty()) {
        std::function<void()> step = std::move(m_querySteps.front());
        m_querySteps.pop_front();
        step();
    }
    m_runningQuerySteps = false;
}

} // namespace quorvel
