#pragma once
// What an installation of the program holds, and running the tools that make one.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace quorvel::test {

struct CommandResult {
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    bool ok() const { return finished && exitCode == 0; }
};
CommandResult runCommand(const QString& program, const QStringList& args, int timeoutMs = 90000);

// The programs installed beside each other in bin/.
QStringList installedPrograms();
// Programs the build makes for its developers, never installed.
QStringList developerTools();
// The manual pages, "quorvel.1" for share/man/man1/quorvel.1.gz.
QStringList manPageNames();
// The AppStream id; the metainfo file is share/metainfo/<id>.metainfo.xml.
QString metainfoId();
// The hicolor sizes the application icon is installed in.
QList<int> iconSizes();

// The [Desktop Entry] group of a .desktop file: key (with its [locale]) to value.
QMap<QString, QString> desktopEntry(const QByteArray& text);

// What is wrong with a gzip file for a Debian package (compressed with gzip -9n: best
// compression, no file name, no time stamp), empty when nothing is.
QString gzipFault(const QByteArray& compressed);
// The decompressed contents; empty when the file is not a whole gzip stream.
QByteArray gunzip(const QString& path);

// A machine-readable copyright file: its paragraphs, each a list of fields (name, value), a
// value's continuation lines joined by '\n' without their leading space.
using Dep5Paragraph = QList<QPair<QString, QString>>;
QList<Dep5Paragraph> dep5Paragraphs(const QByteArray& text);
QString dep5Field(const Dep5Paragraph& paragraph, const QString& name);

} // namespace quorvel::test
