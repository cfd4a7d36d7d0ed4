#include "members/ModifyMemberWindow.h"

#include "config/Dialogs.h"
#include "members/AddPage.h"
#include "members/History.h"
#include "members/InputFilters.h"
#include "members/Ledger.h"
#include "members/LocalStorage.h"
#include "members/MemberConfirmation.h"
#include "members/MemberModification.h"
#include "members/MemberTable.h"
#include "members/Session.h"
#include "store/RecordStore.h"

#include "ui_AddPage.h"
#include "ui_ModifyMemberWindow.h"

#include <optional>

namespace quorvel {

using namespace members;

ModifyMemberWindow::ModifyMemberWindow(AddPage& page)
    : QDialog(nullptr), m_ui(std::make_unique<Ui::ModifyMemberWindow>()), m_page(page) {
    m_ui->setupUi(this);
    setWindowModality(Qt::ApplicationModal);
    // Enter in the password box is the confirmation itself, never a second click of a
    // default button.
    m_ui->按钮_确认修改->setAutoDefault(false);
    m_ui->按钮_确认修改->setDefault(false);
    connect(m_ui->按钮_确认修改, &QPushButton::clicked, this, &ModifyMemberWindow::confirm);
    connect(m_ui->编辑框_验证密码, &QLineEdit::returnPressed, this, &ModifyMemberWindow::confirm);
    // Compared with a stored password: GBK text of at most its length.
    input::limitGbkBytes(m_ui->编辑框_验证密码, kOperatorTextLength);
    m_ui->编辑框_验证密码->setFocus();
}

ModifyMemberWindow::~ModifyMemberWindow() = default;

void ModifyMemberWindow::confirm() {
    if (m_confirming)
        return;
    m_confirming = true;
    confirmOnce();
    m_confirming = false;
}

void ModifyMemberWindow::confirmOnce() {
    // The page as the last card check leaves it: the member, the boxes, the buttons.
    m_page.settleCardChecks();
    if (!confirmUpToMemberTable(this, m_ui->编辑框_验证密码, m_page, FieldChecks::WithoutCardType))
        return;
    Ui::AddPage& add = m_page.ui();
    storage::Storage& storage = memberStorage();
    const storage::Open opened = storage.openMembers();
    if (opened != storage::Open::Ready) {
        showMessage(this, openFailureText(opened));
        if (opened == storage::Open::Missing)
            close();
        return;
    }
    // The recognised member, unless the card box no longer names it.
    const qint64 member = currentMemberRecord();
    const QString card = add.编辑框_入会卡号->text();
    const MemberEdit edit{add.编辑框_入名称->text(), add.组合框_入性别->currentText(),
                          add.编辑框_入手机号->text(), add.组合框_入类型->currentText()};
    const ModificationPlan plan = ledger::planModification(storage, member, card, edit);
    ledger::Outcome outcome{
        plan.unreadable ? ledger::Result::Damaged : ledger::Result::MemberChanged, {}, {}, {}, {}};
    if (plan.found) {
        // Visits or money the new type would no longer spend: the operator decides first.
        if (!plan.question.isEmpty() && !askOkCancel(this, plan.question, MessageIcon::Question)) {
            close();
            return;
        }
        outcome = ledger::modify(storage, member, card, edit, loggedInOperator());
    }
    switch (outcome.result) {
    default:
        showMessage(this, ledger::outcomeText(outcome), MessageIcon::Error);
        return;
    case ledger::Result::Done:
        resetAfterMemberChange(m_page);
        showMessage(this, QStringLiteral("会员信息修改成功"));
        close();
        break;
    case ledger::Result::MemberChanged:
        if (askOkCancel(this, kMismatchQuestion, MessageIcon::Error)) {
            close();
            addMemberInstead(m_page, nullptr);
        } else {
            close();
            add.按钮_添加会员->setText(QStringLiteral("添加会员"));
        }
        break;
    }
    m_page.loadMemberListNow();
}

} // namespace quorvel
