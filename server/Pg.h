#pragma once
// The server's connections and results, as the program uses them. Values always travel as
// bound parameters, never inside the statement's text; everything is sent and read as UTF-8.
#include <QByteArray>
#include <QList>
#include <QString>

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <vector>

namespace quorvel::server {

struct ResultClear {
    void operator()(PGresult* r) const { PQclear(r); }
};

// Owns one result. A null result (out of memory, connection gone before any answer) reads as a
// failure with the connection's message.
class PgResult {
  public:
    PgResult() = default;
    PgResult(PGresult* r, QString connectionMessage);

    bool ok() const; // a command or a query that succeeded
    ExecStatusType status() const;
    // Five-character SQLSTATE ("40001"), empty when the server sent none.
    QByteArray sqlState() const;
    QString message() const;

    int rows() const;
    int columns() const;
    bool isNull(int row, int column) const;
    QString text(int row, int column) const;
    // Every row as texts, from column fromColumn on.
    QList<QStringList> texts(int fromColumn = 0) const;
    QByteArray bytes(int row, int column) const;
    qint64 integer(int row, int column) const;
    // Rows changed by an INSERT, UPDATE or DELETE.
    qint64 affected() const;

  private:
    std::unique_ptr<PGresult, ResultClear> m_result;
    QString m_connectionMessage;
};

// The parameters of one statement, $1 first. Texts are sent as UTF-8.
class Params {
  public:
    Params& text(const QString& value);
    Params& integer(qint64 value);
    Params& boolean(bool value);
    Params& null();
    int count() const { return int(m_values.size()); }
    const char* const* values() const;
    const int* lengths() const;
    const int* formats() const;

  private:
    std::vector<std::optional<QByteArray>> m_values;
    mutable std::vector<const char*> m_pointers;
    mutable std::vector<int> m_lengths;
    mutable std::vector<int> m_formats;
};

struct ConnectionClose {
    void operator()(PGconn* c) const { PQfinish(c); }
};

// Owns one connection.
class PgConnection {
  public:
    PgConnection() = default;
    // Connects by a connection string or URI in the client library's own conventions ("host=…
    // dbname=…", "service=…", "postgresql://…"); password, when given, is used instead of the
    // password file. Whatever the string says, the client encoding is UTF-8.
    static PgConnection open(const QString& conninfo, const std::optional<QString>& password = std::nullopt,
                             int connectTimeoutSeconds = 5);

    bool isOk() const;
    // Why the last connect failed or the connection broke.
    QString errorMessage() const;
    bool needsPassword() const;
    bool usedPassword() const;
    PGconn* get() const { return m_conn.get(); }

    PgResult exec(const char* sql, const Params& params = {}) const;
    // Several statements without parameters, in one round trip (schema creation).
    PgResult execScript(const char* sql) const;

    // The backend's process id (for the server's own views).
    int backendPid() const;

  private:
    std::unique_ptr<PGconn, ConnectionClose> m_conn;
};

// Connection failures in the words an operator understands.
enum class Failure {
    None,
    Unreachable,      // no server answers at that address
    PasswordNeeded,   // the server wants a password and none was found
    WrongPassword,    // the server refused the user or the password
    NoDatabase,       // the server has no such database
    PermissionDenied, // the user may not connect or may not use the tables
    BadSetting,       // the connection string itself cannot be read
    ConnectionLost,   // the server went away during an operation
    SchemaMismatch,   // the database holds the tables of another version of the program
    ServerError,      // any other refusal by the server
};
Failure classifyConnectFailure(const PgConnection& connection);
Failure classifyResultFailure(const PgResult& result, const PgConnection& connection);
QString failureText(Failure failure);

} // namespace quorvel::server
