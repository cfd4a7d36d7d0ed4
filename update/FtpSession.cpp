// The FTP session: one libcurl handle logged in by connect(), each request run by perform(),
// and the commands that need no data connection.
#include "update/FtpClient.h"

#include "text/Gbk.h"
#include "update/FtpTransfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel {

namespace {

// Runs curl_global_init once per process through a function-local static, which C++ initialises
// only once even when clients are built on different threads; each constructor calls it before any
// handle is made.
void initCurlOnce() {
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

// Receives body bytes from libcurl for one FtpTransfer. With a positive cap, a chunk that would
// push received past it sets overCap and returns 0, which libcurl treats as a write error that
// ends the request. Example: cap 100, received 90 and a 20-byte chunk give 110 > 100, so the chunk
// is dropped. Bytes go to buffer when it is set, otherwise to sink, and a failed sink write also
// returns 0.
size_t writeCallback(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<detail::FtpTransfer*>(user);
    const qint64 n = qint64(size * count);
    if (r->cap > 0 && r->received + n > r->cap) {
        r->overCap = true;
        return 0;
    }
    r->received += n;
    if (r->buffer) {
        r->buffer->append(data, n);
    } else if (r->sink) {
        if (!r->sink->write(data, n))
            return 0;
    }
    return size * count;
}

// Swallows any bytes libcurl delivers after perform has returned, such as a reply read while the
// handle closes, so nothing is written through a transfer pointer whose frame is gone.
size_t discardCallback(char*, size_t size, size_t count, void*) {
    return size * count;
}

// Fills libcurl's upload buffer from source; a read of 0 ends the upload, and a negative read
// aborts it with CURL_READFUNC_ABORT.
size_t readCallback(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<detail::FtpTransfer*>(user);
    const qint64 n = r->source->read(data, qint64(size * count));
    if (n < 0)
        return CURL_READFUNC_ABORT;
    return size_t(n);
}

// Collects each server reply line for connect's FEAT parsing; once 10000 lines are stored the rest
// are dropped but still acknowledged, so the list stops growing.
size_t headerCallback(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<detail::FtpTransfer*>(user);
    if (r->headers && r->headers->size() < 10000)
        r->headers->append(QByteArray(data, qsizetype(size * count)));
    return size * count;
}

// A nonzero return makes libcurl stop the transfer with an aborted-by-callback error, so setting
// the shared flag ends a request at libcurl's next progress check.
int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* abort = static_cast<std::atomic<bool>*>(user);
    return abort->load() ? 1 : 0;
}

// Creates each socket libcurl opens for this handle, control and data alike, with close-on-exec,
// and records it so requestAbort and closeUnlocked can shut it down from outside libcurl.
curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0)
        return CURL_SOCKET_BAD;
    static_cast<detail::FtpSockets*>(user)->add(fd);
    return fd;
}

// libcurl expects 0 on success here; FtpSockets::close drops the number from the list before
// closing it.
int closeSocket(void* user, curl_socket_t fd) {
    return static_cast<detail::FtpSockets*>(user)->close(fd) ? 0 : 1;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

} // namespace

// Called from openSocket while libcurl works, possibly while shutDownAll runs on another thread,
// hence the lock.
void detail::FtpSockets::add(int fd) {
    std::lock_guard lock(mutex);
    open.push_back(fd);
}

bool detail::FtpSockets::close(int fd) {
    std::lock_guard lock(mutex);
    open.erase(std::remove(open.begin(), open.end(), fd), open.end());
    return ::close(fd) == 0;
}

// shutdown rather than close: the descriptor stays with libcurl, which later closes it through
// closeSocket, while any blocked read or write on it returns at once.
void detail::FtpSockets::shutDownAll() {
    std::lock_guard lock(mutex);
    for (int fd : open)
        ::shutdown(fd, SHUT_RDWR);
}

FtpClient::FtpClient(qint64 maxFileSize)
    : m_sockets(std::make_unique<detail::FtpSockets>()), m_maxFileSize(maxFileSize) {
    initCurlOnce();
}

// Cuts the sockets before freeing the handle, so destruction does not wait on the server's QUIT
// reply.
FtpClient::~FtpClient() {
    std::lock_guard lock(m_mutex);
    closeUnlocked();
}

void FtpClient::setTimeouts(const FtpTimeouts& timeouts) {
    std::lock_guard lock(m_mutex);
    m_timeouts = timeouts;
}

FtpTimeouts FtpClient::timeouts() const {
    std::lock_guard lock(m_mutex);
    return m_timeouts;
}

// Takes no m_mutex, so it can run while another thread is inside perform holding that lock. The
// flag stays set until the next connect clears it, so every later command fails until then.
void FtpClient::requestAbort() {
    m_abort.store(true);
    // libcurl looks at the abort flag only between its waits; a cut socket ends the wait.
    m_sockets->shutDownAll();
}

QString FtpClient::lastError() const {
    std::lock_guard lock(m_mutex);
    return m_lastError;
}

// Only records the message for lastError; callers still return their own false.
void FtpClient::fail(const QString& message) {
    m_lastError = message;
}

// True only between a successful connect and the next close or abort request.
bool FtpClient::usable() {
    return m_connected.load() && m_curl && !m_abort.load();
}

// Runs one libcurl request described by r on the single logged-in handle. Returns true only on
// CURLE_OK; otherwise lastError holds either the cap message or libcurl's text. Every command
// funnels through here, so the options below apply to all of them.
bool FtpClient::perform(detail::FtpTransfer& r) {
    if (!m_curl)
        return false;
    if (m_abort.load()) {
        fail(QStringLiteral("aborted"));
        return false;
    }
    CURL* h = m_curl;
    // The reset clears the previous request's options, so each request starts only from what is
    // set below, and the login is not repeated.
    curl_easy_reset(h); // keeps the live connection
    char errorText[CURL_ERROR_SIZE] = {0};

    // Builds libcurl's quote list; the unique_ptr frees whatever has been built if an append fails
    // midway.
    std::unique_ptr<curl_slist, SlistDeleter> quote;
    for (const QByteArray& command : r.quote) {
        curl_slist* next = curl_slist_append(quote.get(), command.constData());
        if (!next)
            return false;
        quote.release();
        quote.reset(next);
    }

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_URL, r.url.constData());
    // Restricts the handle to plain FTP, so a URL cannot switch it to another scheme.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(h, CURLOPT_USERNAME, m_user.constData());
    curl_easy_setopt(h, CURLOPT_PASSWORD, m_password.constData());
    // Stops libcurl from using signals for its timeouts, which do not mix with a multi-threaded
    // process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, m_sockets.get());
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, m_sockets.get());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(m_timeouts.connectMs));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(m_timeouts.operationMs));
    // Together with the next option, a transfer slower than 1 byte per second for lowSpeedSeconds
    // is ended as stalled.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(m_timeouts.lowSpeedSeconds));
    // libcurl takes whole seconds here, so the operation timeout is rounded up with a floor of 1.
    // Example: 2500 ms gives (2500+999)/1000 = 3 s, and 0 ms gives 1 s.
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                     long(std::max(1, (m_timeouts.operationMs + 999) / 1000)));
    // Every path is absolute and already normalised here, so curl must not walk or rewrite it.
    curl_easy_setopt(h, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // Data connections go to the control connection's address instead of the address the server
    // puts in its PASV reply.
    curl_easy_setopt(h, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    // Progress must be enabled for progressCallback to run, and that callback is how the abort
    // flag reaches libcurl.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressCallback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &m_abort);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
    if (r.headers) {
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headerCallback);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
    }
    if (quote)
        curl_easy_setopt(h, CURLOPT_QUOTE, quote.get());
    if (r.noBody)
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (!r.customRequest.isEmpty())
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.customRequest.constData());
    if (r.ascii)
        curl_easy_setopt(h, CURLOPT_TRANSFERTEXT, 1L);
    // For downloads libcurl can refuse a file up front when the server announces a size above the
    // cap; writeCallback still enforces the cap when no size is announced.
    if (r.sink && r.cap > 0)
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(r.cap));
    if (r.source) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, readCallback);
        curl_easy_setopt(h, CURLOPT_READDATA, &r);
        // A negative sourceSize leaves the size unset, so libcurl uploads until readCallback
        // returns 0.
        if (r.sourceSize >= 0)
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(r.sourceSize));
    }

    const CURLcode rc = curl_easy_perform(h);
    // Nothing may point at this stack frame after we return: closing the handle later still reads
    // the QUIT reply and would feed it to these callbacks.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_QUOTE, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
    if (rc == CURLE_OK)
        return true;
    // overCap is checked first because libcurl's own text for that case would only report a failed
    // write.
    if (r.overCap)
        fail(QStringLiteral("file larger than %1 bytes").arg(r.cap));
    else
        fail(QString::fromLocal8Bit(errorText[0] ? errorText : curl_easy_strerror(rc)));
    return false;
}

// Sends raw commands with no transfer: the URL is the base directory and noBody is set, so only
// the quote list runs on the existing login.
bool FtpClient::quote(const QList<QByteArray>& commands) {
    detail::FtpTransfer r;
    r.url = m_base;
    r.noBody = true;
    r.quote = commands;
    return perform(r);
}

// Turns a client path into a normalised absolute one, or an empty string when it is rejected.
// Backslashes count as separators, relative paths join m_cwd, "." is dropped, and ".." removes one
// component but never climbs above the root. Example: m_cwd "/pub" and "..\x/./y" give
// "/pub/../x/./y", which becomes "/x/y".
QString FtpClient::resolve(const QString& path) const {
    // Anything that could end a command line would let a path smuggle in a second command.
    if (path.contains(u'\r') || path.contains(u'\n') || path.contains(QChar(0)) || !canEncodeGbk(path))
        return {};
    QString p = path;
    p.replace(u'\\', u'/');
    const QString joined = p.startsWith(u'/') ? p : m_cwd + u'/' + p;
    QStringList parts;
    for (const QString& part : joined.split(u'/', Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (!parts.isEmpty())
                parts.removeLast();
            continue;
        }
        parts.append(part);
    }
    return u'/' + parts.join(u'/');
}

// Example: "/a b/c" keeps the bytes after the first slash, "a b/c", encoded as "a%20b/c", so the
// URL ends in "/%2Fa%20b/c". With directory set, a trailing slash makes libcurl list rather than
// fetch, and the root becomes just the base plus "%2F".
QByteArray FtpClient::urlFor(const QString& absPath, bool directory) const {
    QByteArray bytes = toGbk(absPath);
    if (directory && !bytes.endsWith('/'))
        bytes.append('/');
    // The leading %2F makes the path absolute rather than relative to the login directory.
    return m_base + "%2F" + bytes.mid(1).toPercentEncoding("/");
}

// Replaces any earlier session, checks the host, builds m_base and logs in at once through a FEAT
// request. Success leaves m_connected set, m_mlsd taken from the server's features, and m_cwd at
// the server's login directory.
bool FtpClient::connect(const QString& host, const QString& user, const QString& password, int port) {
    std::lock_guard lock(m_mutex);
    closeUnlocked();
    m_abort.store(false);
    m_lastError.clear();
    if (host.isEmpty() || port <= 0 || port > 65535) {
        fail(QStringLiteral("bad host or port"));
        return false;
    }
    for (QChar c : host) {
        // These characters would end or change the host part of the URL built below.
        if (c.isSpace() || QStringLiteral("/?#@\\").contains(c) || c.unicode() < 0x20) {
            fail(QStringLiteral("bad host"));
            return false;
        }
    }
    QString hostPart = host;
    // A colon without brackets is taken as a bare IPv6 address, so "::1" becomes "[::1]", as URLs
    // require.
    if (host.contains(u':') && !host.startsWith(u'['))
        hostPart = u'[' + host + u']';
    m_curl = curl_easy_init();
    if (!m_curl) {
        fail(QStringLiteral("out of memory"));
        return false;
    }
    m_base = "ftp://" + hostPart.toUtf8() + ':' + QByteArray::number(port) + '/';
    // User and password are sent as GBK bytes, the same encoding used for paths.
    m_user = toGbk(user);
    m_password = toGbk(password);

    // Logging in happens here, so a wrong account fails now rather than at the first transfer.
    QList<QByteArray> replies;
    detail::FtpTransfer r;
    r.url = m_base;
    r.noBody = true;
    // A leading asterisk tells libcurl to ignore a failure reply to that command, so a server
    // without FEAT still logs in; only connecting or logging in can fail here.
    r.quote = {QByteArrayLiteral("*FEAT")};
    r.headers = &replies;
    if (!perform(r)) {
        const QString why = m_lastError;
        closeUnlocked();
        m_lastError = why;
        return false;
    }

    bool inFeat = false;
    for (const QByteArray& reply : replies) {
        if (reply.startsWith("211-")) {
            inFeat = true;
            continue;
        }
        if (reply.startsWith("211 ")) {
            inFeat = false;
            continue;
        }
        if (inFeat) {
            const QByteArray feature = reply.trimmed().toUpper();
            if (feature.startsWith("MLST") || feature.startsWith("MLSD"))
                m_mlsd = true;
        }
    }

    m_cwd = QStringLiteral("/");
    char* entry = nullptr;
    // The entry path is the directory the server placed the session in after login; it replaces
    // the "/" default only when it is absolute and resolve accepts it.
    if (curl_easy_getinfo(m_curl, CURLINFO_FTP_ENTRY_PATH, &entry) == CURLE_OK && entry) {
        const QString start = fromGbk(QByteArray(entry));
        if (start.startsWith(u'/')) {
            const QString resolved = resolve(start);
            if (!resolved.isEmpty())
                m_cwd = resolved;
        }
    }
    m_connected.store(true);
    return true;
}

// Caller must hold m_mutex. Returns the client to an unconnected state, keeping only m_user,
// m_base, m_lastError and the abort flag.
void FtpClient::closeUnlocked() {
    m_connected.store(false);
    if (m_curl) {
        // libcurl would send QUIT and wait for the reply, as long as the server takes; with the
        // sockets cut off it only lets go of them.
        m_sockets->shutDownAll();
        curl_easy_cleanup(m_curl);
        m_curl = nullptr;
    }
    m_mlsd = false;
    m_cwd = QStringLiteral("/");
    // Overwrites the password bytes before releasing them rather than only dropping the buffer.
    m_password.fill('\0');
    m_password.clear();
}

bool FtpClient::close() {
    std::lock_guard lock(m_mutex);
    closeUnlocked();
    return true;
}

bool FtpClient::createDirectory(const QString& path) {
    std::lock_guard lock(m_mutex);
    const QString abs = resolve(path);
    // The root is refused, and so is any path that resolve rejected.
    if (!usable() || abs.isEmpty() || abs == QLatin1String("/"))
        return false;
    return quote({"MKD " + toGbk(abs)});
}

bool FtpClient::removeDirectory(const QString& path) {
    std::lock_guard lock(m_mutex);
    const QString abs = resolve(path);
    if (!usable() || abs.isEmpty() || abs == QLatin1String("/"))
        return false;
    return quote({"RMD " + toGbk(abs)});
}

bool FtpClient::setCurrentDirectory(const QString& path) {
    std::lock_guard lock(m_mutex);
    const QString abs = resolve(path);
    if (!usable() || abs.isEmpty())
        return false;
    // Asking the server proves the directory exists; later paths are resolved here.
    if (!quote({"CWD " + toGbk(abs)}))
        return false;
    // The client tracks its working directory locally: every later relative path is joined to
    // m_cwd by resolve, so the server's own directory is never relied on.
    m_cwd = abs;
    return true;
}

QString FtpClient::getCurrentDirectory() {
    std::lock_guard lock(m_mutex);
    if (!usable())
        return {};
    // m_cwd is kept locally, so no server round trip is needed.
    return m_cwd;
}

bool FtpClient::deleteFile(const QString& path) {
    std::lock_guard lock(m_mutex);
    const QString abs = resolve(path);
    if (!usable() || abs.isEmpty() || abs == QLatin1String("/"))
        return false;
    return quote({"DELE " + toGbk(abs)});
}

bool FtpClient::renameFile(const QString& oldPath, const QString& newPath) {
    std::lock_guard lock(m_mutex);
    const QString from = resolve(oldPath);
    const QString to = resolve(newPath);
    if (!usable() || from.isEmpty() || to.isEmpty() || from == QLatin1String("/"))
        return false;
    // Both commands go in one quote list, in the order FTP requires, and a failure of either fails
    // the rename.
    return quote({"RNFR " + toGbk(from), "RNTO " + toGbk(to)});
}
} // namespace quorvel
