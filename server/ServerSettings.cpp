/*
 * Reads the stored server setting and counter name, and vets a connection string before it is
 * stored or tried. settingRefusal parses the string with the client library and refuses it when
 * unreadable or when it holds a password; testConnection runs that check first, then opens a
 * connection and reports the connect failure or the schema check's result.
 */
#include "server/ServerSettings.h"

#include "server/Pg.h"
#include "server/Schema.h"

#include <QSysInfo>

#include <libpq-fe.h>

namespace quorvel::server {

QString serverSetting() {
    return settings::read(kServerKey).trimmed();
}

QString counterName() {
    const QString stored = settings::read(kCounterKey).trimmed();
    // A blank or whitespace-only setting counts as unset, so the host name is used.
    return stored.isEmpty() ? QSysInfo::machineHostName() : stored;
}

QString settingRefusal(const QString& conninfo) {
    if (conninfo.trimmed().isEmpty())
        return {};
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.toUtf8().constData(), &error);
    if (!options) {
        PQfreemem(error);
        return failureText(Failure::BadSetting);
    }
    bool password = false;
    // Only a non-empty value counts, so "password=" with nothing after it can still be stored.
    for (PQconninfoOption* o = options; o->keyword; ++o)
        if (qstrcmp(o->keyword, "password") == 0 && o->val && *o->val)
            password = true;
    PQconninfoFree(options);
    return password ? kPasswordInSettingText : QString();
}

QString testConnection(const QString& conninfo, const std::optional<QString>& password) {
    if (conninfo.trimmed().isEmpty())
        return kNoServerText;
    if (const QString refusal = settingRefusal(conninfo); !refusal.isEmpty())
        return refusal;
    const PgConnection c = PgConnection::open(conninfo, password);
    if (const Failure f = classifyConnectFailure(c); f != Failure::None)
        return failureText(f);
    // Reaching the server is not enough: the schema check's result decides the answer.
    return failureText(ensureSchema(c));
}

} // namespace quorvel::server
