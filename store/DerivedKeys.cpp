/*
 * Turns a protected file's password into the engine's raw-key literal, derived with
 * PBKDF2-HMAC-SHA1 from the salt in the file's first 16 bytes, and caches it per (password, salt)
 * for the run. derivedKeyFor reads the salt, then, under the shared cache's mutex, returns a
 * cached key, waits while another thread derives the same pair, or marks the pair pending and
 * derives it unlocked. keyDerivationCount reads the counter bumped after each attempt.
 */
#include "store/DerivedKeys.h"

#include "store/Sql.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>
#include <utility>

namespace quorvel::store_detail {

namespace {

constexpr int kSaltBytes = 16;
constexpr int kKeyBytes = 32;
constexpr char kPlainHead[kSaltBytes] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                         'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

struct Cache {
    std::mutex mutex;
    std::condition_variable derived;
    // (password, salt) -> raw key; an empty value while a thread derives it.
    std::map<std::pair<QByteArray, QByteArray>, QByteArray> keys;
    int derivations = 0;
};

Cache& cache() {
    static Cache c;
    return c;
}

QByteArray readSalt(const QByteArray& name) {
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char head[kSaltBytes];
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    // A short read, or a head equal to the unencrypted engine header, means there is no salt.
    if (n != kSaltBytes || QByteArrayView(head, kSaltBytes) == QByteArrayView(kPlainHead, kSaltBytes))
        return {};
    return QByteArray(head, kSaltBytes);
}

QByteArray derive(const QByteArray& password, const QByteArray& salt) {
    unsigned char key[kKeyBytes];
    if (PKCS5_PBKDF2_HMAC_SHA1(password.constData(), int(password.size()),
                               reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()),
                               kKdfIterations, kKeyBytes, key) != 1)
        return {};
    // Yields x'…' holding 64 hex digits for the 32 key bytes.
    return "x'" + QByteArray(reinterpret_cast<const char*>(key), kKeyBytes).toHex() + "'";
}

} // namespace

QByteArray derivedKeyFor(const QByteArray& name, const QByteArray& password) {
    if (password.isEmpty())
        return {};
    const QByteArray salt = readSalt(name);
    if (salt.isEmpty())
        return {};
    const auto id = std::make_pair(password, salt);
    Cache& c = cache();
    std::unique_lock lock(c.mutex);
    for (;;) {
        const auto it = c.keys.find(id);
        if (it == c.keys.end())
            break;
        if (!it->second.isEmpty())
            return it->second;
        // After each wake the entry is looked up again: it may now hold a key, or be gone after a
        // failed derivation.
        c.derived.wait(lock);
    }
    c.keys[id] = QByteArray();
    // Unlocked so that cache hits and other pairs are not held up for the whole derivation.
    lock.unlock();
    const QByteArray key = derive(password, salt);
    lock.lock();
    // Failed attempts are counted too.
    ++c.derivations;
    if (key.isEmpty())
        c.keys.erase(id); // the next caller tries again; this one gives the password
    else
        c.keys[id] = key;
    c.derived.notify_all();
    return key;
}

int keyDerivationCount() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    return c.derivations;
}

} // namespace quorvel::store_detail
