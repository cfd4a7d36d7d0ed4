/*
 * Two windows for operator management. UsersLoginWindow takes a name and password and, for an
 * administrator, opens UsersWindow, which lists, adds, changes and removes operators. Each step
 * asks serverstart::current() whether a server storage is installed, then works either on it or on
 * the local operator table in RecordStore. UsersWindow keeps the list it last read in m_operators
 * and the matching identities in m_ids, both indexed by table row. Writes name an operator by its
 * identity, and the storage repeats the last-administrator check inside its write. Closing the
 * management window closes the store's tables and emits the login window's finished.
 */
#include "app/UsersWindow.h"

#include "app/ServerStart.h"
#include "config/Dialogs.h"
#include "members/InputFilters.h"
#include "server/ServerStorage.h"
#include "store/RecordStore.h"
#include "text/Gbk.h"
#include "text/Numbers.h"
#include "text/PasswordHash.h"
#include "ui_UsersLoginWindow.h"
#include "ui_UsersWindow.h"

#include <QCloseEvent>
#include <QFile>
#include <QHeaderView>
#include <QTimer>

namespace quorvel {

namespace {

// Names and passwords are capped in GBK bytes, both while typing and when saving; 50 bytes hold 25
// two-byte characters.
constexpr int kMaxBytes = 50;

const QString kUnknownOperator =
    QStringLiteral("管理员名称与密码错误\r\n\r\n     请重新输入！！！\r\n\r\n或者联系超级管理员添加新管理员");
const QString kWriteFailed = QStringLiteral("数据库写入失败，本次操作未保存");
const QString kKeepOneAdministrator = QStringLiteral("至少要保留一位拥有管理员权限的管理员");
const QString kLastRightText = QStringLiteral("，不能取消最后一位管理员的权限");
const QString kLastRemovalText = QStringLiteral("，不能删除最后一位管理员");
const QString kOperatorGone = QStringLiteral("所选管理员已被其他程序删除，本次操作未保存");

// The login comparison on the server's operators: the first of that name decides; a plain
// password of an earlier version becomes its hash once it was verified.
operators::CredentialCheck serverCredentials(server::ServerStorage& server, const QString& name,
                                             const QString& typed) {
    // A read that is not Ready returns the default UnknownName outcome, so the login answers an
    // unreadable server as an unknown name.
    operators::CredentialCheck check;
    QList<storage::Operator> all;
    if (server.readOperators(&all) != storage::Open::Ready)
        return check;
    for (int i = 0; i < all.size(); ++i) {
        const storage::Operator& op = all[i];
        if (op.name != name)
            continue;
        // record is 1-based, like the local table's, so both paths give the same CredentialCheck.
        // For the server the plain-to-hash upgrade happens here, while for the local table
        // checkLogin does it.
        check.record = i + 1;
        check.op = {op.name, op.password, op.administrator};
        const bool accepted = password::verify(op.password, typed);
        check.outcome = accepted ? operators::Credential::Accepted : operators::Credential::WrongPassword;
        if (accepted && !password::isHash(op.password)) {
            const QString hashed = password::hash(typed);
            if (!hashed.isEmpty())
                server.replaceOperatorPassword(op, hashed);
        }
        return check;
    }
    return check;
}

} // namespace

// ---- login ----

UsersLoginWindow::UsersLoginWindow() : m_ui(std::make_unique<Ui::UsersLoginWindow>()) {
    m_ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/app/quorvel.svg")));
    connect(m_ui->按钮_登陆, &QPushButton::clicked, this, [this] { checkLogin(); });
    connect(m_ui->编辑框_登录密码, &QLineEdit::returnPressed, this, [this] { checkLogin(); });
    input::limitGbkBytes(m_ui->编辑框_登录密码, kMaxBytes);
    connect(m_ui->按钮_退出, &QPushButton::clicked, this, [this] { close(); });
    connect(m_ui->组合框_用户名, qOverload<int>(&QComboBox::activated), this,
            [this](int) { m_ui->编辑框_登录密码->setFocus(); });
    if (serverstart::configured()) {
        // The operators are the server's, as the counters' logins are.
        const server::Failure f = serverstart::connect();
        if (f != server::Failure::None) {
            // The failure is shown from a zero-delay timer, so the box opens once the event loop
            // runs rather than during construction. The operator list is still reloaded below.
            QTimer::singleShot(0, this, [this, f] {
                showMessage(this, serverstart::startFailureText(f), MessageIcon::Error);
            });
        }
    }
    reloadOperatorList();
}

UsersLoginWindow::~UsersLoginWindow() = default;

// Returns true when the operators can be read. For the server this follows a successful reconnect.
// Locally, a table that is open and is also the current file, compared case-insensitively, is
// reused. Otherwise every table is closed and the operator table is opened as current. A missing
// file and a failed open each get their own message.
bool UsersLoginWindow::openTable() {
    if (const auto server = serverstart::current()) {
        const server::Failure f = server->connect();
        if (f == server::Failure::None)
            return true;
        showMessage(this, serverstart::startFailureText(f), MessageIcon::Error);
        return false;
    }
    RecordStore& store = RecordStore::instance();
    const QString path = operators::tablePath();
    if (!QFile::exists(path)) {
        showMessage(this, QStringLiteral("数据库文件已丢失"));
        return false;
    }
    if (store.isOpen(path) && store.currentFile().compare(path, Qt::CaseInsensitive) == 0)
        return true;
    store.closeAll();
    if (!store.openReplacingCurrent(path, kTablePassword, operators::fieldList())) {
        showMessage(this, QStringLiteral("数据库文件已损坏"));
        return false;
    }
    return true;
}

// Fills the name box from the server or the local table and leaves no name selected (index -1), so
// the operator must pick one. A missing file or a failed read leaves the box empty without a
// message.
void UsersLoginWindow::reloadOperatorList() {
    if (const auto server = serverstart::current()) {
        m_ui->组合框_用户名->clear();
        QList<storage::Operator> all;
        if (server->readOperators(&all) == storage::Open::Ready)
            for (const storage::Operator& op : all)
                m_ui->组合框_用户名->addItem(op.name);
        m_ui->组合框_用户名->setCurrentIndex(-1);
        return;
    }
    RecordStore& store = RecordStore::instance();
    const QString path = operators::tablePath();
    m_ui->组合框_用户名->clear();
    if (!QFile::exists(path))
        return;
    if (!store.isOpen(path) && !store.openReplacingCurrent(path, kTablePassword, operators::fieldList()))
        return;
    for (const operators::Operator& op : operators::readAll(store))
        m_ui->组合框_用户名->addItem(op.name);
    m_ui->组合框_用户名->setCurrentIndex(-1);
}

void UsersLoginWindow::checkLogin() {
    if (!openTable())
        return;
    // openTable runs before the inputs are checked, so each credential path below reads a
    // reachable table. The name is checked before the password.
    const QString name = m_ui->组合框_用户名->currentText();
    const QString password = m_ui->编辑框_登录密码->text();
    if (name.isEmpty()) {
        showMessage(this, QStringLiteral("请选择管理员"), MessageIcon::Question);
        return;
    }
    if (password.isEmpty()) {
        m_ui->编辑框_登录密码->setFocus();
        showMessage(this, QStringLiteral("请输入密码"), MessageIcon::Error);
        return;
    }
    const auto server = serverstart::current();
    // Both paths return the same CredentialCheck, so the outcomes below are handled once for the
    // server and the local table.
    const operators::CredentialCheck check =
        server ? serverCredentials(*server, name, password)
               : operators::checkCredentials(RecordStore::instance(), name, password);
    switch (check.outcome) {
    case operators::Credential::UnknownName:
        showMessage(this, kUnknownOperator, MessageIcon::Error);
        m_ui->组合框_用户名->setCurrentIndex(-1);
        m_ui->编辑框_登录密码->clear();
        return;
    case operators::Credential::WrongPassword:
        showMessage(this, QStringLiteral("密码不正确"), MessageIcon::Error);
        m_ui->编辑框_登录密码->clear();
        m_ui->编辑框_登录密码->setFocus();
        return;
    case operators::Credential::Accepted:
        // The local plain entry is replaced by its hash only after acceptance. The result is not
        // checked, because a plain entry that stays still logs in.
        if (!server)
            operators::upgradePassword(RecordStore::instance(), check.record, check.op, password);
        break;
    }
    // The right is checked only after the password was accepted.
    if (!check.op.administrator) {
        showMessage(this, QStringLiteral("该管理员没有管理员权限，不能进行用户管理"), MessageIcon::Error);
        m_ui->编辑框_登录密码->clear();
        return;
    }
    m_ui->编辑框_登录密码->clear();
    // The login window hides rather than closes. m_users owns the management window, and its
    // closed signal closes the store's tables and emits finished.
    hide();
    m_users = std::make_unique<UsersWindow>(check.op.name);
    connect(m_users.get(), &UsersWindow::closed, this, [this] {
        RecordStore::instance().closeAll();
        emit finished();
    });
    m_users->show();
    // The prompt appears only when the seed name logs in with the seed password exactly as typed,
    // not after that password was changed.
    if (check.op.name == operators::kSeedName && password == operators::kSeedPassword)
        m_users->offerSeedPasswordChange();
}

void UsersLoginWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // finished is emitted here only when no management window is showing; otherwise the management
    // window's closed signal emits it.
    if (!m_users || !m_users->isVisible()) {
        RecordStore::instance().closeAll();
        emit finished();
    }
}

// ---- management ----

UsersWindow::UsersWindow(const QString& administrator)
    : m_ui(std::make_unique<Ui::UsersWindow>()), m_administrator(administrator) {
    m_ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/app/quorvel.svg")));
    QTableWidget* list = m_ui->列表框_管理员;
    // Three read-only columns hold the 1-based row number, the name and a yes/no text for the
    // right. Single-row selection means selectedRecord sees one row.
    list->setColumnCount(3);
    list->setHorizontalHeaderLabels(
        {QStringLiteral("序号"), QStringLiteral("管理员名称"), QStringLiteral("管理员权限")});
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->verticalHeader()->hide();
    list->setColumnWidth(0, 44);
    list->setColumnWidth(1, 150);
    list->horizontalHeader()->setStretchLastSection(true);
    // The cap is in GBK bytes, refused as typed; the checks on saving stay for text set otherwise.
    for (QLineEdit* box : {m_ui->编辑框_管理员名称, m_ui->编辑框_管理员密码, m_ui->编辑框_确认密码})
        input::limitGbkBytes(box, kMaxBytes);
    // Selecting a row copies that operator's name and right into the edit boxes and clears both
    // password boxes.
    connect(list, &QTableWidget::itemSelectionChanged, this, [this] { showSelected(); });
    connect(m_ui->按钮_添加管理员, &QPushButton::clicked, this, [this] { addOperator(); });
    connect(m_ui->按钮_修改管理员, &QPushButton::clicked, this, [this] { modifyOperator(); });
    connect(m_ui->按钮_删除管理员, &QPushButton::clicked, this, [this] { removeOperator(); });
    connect(m_ui->按钮_关闭, &QPushButton::clicked, this, [this] { close(); });
    m_ui->标签_当前管理员->setText(QStringLiteral("当前登录：") + administrator);
    reload();
}

UsersWindow::~UsersWindow() = default;

void UsersWindow::reload() {
    // m_ids and m_operators are rebuilt together so that table row i, operator i and identity i
    // always belong to the same record. Other methods turn a selected row into record = row + 1
    // and index both lists with record - 1.
    m_ids.clear();
    if (const auto server = serverstart::current()) {
        QList<storage::Operator> all;
        m_operators.clear();
        server->readOperators(&all);
        for (const storage::Operator& op : all) {
            m_operators.append({op.name, op.password, op.administrator});
            m_ids.append(op.id);
        }
    } else {
        m_operators = operators::readAll(RecordStore::instance(), &m_ids);
    }
    QTableWidget* list = m_ui->列表框_管理员;
    list->setRowCount(int(m_operators.size()));
    for (int i = 0; i < m_operators.size(); ++i) {
        list->setItem(i, 0, new QTableWidgetItem(QString::number(i + 1)));
        list->setItem(i, 1, new QTableWidgetItem(m_operators[i].name));
        list->setItem(
            i, 2,
            new QTableWidgetItem(m_operators[i].administrator ? QStringLiteral("有") : QStringLiteral("无")));
    }
}

// Returns 0 when nothing is selected, otherwise the 1-based record of the selected row. Callers
// check it against m_operators.size() before indexing.
int UsersWindow::selectedRecord() const {
    const QList<QTableWidgetItem*> items = m_ui->列表框_管理员->selectedItems();
    return items.isEmpty() ? 0 : items.first()->row() + 1;
}

void UsersWindow::showSelected() {
    const int record = selectedRecord();
    if (record < 1 || record > m_operators.size())
        return;
    m_ui->编辑框_管理员名称->setText(m_operators[record - 1].name);
    m_ui->选择框_管理员权限->setChecked(m_operators[record - 1].administrator);
    m_ui->编辑框_管理员密码->clear();
    m_ui->编辑框_确认密码->clear();
}

// Blank, GBK encodability and the byte cap are checked in that order, each with its own message.
bool UsersWindow::validName(const QString& name) {
    if (isBlank(name)) {
        showMessage(this, QStringLiteral("管理员名称不能为空！"), MessageIcon::Error);
        return false;
    }
    if (!canEncodeGbk(name)) {
        showMessage(this, QStringLiteral("管理员名称含有不能保存的字符"), MessageIcon::Error);
        return false;
    }
    if (gbkLength(name) > kMaxBytes) {
        showMessage(this, QStringLiteral("管理员名称不能超过50个字节（25个汉字）"), MessageIcon::Error);
        return false;
    }
    return true;
}

// With required false, used for a change, two empty boxes mean the password is kept. Text in
// either box goes through every check. Example: password empty and confirmation filled, so isBlank
// stops it.
bool UsersWindow::validNewPassword(const QString& password, const QString& again, bool required) {
    if (password.isEmpty() && again.isEmpty() && !required)
        return true;
    if (isBlank(password)) {
        showMessage(this, QStringLiteral("密码不能为空！"), MessageIcon::Error);
        return false;
    }
    if (!canEncodeGbk(password)) {
        showMessage(this, QStringLiteral("密码含有不能保存的字符"), MessageIcon::Error);
        return false;
    }
    if (gbkLength(password) > kMaxBytes) {
        showMessage(this, QStringLiteral("密码不能超过50个字节"), MessageIcon::Error);
        return false;
    }
    if (password != again) {
        showMessage(this, QStringLiteral("两次输入的密码不一致"), MessageIcon::Error);
        return false;
    }
    return true;
}

// Duplicate names are allowed but must be confirmed, because the login checks only the first
// operator of a name. exceptRecord skips the operator being renamed, and 0 skips nobody.
bool UsersWindow::confirmDuplicateName(const QString& name, int exceptRecord) {
    for (int i = 0; i < m_operators.size(); ++i) {
        if (i + 1 != exceptRecord && m_operators[i].name == name) {
            return askOkCancel(this,
                               QStringLiteral("已有同名的管理员“%1”，登录时只核对第一个同名的管理员。\r\n"
                                              "确定仍要使用这个名称吗？")
                                   .arg(name),
                               MessageIcon::Warning);
        }
    }
    return true;
}

// Returns true when the change was refused or failed, after saying why. lastAdministrator is
// appended to the keep-one text, for example kLastRightText for a demotion.
bool UsersWindow::showRefusal(storage::OperatorChange outcome, const QString& lastAdministrator) {
    switch (outcome) {
    case storage::OperatorChange::Done:
        return false;
    case storage::OperatorChange::Gone:
        showMessage(this, kOperatorGone, MessageIcon::Error);
        break;
    case storage::OperatorChange::LastAdministrator:
        showMessage(this, kKeepOneAdministrator + lastAdministrator, MessageIcon::Error);
        break;
    case storage::OperatorChange::Failed:
        showMessage(this, kWriteFailed, MessageIcon::Error);
        break;
    }
    // What is stored now, whoever changed it.
    reload();
    return true;
}

bool UsersWindow::changeRecord(int record, const QString& name, const QString* password, bool administrator) {
    // Only the hash is stored; made before the write, so that nobody waits on the table for it.
    const QString hashed = password ? password::hash(*password) : QString();
    if (password && hashed.isEmpty()) {
        showMessage(this, kWriteFailed, MessageIcon::Error);
        return false;
    }
    // record 0 means adding. Any record above 0 is the 1-based row being changed.
    if (record > 0) {
        // The operator recognised by its identity, never by a position another program may
        // have moved; the last administrator is kept by the check inside the write.
        const qint64 id = record <= m_ids.size() ? m_ids[record - 1] : 0;
        const auto server = serverstart::current();
        const storage::OperatorChange outcome =
            server ? server->changeOperator(
                         id, name, password ? std::optional<QString>(hashed) : std::nullopt, administrator)
                   : operators::changeOperator(RecordStore::instance(), id, name,
                                               password ? &hashed : nullptr, administrator);
        return !showRefusal(outcome, kLastRightText);
    }
    if (const auto server = serverstart::current()) {
        // The new operator is handed to the server with identity 0.
        storage::Operator added{0, name, hashed, administrator};
        if (!server->addOperator(added)) {
            showMessage(this, kWriteFailed, MessageIcon::Error);
            return false;
        }
        return true;
    }
    RecordStore& store = RecordStore::instance();
    RecordStore::Transaction tx(store);
    // The blank record, its fields and the commit run in one transaction. It is rolled back if any
    // step fails, so no half-written operator remains.
    bool ok = store.addBlankRecord() && store.writeField(operators::kFieldName, name);
    if (password)
        ok = ok && store.writeField(operators::kFieldPassword, hashed);
    ok = ok && store.writeFlag(operators::kFieldRight, administrator) && tx.commit();
    if (!ok) {
        tx.rollback();
        showMessage(this, kWriteFailed, MessageIcon::Error);
    }
    return ok;
}

void UsersWindow::addOperator() {
    const QString name = m_ui->编辑框_管理员名称->text();
    const QString password = m_ui->编辑框_管理员密码->text();
    // Adding requires a password, so required is true here.
    if (!validName(name) || !validNewPassword(password, m_ui->编辑框_确认密码->text(), true))
        return;
    if (!confirmDuplicateName(name, 0))
        return;
    if (!changeRecord(0, name, &password, m_ui->选择框_管理员权限->isChecked()))
        return;
    // Only the password boxes are cleared, so the name and the right stay filled for another
    // entry.
    reload();
    m_ui->编辑框_管理员密码->clear();
    m_ui->编辑框_确认密码->clear();
    showMessage(this, QStringLiteral("管理员添加成功"));
}

void UsersWindow::modifyOperator() {
    const int record = selectedRecord();
    if (record < 1 || record > m_operators.size()) {
        showMessage(this, QStringLiteral("请先在列表中选择一位管理员"), MessageIcon::Information);
        return;
    }
    const QString name = m_ui->编辑框_管理员名称->text();
    const QString password = m_ui->编辑框_管理员密码->text();
    const bool administrator = m_ui->选择框_管理员权限->isChecked();
    if (!validName(name) || !validNewPassword(password, m_ui->编辑框_确认密码->text(), false))
        return;
    // This check on the list in memory gives a message at once. The storage repeats it inside the
    // write against what is stored at that moment.
    if (!administrator && m_operators[record - 1].administrator &&
        operators::administratorCount(m_operators) <= 1) {
        showMessage(this, kKeepOneAdministrator + kLastRightText, MessageIcon::Error);
        return;
    }
    // Keeping the same name skips the duplicate question.
    if (name != m_operators[record - 1].name && !confirmDuplicateName(name, record))
        return;
    // An empty password box passes null, so the stored password is kept.
    if (!changeRecord(record, name, password.isEmpty() ? nullptr : &password, administrator))
        return;
    // Before reload, m_operators still holds the old name. Renaming the logged-in operator
    // therefore updates m_administrator, which removeOperator later compares against.
    if (m_operators[record - 1].name == m_administrator)
        m_administrator = name;
    reload();
    // Selecting the same row after reload refills the edit boxes through showSelected.
    m_ui->列表框_管理员->selectRow(record - 1);
    showMessage(this, QStringLiteral("管理员信息修改成功"));
}

void UsersWindow::removeOperator() {
    const int record = selectedRecord();
    if (record < 1 || record > m_operators.size()) {
        showMessage(this, QStringLiteral("请先在列表中选择一位管理员"), MessageIcon::Information);
        return;
    }
    const operators::Operator& op = m_operators[record - 1];
    if (op.administrator && operators::administratorCount(m_operators) <= 1) {
        showMessage(this, kKeepOneAdministrator + kLastRemovalText, MessageIcon::Error);
        return;
    }
    // The logged-in operator is recognised by name, so any operator sharing that name is refused
    // as well.
    if (op.name == m_administrator) {
        showMessage(this, QStringLiteral("不能删除当前登录的管理员"), MessageIcon::Error);
        return;
    }
    if (!askOkCancel(this, QStringLiteral("确定要删除管理员“%1”吗？").arg(op.name), MessageIcon::Question))
        return;
    // The operator recognised by its identity; the last administrator kept inside the write.
    const qint64 id = record <= m_ids.size() ? m_ids[record - 1] : 0;
    const auto server = serverstart::current();
    if (showRefusal(server ? server->removeOperator(id)
                           : operators::removeOperator(RecordStore::instance(), id),
                    kLastRemovalText))
        return;
    reload();
    m_ui->编辑框_管理员名称->clear();
    showMessage(this, QStringLiteral("管理员已删除"));
}

void UsersWindow::offerSeedPasswordChange() {
    // On OK, the first row with the seed name is selected, which fills its name and right through
    // showSelected. The cursor goes to the password box, and the change itself is left to
    // modifyOperator.
    if (!askOkCancel(
            this,
            QStringLiteral("您正在使用初始管理员“QELV软件”和初始密码登录，任何人都能用它进入软件。\r\n"
                           "请立即修改密码。\r\n立即修改点击【确定】否则点击【取消】"),
            MessageIcon::Warning))
        return;
    for (int i = 0; i < m_operators.size(); ++i) {
        if (m_operators[i].name == operators::kSeedName) {
            m_ui->列表框_管理员->selectRow(i);
            break;
        }
    }
    m_ui->编辑框_管理员密码->setFocus();
}

void UsersWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // closed makes the login window close the store's tables and emit finished.
    emit closed();
}

} // namespace quorvel
