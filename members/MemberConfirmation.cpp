/*
 * Runs the checks that the modification and cancellation windows make before they touch a member.
 * The checks come in a fixed order: the operator table is opened when the storage is local, then
 * the logged-in operator's password and administrator right are checked, then the add page's
 * required boxes, then the member table. confirmUpToMemberTable calls the steps in that order and
 * stops at the first one that fails; each step has already shown its own message. addMemberInstead
 * and resetAfterMemberChange then work on the add page. The first writes the page's values as a
 * new member through the ledger, and the second puts the page back into new-member mode.
 */
#include "members/MemberConfirmation.h"

#include "config/Dialogs.h"
#include "config/RunDirectory.h"
#include "members/AddPage.h"
#include "members/History.h"
#include "members/Ledger.h"
#include "members/LocalStorage.h"
#include "members/Session.h"
#include "store/RecordStore.h"
#include "text/Numbers.h"
#include "text/PasswordHash.h"

#include "ui_AddPage.h"

#include <QDialog>
#include <QFile>
#include <QLineEdit>

#include <optional>

namespace quorvel::members {

namespace {

// Messages from confirmOperatorPassword, one each for an empty password box, a wrong password, and
// no record for the logged-in operator.
const QString kEnterPassword = QStringLiteral("请输入密码");
const QString kWrongPassword = QStringLiteral("密码不正确");
const QString kUnknownOperator =
    QStringLiteral("管理员名称与密码错误\r\n\r\n     请重新输入！！！\r\n\r\n或者联系超级管理员添加新管理员");

// Holds a copy of one operator's name, stored password text and right. The storage's list only
// lives inside the read block, so the records are copied out of it.
struct OperatorRecord {
    QString name;
    QString password;
    bool administrator = false;
};

} // namespace

// The field order and widths that openReplacingCurrent receives when the operator table is opened:
// id, name and password as text of kOperatorTextLength, then the right as a logical field.
QList<FieldDef> operatorFieldList() {
    return {{operatorFields::kId, TextField, kOperatorTextLength},
            {operatorFields::kName, TextField, kOperatorTextLength},
            {operatorFields::kPassword, TextField, kOperatorTextLength},
            {operatorFields::kRight, LogicalField, 0}};
}

// Gives Missing when the file is absent. Gives Ready at once when the operator table is already
// the store's current file, compared without case. Otherwise it opens the table, replacing the
// current one, and gives Damaged when that fails. The store's lock is held from the check through
// the open, so no other thread can change the current table in between.
OpenResult openOperatorTableQuietly() {
    const QString path = runPath(kOperatorTableFile);
    if (!QFile::exists(path))
        return OpenResult::Missing;
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    if (store.isOpen(path)) {
        if (store.currentFile().compare(path, Qt::CaseInsensitive) == 0)
            return OpenResult::Ready;
        // Open beside the current table: its records would not be the ones read. Start afresh.
        store.closeAll();
    }
    return store.openReplacingCurrent(path, kTablePassword, operatorFieldList()) ? OpenResult::Ready
                                                                                 : OpenResult::Damaged;
}

QString operatorsFailureText(storage::Open open) {
    // The storage's own unavailable text wins when it has one. Otherwise the generic open-failure
    // text is used, and any Open other than Missing counts as Damaged.
    const QString own = memberStorage().unavailableText();
    if (!own.isEmpty())
        return own;
    return openFailureText(open == storage::Open::Missing ? OpenResult::Missing : OpenResult::Damaged);
}

bool confirmOperatorPassword(QDialog* window, QLineEdit* password) {
    if (password->text().isEmpty()) {
        password->setFocus();
        showMessage(window, kEnterPassword, MessageIcon::Error);
        return false;
    }
    // Every operator read at once; the comparisons and messages come afterwards.
    QList<OperatorRecord> records;
    {
        QList<storage::Operator> stored;
        const storage::Open opened = memberStorage().readOperators(&stored);
        if (opened != storage::Open::Ready) {
            showMessage(window, operatorsFailureText(opened));
            return false;
        }
        for (const storage::Operator& op : stored)
            records.append({op.name, op.password, op.administrator});
    }
    // With no operator records at all, the result is false and no message is shown.
    if (records.isEmpty())
        return false;

    const QString me = loggedInOperator();
    const QString typed = password->text();
    // Walks the records in order. A record under another name does nothing unless it is the last
    // one; there the unknown-operator message is shown and the window is closed. Example: with
    // records [A, B, me without the right, me with it], the loop confirms at the fourth. With [A,
    // B] and me absent, it closes at B.
    for (qsizetype i = 0; i < records.size(); ++i) {
        const OperatorRecord& r = records[i];
        if (r.name == me) {
            // The first record with the operator's name whose password fails stops the loop at
            // once, so later records of that name are never tried.
            if (!quorvel::password::verify(r.password, typed)) {
                showMessage(window, kWrongPassword, MessageIcon::Error);
                password->clear();
                password->setFocus();
                return false;
            }
            if (r.administrator)
                return true;
            // The right password without the right: a later record of the same name may hold it.
            continue;
        }
        if (i == records.size() - 1) {
            showMessage(window, kUnknownOperator, MessageIcon::Error);
            window->close();
            return false;
        }
    }
    return false;
}

bool checkAddPageFields(QWidget* window, const Ui::AddPage& page, FieldChecks checks) {
    struct Required {
        QString text;
        QString message;
    };
    // The boxes are checked in this order, so only the first blank box's message is shown.
    // Blankness is judged by isBlank.
    QList<Required> required = {
        {page.编辑框_入会卡号->text(), QStringLiteral("卡号不能为空！")},
        {page.编辑框_入名称->text(), QStringLiteral("名称不能为空！")},
        {page.编辑框_入手机号->text(), QStringLiteral("电话号不能为空！")},
    };
    // The card-type box counts as required only with WithCardType.
    if (checks == FieldChecks::WithCardType)
        required.append({page.组合框_入类型->currentText(), QStringLiteral("卡类型不能为空！")});
    for (const Required& r : required) {
        if (isBlank(r.text)) {
            showMessage(window, r.message, MessageIcon::Error);
            return false;
        }
    }
    return true;
}

bool addMemberInstead(AddPage& page, QWidget* parent) {
    Ui::AddPage& ui = page.ui();
    // The button and the card-type box go back to new-member mode before the write, so the page is
    // in that mode whatever the outcome.
    ui.按钮_添加会员->setText(QStringLiteral("添加会员"));
    ui.组合框_入类型->setEnabled(true);

    NewMember typed;
    typed.card = ui.编辑框_入会卡号->text();
    typed.name = ui.编辑框_入名称->text();
    typed.gender = ui.组合框_入性别->currentText();
    typed.phone = ui.编辑框_入手机号->text();
    typed.type = ui.组合框_入类型->currentText();
    typed.visits = ui.编辑框_充值次数->text();
    typed.amount = ui.编辑框_入金额->text();
    typed.operatorName = loggedInOperator();
    typed.signUp = ui.编辑框_入时间->text();
    // ledger::addMember gets every box's text plus the logged-in operator. The write is marked as
    // InsteadOfChange.
    const ledger::Outcome o = ledger::addMember(memberStorage(), typed, NewMemberSource::InsteadOfChange);
    switch (o.result) {
    case ledger::Result::Done:
        // The page is emptied only after a success; a failed write leaves the typed values for
        // another try.
        page.resetAddPage();
        ui.编辑框_入会卡号->setFocus();
        return true;
    // Missing or damaged storage shows the outcome text with the default icon. Every other result
    // that is not Done shows it as an error.
    case ledger::Result::Missing:
    case ledger::Result::Damaged:
        showMessage(parent, ledger::outcomeText(o));
        return false;
    default:
        showMessage(parent, ledger::outcomeText(o), MessageIcon::Error);
        return false;
    }
}

void resetAfterMemberChange(AddPage& page) {
    Ui::AddPage& ui = page.ui();
    page.resetAddPage();
    // Ready for the next new member at once: any card type, and the count box for a count card.
    ui.组合框_入类型->setEnabled(true);
    ui.编辑框_充值次数->setEnabled(true);
    ui.按钮_添加会员->setText(QStringLiteral("添加会员"));
    ui.透明标签_积分->clear();
    ui.编辑框_入会卡号->setFocus();
    // With the page emptied, no member is left for these two buttons to act on.
    ui.按钮_会员信息修改->setEnabled(false);
    ui.按钮_注销会员->setEnabled(false);
}

bool confirmUpToMemberTable(QDialog* window, QLineEdit* password, AddPage& page, FieldChecks checks) {
    storage::Storage& storage = memberStorage();
    // Only local storage gets the operator table opened here; any other storage goes straight to
    // the password check.
    if (dynamic_cast<LocalStorage*>(&storage)) {
        const OpenResult operators = openOperatorTableQuietly();
        if (operators != OpenResult::Ready) {
            showMessage(window, openFailureText(operators));
            return false;
        }
    }
    if (!confirmOperatorPassword(window, password))
        return false;
    if (!checkAddPageFields(window, page.ui(), checks))
        return false;
    const storage::Open members = storage.openMembers();
    // Missing member data closes the window. Damaged data shows the same kind of message but
    // leaves the window open.
    if (members == storage::Open::Missing) {
        showMessage(window, memberDataFailureText(members));
        window->close();
        return false;
    }
    if (members == storage::Open::Damaged) {
        showMessage(window, memberDataFailureText(members));
        return false;
    }
    return true;
}

} // namespace quorvel::members
