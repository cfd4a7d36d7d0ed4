/*
 * Every typed text is read one way. halfWidthGbk rewrites full-width forms as ASCII,
 * leadingNumberText picks out the leading number, and a C-locale strtod reads it. Numbers go back
 * to text only through writeNumber, so addAmounts can use that same form to learn how many
 * decimals a sum should keep.
 */
#include "text/Numbers.h"

#include "text/Gbk.h"

#include <QByteArray>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace quorvel {

namespace {

QByteArray halfWidthGbk(const QString& text) {
    const QByteArray gbk = toGbk(text);
    QByteArray out;
    out.reserve(gbk.size());
    for (qsizetype i = 0; i < gbk.size(); ++i) {
        const auto b = static_cast<unsigned char>(gbk[i]);
        if (b >= 0x81 && b <= 0xFE && i + 1 < gbk.size()) {
            const auto t = static_cast<unsigned char>(gbk[i + 1]);
            // Full-width ASCII sits at A3A1..A3FE, with the trail byte 0x80 above the ASCII code:
            // A3B5 becomes 0x35, '5'. A1A1 is the full-width space.
            if (b == 0xA3 && t >= 0xA1 && t <= 0xFE)
                out.append(static_cast<char>(t - 0x80));
            else if (b == 0xA1 && t == 0xA1)
                out.append(' ');
            else {
                out.append(static_cast<char>(b));
                out.append(static_cast<char>(t));
            }
            ++i;
        } else {
            out.append(static_cast<char>(b));
        }
    }
    return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

double cLocaleStrtod(const QByteArray& number) {
    // Created once and kept. With it, strtod_l always takes a point as the decimal mark, whatever
    // the process locale.
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    return strtod_l(number.constData(), nullptr, cLocale);
}

// The text numberToText writes, into buffer.
void writeNumber(double value, char (&buffer)[64]) {
    std::snprintf(buffer, sizeof buffer, "%.13g", value);
    // The C locale of the process may use a decimal comma; the stored form always has a point.
    for (char* p = buffer; *p; ++p)
        if (*p == ',')
            *p = '.';
}

// Decimals of the shortest text that numberToText writes for value; -1 for exponent forms
// (and for infinities and NaN).
int decimalsOf(double value) {
    char buffer[64];
    writeNumber(value, buffer);
    // Under %g, 'e' marks an exponent, and 'i' or 'n' occur only in inf and nan.
    if (std::strpbrk(buffer, "ein"))
        return -1;
    const char* point = std::strchr(buffer, '.');
    return point ? int(std::strlen(point + 1)) : 0;
}

} // namespace

QByteArray leadingNumberText(const QString& text) {
    const QByteArray s = halfWidthGbk(text);
    qsizetype i = 0;
    const qsizetype n = s.size();
    while (i < n && isSpace(s[i]))
        ++i;
    // start lies past the skipped spaces, so they are left out of the result; a sign is kept.
    const qsizetype start = i;
    if (i < n && (s[i] == '+' || s[i] == '-'))
        ++i;
    qsizetype digits = 0;
    while (i < n && isDigit(s[i])) {
        ++i;
        ++digits;
    }
    // A point joins the number only when there are digits on some side of it: "5." and ".5" are
    // read, a bare "." is not.
    if (i < n && s[i] == '.') {
        qsizetype j = i + 1;
        qsizetype fraction = 0;
        while (j < n && isDigit(s[j])) {
            ++j;
            ++fraction;
        }
        if (digits + fraction > 0) {
            i = j;
            digits += fraction;
        }
    }
    if (digits == 0)
        return {};
    // An exponent counts only when a digit follows: "3e2" is read whole, while "3e" and "3e+" give
    // "3".
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        qsizetype j = i + 1;
        if (j < n && (s[j] == '+' || s[j] == '-'))
            ++j;
        if (j < n && isDigit(s[j])) {
            while (j < n && isDigit(s[j]))
                ++j;
            i = j;
        }
    }
    return s.mid(start, i - start);
}

double textToNumber(const QString& text) {
    return bytesToNumber(leadingNumberText(text));
}

double bytesToNumber(const QByteArray& number) {
    return number.isEmpty() ? 0.0 : cLocaleStrtod(number);
}

QString numberToText(double value) {
    char buffer[64];
    writeNumber(value, buffer);
    return QString::fromLatin1(buffer);
}

QByteArray numberToBytes(double value) {
    char buffer[64];
    writeNumber(value, buffer);
    return QByteArray(buffer);
}

double addAmounts(double a, double b) {
    const double sum = a + b;
    const int da = decimalsOf(a);
    const int db = decimalsOf(b);
    if (da < 0 || db < 0 || !std::isfinite(sum))
        return sum;
    const int decimals = std::max(da, db);
    if (decimals > 12)
        return sum;
    // Powers of ten up to 10^12 are exact doubles.
    static constexpr double kScales[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12};
    const double scale = kScales[decimals];
    // Example: 100.1 + -100 sums to about 0.09999999999999. decimals is 1, so
    // round(0.9999999999999) / 10 gives 0.1.
    const double rounded = std::round(sum * scale) / scale;
    // Past 1e15 the scaled sum nears the end of the whole numbers a double holds exactly, so the
    // unrounded sum is kept.
    if (!std::isfinite(rounded) || std::fabs(sum) * scale > 1e15)
        return sum;
    // -0.0 compares equal to 0.0, so a negative zero comes back as plain 0 and is written "0", not
    // "-0".
    return rounded == 0.0 ? 0.0 : rounded;
}

QString withoutSpaces(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text)
        if (c != QLatin1Char(' ') && c != QChar(0x3000))
            out.append(c);
    return out;
}

bool isBlank(const QString& text) {
    return withoutSpaces(text).isEmpty();
}

} // namespace quorvel
