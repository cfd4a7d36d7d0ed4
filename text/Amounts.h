#pragma once
// Amounts and counts typed at the counter: what a box may take, what a typed text means, and
// whether a sum can be stored exactly. Stored numbers are written with "%.13g", so a value
// needing more than 13 significant digits would lose its tail; such values are refused.
#include <QString>

#include <optional>

namespace quorvel {

// Money boxes take one decimal point; count boxes (visits, points) whole numbers only.
enum class NumberKind { Money, Count };

inline constexpr int kExactDigits = 13;

// An input method's full-width digits, minus and point (and, in a money box, the ideographic
// full stop its point key types) as the one-byte forms textToNumber reads them as; any other
// character is left as it is.
QString halfWidthNumberInput(const QString& text, NumberKind kind);

// Whether inserting `inserted` (already half-width) in place of `replaced` in `current` keeps a
// number box's text within its characters: digits and "-" anywhere, and for money at most one
// point in the whole text.
bool canInsertNumber(NumberKind kind, const QString& current, const QString& inserted,
                     const QString& replaced);

// A typed number as a box holds it.
struct TypedNumber {
    enum Status {
        Empty,     // nothing typed
        Valid,     // a number: an optional leading "-", digits, for money one point
        Malformed, // "-", ".", "3-0", a point in a count...
        NotExact,  // more significant digits than the stored form keeps
    };
    Status status = Empty;
    double value = 0;
    QString text; // the stored form, numberToText(value), when Valid
};
TypedNumber readTypedNumber(const QString& typed, NumberKind kind);

// stored + added as the stored form writes it, computed on the decimal digits of both texts as
// textToNumber reads them; nothing when the exact sum needs more than 13 significant digits.
std::optional<QString> exactSum(const QString& stored, const QString& added);

// -value's text: "-12.5" for "12.5", "12.5" for "-12.5", "0" for "0".
QString negatedNumberText(const QString& text);

} // namespace quorvel
