#include "tests/support/PgServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace quorvel::test {

namespace {

// Only this fixed folder is searched; init fails with a message when initdb is not in it.
const QString kBin = QStringLiteral("/usr/lib/postgresql/15/bin/");

// A port no one listens on now (the kernel's choice of a free one).
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets bind pick a free port. The socket is then closed, so the port is only free at
    // that moment and is not held. The function returns 0 when any step fails.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

bool asRoot() {
    return ::geteuid() == 0;
}

bool giveToServerUser(const QString& path) {
    // When not running as root, the files stay with the current user, who also runs the server.
    if (!asRoot())
        return true;
    const passwd* pw = ::getpwnam("postgres");
    return pw && ::chown(QFile::encodeName(path).constData(), pw->pw_uid, pw->pw_gid) == 0;
}

bool writeFile(const QString& path, const QByteArray& bytes, bool append = false) {
    QFile f(path);
    if (!f.open(append ? QIODevice::Append : QIODevice::WriteOnly))
        return false;
    return f.write(bytes) == bytes.size();
}

std::unique_ptr<PgServer> g_server;
QString g_failure;
bool g_tried = false;

} // namespace

PgServer* PgServer::shared(QString* why, Disk disk) {
    // g_tried makes start-up a single attempt per binary: after a failure, every later call
    // returns null with the same message and does not retry.
    if (!g_tried) {
        g_tried = true;
        std::unique_ptr<PgServer> s(new PgServer);
        if (s->init(&g_failure, disk))
            g_server = std::move(s);
        // Stopped when the binary ends normally; the watchdog covers the other ends.
        std::atexit([] { g_server.reset(); });
    }
    if (!g_server && why)
        *why = g_failure;
    return g_server.get();
}

void PgServer::shutdown() {
    g_server.reset();
}

// As root, the command runs through runuser as postgres; otherwise it runs directly, so command
// must not be empty. Stdout and stderr are merged into the output. Returns true only for a normal
// exit with code 0 within timeoutMs.
bool PgServer::runAsServerUser(const QStringList& command, QString* output, int timeoutMs) const {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setWorkingDirectory(m_base.isEmpty() ? QDir::tempPath() : m_base);
    if (asRoot())
        p.start(QStringLiteral("runuser"),
                QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--")} +
                    command);
    else
        p.start(command.first(), command.mid(1));
    const bool finished = p.waitForStarted() && p.waitForFinished(timeoutMs);
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The steps run in this order: check the binaries and the server user, make a temporary folder
// that is kept and give it to the server user, write a password file for initdb, create the
// cluster, delete the file, append settings, start the watchdog, then start the server.
bool PgServer::init(QString* why, Disk disk) {
    if (!QFile::exists(kBin + QStringLiteral("initdb"))) {
        *why = QStringLiteral("no server binaries in ") + kBin;
        return false;
    }
    if (asRoot() && !::getpwnam("postgres")) {
        *why = QStringLiteral("no postgres user to run the server as");
        return false;
    }
    QTemporaryDir base(QDir::tempPath() + QStringLiteral("/quorvel-pg-XXXXXX"));
    base.setAutoRemove(false);
    if (!base.isValid() || !giveToServerUser(base.path())) {
        *why = QStringLiteral("cannot make the server's folder");
        return false;
    }
    m_base = base.path();
    m_data = m_base + QStringLiteral("/data");
    const QString pwfile = m_base + QStringLiteral("/pw");
    // The password file is given to the server user so that initdb, which runs as that user, can
    // read it.
    if (!writeFile(pwfile, adminPassword().toUtf8()) || !giveToServerUser(pwfile)) {
        *why = QStringLiteral("cannot write the password file");
        return false;
    }
    QString out;
    if (!runAsServerUser({kBin + QStringLiteral("initdb"), QStringLiteral("-D"), m_data, QStringLiteral("-U"),
                          adminUser(), QStringLiteral("--pwfile=") + pwfile,
                          QStringLiteral("--auth=scram-sha-256"), QStringLiteral("--encoding=UTF8"),
                          QStringLiteral("--locale=C"), QStringLiteral("--no-sync")},
                         &out, 120000)) {
        *why = QStringLiteral("initdb failed: ") + out;
        return false;
    }
    QFile::remove(pwfile);
    // Only 127.0.0.1, no socket file.
    QByteArray conf = "\nlisten_addresses = '127.0.0.1'\nunix_socket_directories = ''\nmax_connections = 60\n"
                      "shared_buffers = 16MB\nlc_messages = 'C'\n";
    // Unsynced turns off fsync and full-page writes, so commits do not wait for the disk.
    if (disk == Disk::Unsynced)
        conf += "fsync = off\nfull_page_writes = off\n";
    if (!writeFile(m_data + QStringLiteral("/postgresql.conf"), conf, true)) {
        *why = QStringLiteral("cannot configure the server");
        return false;
    }
    // Stops and removes the server if this process ends without doing so (a crash, a kill).
    const QString stopCmd = QStringLiteral("%1pg_ctl -D '%2' stop -m immediate").arg(kBin, m_data);
    // The shell checks every second with kill -0 whether this process is still alive. Once it is
    // gone, the shell stops the server with pg_ctl, discarding any output, and deletes the folder.
    // setsid gives the shell a session of its own.
    const QString watch =
        QStringLiteral("while kill -0 %1 2>/dev/null; do sleep 1; done; %2 %3 >/dev/null 2>&1; rm -rf '%4'")
            .arg(QString::number(::getpid()), asRoot() ? QStringLiteral("runuser -u postgres --") : QString(),
                 stopCmd, m_base);
    QProcess::startDetached(QStringLiteral("setsid"), {QStringLiteral("sh"), QStringLiteral("-c"), watch});
    // The port was free when chosen; another binary's server may take it first: a later line
    // of the configuration overrides an earlier one, so each attempt appends its own.
    bool started = false;
    // Example: if the server fails to start on the first port, the second attempt appends a new
    // port line, which overrides the first, and start runs again. After three failures, the log
    // written by pg_ctl -l goes into *why.
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        m_port = freePort();
        started = writeFile(m_data + QStringLiteral("/postgresql.conf"),
                            "port = " + QByteArray::number(m_port) + "\n", true) &&
                  start();
    }
    if (!started) {
        QString log;
        QFile f(m_base + QStringLiteral("/log"));
        if (f.open(QIODevice::ReadOnly))
            log = QString::fromLocal8Bit(f.readAll());
        *why = QStringLiteral("the server did not start: ") + log;
        return false;
    }
    return true;
}

// Stops the server if it is running, then deletes the whole folder, including data and log.
PgServer::~PgServer() {
    stop();
    if (!m_base.isEmpty())
        QDir(m_base).removeRecursively();
}

bool PgServer::start() {
    if (m_running)
        return true;
    // -w with -t 60 waits up to 60 s for the server to be ready; the 90 s process timeout leaves
    // room beyond that.
    m_running = runAsServerUser({kBin + QStringLiteral("pg_ctl"), QStringLiteral("-D"), m_data,
                                 QStringLiteral("-l"), m_base + QStringLiteral("/log"), QStringLiteral("-w"),
                                 QStringLiteral("-t"), QStringLiteral("60"), QStringLiteral("start")},
                                nullptr, 90000);
    return m_running;
}

bool PgServer::stop() {
    if (!m_running)
        return true;
    const bool ok =
        runAsServerUser({kBin + QStringLiteral("pg_ctl"), QStringLiteral("-D"), m_data, QStringLiteral("-w"),
                         QStringLiteral("stop"), QStringLiteral("-m"), QStringLiteral("immediate")},
                        nullptr);
    // If the stop fails, m_running stays true, so a later stop or the destructor tries again.
    m_running = !ok;
    return ok;
}

QString PgServer::conninfo(const QString& database, const QString& user) const {
    return QStringLiteral("host=127.0.0.1 port=%1 dbname=%2 user=%3 sslmode=disable")
        .arg(QString::number(m_port), database, user);
}

QString PgServer::adminConninfo(const QString& database) const {
    return conninfo(database) + QStringLiteral(" password=") + adminPassword();
}

// -X skips any psqlrc file, and ON_ERROR_STOP=1 makes a failing statement end psql with a nonzero
// code, which is what the result checks.
bool PgServer::psql(const QString& sql, const QString& database, QString* output) const {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("/usr/bin/psql"),
            {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"),
             QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-d"), adminConninfo(database),
             QStringLiteral("-c"), sql});
    const bool finished = p.waitForStarted() && p.waitForFinished(60000);
    if (output)
        *output = QString::fromUtf8(p.readAll());
    return finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool PgServer::createDatabase(const QString& database, const QString& owner, const QString& password) {
    // The role is created first because OWNER must name a role that exists. If creating the role
    // fails, no database is created.
    return psql(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2'").arg(owner, password)) &&
           psql(QStringLiteral("CREATE DATABASE %1 OWNER %2").arg(database, owner));
}

} // namespace quorvel::test
