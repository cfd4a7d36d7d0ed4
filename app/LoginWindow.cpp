#include "app/LoginWindow.h"

#include "app/Application.h"
#include "app/MainWindow.h"
#include "app/OperatorTable.h"
#include "app/ServerStart.h"
#include "config/Dialogs.h"
#include "config/Pictures.h"
#include "config/Program.h"
#include "config/Settings.h"
#include "config/Style.h"
#include "members/HistoryCheckReport.h"
#include "members/InputFilters.h"
#include "members/LocalStorage.h"
#include "members/MemberConfirmation.h"
#include "members/MemberTable.h"
#include "store/RecordStore.h"
#include "text/PasswordHash.h"
#include "ui_LoginWindow.h"

#include <QCloseEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTimer>

#include <algorithm>

namespace quorvel {

namespace {

const QString kFirstRunQuestion = QStringLiteral("第一次启动或者管理员数据库丢失新建初始数据库");
const QString kRestartQuestion =
    QStringLiteral("管理员数据库初始化成功\r\n软件重新启动才能生效\r\n自动重启点击【确定】否则点击【取消】");
const QString kUnknownOperator =
    QStringLiteral("管理员名称与密码错误\r\n\r\n     请重新输入！！！\r\n\r\n或者联系超级管理员添加新管理员");
const QString kFirstLoginHint =
    QStringLiteral("首次使用：选择“%1”，初始密码 %2，登录后请在【用户管理】中修改密码")
        .arg(operators::kSeedName, operators::kSeedPassword);
const QString kSeedWarning =
    QStringLiteral("您正在使用初始管理员“%1”和初始密码登录，任何人都能用它进入软件。\r\n"
                   "请尽快在登录界面点击【用户管理】修改密码。");

// The seeded operator with the password it was created with.
bool isSeededLogin(const operators::Operator& op, const QString& password) {
    return op.name == operators::kSeedName && password == operators::kSeedPassword &&
           password::verify(op.password, password);
}

// Room around the controls the window grows to fit.
constexpr int kEdge = 6;

} // namespace

LoginWindow::LoginWindow(Application& app) : m_app(app), m_ui(std::make_unique<Ui::LoginWindow>()) {
    m_ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/app/quorvel.svg")));
    m_ui->组合框_用户名->installEventFilter(this);
    installEventFilter(this);
    connect(m_ui->按钮登陆, &QPushButton::clicked, this, [this] { checkLogin(); });
    connect(m_ui->编辑框_登录密码, &QLineEdit::returnPressed, this, [this] { checkLogin(); });
    // Compared with a stored password: GBK text of at most its length.
    input::limitGbkBytes(m_ui->编辑框_登录密码, members::kOperatorTextLength);
    connect(m_ui->组合框_用户名, qOverload<int>(&QComboBox::activated), this,
            [this](int) { m_ui->编辑框_登录密码->setFocus(); });
    connect(m_ui->按钮退出, &QPushButton::clicked, this, [this] { m_app.destroyLoginWindow(); });
    placeControls();
    connect(m_ui->按钮用户管理, &QPushButton::clicked, this,
            [] { program::startDetached(program::siblingExecutable(program::kUsersProgram)); });
}

LoginWindow::~LoginWindow() = default;

void LoginWindow::prepareLoginWindow() {
    using namespace settings;
    QLabel* slogan = m_ui->透明标签_软件启动标语;
    slogan->setText(read(kSlogan));
    QFont font = slogan->font();
    font.setFamily(read(kSloganFontName));
    const int size = readInt(kSloganFontSize);
    if (size > 0)
        font.setPointSize(size);
    slogan->setFont(font);
    slogan->setAlignment(alignmentFromIndex(readInt(kSloganAlignment)));

    const QString picture = read(kLoginPicture);
    const bool pictureShown = m_ui->图片框_启动背景->setPictureFile(pictures::resolve(picture));
    // A hand-edited colour too large for any integer reads as 0 instead of overflowing. A colour
    // chosen for a picture that is gone takes the first-start colour until the picture is back.
    const bool pictureMissing = !picture.isEmpty() && !pictureShown;
    setTextColour(slogan,
                  pictureMissing
                      ? colourFromValue(truncatedNumber<long long>(textToNumber(kSloganColour.defaultValue)))
                      : readColour(kSloganColour));
    m_ui->图片框_启动背景->setDisplayMode(readInt(kLoginPictureMode));

    if (serverstart::configured()) {
        // The operators are the server's. Connected once the window is up, so that a server that
        // does not answer is reported over a window the operator can retry from or quit.
        serverstart::install();
        m_serverReady = false;
        QTimer::singleShot(0, this, [this] { connectToServer(); });
        return;
    }
    RecordStore& store = RecordStore::instance();
    const QString path = operators::tablePath();
    if (QFile::exists(path)) {
        if (store.openTable(path, kTablePassword, operators::fieldList()) && store.recordCount() >= 1)
            reloadOperatorList();
    } else {
        createOperatorTable();
    }
}

bool LoginWindow::connectToServer() {
    const QString typed = m_serverPassword->text();
    const server::Failure f = serverstart::connect(
        m_serverPasswordRow->isHidden() || typed.isEmpty() ? std::nullopt : std::optional<QString>(typed));
    m_serverReady = f == server::Failure::None;
    if (f == server::Failure::PasswordNeeded || f == server::Failure::WrongPassword)
        showServerPasswordRow();
    if (!m_serverReady) {
        m_ui->组合框_用户名->clear();
        m_serverPassword->clear();
        showMessage(this, serverstart::startFailureText(f), MessageIcon::Error);
        if (!m_serverPasswordRow->isHidden())
            m_serverPassword->setFocus();
        return false;
    }
    reloadOperatorList();
    return true;
}

bool LoginWindow::serverReady() const {
    return m_serverReady;
}

void LoginWindow::showServerPasswordRow() {
    if (!m_serverPasswordRow->isHidden())
        return;
    m_serverPasswordRow->show();
    fitWindow();
}

void LoginWindow::reloadOperatorList() {
    QStringList names;
    bool seedInUse = false;
    QList<storage::Operator> all;
    if (members::memberStorage().readOperators(&all) == storage::Open::Ready) {
        for (const storage::Operator& op : all) {
            names.append(op.name);
            seedInUse = seedInUse ||
                        isSeededLogin({op.name, op.password, op.administrator}, operators::kSeedPassword);
        }
    }
    showFirstLoginHint(seedInUse);
    m_ui->组合框_用户名->clear();
    m_ui->组合框_用户名->addItems(names);
    // Filling a list selects its first name; a password alone must never log in as that one.
    m_ui->组合框_用户名->setCurrentIndex(-1);
}

void LoginWindow::placeControls() {
    Ui::LoginWindow& u = *m_ui;
    // The exit button sits beside the others, where it can be reached, under "登  陆".
    u.按钮退出->setParent(this);
    u.按钮退出->setGeometry(u.按钮登陆->x(), u.按钮登陆->geometry().bottom() + 5, u.按钮登陆->width(),
                            u.按钮登陆->height());
    u.按钮退出->show();
    // The contact lines as wide and high as their text; the window makes room for them.
    QLabel* contact = u.标签1;
    const QRect needed = contact->fontMetrics().boundingRect(QRect(0, 0, 4000, 4000),
                                                             int(contact->alignment()), contact->text());
    contact->resize(std::max(contact->width(), needed.width() + 2),
                    std::max(contact->height(), needed.height()));
    // The hint row under the buttons, shown only while it has something to say.
    auto* hint = new QLabel(this);
    hint->setObjectName(QStringLiteral("标签_首次登录提示"));
    hint->setText(kFirstLoginHint);
    hint->setWordWrap(false);
    hint->setStyleSheet(QStringLiteral("QLabel { background: #fff8d0; color: #6a4a00; padding: 2px 6px; }"));
    hint->hide();
    m_hint = hint;
    // The server's password, asked only when the password file has none for it: used for this
    // run, never stored.
    m_serverPasswordRow = new QWidget(this);
    auto* row = new QHBoxLayout(m_serverPasswordRow);
    row->setContentsMargins(0, 0, 0, 0);
    auto* caption = new QLabel(QStringLiteral("服务器密码："), m_serverPasswordRow);
    caption->setObjectName(QStringLiteral("标签_服务器密码"));
    m_serverPassword = new QLineEdit(m_serverPasswordRow);
    m_serverPassword->setObjectName(QStringLiteral("编辑框_服务器密码"));
    m_serverPassword->setEchoMode(QLineEdit::Password);
    row->addWidget(caption);
    row->addWidget(m_serverPassword, 1);
    connect(m_serverPassword, &QLineEdit::returnPressed, this, [this] { connectToServer(); });
    m_serverPasswordRow->hide();
    m_designSize = size();
    fitWindow();
}

void LoginWindow::fitWindow() {
    // Wide enough for every control (the contact lines, the hint), never narrower than designed.
    int right = m_designSize.width();
    for (QWidget* w : {static_cast<QWidget*>(m_ui->标签1), static_cast<QWidget*>(m_ui->按钮退出)})
        right = std::max(right, w->geometry().right() + kEdge);
    int bottom = std::max(m_designSize.height(), m_ui->按钮退出->geometry().bottom() + kEdge);
    if (m_hint && !m_hint->isHidden()) {
        const int hintWidth = m_hint->sizeHint().width();
        right = std::max(right, hintWidth + 2 * kEdge);
        m_hint->setGeometry(kEdge, bottom, right - 2 * kEdge, m_hint->sizeHint().height());
        bottom = m_hint->geometry().bottom() + kEdge;
    }
    if (m_serverPasswordRow && !m_serverPasswordRow->isHidden()) {
        m_serverPasswordRow->setGeometry(kEdge, bottom, right - 2 * kEdge,
                                         m_serverPasswordRow->sizeHint().height());
        bottom = m_serverPasswordRow->geometry().bottom() + kEdge;
    }
    setFixedSize(right, bottom);
    // The slogan spans the window, as in the design.
    m_ui->透明标签_软件启动标语->resize(std::max(m_ui->透明标签_软件启动标语->width(), right),
                                        m_ui->透明标签_软件启动标语->height());
}

void LoginWindow::showFirstLoginHint(bool seedInUse) {
    if (!m_hint || m_hint->isHidden() != seedInUse)
        return;
    m_hint->setVisible(seedInUse);
    fitWindow();
}

bool LoginWindow::firstLoginHintShown() const {
    return m_hint && !m_hint->isHidden();
}

void LoginWindow::createOperatorTable() {
    if (!askOkCancel(this, kFirstRunQuestion, MessageIcon::Question)) {
        m_app.destroyLoginWindow();
        return;
    }
    RecordStore& store = RecordStore::instance();
    const QString path = operators::tablePath();
    if (!store.createTable(path, operators::fieldList()))
        return;

    bool ready = false;
    if (store.isEncrypted(path)) {
        ready = store.openTable(path, kTablePassword);
    } else if (store.openTable(path)) {
        ready = store.setPassword(kTablePassword);
        store.openTable(path, kTablePassword); // already open: keeps the table current
    }
    // The seeded password is stored as its hash, as every operator password is.
    const QString seedHash = ready ? password::hash(operators::kSeedPassword) : QString();
    if (ready && !seedHash.isEmpty()) {
        RecordStore::Transaction tx(store);
        ready = store.addBlankRecord() && store.writeField(operators::kFieldName, operators::kSeedName) &&
                store.writeField(operators::kFieldPassword, seedHash) &&
                store.writeFlag(operators::kFieldRight, true) && tx.commit();
    } else {
        ready = false;
    }
    if (!ready) {
        // A table that could not be protected or seeded would lock everybody out; remove it so
        // the next start offers to create it again.
        store.closeAll();
        QFile::remove(path);
        return;
    }
    members::noteFirstStart();
    if (askOkCancel(this, kRestartQuestion, MessageIcon::Question))
        program::startDetached(program::siblingExecutable(program::kMainProgram));
    m_app.destroyLoginWindow();
}

void LoginWindow::onOperatorComboPressed() {
    if (serverstart::configured()) {
        // Another counter or the user-management program may have changed the operators.
        if (m_serverReady)
            reloadOperatorList();
        return;
    }
    RecordStore& store = RecordStore::instance();
    store.closeAll();
    const QString path = operators::tablePath();
    if (QFile::exists(path) && store.openTable(path, kTablePassword, operators::fieldList()) &&
        store.recordCount() >= 1)
        reloadOperatorList();
}

bool LoginWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == this && event->type() == QEvent::Paint && !m_memberCheckStarted) {
        // The member table's check (its key first, then, unless it is as this program left it, a
        // read through) runs while the operator logs in, so that the first swipe after the login
        // finds it done. Started once the window is up: the window comes first.
        m_memberCheckStarted = true;
        if (!serverstart::configured())
            QTimer::singleShot(0, this, [] { members::checkMemberTableAhead(); });
    }
    if (watched == m_ui->组合框_用户名 && event->type() == QEvent::MouseButtonPress) {
        auto* e = static_cast<QMouseEvent*>(event);
        const auto held = e->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
        if (e->button() == Qt::LeftButton && held == Qt::NoModifier)
            onOperatorComboPressed();
    }
    return QWidget::eventFilter(watched, event);
}

void LoginWindow::checkLogin() {
    const bool onServer = serverstart::configured();
    if (onServer && !m_serverReady) {
        // Not connected at start: this is the retry (with the server password, when typed).
        if (connectToServer() && m_ui->组合框_用户名->currentText().isEmpty())
            return;
        if (!m_serverReady)
            return;
    }
    storage::Storage& storage = members::memberStorage();
    // Every operator read at once; the messages come after.
    QList<storage::Operator> operatorList;
    const storage::Open state = storage.readOperators(&operatorList);
    if (state != storage::Open::Ready) {
        if (onServer)
            showMessage(this, storage.unavailableText(), MessageIcon::Error);
        else
            showMessage(this, state == storage::Open::Missing ? QStringLiteral("数据库文件已丢失")
                                                              : QStringLiteral("数据库文件已损坏"));
        return;
    }
    const int count = int(operatorList.size());
    for (int i = 1; i <= count; ++i) {
        const storage::Operator& stored = operatorList[i - 1];
        const operators::Operator op{stored.name, stored.password, stored.administrator};
        const QString chosen = m_ui->组合框_用户名->currentText();
        if (chosen.isEmpty()) {
            showMessage(this, QStringLiteral("请选择管理员"), MessageIcon::Question);
            return;
        }
        if (m_ui->编辑框_登录密码->text().isEmpty()) {
            m_ui->编辑框_登录密码->setFocus();
            showMessage(this, QStringLiteral("请输入密码"), MessageIcon::Error);
            return;
        }
        if (op.name == chosen) {
            const QString typed = m_ui->编辑框_登录密码->text();
            if (!password::verify(op.password, typed)) {
                showMessage(this, QStringLiteral("密码不正确"), MessageIcon::Error);
                m_ui->编辑框_登录密码->clear();
                m_ui->编辑框_登录密码->setFocus();
                return;
            }
            // A plain entry of an earlier version becomes its hash; left alone when another
            // program changed the operator meanwhile (it still logs in).
            if (!password::isHash(op.password)) {
                const QString hashed = password::hash(typed);
                if (!hashed.isEmpty())
                    storage.replaceOperatorPassword(stored, hashed);
            }
            hide();
            MainWindow* main = m_app.createMainWindow();
            m_ui->组合框_用户名->setCurrentIndex(-1);
            m_ui->编辑框_登录密码->clear();
            main->setLoggedInOperator(op.name);
            if (!op.administrator)
                main->restrictToolbar();
            main->show();
            if (onServer) {
                serverstart::watchPendingOutcomes();
            } else {
                members::checkMemberTableAhead();
                // Edits made to the files outside the program are reported once the check is done.
                members::history::checkInBackground(main, members::history::Report::ProblemsOnly);
            }
            // Anyone can log in with the seeded password: said at every login while it stands.
            if (isSeededLogin(op, typed))
                showMessage(main, kSeedWarning.arg(op.name), MessageIcon::Warning);
            return;
        }
        if (i == count) {
            showMessage(this, kUnknownOperator, MessageIcon::Error);
            m_ui->组合框_用户名->setCurrentIndex(-1);
            m_ui->编辑框_登录密码->clear();
            return;
        }
    }
}

void LoginWindow::closeEvent(QCloseEvent* event) {
    // The title bar's close box destroys the login window, as the exit button does.
    event->ignore();
    m_app.destroyLoginWindow();
}

} // namespace quorvel
