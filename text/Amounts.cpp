/*
 * Reads amounts typed by the operator and adds amounts exactly, working in decimal digits rather
 * than in floating point. Text is parsed into a Decimal, which holds a sign, a digit string and a
 * power of ten, and is normalised so that equal values compare equal. A sum brings both operands
 * to the smaller exponent and then adds or subtracts the digit strings. storedForm accepts a
 * result only if it survives a trip through a double and the store's number text unchanged, so
 * every amount handed out is one the store writes exactly. The input helpers turn full-width
 * digits and signs into ASCII and allow money at most one decimal point.
 */
#include "text/Amounts.h"

#include "text/Numbers.h"

#include <algorithm>
#include <string>

namespace quorvel {

namespace {

bool isAsciiDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// A decimal number held exactly: digits * 10^exponent, negative when `negative`.
struct Decimal {
    bool negative = false;
    std::string digits; // no leading zeros; empty for zero
    long exponent = 0;

    // Leading zeros are stripped first, then trailing zeros move into the exponent, so 1200e-2
    // becomes 12e0. An all-zero string becomes the one zero, with no sign and exponent 0, which
    // the defaulted == relies on.
    void normalise() {
        const auto first = digits.find_first_not_of('0');
        if (first == std::string::npos) {
            digits.clear();
            exponent = 0;
            negative = false;
            return;
        }
        digits.erase(0, first);
        while (!digits.empty() && digits.back() == '0') {
            digits.pop_back();
            ++exponent;
        }
    }
    int significantDigits() const { return int(digits.size()); }
    bool operator==(const Decimal&) const = default;
};

// Exponents far beyond any amount are not followed: their sums are refused.
constexpr long kExponentBound = 400;

// Reads an optional sign, then digits and points, and stops at the first other character. A
// following e or E must carry an integer exponent within ±kExponentBound, or the number is
// refused. For "-12.50e1" the digits are 1250 with two fraction digits, so the exponent is 1-2=-1,
// which normalises to 125e0, negative. Text with no digits reads as zero.
std::optional<Decimal> decimalOf(const QByteArray& number) {
    Decimal d;
    qsizetype i = 0;
    if (i < number.size() && (number[i] == '+' || number[i] == '-'))
        d.negative = number[i++] == '-';
    long fractionDigits = 0;
    bool inFraction = false;
    for (; i < number.size(); ++i) {
        const char c = number[i];
        if (c == '.') {
            inFraction = true;
        } else if (c >= '0' && c <= '9') {
            d.digits.push_back(c);
            if (inFraction)
                ++fractionDigits;
        } else {
            break;
        }
    }
    long exponent = 0;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        bool ok = false;
        exponent = number.mid(i + 1).toLong(&ok);
        if (!ok || exponent > kExponentBound || exponent < -kExponentBound)
            return std::nullopt;
    }
    d.exponent = exponent - fractionDigits;
    d.normalise();
    return d;
}

// Only the leading number of the text is read. A refused exponent yields ok false and a zero
// Decimal.
Decimal decimalOfText(const QString& text, bool* ok) {
    const std::optional<Decimal> d = decimalOf(leadingNumberText(text));
    *ok = d.has_value();
    return d.value_or(Decimal{});
}

// |a| compared with |b| on aligned digit strings of equal length.
int compareMagnitude(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Schoolbook addition from the right. The loop runs on while a carry is left, so 95 plus 7 gives
// 102.
std::string addDigits(const std::string& a, const std::string& b) {
    std::string out;
    int carry = 0;
    for (qsizetype i = qsizetype(a.size()) - 1, j = qsizetype(b.size()) - 1; i >= 0 || j >= 0 || carry;
         --i, --j) {
        const int sum = (i >= 0 ? a[i] - '0' : 0) + (j >= 0 ? b[j] - '0' : 0) + carry;
        out.push_back(char('0' + sum % 10));
        carry = sum / 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// a - b for a >= b.
std::string subtractDigits(const std::string& a, const std::string& b) {
    std::string out;
    int borrow = 0;
    for (qsizetype i = qsizetype(a.size()) - 1, j = qsizetype(b.size()) - 1; i >= 0; --i, --j) {
        // (d+10)%10 folds a negative column back into 0..9 while borrow carries into the next
        // column. For 100 minus 1 this gives "099", whose leading zero normalise removes.
        int d = (a[i] - '0') - (j >= 0 ? b[j] - '0' : 0) - borrow;
        borrow = d < 0;
        out.push_back(char('0' + (d + 10) % 10));
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// A zero operand returns the other one unchanged. Otherwise both operands are padded to the
// smaller exponent: 1.5 (15e-1) plus 2 (2e0) becomes 15 plus 20 at e-1, which is 35e-1, or 3.5.
// Exponents more than twice the bound apart are refused rather than padded.
std::optional<Decimal> add(const Decimal& a, const Decimal& b) {
    if (a.digits.empty())
        return b;
    if (b.digits.empty())
        return a;
    const long exponent = std::min(a.exponent, b.exponent);
    if (std::max(a.exponent, b.exponent) - exponent > 2 * kExponentBound)
        return std::nullopt;
    std::string x = a.digits + std::string(size_t(a.exponent - exponent), '0');
    std::string y = b.digits + std::string(size_t(b.exponent - exponent), '0');
    const size_t width = std::max(x.size(), y.size());
    x.insert(0, width - x.size(), '0');
    y.insert(0, width - y.size(), '0');
    Decimal sum;
    sum.exponent = exponent;
    // Like signs add the magnitudes. Unlike signs subtract the smaller magnitude from the larger
    // and take the larger one's sign. An exact cancellation leaves zeros, and normalise clears the
    // sign.
    if (a.negative == b.negative) {
        sum.negative = a.negative;
        sum.digits = addDigits(x, y);
    } else if (compareMagnitude(x, y) >= 0) {
        sum.negative = a.negative;
        sum.digits = subtractDigits(x, y);
    } else {
        sum.negative = b.negative;
        sum.digits = subtractDigits(y, x);
    }
    sum.normalise();
    return sum;
}

// The stored form of d, when "%.13g" writes exactly d, and its value.
struct Stored {
    QString text;
    double value = 0;
};
std::optional<Stored> storedForm(const Decimal& d) {
    // More significant digits than kExactDigits are refused before any conversion is tried.
    if (d.significantDigits() > kExactDigits)
        return std::nullopt;
    if (d.digits.empty())
        return Stored{QStringLiteral("0"), 0.0};
    QByteArray scientific;
    scientific.reserve(qsizetype(d.digits.size()) + 8);
    if (d.negative)
        scientific.append('-');
    scientific.append(d.digits.data(), qsizetype(d.digits.size()));
    scientific.append('e');
    scientific.append(QByteArray::number(qlonglong(d.exponent)));
    // The value nearest to d, written as the store writes it, must read back as d itself.
    const double value = bytesToNumber(scientific);
    const QByteArray text = numberToBytes(value);
    const std::optional<Decimal> back = decimalOf(text);
    if (!back || !(*back == d))
        return std::nullopt; // beyond the range of a double
    return Stored{QString::fromLatin1(text), value};
}

} // namespace

// Full-width ０ to ９, － and ． become ASCII. The ideographic full stop becomes a point only for
// money; for other kinds it stays as it is, and readTypedNumber rejects it.
QString halfWidthNumberInput(const QString& text, NumberKind kind) {
    QString out = text;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        if (u >= 0xFF10 && u <= 0xFF19)
            c = QChar(u - 0xFF10 + '0');
        else if (u == 0xFF0D)
            c = QLatin1Char('-');
        else if (u == 0xFF0E || (kind == NumberKind::Money && u == 0x3002))
            c = QLatin1Char('.');
    }
    return out;
}

bool canInsertNumber(NumberKind kind, const QString& current, const QString& inserted,
                     const QString& replaced) {
    // First counts the points left once the replaced text is gone, then allows money at most one
    // more. A minus passes here at any position; readTypedNumber accepts it only at the front.
    qsizetype points = current.count(QLatin1Char('.')) - replaced.count(QLatin1Char('.'));
    for (QChar c : inserted) {
        if (isAsciiDigit(c) || c == QLatin1Char('-'))
            continue;
        if (c == QLatin1Char('.') && kind == NumberKind::Money && ++points <= 1)
            continue;
        return false;
    }
    return true;
}

// Empty text returns the default TypedNumber untouched. Any other text is Malformed unless it is a
// leading minus followed by ASCII digits and, for money, one point, with at least one digit, so
// "-" and "." are malformed. A well-formed number that the store cannot write exactly is NotExact.
TypedNumber readTypedNumber(const QString& typed, NumberKind kind) {
    TypedNumber out;
    if (typed.isEmpty())
        return out;
    out.status = TypedNumber::Malformed;
    const QString text = halfWidthNumberInput(typed, kind);
    qsizetype i = text.startsWith(QLatin1Char('-')) ? 1 : 0;
    qsizetype digits = 0;
    qsizetype points = 0;
    for (; i < text.size(); ++i) {
        if (isAsciiDigit(text[i]))
            ++digits;
        else if (text[i] == QLatin1Char('.') && kind == NumberKind::Money && points == 0)
            ++points;
        else
            return out;
    }
    if (digits == 0)
        return out;
    // Only ASCII digits, a sign and a point are left: the text is its own number text.
    const std::optional<Decimal> d = decimalOf(text.toLatin1());
    const std::optional<Stored> stored = d ? storedForm(*d) : std::nullopt;
    if (!stored) {
        out.status = TypedNumber::NotExact;
        return out;
    }
    out.status = TypedNumber::Valid;
    out.text = stored->text;
    out.value = stored->value;
    return out;
}

// Returns nullopt when either text's number is refused, when the exponents are too far apart, or
// when the sum has no exact stored form.
std::optional<QString> exactSum(const QString& stored, const QString& added) {
    bool okA = false;
    bool okB = false;
    const Decimal a = decimalOfText(stored, &okA);
    const Decimal b = decimalOfText(added, &okB);
    if (!okA || !okB)
        return std::nullopt;
    const std::optional<Decimal> sum = add(a, b);
    const std::optional<Stored> form = sum ? storedForm(*sum) : std::nullopt;
    return form ? std::optional<QString>(form->text) : std::nullopt;
}

// A text whose number is zero comes back unchanged, so negation never adds a minus to zero.
QString negatedNumberText(const QString& text) {
    if (text.startsWith(QLatin1Char('-')))
        return text.mid(1);
    if (textToNumber(text) == 0.0)
        return text;
    return QLatin1Char('-') + text;
}

} // namespace quorvel
