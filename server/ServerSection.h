#pragma once
// The settings page's section "数据库服务器": the connection string, this counter's name, a
// password typed only for this counter's own connections from here (never stored), "测试连接" and
// "保存设置". Saving needs the administrator right and a connection string without a password; a
// server that cannot be reached is not switched to (the counters would not start).
// "上传到服务器" and "从服务器复制" move the data between this counter and the saved server;
// what they do belongs to the program (setTransferHandlers).
#include <QGroupBox>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel::server {

inline const QString kSwitchNeedsRightText = QStringLiteral("该管理员没有管理员权限，不能更改数据库服务器");
// The storage is chosen at start: a switch takes effect when the program is started again.
inline const QString kSwitchedToServerText =
    QStringLiteral("数据库服务器设置已保存\r\n重新启动软件后会员数据使用数据库服务器");
inline const QString kSwitchedToLocalText =
    QStringLiteral("数据库服务器设置已清除\r\n重新启动软件后会员数据使用本机数据文件");

class ServerSection : public QGroupBox {
  public:
    // isAdministrator is asked at the moment of saving (the right may have changed since login).
    ServerSection(QWidget* parent, std::function<bool()> isAdministrator);

    // What the last test answered, for the label beside the buttons.
    QString lastResult() const;

    // The two transfer buttons' work; each is given the password typed in the section, if any.
    using Transfer = std::function<void(const std::optional<QString>& password)>;
    void setTransferHandlers(Transfer upload, Transfer copyBack);

  private:
    void test();
    void save();

    std::optional<QString> typedPassword() const;

    std::function<bool()> m_isAdministrator;
    Transfer m_upload;
    Transfer m_copyBack;
    QLineEdit* m_server = nullptr;
    QLineEdit* m_counter = nullptr;
    QLineEdit* m_password = nullptr;
    QLabel* m_result = nullptr;
};

} // namespace quorvel::server
