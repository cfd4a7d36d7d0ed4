/*
 * Stores a password as "$p2$thousands$salt$digest". The digest is PBKDF2-HMAC-SHA256 over the
 * password's UTF-8 bytes with a random 12-byte salt; the count is written in thousands, and salt
 * and digest in unpadded Base64. parse accepts only that exact shape. verify derives the typed
 * password's digest with the stored salt and count and compares without an early exit. A stored
 * text of any other shape is compared directly with what was typed.
 */
#include "text/PasswordHash.h"

#include <QByteArray>
#include <QList>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>

namespace quorvel::password {

namespace {

constexpr char kScheme[] = "p2";
constexpr int kSaltBytes = 12;
constexpr int kDigestBytes = 18;
constexpr int kMaxThousandsDigits = 4;
constexpr auto kBase64 = QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals;

std::atomic<int> g_testIterations{0};

struct Parsed {
    int iterations = 0;
    QByteArray salt;
    QByteArray digest;
};

bool decodeExact(const QByteArray& text, int bytes, QByteArray* out) {
    const auto result =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors | kBase64);
    // Re-encoding must give back the same text, so each salt and digest has exactly one accepted
    // spelling.
    if (!result || result.decoded.size() != bytes || result.decoded.toBase64(kBase64) != text)
        return false;
    *out = result.decoded;
    return true;
}

bool parse(const QString& stored, Parsed* out) {
    if (!stored.startsWith(QLatin1Char('$')))
        return false;
    for (QChar c : stored)
        if (c.unicode() > 0x7e || c.unicode() < 0x21)
            return false;
    const QList<QByteArray> parts = stored.toLatin1().split('$');
    if (parts.size() != 5 || !parts[0].isEmpty() || parts[1] != kScheme)
        return false;
    const QByteArray& thousands = parts[2];
    // One to four digits with no leading zero: at most 9999, so iterations stays within 9,999,000
    // and each count has a single spelling.
    if (thousands.isEmpty() || thousands.size() > kMaxThousandsDigits || thousands.startsWith('0'))
        return false;
    for (char c : thousands)
        if (c < '0' || c > '9')
            return false;
    out->iterations = thousands.toInt() * 1000;
    return decodeExact(parts[3], kSaltBytes, &out->salt) && decodeExact(parts[4], kDigestBytes, &out->digest);
}

QByteArray derive(const QString& password, const QByteArray& salt, int iterations) {
    const QByteArray bytes = password.toUtf8();
    QByteArray digest(kDigestBytes, Qt::Uninitialized);
    // An empty result means failure; both hash and verify treat it as an error, never as a match.
    if (PKCS5_PBKDF2_HMAC(bytes.constData(), int(bytes.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()),
                          iterations, EVP_sha256(), kDigestBytes,
                          reinterpret_cast<unsigned char*>(digest.data())) != 1)
        return {};
    return digest;
}

bool sameBytes(const QByteArray& a, const QByteArray& b) {
    // Lengths are not secret; the contents are compared without an early exit.
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

} // namespace

QString hash(const QString& password) {
    const int testing = g_testIterations.load();
    // The stored form keeps iterations / 1000, so the count must be whole thousands for verify to
    // derive the same digest.
    const int iterations = testing > 0 ? testing : kIterations;
    QByteArray salt(kSaltBytes, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), kSaltBytes) != 1)
        return {};
    const QByteArray digest = derive(password, salt, iterations);
    if (digest.isEmpty())
        return {};
    return QStringLiteral("$%1$%2$%3$%4")
        .arg(QLatin1String(kScheme))
        .arg(iterations / 1000)
        .arg(QString::fromLatin1(salt.toBase64(kBase64)), QString::fromLatin1(digest.toBase64(kBase64)));
}

bool isHash(const QString& stored) {
    Parsed p;
    return parse(stored, &p);
}

bool verify(const QString& stored, const QString& typed) {
    Parsed p;
    if (!parse(stored, &p))
        return sameBytes(stored.toUtf8(), typed.toUtf8());
    const QByteArray digest = derive(typed, p.salt, p.iterations);
    return !digest.isEmpty() && sameBytes(digest, p.digest);
}

void setIterationsForTesting(int iterations) {
    // Whole thousands, as the stored form counts them.
    g_testIterations.store(iterations > 0 ? std::max(1000, iterations / 1000 * 1000) : 0);
}

} // namespace quorvel::password
