/*
 * Reads and writes single keys of GBK profile files with no caching. Lookups and edits both run
 * over the raw bytes line by line: splitLines breaks them up, classify sorts each line into
 * section, key or other, and names are compared with ASCII case folding after the wanted names are
 * encoded to GBK. A write reads the whole file first, rebuilds its bytes with one line changed or
 * added, and replaces the file through writeFileAtomically; a file that exists but was not read
 * whole is never rewritten. readSetting and storeSetting fix the file to runPath(kConfigFileName)
 * and the settings section.
 */
#include "config/ConfigFile.h"

#include "config/RunDirectory.h"
#include "text/Gbk.h"
#include "text/SafeFile.h"

#include <QList>

namespace quorvel {

namespace {

// Spaces and tabs go from both ends, a carriage return only from the end, so a CRLF line loses its
// CR; other whitespace stays.
QByteArray trimmed(const QByteArray& s) {
    qsizetype b = 0;
    qsizetype e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return s.mid(b, e - b);
}

// Keys and sections compare as the usual profile files do: ASCII letters ignore case.
bool sameName(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

struct Line {
    enum Kind { Other, Section, Key } kind = Other;
    QByteArray name; // section name or key
    QByteArray value;
};

// Blank lines and lines starting with ';' or '#' are Other, as is a '[' line with no ']'; text
// after ']' is ignored. A key needs at least one byte before the first '=', so "=x" is Other, and
// the value is everything after that '=': "a=b=c" gives key a, value "b=c".
Line classify(const QByteArray& raw) {
    Line line;
    const QByteArray t = trimmed(raw);
    if (t.isEmpty() || t[0] == ';' || t[0] == '#')
        return line;
    if (t[0] == '[') {
        const qsizetype close = t.indexOf(']');
        if (close > 0) {
            line.kind = Line::Section;
            line.name = trimmed(t.mid(1, close - 1));
        }
        return line;
    }
    const qsizetype eq = t.indexOf('=');
    if (eq > 0) {
        line.kind = Line::Key;
        line.name = trimmed(t.left(eq));
        line.value = trimmed(t.mid(eq + 1));
    }
    return line;
}

// A trailing newline would leave an empty last element; dropping it keeps "a\n" as one line, so a
// rewrite does not add a blank line every time.
QList<QByteArray> splitLines(const QByteArray& bytes) {
    QList<QByteArray> lines = bytes.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// A link is not followed: the file is replaced by a rename, which would turn a linked
// settings file into a copy.
FileRead readProfileFile(const QString& path) {
    return readRegularFile(path, kMaxProfileSize, Links::Refuse);
}

} // namespace

// The first matching key in a matching section wins. inSection is recomputed at each header, so a
// section repeated later in the file is searched again.
QString profileValue(const QByteArray& bytes, const QString& section, const QString& key,
                     const QString& defaultValue) {
    const QByteArray wantedSection = toGbk(section);
    const QByteArray wantedKey = toGbk(key);
    bool inSection = false;
    for (const QByteArray& raw : splitLines(bytes)) {
        const Line line = classify(raw);
        if (line.kind == Line::Section)
            inSection = sameName(line.name, wantedSection);
        else if (inSection && line.kind == Line::Key && sameName(line.name, wantedKey))
            return fromGbk(line.value);
    }
    return defaultValue;
}

// Replaces the first matching key inside a matching section and returns at once, leaving later
// duplicates. Otherwise the key goes after the last non-blank line of the first matching section,
// so trailing blank lines stay below it. Every line is rewritten with one chosen ending, so mixed
// endings become uniform.
QByteArray profileWithValue(const QByteArray& bytes, const QString& section, const QString& key,
                            const QString& value) {
    const QByteArray wantedSection = toGbk(section);
    const QByteArray wantedKey = toGbk(key);
    // A value cannot span lines in a profile file.
    QByteArray gbkValue = toGbk(value);
    gbkValue.replace('\r', ' ').replace('\n', ' ');
    const QByteArray newLine = wantedKey + '=' + gbkValue;

    QList<QByteArray> lines = splitLines(bytes);
    // A last line ending in a carriage return is a CRLF file cut short: writing it with LF ends
    // would make a CRLF pair of that return, and the next write would switch every line end.
    const bool crlf = bytes.contains("\r\n") || bytes.endsWith('\r') || bytes.isEmpty();
    // An empty input counts as CRLF, so a new file gets CRLF endings.
    const QByteArray eol = crlf ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
    // Each line's own CR is chopped so it is not doubled when eol is appended.
    for (QByteArray& l : lines)
        if (l.endsWith('\r'))
            l.chop(1);

    qsizetype sectionAt = -1;
    qsizetype lastInSection = -1;
    bool inSection = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const Line line = classify(lines[i]);
        if (line.kind == Line::Section) {
            inSection = sameName(line.name, wantedSection);
            if (inSection && sectionAt < 0) {
                sectionAt = i;
                lastInSection = i;
            }
            continue;
        }
        if (!inSection)
            continue;
        if (line.kind == Line::Key && sameName(line.name, wantedKey)) {
            lines[i] = newLine;
            QByteArray out;
            for (const QByteArray& l : lines)
                out += l + eol;
            return out;
        }
        // Blank lines do not move the insertion point; comments and malformed lines do.
        if (line.kind != Line::Other || !trimmed(lines[i]).isEmpty())
            lastInSection = i;
    }
    // With no matching section, a blank separator is appended unless the file already ends blank,
    // then the header and the key. Example: "a=1" with section S and key k becomes "a=1", "",
    // "[S]", "k=v".
    if (sectionAt < 0) {
        if (!lines.isEmpty() && !trimmed(lines.last()).isEmpty())
            lines.append(QByteArray());
        lines.append('[' + wantedSection + ']');
        lines.append(newLine);
    } else {
        // lastInSection starts at the header line, so an empty section gets the key right below
        // it.
        lines.insert(lastInSection + 1, newLine);
    }
    QByteArray out;
    for (const QByteArray& l : lines)
        out += l + eol;
    return out;
}

QString readProfileString(const QString& file, const QString& section, const QString& key,
                          const QString& defaultValue) {
    const FileRead read = readProfileFile(file);
    // Any read that is not ok gives defaultValue, just as a missing key does.
    if (!read.ok())
        return defaultValue;
    return profileValue(read.bytes, section, key, defaultValue);
}

ProfileWrite storeProfileString(const QString& file, const QString& section, const QString& key,
                                const QString& value) {
    const FileRead before = readProfileFile(file);
    // Every other key of a file we could not read would be lost.
    if (before.unreadable())
        return ProfileWrite::Unreadable;
    const QByteArray after = profileWithValue(before.bytes, section, key, value);
    return writeFileAtomically(file, after) ? ProfileWrite::Written : ProfileWrite::Failed;
}

bool writeProfileString(const QString& file, const QString& section, const QString& key,
                        const QString& value) {
    return storeProfileString(file, section, key, value) == ProfileWrite::Written;
}

// Written maps to empty text; the return after the switch covers values outside the enumerators.
QString profileWriteFailureText(ProfileWrite outcome) {
    switch (outcome) {
    case ProfileWrite::Written:
        return {};
    case ProfileWrite::Unreadable:
        return kSettingsUnreadableText;
    case ProfileWrite::Failed:
        return kSettingsWriteFailedText;
    }
    return kSettingsWriteFailedText;
}

QString settingsFilePath() {
    return runPath(kConfigFileName);
}

QString readSetting(const QString& key, const QString& defaultValue) {
    return readProfileString(settingsFilePath(), kSettingsSection, key, defaultValue);
}

bool writeSetting(const QString& key, const QString& value) {
    return storeSetting(key, value) == ProfileWrite::Written;
}

ProfileWrite storeSetting(const QString& key, const QString& value) {
    return storeProfileString(settingsFilePath(), kSettingsSection, key, value);
}

} // namespace quorvel
