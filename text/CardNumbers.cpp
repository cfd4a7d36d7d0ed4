/*
 * Checks card-number text one character at a time. halfWidthCardInput converts only those
 * full-width forms whose one-byte form is a card character. cardNumberProblem reports a bad
 * character before it checks length, and cardRefusalText gives the line shown for each problem.
 */
#include "text/CardNumbers.h"

namespace quorvel {

bool isCardCharacter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '-';
}

QString halfWidthCardInput(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        // Full-width forms U+FF01..U+FF5E map onto ASCII 0x21..0x7E.
        if (u >= 0xFF01 && u <= 0xFF5E && isCardCharacter(QChar(char16_t(u - 0xFF01 + 0x21))))
            c = QChar(char16_t(u - 0xFF01 + 0x21));
    }
    return out;
}

CardProblem cardNumberProblem(const QString& text, int maxBytes) {
    for (QChar c : text)
        if (!isCardCharacter(c))
            return CardProblem::Character;
    // Every accepted character is one byte, so counting characters counts bytes.
    return text.size() > maxBytes ? CardProblem::TooLong : CardProblem::None;
}

QString cardRefusalText(CardProblem problem) {
    switch (problem) {
    case CardProblem::Character:
        return QStringLiteral("卡号只能用字母、数字和-，未受理");
    case CardProblem::TooLong:
        return QStringLiteral("卡号太长，未受理");
    case CardProblem::None:
        break;
    }
    return QString();
}

} // namespace quorvel
