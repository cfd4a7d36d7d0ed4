/*
 * A temporary folder with a random suffix under the system temp path, plus byte helpers; readBytes
 * gives an empty array when the file cannot be opened.
 */
#include "tests/support/TempRunDir.h"

#include <QDir>
#include <QFile>

namespace quorvel::test {

TempRunDir::TempRunDir() : m_dir(QDir::tempPath() + QStringLiteral("/quorvel-test-XXXXXX")) {}

QByteArray readBytes(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

bool damageInPlace(const QString& path) {
    QByteArray bytes = readBytes(path);
    if (bytes.size() < 1024)
        return false;
    // Example: in a 2000-byte file, bytes 1300 to 1309 get their lowest bit flipped. The 1024-byte
    // minimum keeps all ten bytes inside the file.
    for (qsizetype i = bytes.size() / 2 + 300; i < bytes.size() / 2 + 310; ++i)
        bytes[i] = char(bytes[i] ^ 0x01);
    QFile f(path);
    // ReadWrite does not truncate, so the same file is overwritten in place.
    return f.open(QIODevice::ReadWrite) && f.write(bytes) == bytes.size();
}

} // namespace quorvel::test
