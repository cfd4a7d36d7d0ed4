#include "text/Gbk.h"

#include <algorithm>

#include <QStringDecoder>
#include <QStringEncoder>

namespace quorvel {

namespace {
bool isAscii(const char* p, qsizetype n) {
    for (qsizetype i = 0; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) >= 0x80)
            return false;
    return true;
}
// Plain ASCII text (card numbers, amounts, phone numbers) is GBK byte for byte.
bool isAscii(const QString& text) {
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
}
} // namespace

// Converters are costly to create and every record read decodes a dozen texts: keep one per
// thread. Stateless, so nothing carries over from one call to the next.
QByteArray toGbk(const QString& text) {
    if (isAscii(text))
        return text.toLatin1();
    thread_local QStringEncoder encoder("GBK", QStringConverter::Flag::Stateless);
    return encoder.encode(text);
}

QString fromGbk(const QByteArray& bytes) {
    if (isAscii(bytes.constData(), bytes.size()))
        return QString::fromLatin1(bytes);
    thread_local QStringDecoder decoder("GBK", QStringConverter::Flag::Stateless);
    return decoder.decode(bytes);
}

QString fromGbk(const char* bytes, qsizetype length) {
    return fromGbk(QByteArray(bytes, length));
}

bool canEncodeGbk(const QString& text) {
    // Every box checks its text at each change (cleared ones too): plain ASCII, as card numbers
    // and amounts are, is GBK as it stands.
    if (isAscii(text))
        return true;
    // The round trip alone decides: a character GBK lacks comes back as a replacement, never as
    // itself. (The per-thread converter's error flag stays set once raised and cannot be reset
    // here, so it cannot tell about this text.)
    return fromGbk(toGbk(text)) == text;
}

qsizetype gbkLength(const QString& text) {
    return toGbk(text).size();
}

QByteArray truncateGbkBytes(const QByteArray& bytes, qsizetype maxBytes) {
    if (bytes.size() <= maxBytes)
        return bytes;
    qsizetype i = 0;
    while (i < maxBytes) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const qsizetype width = (b >= 0x81 && b <= 0xFE && i + 1 < bytes.size()) ? 2 : 1;
        if (i + width > maxBytes)
            break;
        i += width;
    }
    return bytes.left(i);
}

} // namespace quorvel
