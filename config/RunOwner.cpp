/*
 * Keeps one program copy per run directory, using a QLockFile beside the tables and a QLocalServer
 * named from the user id and a hash of the directory. acquire takes the lock first and only then
 * listens. A start that finds the lock held calls askOwnerToRaise, which writes "raise" to the
 * owner's socket and waits for "raised". On the owner's side, answer emits raiseRequested for that
 * request. release closes the server and unlocks, and the destructor calls it; a file-level
 * pointer records the owner in this process.
 */
#include "config/RunOwner.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>

#include <unistd.h>

namespace quorvel {

namespace {
RunOwner* g_instance = nullptr;
const QByteArray kRaise = "raise\n";
const QByteArray kRaised = "raised\n";
} // namespace

RunOwner::RunOwner(const QString& runDirectory, QObject* parent)
    : QObject(parent), m_runDirectory(runDirectory), m_lock(lockPath(runDirectory)) {
    // The holder is alive for as long as the program runs: only a lock whose process is gone is
    // stale, never one that is merely old.
    m_lock.setStaleLockTime(0);
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { answer(socket); });
            // Bytes may already be waiting before readyRead was connected, so they are answered at
            // once; answer returns early on a partial line and is called again by the next
            // readyRead.
            if (socket->bytesAvailable() > 0)
                answer(socket);
        }
    });
}

RunOwner::~RunOwner() {
    release();
}

RunOwner* RunOwner::instance() {
    return g_instance;
}

QString RunOwner::lockPath(const QString& runDirectory) {
    return runDirectory + QStringLiteral("/quorvel.lock");
}

QString RunOwner::serverName(const QString& runDirectory) {
    // Per user and per run directory: two run directories never share a name.
    QString dir = QFileInfo(runDirectory).canonicalFilePath();
    if (dir.isEmpty())
        dir = QDir::cleanPath(QFileInfo(runDirectory).absoluteFilePath());
    const QByteArray hash =
        QCryptographicHash::hash(dir.toUtf8(), QCryptographicHash::Sha256).toHex().left(24);
    return QStringLiteral("quorvel-%1-%2").arg(::getuid()).arg(QString::fromLatin1(hash));
}

bool RunOwner::bypassedForTesting() {
    return qgetenv("QUORVEL_TEST_SHARED_RUN_DIRECTORY") == "1";
}

RunOwner::Outcome RunOwner::acquire(int waitMs) {
    if (m_owner)
        return Outcome::Owner;
    if (!m_lock.tryLock(waitMs)) {
        // LockFailedError means a live process holds the lock; any other error means the lock file
        // cannot be made at all.
        if (m_lock.error() == QLockFile::LockFailedError)
            return Outcome::AlreadyRunning;
        return Outcome::NoLock;
    }
    m_owner = true;
    g_instance = this;
    // A socket left by a copy that ended without closing it: ours now, since we hold the lock.
    const QString name = serverName(m_runDirectory);
    if (!m_server.listen(name)) {
        QLocalServer::removeServer(name);
        m_server.listen(name);
    }
    return Outcome::Owner;
}

void RunOwner::release() {
    m_server.close();
    if (m_owner)
        m_lock.unlock();
    m_owner = false;
    if (g_instance == this)
        g_instance = nullptr;
}

void RunOwner::answer(QLocalSocket* socket) {
    if (!socket->canReadLine())
        return;
    // Any line but the exact request gets no reply and is simply disconnected.
    const QByteArray line = socket->readLine(64);
    if (line == kRaise) {
        emit raiseRequested();
        socket->write(kRaised);
        socket->flush();
    }
    socket->disconnectFromServer();
}

bool RunOwner::askOwnerToRaise(const QString& runDirectory, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(serverName(runDirectory));
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(kRaise);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // A reply can arrive in pieces, and each wait gets the full timeout again, so the whole wait
    // can be longer than timeoutMs.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMs))
            return false;
    }
    return socket.readLine(64) == kRaised;
}

} // namespace quorvel
