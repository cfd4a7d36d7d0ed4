#pragma once
// A private database server for one test binary: a fresh cluster in a temporary folder,
// listening on a free port of 127.0.0.1 only, password authentication (scram-sha-256) for
// every connection. Started once per binary (start-up takes seconds), stopped and removed when
// the binary ends, also when a test fails or the binary crashes (a watchdog process does it).
// The server refuses to run as root: as root it runs as the "postgres" user.
#include <QString>
#include <QStringList>

namespace quorvel::test {

class PgServer {
  public:
    // How the server treats its disk. The tests' servers skip the flush of each commit (fast,
    // and a machine crash is no concern for them); a shop's server never does, so the benchmarks
    // that measure what a counter waits for use a synced one.
    enum class Disk { Unsynced, Synced };
    // The binary's server, started on first use (the first call's disk choice holds); null
    // (with *why) when it cannot be started.
    static PgServer* shared(QString* why, Disk disk = Disk::Unsynced);
    // Stops and removes the binary's server (cleanupTestCase); later shared() calls give null.
    static void shutdown();

    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    int port() const { return m_port; }
    QString folder() const { return m_base; }
    static QString adminUser() { return QStringLiteral("qvadmin"); }
    static QString adminPassword() { return QStringLiteral("qv-admin-secret"); }

    // A connection string for user on database, without a password.
    QString conninfo(const QString& database, const QString& user = adminUser()) const;
    // The same with the administrator's password in it (the fixture's own work).
    QString adminConninfo(const QString& database = QStringLiteral("postgres")) const;

    // Runs SQL as the administrator with psql; false (with its output in *output) on failure.
    bool psql(const QString& sql, const QString& database = QStringLiteral("postgres"),
              QString* output = nullptr) const;
    // A fresh, empty database owned by a fresh role with that password.
    bool createDatabase(const QString& database, const QString& owner, const QString& password);

    // Stops the server at once (in-flight connections are cut), and starts it again.
    bool stop();
    bool start();
    bool isRunning() const { return m_running; }

  private:
    PgServer() = default;
    bool init(QString* why, Disk disk);
    bool runAsServerUser(const QStringList& command, QString* output, int timeoutMs = 60000) const;

    QString m_base;
    QString m_data;
    int m_port = 0;
    bool m_running = false;
};

} // namespace quorvel::test
