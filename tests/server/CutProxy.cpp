/*
 * Relays TCP connections from a loopback listening port to a server port and can drop one
 * connection when a COMMIT passes through. The constructor binds and starts an acceptor thread,
 * which starts one relay thread per client. Each relay copies bytes both ways and checks
 * client-to-server data against the armed cut in the shared atomic m_cut. The destructor stops the
 * acceptor first and then the relays.
 */
#include "tests/server/CutProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace quorvel::test {

namespace {
// send may write fewer bytes than asked, so the loop continues from where it stopped. A zero or
// failed write gives false. MSG_NOSIGNAL turns a closed peer into an error return rather than
// SIGPIPE.
bool sendAll(int fd, const char* p, ssize_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, size_t(n), MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= w;
    }
    return true;
}
} // namespace

CutProxy::CutProxy(int serverPort) : m_serverPort(serverPort) {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // sin_port stays zero, so the kernel picks a free port, and getsockname reads that port back
    // into m_port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_listen, 16);
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    // The acceptor starts only after m_port is known.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

// m_stop is set first so every loop ends within one 100 ms poll. The acceptor is joined before the
// mutex is taken, so no relay is added while m_relays is being joined.
CutProxy::~CutProxy() {
    m_stop = true;
    ::shutdown(m_listen, SHUT_RDWR);
    ::close(m_listen);
    m_acceptor.join();
    std::lock_guard lock(m_mutex);
    for (std::thread& t : m_relays)
        t.join();
}

void CutProxy::acceptLoop() {
    while (!m_stop) {
        // The 100 ms timeout lets the loop check m_stop again while no client is connecting.
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const int client = ::accept(m_listen, nullptr, nullptr);
        if (client < 0)
            continue;
        std::lock_guard lock(m_mutex);
        m_relays.emplace_back([this, client] { relay(client); });
    }
}

void CutProxy::relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(m_serverPort));
    // If the server cannot be reached, the client is dropped at once.
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        return;
    }
    char buf[65536];
    bool open = true;
    while (open && !m_stop) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(fds, 2, 100) <= 0)
            continue;
        if (fds[0].revents) {
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            const std::string_view data(buf, size_t(n));
            const int cut = m_cut.load();
            // The cut is disarmed before it is carried out, so later COMMITs on this or any new
            // connection pass.
            if (cut != int(Cut::Never) && data.find("COMMIT") != std::string_view::npos) {
                m_cut = int(Cut::Never);
                // After AfterServerAnswers, the COMMIT reaches the server and its reply, waited
                // for up to 10 s, is read and discarded. After BeforeServerSees, the chunk is
                // never forwarded. In both cases the loop ends and both sockets close, so the
                // client sees the connection drop.
                if (cut == int(Cut::AfterServerAnswers)) {
                    sendAll(server, buf, n);
                    // The answer arrives once the commit is durable; it is swallowed.
                    pollfd w{server, POLLIN, 0};
                    ::poll(&w, 1, 10000);
                    ::recv(server, buf, sizeof buf, 0);
                }
                ++m_cuts;
                break;
            }
            open = sendAll(server, buf, n);
        }
        if (open && fds[1].revents) {
            const ssize_t n = ::recv(server, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            open = sendAll(client, buf, n);
        }
    }
    ::close(client);
    ::close(server);
}

} // namespace quorvel::test
