// Reading what FTP servers send: LIST lines in the Unix and DOS/IIS layouts, MLSD facts,
// wildcard patterns, and the client's text and time helpers.
#include "update/FtpClient.h"

#include "text/Gbk.h"

#include <algorithm>

namespace quorvel {

namespace {

// Days from 1601-01-01 (file time epoch) to 1899-12-30 (OLE epoch).
constexpr qint64 FileTimeToOleDays = 109205;
// A file time counts 100-nanosecond ticks, so one second is ten million of them.
constexpr quint64 FileTimeTicksPerSecond = 10000000ULL;

// An OLE date keeps the day in the integer part and the time of day as a positive fraction,
// also before 1899-12-30 (-1.25 is 1899-12-29 06:00).
double oleFromParts(qint64 dayOffset, double dayFraction) {
    return dayOffset >= 0 ? double(dayOffset) + dayFraction : double(dayOffset) - dayFraction;
}

// An invalid date gives 0.0, the OLE epoch itself, and an invalid time counts as midnight. For
// example, 1900-01-01 12:00 is 2 days after the epoch plus a fraction of 0.5, giving 2.5.
double oleFrom(const QDate& date, const QTime& time) {
    if (!date.isValid())
        return 0.0;
    const qint64 days = QDate(1899, 12, 30).daysTo(date);
    const double fraction = time.isValid() ? time.msecsSinceStartOfDay() / 86400000.0 : 0.0;
    return oleFromParts(days, fraction);
}

// Returns 1 to 12 for a three-letter English month abbreviation in any letter case, and 0 for
// anything else. Callers treat 0 as "not a month column".
int monthFromName(QStringView token) {
    static const char* const names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
    if (token.size() != 3)
        return 0;
    const QString lower = token.toString().toLower();
    for (int i = 0; i < 12; ++i) {
        if (lower == QLatin1String(names[i]))
            return i + 1;
    }
    return 0;
}

// Accepts only ASCII digits, with no sign, and rejects an empty token, so a column that passes
// always reads as a non-negative number.
bool allDigits(QStringView token) {
    if (token.isEmpty())
        return false;
    return std::all_of(token.begin(), token.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// A half-open range [start, end) into the decoded line, so the name can be cut from the original
// text after the last counted column.
struct Token {
    qsizetype start;
    qsizetype end;
};

// Stops after maxTokens columns. Whatever follows, such as a file name containing spaces, is left
// whole for restAfter to take from the last token's end.
QList<Token> tokenize(const QString& line, int maxTokens) {
    QList<Token> tokens;
    qsizetype i = 0;
    const qsizetype n = line.size();
    while (i < n && tokens.size() < maxTokens) {
        while (i < n && line[i].isSpace())
            ++i;
        if (i >= n)
            break;
        const qsizetype start = i;
        while (i < n && !line[i].isSpace())
            ++i;
        tokens.append({start, i});
    }
    return tokens;
}

// Leading blanks of the rest are skipped, so a name's own leading spaces are lost; its inner and
// trailing spaces stay.
QString restAfter(const QString& line, qsizetype pos) {
    while (pos < line.size() && line[pos].isSpace())
        ++pos;
    return line.mid(pos);
}

// The month column is searched for at positions 2 to 6, with size before it, then day, then time
// or year. "-rw-r--r-- 1 u g 1234 Mar 5 14:30 a b.txt" matches at m = 5, with size 1234 and name
// "a b.txt". Without owner and group columns, the match comes at m = 3.
bool parseUnixLine(const QString& line, FtpEntry& entry, const QDate& today) {
    const QList<Token> t = tokenize(line, 10);
    if (t.size() < 6)
        return false;
    auto tok = [&](int i) { return QStringView(line).mid(t[i].start, t[i].end - t[i].start); };
    const QStringView perms = tok(0);
    if (perms.size() < 10 || !QStringLiteral("-dlbcps").contains(perms[0]))
        return false;

    // Owner and group columns are optional on some servers: find "size Mon DD time|year".
    for (int m = 2; m + 2 < t.size() && m <= 6; ++m) {
        const int month = monthFromName(tok(m));
        if (!month || !allDigits(tok(m - 1)) || !allDigits(tok(m + 1)))
            continue;
        const int day = tok(m + 1).toInt();
        const QStringView when = tok(m + 2);
        QDate date;
        QTime time(0, 0);
        const qsizetype colon = when.indexOf(u':');
        if (colon > 0) {
            time = QTime(when.left(colon).toInt(), when.mid(colon + 1).toInt());
            if (!time.isValid())
                continue;
            // Example: today is 2024-01-10 and the line says "Dec 20 10:00". 2024-12-20 is later
            // than 2024-01-11, so the entry becomes 2023-12-20. A day invalid in this year, such
            // as Feb 29, also falls back one year and is skipped if still invalid.
            const int year = today.isValid() ? today.year() : QDate::currentDate().year();
            date = QDate(year, month, day);
            // Without a year, ls means the last twelve months.
            if (!date.isValid() || (today.isValid() && date > today.addDays(1)))
                date = QDate(year - 1, month, day);
        } else if (allDigits(when) && when.size() == 4) {
            date = QDate(when.toInt(), month, day);
        } else {
            continue;
        }
        if (!date.isValid())
            continue;
        QString name = restAfter(line, t[m + 2].end);
        // A symbolic link is listed as "name -> target"; only the link's own name is kept.
        if (perms[0] == u'l') {
            const qsizetype arrow = name.indexOf(QLatin1String(" -> "));
            if (arrow >= 0)
                name.truncate(arrow);
        }
        if (name.isEmpty())
            return false;
        bool ok = false;
        const qint64 size = tok(m - 1).toLongLong(&ok);
        if (!ok)
            return false;
        entry.name = name;
        entry.size = size;
        // Any type other than 'd', links included, counts as a normal file. perms[2] is the
        // owner's write column, and without 'w' the entry is marked read-only.
        entry.attributes = perms[0] == u'd' ? FtpClient::AttrDirectory : FtpClient::AttrNormal;
        if (perms[2] != u'w')
            entry.attributes |= FtpClient::AttrReadOnly;
        entry.time = oleFrom(date, time);
        return true;
    }
    return false;
}

// Only four columns are split off, so the name may contain spaces. For example, "03-05-24  02:30PM
// <DIR>  My Folder" is a directory dated 2024-03-05 14:30. A two-digit year below 70 is read as
// 20xx, so 85 becomes 1985.
bool parseDosLine(const QString& line, FtpEntry& entry) {
    // "MM-DD-YY  HH:MMAM  <DIR>  name" or "... size name"; IIS may also print 4-digit years and 24 h.
    const QList<Token> t = tokenize(line, 4);
    if (t.size() < 4)
        return false;
    auto tok = [&](int i) { return QStringView(line).mid(t[i].start, t[i].end - t[i].start); };
    const QStringView d = tok(0);
    const QList<QStringView> dateParts = d.split(u'-');
    if (dateParts.size() != 3 || !allDigits(dateParts[0]) || !allDigits(dateParts[1]) ||
        !allDigits(dateParts[2]))
        return false;
    int year = dateParts[2].toInt();
    if (dateParts[2].size() == 2)
        year += year < 70 ? 2000 : 1900;
    else if (dateParts[2].size() != 4)
        return false;
    const QDate date(year, dateParts[0].toInt(), dateParts[1].toInt());

    QString clock = tok(1).toString().toUpper();
    int sizeToken = 2;
    QString ampm;
    if (clock.endsWith(QLatin1String("AM")) || clock.endsWith(QLatin1String("PM"))) {
        ampm = clock.right(2);
        clock.chop(2);
    } else if (tok(2).compare(QLatin1String("AM"), Qt::CaseInsensitive) == 0 ||
               tok(2).compare(QLatin1String("PM"), Qt::CaseInsensitive) == 0) {
        return false; // "03:45 PM" splits the columns differently; not an IIS layout
    }
    const qsizetype colon = clock.indexOf(u':');
    if (colon <= 0)
        return false;
    int hour = clock.left(colon).toInt();
    const int minute = clock.mid(colon + 1).toInt();
    // The 12-hour clock maps to 24 hours: 12AM gives 0, 12PM gives 12, 2PM gives 14. Without a
    // suffix the hour is taken as 24-hour, and QTime rejects values out of range.
    if (!ampm.isEmpty()) {
        if (hour < 1 || hour > 12)
            return false;
        hour %= 12;
        if (ampm == QLatin1String("PM"))
            hour += 12;
    }
    const QTime time(hour, minute);
    if (!date.isValid() || !time.isValid())
        return false;

    const QStringView sizeOrDir = tok(sizeToken);
    const QString name = restAfter(line, t[sizeToken].end);
    if (name.isEmpty())
        return false;
    if (sizeOrDir.compare(QLatin1String("<DIR>"), Qt::CaseInsensitive) == 0) {
        entry.attributes = FtpClient::AttrDirectory;
        entry.size = 0;
    } else if (allDigits(sizeOrDir)) {
        bool ok = false;
        entry.size = sizeOrDir.toLongLong(&ok);
        if (!ok)
            return false;
        entry.attributes = FtpClient::AttrNormal;
    } else {
        return false;
    }
    entry.name = name;
    entry.time = oleFrom(date, time);
    return true;
}

// Needs 14 leading digits. A fraction such as ".5" is padded to "500", giving 500 ms; only the
// first three fraction digits count, and a fraction that is not a number gives 0 ms.
QDateTime parseMlsdTime(const QByteArray& value) {
    // YYYYMMDDHHMMSS[.sss]
    if (value.size() < 14)
        return {};
    for (int i = 0; i < 14; ++i) {
        if (value[i] < '0' || value[i] > '9')
            return {};
    }
    auto num = [&](int pos, int len) { return value.mid(pos, len).toInt(); };
    int ms = 0;
    if (value.size() > 15 && value[14] == '.') {
        QByteArray frac = value.mid(15, 3);
        while (frac.size() < 3)
            frac.append('0');
        bool ok = false;
        ms = frac.toInt(&ok);
        if (!ok)
            ms = 0;
    }
    const QDate date(num(0, 4), num(4, 2), num(6, 2));
    const QTime time(num(8, 2), num(10, 2), num(12, 2), ms);
    if (!date.isValid() || !time.isValid())
        return {};
    return QDateTime(date, time);
}

// Iterative matching with backtracking. The last '*' and the text position it started from are
// remembered; on a mismatch, that star absorbs one more character and matching resumes. "a*c"
// against "abbc" retries until the star covers "bb". Comparison is exact, so callers lower-case
// both sides first.
bool wildcardMatch(const QString& text, const QString& pattern) {
    qsizetype t = 0, p = 0, star = -1, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            mark = t;
        } else if (star >= 0) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

} // namespace

bool parseListingLine(const QByteArray& line, FtpEntry& entry, const QDate& today) {
    QByteArray bytes = line;
    while (bytes.endsWith('\r') || bytes.endsWith('\n'))
        bytes.chop(1);
    if (bytes.isEmpty() || bytes.contains('\0'))
        return false;
    // GBK trail bytes are never ASCII spaces or digits, so decoding first keeps the columns.
    const QString text = fromGbk(bytes);
    // Parsing goes into a local entry, so a line that fails leaves the caller's entry unchanged. A
    // line is read as Unix first and as DOS only if that fails.
    FtpEntry parsed;
    if (!parseUnixLine(text, parsed, today) && !parseDosLine(text, parsed))
        return false;
    entry = parsed;
    return true;
}

// The facts end at the first space and the name is everything after it, so names with spaces
// survive. Fact keys are compared case-insensitively, and facts without a key or '=' are ignored.
bool parseMlsdLine(const QByteArray& line, FtpEntry& entry) {
    QByteArray bytes = line;
    while (bytes.endsWith('\r') || bytes.endsWith('\n'))
        bytes.chop(1);
    const qsizetype space = bytes.indexOf(' ');
    if (space <= 0 || space + 1 >= bytes.size() || bytes.contains('\0'))
        return false;
    const QByteArray facts = bytes.left(space);
    const QByteArray nameBytes = bytes.mid(space + 1);

    FtpEntry parsed;
    parsed.attributes = FtpClient::AttrNormal;
    bool haveType = false;
    for (const QByteArray& fact : facts.split(';')) {
        const qsizetype eq = fact.indexOf('=');
        if (eq <= 0)
            continue;
        const QByteArray key = fact.left(eq).toLower();
        const QByteArray value = fact.mid(eq + 1);
        if (key == "type") {
            const QByteArray type = value.toLower();
            if (type == "cdir" || type == "pdir")
                return false;
            parsed.attributes = type == "dir" ? FtpClient::AttrDirectory : FtpClient::AttrNormal;
            haveType = true;
        } else if (key == "size" || key == "sizd") {
            bool ok = false;
            const qint64 size = value.toLongLong(&ok);
            if (ok && size >= 0)
                parsed.size = size;
        } else if (key == "modify") {
            const QDateTime when = parseMlsdTime(value);
            if (when.isValid())
                parsed.time = FtpClient::dateTimeToOle(when);
        } else if (key == "unix.mode") {
            QByteArray mode = value;
            if (mode.startsWith("0o"))
                mode = mode.mid(2);
            bool ok = false;
            // The mode is read as octal, with an optional "0o" prefix. If the owner-write bit 0200
            // is clear, the entry is read-only.
            const int bits = mode.toInt(&ok, 8);
            if (ok && !(bits & 0200))
                parsed.attributes |= FtpClient::AttrReadOnly;
        }
    }
    // A line with no type fact is refused, since it cannot be told apart as a file or a directory.
    if (!haveType)
        return false;
    parsed.name = fromGbk(nameBytes);
    if (parsed.name.isEmpty())
        return false;
    entry = parsed;
    return true;
}

bool matchesFtpPattern(const QString& name, const QString& pattern) {
    // "*.*" is short-cut here because wildcardMatch would otherwise demand a dot in the name.
    if (pattern == QLatin1String("*") || pattern == QLatin1String("*.*"))
        return true;
    return wildcardMatch(FtpClient::toLowerText(name), FtpClient::toLowerText(pattern));
}
// Either separator is stripped from both ends: "//a\b/" becomes "a\b", and a text made only of
// slashes becomes empty.
QString FtpClient::trimSlashes(QString text) {
    auto isSlash = [](QChar c) { return c == u'/' || c == u'\\'; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSlash(text[begin]))
        ++begin;
    while (end > begin && isSlash(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// Only A to Z are changed, so non-ASCII names, Chinese ones included, are compared exactly.
QString FtpClient::toLowerText(QString text) {
    for (QChar& c : text) {
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + 32);
    }
    return text;
}

// The text ends at the first NUL byte, if any, and the rest is decoded as GBK.
QString FtpClient::bytesToText(const QByteArray& bytes) {
    const qsizetype zero = bytes.indexOf('\0');
    return fromGbk(zero < 0 ? bytes : bytes.left(zero));
}

// Sub-second ticks are dropped. A file time at 1899-12-30 00:00 is 109205 whole days after 1601,
// so the result is 0.0. Earlier instants give a negative day, and oleFromParts keeps their
// time-of-day fraction positive.
double FtpClient::fileTimeToDateTime(quint64 windowsFileTime) {
    // Whole seconds only, like the system conversion through a calendar time.
    const quint64 seconds = windowsFileTime / FileTimeTicksPerSecond;
    const qint64 days = qint64(seconds / 86400);
    const quint64 secondOfDay = seconds % 86400;
    return oleFromParts(days - FileTimeToOleDays, double(secondOfDay) / 86400.0);
}

// An invalid date-time gives 0.0, the same value as the OLE epoch.
double FtpClient::dateTimeToOle(const QDateTime& dateTime) {
    if (!dateTime.isValid())
        return 0.0;
    return oleFrom(dateTime.date(), dateTime.time());
}

} // namespace quorvel
