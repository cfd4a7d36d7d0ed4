/*
 * Makes a real full file system for a test: mount puts a small tmpfs over an existing folder, fill
 * writes a file of zeros until writes fail, release deletes that file to give the space back, and
 * the destructor detaches the mount.
 */
#include "tests/support/FullDisk.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace quorvel::test {

bool FullDisk::mount(const QString& where, QString* why, int sizeKiB) {
    m_where = where;
    const QByteArray path = QFile::encodeName(where);
    const QByteArray options = "size=" + QByteArray::number(sizeKiB) + "k,mode=0755";
    if (::mount("tmpfs", path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0) {
        *why = QStringLiteral("cannot mount a tmpfs: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_mounted = true;
    return true;
}

FullDisk::~FullDisk() {
    // MNT_DETACH unmounts lazily, so this works even while a file on the tmpfs is still open.
    if (m_mounted)
        ::umount2(QFile::encodeName(m_where).constData(), MNT_DETACH);
}

bool FullDisk::fill() {
    const int fd = ::open(QFile::encodeName(m_where + QStringLiteral("/filler")).constData(),
                          O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    static const char zeros[4096] = {};
    // Chunks halve from 4096 bytes down to 1, and each size is written until a write falls short,
    // so the last few bytes of space are taken too.
    for (size_t chunk = sizeof zeros; chunk > 0; chunk /= 2)
        while (::write(fd, zeros, chunk) == ssize_t(chunk)) {
        }
    const int error = errno;
    ::close(fd);
    // True only when the last write that failed ran out of space.
    return error == ENOSPC;
}

void FullDisk::release() {
    QFile::remove(m_where + QStringLiteral("/filler"));
}

} // namespace quorvel::test
