/*
 * Thin wrappers over libpq. PgResult owns a PGresult and reads its cells as UTF-8, treating a
 * missing result or out-of-range cells as null. Params builds the text-format parameter arrays
 * that PgConnection::exec hands to PQexecParams. exec and execScript capture the connection's
 * error message with each result, so message() has text even when no result came back.
 * classifyConnectFailure and classifyResultFailure map failures to Failure, and failureText turns
 * that into an operator message.
 */
#include "server/Pg.h"

namespace quorvel::server {

PgResult::PgResult(PGresult* r, QString connectionMessage)
    : m_result(r), m_connectionMessage(std::move(connectionMessage)) {}

ExecStatusType PgResult::status() const {
    // A missing result reads as a fatal error, so ok() is false for it.
    return m_result ? PQresultStatus(m_result.get()) : PGRES_FATAL_ERROR;
}

bool PgResult::ok() const {
    const ExecStatusType s = status();
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

QByteArray PgResult::sqlState() const {
    if (!m_result)
        return {};
    const char* s = PQresultErrorField(m_result.get(), PG_DIAG_SQLSTATE);
    return s ? QByteArray(s) : QByteArray();
}

QString PgResult::message() const {
    if (!m_result)
        return m_connectionMessage.trimmed();
    const char* m = PQresultErrorMessage(m_result.get());
    const QString own = QString::fromUtf8(m ? m : "").trimmed();
    // The result's own message takes precedence; the connection's message is the fallback.
    return own.isEmpty() ? m_connectionMessage.trimmed() : own;
}

int PgResult::rows() const {
    return m_result ? PQntuples(m_result.get()) : 0;
}

int PgResult::columns() const {
    return m_result ? PQnfields(m_result.get()) : 0;
}

bool PgResult::isNull(int row, int column) const {
    // A cell outside the result reads as null, and bytes() and text() then return empty values.
    return !m_result || row >= rows() || column >= columns() || PQgetisnull(m_result.get(), row, column);
}

QByteArray PgResult::bytes(int row, int column) const {
    if (isNull(row, column))
        return {};
    // Takes the length from PQgetlength instead of relying on a terminator.
    return QByteArray(PQgetvalue(m_result.get(), row, column), PQgetlength(m_result.get(), row, column));
}

QString PgResult::text(int row, int column) const {
    return QString::fromUtf8(bytes(row, column));
}

QList<QStringList> PgResult::texts(int fromColumn) const {
    QList<QStringList> out;
    // A fromColumn at or past the last column still yields one empty list per row.
    out.reserve(rows());
    for (int i = 0; i < rows(); ++i) {
        QStringList row;
        for (int c = fromColumn; c < columns(); ++c)
            row.append(text(i, c));
        out.append(row);
    }
    return out;
}

qint64 PgResult::integer(int row, int column) const {
    // toLongLong yields 0 for a null cell or non-numeric text.
    return bytes(row, column).toLongLong();
}

qint64 PgResult::affected() const {
    // PQcmdTuples gives an empty string for commands without a row count, which converts to 0.
    return m_result ? QByteArray(PQcmdTuples(m_result.get())).toLongLong() : 0;
}

Params& Params::text(const QString& value) {
    // Values are appended in call order, so the first call binds $1, the second $2.
    m_values.emplace_back(value.toUtf8());
    return *this;
}

Params& Params::integer(qint64 value) {
    m_values.emplace_back(QByteArray::number(value));
    return *this;
}

Params& Params::boolean(bool value) {
    // "t" and "f" are the server's text forms of a boolean.
    m_values.emplace_back(QByteArray(value ? "t" : "f"));
    return *this;
}

Params& Params::null() {
    // Stored as nullopt, which values() turns into a null pointer, meaning SQL NULL.
    m_values.emplace_back(std::nullopt);
    return *this;
}

const char* const* Params::values() const {
    // The pointers point into m_values' buffers. They are rebuilt on every call and are only
    // usable while this Params is alive and unchanged.
    m_pointers.clear();
    for (const auto& v : m_values)
        m_pointers.push_back(v ? v->constData() : nullptr);
    return m_pointers.data();
}

const int* Params::lengths() const {
    m_lengths.clear();
    for (const auto& v : m_values)
        m_lengths.push_back(v ? int(v->size()) : 0);
    return m_lengths.data();
}

const int* Params::formats() const {
    // All zeros declare every parameter in text format.
    m_formats.assign(m_values.size(), 0);
    return m_formats.data();
}

PgConnection PgConnection::open(const QString& conninfo, const std::optional<QString>& password,
                                int connectTimeoutSeconds) {
    // The setting comes first; the later keywords override what it says about the encoding.
    const QByteArray info = conninfo.toUtf8();
    const QByteArray timeout = QByteArray::number(connectTimeoutSeconds);
    // pass must outlive PQconnectdbParams, because values keeps a pointer into it.
    const QByteArray pass = password ? password->toUtf8() : QByteArray();
    std::vector<const char*> keys{"dbname", "client_encoding", "connect_timeout", "application_name"};
    std::vector<const char*> values{info.constData(), "UTF8", timeout.constData(), "quorvel"};
    if (password) {
        keys.push_back("password");
        values.push_back(pass.constData());
    }
    // libpq reads both arrays up to their null terminators.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PgConnection c;
    // expand_dbname = 1: the first "dbname" is read as a whole connection string or URI.
    c.m_conn.reset(PQconnectdbParams(keys.data(), values.data(), 1));
    return c;
}

bool PgConnection::isOk() const {
    return m_conn && PQstatus(m_conn.get()) == CONNECTION_OK;
}

QString PgConnection::errorMessage() const {
    return m_conn ? QString::fromUtf8(PQerrorMessage(m_conn.get())).trimmed()
                  : QStringLiteral("no connection");
}

bool PgConnection::needsPassword() const {
    return m_conn && PQconnectionNeedsPassword(m_conn.get());
}

bool PgConnection::usedPassword() const {
    return m_conn && PQconnectionUsedPassword(m_conn.get());
}

PgResult PgConnection::exec(const char* sql, const Params& params) const {
    if (!m_conn)
        return PgResult(nullptr, QStringLiteral("no connection"));
    // Null parameter types let the server infer them; the final 0 asks for text results, which
    // text() and bytes() expect.
    PGresult* r = PQexecParams(m_conn.get(), sql, params.count(), nullptr, params.values(), params.lengths(),
                               params.formats(), 0);
    // The message is read right after the call, so it belongs to this statement.
    return PgResult(r, errorMessage());
}

PgResult PgConnection::execScript(const char* sql) const {
    if (!m_conn)
        return PgResult(nullptr, QStringLiteral("no connection"));
    return PgResult(PQexec(m_conn.get(), sql), errorMessage());
}

int PgConnection::backendPid() const {
    return m_conn ? PQbackendPID(m_conn.get()) : 0;
}

namespace {
// Maps the server's SQLSTATE codes to Failure. Unmatched or empty codes give None, which
// classifyResultFailure turns into ServerError.
Failure fromSqlState(const QByteArray& state) {
    if (state == "28P01" || state == "28000")
        return Failure::WrongPassword;
    if (state == "3D000")
        return Failure::NoDatabase;
    if (state == "42501")
        return Failure::PermissionDenied;
    if (state.startsWith("08") || state == "57P01" || state == "57P02" || state == "57P03")
        return Failure::ConnectionLost;
    return Failure::None;
}
} // namespace

Failure classifyConnectFailure(const PgConnection& connection) {
    if (connection.isOk())
        return Failure::None;
    // PQconnectdbParams returned no connection object at all.
    if (!connection.get())
        return Failure::BadSetting;
    const QString m = connection.errorMessage();
    // A failed connection carries no SQLSTATE: its message (the server's in English, or the client
    // library's own) is all there is to go by.
    if (m.contains(QLatin1String("invalid connection option")) ||
        m.contains(QLatin1String("missing \"=\"")) || m.contains(QLatin1String("invalid URI")) ||
        m.contains(QLatin1String("definition of service")) ||
        m.contains(QLatin1String("invalid integer value")) ||
        m.contains(QLatin1String("unterminated quoted")))
        return Failure::BadSetting;
    // The password case is tested before the authentication messages. A server asking for a
    // password that was never sent means PasswordNeeded; a password that was sent and refused
    // falls through to WrongPassword.
    if ((connection.needsPassword() && !connection.usedPassword()) ||
        m.contains(QLatin1String("no password supplied")))
        return Failure::PasswordNeeded;
    if (m.contains(QLatin1String("password authentication failed")) ||
        m.contains(QLatin1String("authentication failed")) ||
        (m.contains(QLatin1String("role \"")) && m.contains(QLatin1String("does not exist"))))
        return Failure::WrongPassword;
    if (m.contains(QLatin1String("database \"")) && m.contains(QLatin1String("does not exist")))
        return Failure::NoDatabase;
    if (m.contains(QLatin1String("permission denied")) || m.contains(QLatin1String("no pg_hba.conf entry")) ||
        m.contains(QLatin1String("not permitted to log in")))
        return Failure::PermissionDenied;
    if (m.contains(QLatin1String("the database system is starting up")) ||
        m.contains(QLatin1String("the database system is shutting down")))
        return Failure::Unreachable;
    return Failure::Unreachable;
}

Failure classifyResultFailure(const PgResult& result, const PgConnection& connection) {
    if (result.ok())
        return Failure::None;
    // A broken connection is checked before the SQLSTATE, so it reports as ConnectionLost whatever
    // code the result carries.
    if (!connection.isOk())
        return Failure::ConnectionLost;
    const Failure f = fromSqlState(result.sqlState());
    return f == Failure::None ? Failure::ServerError : f;
}

QString failureText(Failure failure) {
    switch (failure) {
    case Failure::None:
        // The callers detect success by comparing with this exact text.
        return QStringLiteral("连接成功");
    case Failure::Unreachable:
        return QStringLiteral("连接不上数据库服务器：请检查服务器是否开机、地址和端口是否正确、网络是否通畅");
    case Failure::PasswordNeeded:
        return QStringLiteral("数据库服务器要求密码：请输入密码，或由管理员写入密码文件");
    case Failure::WrongPassword:
        return QStringLiteral("数据库服务器拒绝登录：用户名或密码不对");
    case Failure::NoDatabase:
        return QStringLiteral("数据库服务器上没有这个数据库：请检查数据库名");
    case Failure::PermissionDenied:
        return QStringLiteral("数据库服务器不允许这个用户使用该数据库：请管理员授予权限");
    case Failure::BadSetting:
        return QStringLiteral("数据库服务器的设置写得不对：请检查“数据库服务器”一栏");
    case Failure::ConnectionLost:
        return QStringLiteral("与数据库服务器的连接中断，本次操作未保存");
    case Failure::SchemaMismatch:
        return QStringLiteral("数据库服务器上的数据属于另一版本的软件，不能使用");
    case Failure::ServerError:
        return QStringLiteral("数据库服务器拒绝了本次操作，本次操作未保存");
    }
    return {};
}

} // namespace quorvel::server
