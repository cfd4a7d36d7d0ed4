#include "tests/packaging/Installed.h"

#include <QProcess>

namespace quorvel::test {

// The timeout applies twice, once to starting and once to finishing. finished is true only when
// both waits succeed and the exit was normal, so a crash or timeout makes ok() false even if
// exitCode reads 0; the output is read either way.
CommandResult runCommand(const QString& program, const QStringList& args, int timeoutMs) {
    QProcess p;
    p.start(program, args);
    CommandResult r;
    r.finished =
        p.waitForStarted(timeoutMs) && p.waitForFinished(timeoutMs) && p.exitStatus() == QProcess::NormalExit;
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

QStringList installedPrograms() {
    return {QStringLiteral("quorvel"), QStringLiteral("quorvel-users")};
}

QStringList developerTools() {
    return {QStringLiteral("quorvel-bench"), QStringLiteral("quorvel-bench-server"),
            QStringLiteral("quorvel-screenshots"), QStringLiteral("quorvel-render-icon")};
}

QStringList manPageNames() {
    return {QStringLiteral("quorvel.1"), QStringLiteral("quorvel-users.1")};
}

QString metainfoId() {
    return QStringLiteral("example.quorvel.quorvel");
}

QList<int> iconSizes() {
    return {16, 22, 24, 32, 48, 64, 128, 256};
}

// Blank and # lines are skipped; a [group] header turns collecting on only for [Desktop Entry],
// and each key=value inside it is stored with both sides trimmed. A line without =, or starting
// with =, is ignored, and a repeated key keeps its later value. Example: Name[zh_CN] = x gives key
// Name[zh_CN], value x.
QMap<QString, QString> desktopEntry(const QByteArray& text) {
    QMap<QString, QString> entry;
    bool inGroup = false;
    for (const QString& raw : QString::fromUtf8(text).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            inGroup = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (inGroup && eq > 0)
            entry.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return entry;
}

// Returns the first fault in header order, or an empty string. 18 bytes is the smallest size
// holding the 10-byte header and the 8-byte trailer.
QString gzipFault(const QByteArray& gz) {
    // RFC 1952: magic, method, flags, MTIME (4 bytes, little-endian), XFL, OS.
    if (gz.size() < 18 || quint8(gz[0]) != 0x1f || quint8(gz[1]) != 0x8b)
        return QStringLiteral("not gzip");
    if (gz[2] != 8)
        return QStringLiteral("not deflate");
    const quint8 flags = quint8(gz[3]);
    // Flag bits 0x08 and 0x10 mark a stored file name and a stored comment.
    if (flags & 0x08)
        return QStringLiteral("keeps the file name");
    if (flags & 0x10)
        return QStringLiteral("keeps a comment");
    // The modification time must be four zero bytes.
    if (gz.mid(4, 4) != QByteArray(4, '\0'))
        return QStringLiteral("keeps a time stamp");
    // The extra-flags byte must be 2, what gzip writes at its best level.
    if (gz[8] != 2)
        return QStringLiteral("not compressed at the best level");
    return QString();
}

// Runs gzip -dc on the file; a non-zero exit or an unfinished run gives an empty array, so an
// empty result cannot be told from a failure.
QByteArray gunzip(const QString& path) {
    const CommandResult r = runCommand(QStringLiteral("gzip"), {QStringLiteral("-dc"), path});
    return r.ok() ? r.out : QByteArray();
}

// Blank or whitespace-only lines end a paragraph. An indented line continues the last field's
// value, losing only its first character, and a line of just . continues with an empty line. A
// continuation before any field, or a line whose colon is missing or first, makes the whole result
// empty. Example: License: MIT, then ' text' and ' .', gives the value MIT\ntext\n.
QList<Dep5Paragraph> dep5Paragraphs(const QByteArray& text) {
    QList<Dep5Paragraph> paragraphs;
    Dep5Paragraph current;
    for (const QString& line : QString::fromUtf8(text).split(QLatin1Char('\n'))) {
        if (line.trimmed().isEmpty()) {
            if (!current.isEmpty())
                paragraphs.append(current);
            current.clear();
        } else if (line.startsWith(QLatin1Char(' ')) || line.startsWith(QLatin1Char('\t'))) {
            // A continuation line; " ." stands for an empty line.
            if (current.isEmpty())
                return {};
            const QString more = line.trimmed() == QStringLiteral(".") ? QString() : line.mid(1);
            current.last().second += QLatin1Char('\n') + more;
        } else {
            const qsizetype colon = line.indexOf(QLatin1Char(':'));
            if (colon <= 0)
                return {};
            current.append({line.left(colon), line.mid(colon + 1).trimmed()});
        }
    }
    if (!current.isEmpty())
        paragraphs.append(current);
    return paragraphs;
}

// Names compare case-insensitively and the first match wins; an absent field and an empty one both
// give an empty string.
QString dep5Field(const Dep5Paragraph& paragraph, const QString& name) {
    for (const auto& [key, value] : paragraph)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return QString();
}

} // namespace quorvel::test
