/*
 * A settings group box with fields for the database server's connection string, the counter's name
 * and a password that is used only on this page. Test connects with the typed text and shows the
 * answer. Save requires an administrator, checks the setting, tests any non-empty server, and only
 * then stores the counter name and server. The upload and copy buttons call handlers supplied
 * through setTransferHandlers, passing the typed password. Every widget gets an object name, so it
 * can be found by name.
 */
#include "server/ServerSection.h"

#include "config/Dialogs.h"
#include "server/Pg.h"
#include "server/ServerSettings.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSysInfo>

namespace quorvel::server {

namespace {
// Creates a QLineEdit owned by parent and gives it an object name.
QLineEdit* box(QWidget* parent, const QString& name) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    return e;
}
QLabel* label(QWidget* parent, const QString& name, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    return l;
}
} // namespace

// isAdministrator is called at each save, so a later change of operator is taken into account.
ServerSection::ServerSection(QWidget* parent, std::function<bool()> isAdministrator)
    : QGroupBox(QStringLiteral("数据库服务器"), parent), m_isAdministrator(std::move(isAdministrator)) {
    setObjectName(QStringLiteral("分组框_数据库服务器"));
    auto* grid = new QGridLayout(this);
    m_server = box(this, QStringLiteral("编辑框_数据库服务器"));
    m_server->setPlaceholderText(QStringLiteral("空：使用本机数据"));
    // Starts from the stored server setting; an empty field means local data.
    m_server->setText(serverSetting());
    m_server->setToolTip(
        QStringLiteral("例如 host=192.168.1.10 dbname=quorvel user=shop\r\n密码写在 ~/.pgpass 中"));
    m_counter = box(this, QStringLiteral("编辑框_柜台名称"));
    // The host name appears only as a placeholder while the field is empty.
    m_counter->setPlaceholderText(QSysInfo::machineHostName());
    m_counter->setText(settings::read(kCounterKey));
    m_password = box(this, QStringLiteral("编辑框_服务器密码"));
    m_password->setEchoMode(QLineEdit::Password);
    // The typed password is never passed to settings::save.
    m_password->setPlaceholderText(QStringLiteral("只用于本页的连接，不保存"));
    m_result = label(this, QStringLiteral("标签_连接结果"), QString());
    m_result->setWordWrap(true);
    auto* testButton = new QPushButton(QStringLiteral("测试连接"), this);
    testButton->setObjectName(QStringLiteral("按钮_测试连接"));
    auto* saveButton = new QPushButton(QStringLiteral("保存设置"), this);
    saveButton->setObjectName(QStringLiteral("按钮_保存服务器设置"));
    grid->addWidget(label(this, QStringLiteral("标签_数据库服务器"), QStringLiteral("服务器：")), 0, 0);
    grid->addWidget(m_server, 0, 1, 1, 2);
    grid->addWidget(label(this, QStringLiteral("标签_柜台名称"), QStringLiteral("柜台名称：")), 1, 0);
    grid->addWidget(m_counter, 1, 1, 1, 2);
    grid->addWidget(label(this, QStringLiteral("标签_服务器密码"), QStringLiteral("密码：")), 2, 0);
    grid->addWidget(m_password, 2, 1, 1, 2);
    grid->addWidget(testButton, 3, 1);
    grid->addWidget(saveButton, 3, 2);
    // A row of their own across the section: the two texts are wider than a column.
    auto* uploadButton = new QPushButton(QStringLiteral("上传到服务器"), this);
    uploadButton->setObjectName(QStringLiteral("按钮_上传到服务器"));
    uploadButton->setToolTip(QStringLiteral("把本机的操作员、会员和消费明细复制到服务器上的空数据库"));
    auto* copyButton = new QPushButton(QStringLiteral("从服务器复制"), this);
    copyButton->setObjectName(QStringLiteral("按钮_从服务器复制到本机"));
    copyButton->setToolTip(QStringLiteral("把服务器上的数据复制到本机的一个文件夹，可用“恢复数据”恢复"));
    auto* transfers = new QHBoxLayout;
    transfers->addWidget(uploadButton);
    transfers->addWidget(copyButton);
    grid->addLayout(transfers, 4, 0, 1, 3);
    grid->addWidget(m_result, 5, 0, 1, 3);
    connect(testButton, &QPushButton::clicked, this, [this] { test(); });
    connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
    connect(uploadButton, &QPushButton::clicked, this, [this] {
        // The buttons do nothing until setTransferHandlers has set a handler.
        if (m_upload)
            m_upload(typedPassword());
    });
    connect(copyButton, &QPushButton::clicked, this, [this] {
        if (m_copyBack)
            m_copyBack(typedPassword());
    });
}

void ServerSection::setTransferHandlers(Transfer upload, Transfer copyBack) {
    m_upload = std::move(upload);
    m_copyBack = std::move(copyBack);
}

std::optional<QString> ServerSection::typedPassword() const {
    const QString typed = m_password->text();
    // An empty field becomes nullopt, so PgConnection::open falls back to the password file.
    return typed.isEmpty() ? std::nullopt : std::optional<QString>(typed);
}

QString ServerSection::lastResult() const {
    return m_result->text();
}

void ServerSection::test() {
    const QString answer = testConnection(m_server->text().trimmed(), typedPassword());
    m_result->setText(answer);
    // The icon choice relies on testConnection returning failureText(Failure::None) on success.
    showMessage(this, answer,
                answer == failureText(Failure::None) ? MessageIcon::Information : MessageIcon::Error);
}

void ServerSection::save() {
    // A missing callback counts as not an administrator.
    if (!m_isAdministrator || !m_isAdministrator()) {
        showMessage(this, kSwitchNeedsRightText, MessageIcon::Error);
        return;
    }
    const QString server = m_server->text().trimmed();
    if (const QString refusal = settingRefusal(server); !refusal.isEmpty()) {
        showMessage(this, refusal, MessageIcon::Error);
        return;
    }
    // An empty server switches back to local data and needs no test.
    if (!server.isEmpty()) {
        // A password typed here helps the test only; the counters find theirs in the password file.
        const QString answer = testConnection(server, typedPassword());
        m_result->setText(answer);
        if (answer != failureText(Failure::None)) {
            showMessage(this, answer, MessageIcon::Error);
            return;
        }
    }
    // The counter name is stored first; if that save fails, the server setting is left unchanged.
    if (!settings::save(this, kCounterKey, m_counter->text().trimmed()) ||
        !settings::save(this, kServerKey, server))
        return;
    // The message depends on whether the saved server is empty: switched to local data or switched
    // to the server.
    showMessage(this, server.isEmpty() ? kSwitchedToLocalText : kSwitchedToServerText,
                MessageIcon::Information);
}

} // namespace quorvel::server
