#pragma once
// What one libcurl request of FtpClient carries to its callbacks; shared by the session and the
// transfers.
#include "text/SafeFile.h"
#include "update/FtpClient.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>

#include <mutex>
#include <vector>

namespace quorvel {

struct detail::FtpTransfer {
    QByteArray url;
    bool noBody = false;
    QList<QByteArray> quote;
    QByteArray customRequest;
    bool ascii = false;
    QByteArray* buffer = nullptr; // listing text
    AtomicFile* sink = nullptr;   // downloaded file
    qint64 cap = 0;               // bytes allowed into buffer or sink
    QIODevice* source = nullptr;  // uploaded file
    qint64 sourceSize = -1;
    QList<QByteArray>* headers = nullptr; // server replies
    qint64 received = 0;
    bool overCap = false;
};

// The sockets of one client, so that closing or aborting can cut them off at once instead of
// letting libcurl wait for the server's reply. A socket leaves the list under the lock before
// it is closed, so a number the system hands out again is never shut down by mistake.
struct detail::FtpSockets {
    std::mutex mutex;
    std::vector<int> open;

    void add(int fd);
    // Closes fd; false when the system's close failed.
    bool close(int fd);
    // Shuts every open socket down: each blocked or later read and write on it ends at once.
    void shutDownAll();
};

} // namespace quorvel
