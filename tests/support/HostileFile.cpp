/*
 * Makes and checks FIFOs and links to /dev/zero at a path; the check uses lstat, so a link is
 * inspected itself and not followed.
 */
#include "tests/support/HostileFile.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::test {

bool makeHostileFile(const QString& path, HostileFile kind) {
    const QByteArray name = QFile::encodeName(path);
    ::unlink(name.constData());
    // The unlink above frees the name, because mkfifo and symlink fail when something is already
    // there.
    if (kind == HostileFile::Fifo)
        return ::mkfifo(name.constData(), 0644) == 0;
    return ::symlink("/dev/zero", name.constData()) == 0;
}

bool isHostileFile(const QString& path, HostileFile kind) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    if (kind == HostileFile::Fifo)
        return S_ISFIFO(st.st_mode);
    return S_ISLNK(st.st_mode) && QFile::symLinkTarget(path) == QStringLiteral("/dev/zero");
}

} // namespace quorvel::test
