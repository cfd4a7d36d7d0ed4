#pragma once
// The member data on a database server, when the setting "数据库服务器" names one: made the
// storage of every member operation, list, history read and login from the program's start. The
// password is the client library's password file's or the one typed at login, never stored.
#include "server/Pg.h"

#include <QString>

#include <memory>
#include <optional>

namespace quorvel::server {
class ServerStorage;
}

namespace quorvel::serverstart {

// Whether the settings name a server.
bool configured();

// The server storage in use; null on the local tables.
std::shared_ptr<server::ServerStorage> current();

// Installs a storage on the configured server (this counter named by "柜台名称", else the host
// name), with the typed password when given, and connects it: Failure::None when it answers
// with usable tables. The storage stays installed when it does not: the login then says why and
// tries again, and nothing falls back to the local files meanwhile. A server without operators
// gets the first operator, as a new local operator table does.
server::Failure connect(const std::optional<QString>& password = std::nullopt);

// The configured server's storage, installed but not yet connected (a connection is made by the
// first call that needs one). Does nothing on the local tables or when one is installed already.
void install();

// Back to the local tables (tests; a program that leaves the server).
void uninstall();

// The message for a failure to connect at start.
QString startFailureText(server::Failure failure);

// Changes whose outcome was unknown are looked up in the background every few seconds while any
// is pending; the operator is told once, by a message box, whether each was done.
void watchPendingOutcomes();

} // namespace quorvel::serverstart
