#pragma once
// Where the member data lives: the setting "数据库服务器" holds a connection string or service
// name in the client library's own conventions ("host=… dbname=… user=…", "service=…" or a
// "postgresql://…" address); empty means the local table files. The password is never kept in
// the settings file: the client library's password file (~/.pgpass or PGPASSFILE) holds it, or
// the operator types it at login. "柜台名称" names this counter in every history entry.
#include "config/Settings.h"

#include <QString>

#include <optional>

namespace quorvel::server {

inline const settings::Key kServerKey{QStringLiteral("数据库服务器"), QString()};
inline const settings::Key kCounterKey{QStringLiteral("柜台名称"), QString()};

inline const QString kPasswordInSettingText =
    QStringLiteral("数据库服务器的设置里不能写密码：请把密码写入密码文件，或在登录时输入");
inline const QString kNoServerText = QStringLiteral("未设置数据库服务器，会员数据保存在本机");

// The setting as stored; empty: the local tables.
QString serverSetting();
// This counter's name: the setting, or the machine's host name when it is empty.
QString counterName();

// Why a connection string cannot be stored, empty when it can: unreadable, or holding a
// password (which would end up in a plain file every user of the machine can read).
QString settingRefusal(const QString& conninfo);

// Connects with conninfo (and the typed password, when given) and checks or makes the tables:
// "连接成功", or the reason in words an operator understands.
QString testConnection(const QString& conninfo, const std::optional<QString>& password = std::nullopt);

} // namespace quorvel::server
