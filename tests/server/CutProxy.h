#pragma once
// A relay on 127.0.0.1 between the program and the database server that can cut the connection
// at the moment a COMMIT passes: after the server has answered it (the commit happened, the
// answer is lost) or before the server sees it (nothing was committed). Every other byte is
// passed on unchanged.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::test {

class CutProxy {
  public:
    enum class Cut { Never, AfterServerAnswers, BeforeServerSees };
    explicit CutProxy(int serverPort);
    ~CutProxy();
    int port() const { return m_port; }
    // Arms one cut: the next COMMIT seen is cut so, later ones pass.
    void arm(Cut cut) { m_cut = int(cut); }
    int cutsDone() const { return m_cuts; }

  private:
    void acceptLoop();
    void relay(int client);
    int m_serverPort;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<int> m_cut{0};
    std::atomic<int> m_cuts{0};
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_relays;
};

} // namespace quorvel::test
