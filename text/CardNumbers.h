#pragma once
// Card numbers as every card-number box takes them: ASCII letters, digits and "-". A number is
// stored, compared and found exactly as typed or scanned, so nothing in it is ever dropped or
// changed; input that does not fit is refused whole.
#include <QString>

namespace quorvel {

bool isCardCharacter(QChar c);

// An input method's full-width letters, digits and minus as their one-byte forms; any other
// character is left as it is.
QString halfWidthCardInput(const QString& text);

enum class CardProblem { None, Character, TooLong };
// What keeps text from being a card number of at most maxBytes bytes (one byte a character).
CardProblem cardNumberProblem(const QString& text, int maxBytes);

// The line the pages show for a refused card number.
QString cardRefusalText(CardProblem problem);

} // namespace quorvel
