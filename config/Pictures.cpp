#include "config/Pictures.h"

#include "config/RunDirectory.h"
#include "text/SafeFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace quorvel::pictures {

namespace {

// Pictures are read up to this size at most, as the picture boxes do.
constexpr qint64 kMaxBytes = 64LL * 1024 * 1024;

QByteArray digestOf(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&f))
        return QByteArray();
    return hash.result();
}

} // namespace

QString resolve(const QString& stored) {
    if (stored.isEmpty() || QDir::isAbsolutePath(stored))
        return stored;
    return QDir(runDirectory()).absoluteFilePath(stored);
}

bool copyIntoRunDirectory(const QString& source, QString* relative) {
    const QFileInfo chosen(source);
    // A link is followed to the picture it names: the copy must hold the picture itself.
    const QString real = chosen.canonicalFilePath();
    if (real.isEmpty() || !QFileInfo(real).isFile())
        return false;
    const QDir run(runDirectory());
    const QString folder = run.filePath(kFolder);
    if (!QDir().mkpath(folder))
        return false;
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    if (QFileInfo(real).absolutePath() == canonicalFolder) {
        *relative = kFolder + QLatin1Char('/') + QFileInfo(real).fileName();
        return true;
    }
    // The name the operator knows it by; a different picture of that name already there keeps
    // its place, and the same picture chosen again is not copied twice.
    const QString base = chosen.completeBaseName();
    const QString suffix = chosen.suffix().isEmpty() ? QString() : QLatin1Char('.') + chosen.suffix();
    const QByteArray digest = digestOf(real);
    QString name = base + suffix;
    for (int n = 2;; ++n) {
        const QString target = QDir(folder).filePath(name);
        if (!QFileInfo::exists(target)) {
            if (!copyRegularFile(real, target, kMaxBytes))
                return false;
            break;
        }
        if (!digest.isEmpty() && digestOf(target) == digest)
            break;
        name = QStringLiteral("%1_%2%3").arg(base).arg(n).arg(suffix);
    }
    *relative = kFolder + QLatin1Char('/') + name;
    return true;
}

bool copyPictureFolder(const QString& fromRoot, const QString& toRoot) {
    const QDir from(QDir(fromRoot).filePath(kFolder));
    const QStringList names =
        from.entryList({QStringLiteral("*.jpg"), QStringLiteral("*.jpeg"), QStringLiteral("*.bmp"),
                        QStringLiteral("*.gif"), QStringLiteral("*.png")},
                       QDir::Files | QDir::NoSymLinks);
    if (names.isEmpty())
        return true;
    const QString to = QDir(toRoot).filePath(kFolder);
    if (!QDir().mkpath(to))
        return false;
    bool ok = true;
    for (const QString& name : names)
        ok = copyRegularFile(from.filePath(name), QDir(to).filePath(name), kMaxBytes) && ok;
    return ok;
}

QString startFolder() {
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty() && QFileInfo(pictures).isDir())
        return pictures;
    return QDir::homePath();
}

} // namespace quorvel::pictures
