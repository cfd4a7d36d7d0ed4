#include "store/FileChecks.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <chrono>
#include <thread>

namespace quorvel::store_detail {

namespace {

constexpr const char* kClosedMagic = "quorvel-closed 2";
// Both ends of the file: page 1 changes with every commit, the last page when the file grows.
constexpr qint64 kEndBytes = 4096;
// How long writes must have paused before a stopped check starts again.
constexpr qint64 kQuietNs = 300 * 1000000;

QByteArray digest(const QString& path, const QByteArray& key) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(key);
    hash.addData(f.read(kEndBytes));
    if (f.size() > kEndBytes && f.seek(std::max(kEndBytes, f.size() - kEndBytes)))
        hash.addData(f.read(kEndBytes));
    return hash.result().toHex();
}

} // namespace

QString closedRecordPath(const QString& path) {
    // Kept in the user's cache, not in the run directory, whose files are the shop's data (backups
    // and restores take the folder as it is). Named by the table's full path.
    const QByteArray name =
        QCryptographicHash::hash(QFile::encodeName(path), QCryptographicHash::Sha1).toHex();
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QStringLiteral("/quorvel/closed/") + QString::fromLatin1(name);
}

void writeClosedRecord(const QString& path, const QByteArray& key, const FileState& state) {
    const qint64 notedNs = wallClockNs();
    const QByteArray hash = digest(path, key);
    if (hash.isEmpty() || fileState(path) != state)
        return;
    QByteArray text = QByteArray(kClosedMagic) + '\n';
    for (const qint64 v :
         {state.size, state.mtimeNs, qint64(state.inode), qint64(state.device), state.ctimeNs, notedNs})
        text += QByteArray::number(v) + '\n';
    text += hash + '\n';
    // Written whole or not at all; a lost record only costs the next run a check.
    const QString recordPath = closedRecordPath(path);
    QDir().mkpath(QFileInfo(recordPath).absolutePath());
    QSaveFile out(recordPath);
    if (out.open(QIODevice::WriteOnly) && out.write(text) == text.size())
        out.commit();
}

qint64 closedRecordMatches(const QString& path, const QByteArray& key, const FileState& now) {
    QFile in(closedRecordPath(path));
    if (!in.open(QIODevice::ReadOnly))
        return 0;
    constexpr int kNumbers = 6;
    const QList<QByteArray> lines = in.read(1024).split('\n');
    if (lines.size() < kNumbers + 2 || lines[0] != kClosedMagic)
        return 0;
    qint64 v[kNumbers];
    for (int i = 0; i < kNumbers; ++i) {
        bool ok = false;
        v[i] = lines[i + 1].toLongLong(&ok);
        if (!ok)
            return 0;
    }
    const FileState recorded{v[0], v[1], quint64(v[2]), quint64(v[3]), v[4]};
    const qint64 noted = v[5];
    // A state noted in the same few milliseconds as the file's last change proves nothing.
    if (recorded != now || lastChangeNs(recorded) + kFileTimeSlackNs >= noted)
        return 0;
    return lines[kNumbers + 1] == digest(path, key) ? noted : 0;
}

BackgroundChecks::Check* BackgroundChecks::add(const QString& path) {
    std::lock_guard guard(m_mutex);
    Check& c = m_checks.emplace_back();
    c.path = path;
    return &c;
}

void BackgroundChecks::remove(Check* check) {
    std::lock_guard guard(m_mutex);
    m_checks.remove_if([check](const Check& c) { return &c == check; });
    m_ended.notify_all();
}

void BackgroundChecks::waitUntilDone(const QString& path) const {
    std::unique_lock lock(m_mutex);
    m_ended.wait(lock, [&] {
        for (const Check& c : m_checks)
            if (c.path == path)
                return false;
        return true;
    });
}

bool BackgroundChecks::running(const QString& path) const {
    std::lock_guard guard(m_mutex);
    for (const Check& c : m_checks)
        if (c.path == path)
            return true;
    return false;
}

void BackgroundChecks::ownWrite(const QString& path) {
    m_lastWriteNs = wallClockNs();
    std::lock_guard guard(m_mutex);
    for (Check& c : m_checks)
        if (c.path == path)
            c.stop = true;
}

void BackgroundChecks::stopAll() {
    m_stopping = true;
    // A check still queued on a thread pool that never runs it again is not waited for long.
    const qint64 giveUp = wallClockNs() + qint64(5000) * 1000000;
    while (wallClockNs() < giveUp) {
        {
            std::lock_guard guard(m_mutex);
            if (m_checks.empty())
                return;
            for (Check& c : m_checks)
                c.stop = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void BackgroundChecks::waitForQuiet() const {
    for (;;) {
        if (m_stopping)
            return;
        const qint64 since = wallClockNs() - m_lastWriteNs.load();
        if (since >= kQuietNs || since < 0)
            return;
        std::this_thread::sleep_for(std::chrono::nanoseconds(kQuietNs - since));
    }
}

} // namespace quorvel::store_detail
