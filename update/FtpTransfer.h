#pragma once
// What one libcurl request of FtpClient carries to its callbacks; shared by the session and the
// transfers.
#include "update/FtpClient.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>

namespace quorvel {

struct detail::FtpTransfer {
    QByteArray url;
    bool noBody = false;
    QList<QByteArray> quote;
    QByteArray customRequest;
    bool ascii = false;
    QByteArray* buffer = nullptr; // listing text
    QIODevice* sink = nullptr;    // downloaded file
    qint64 cap = 0;               // bytes allowed into buffer or sink
    QIODevice* source = nullptr;  // uploaded file
    qint64 sourceSize = -1;
    QList<QByteArray>* headers = nullptr; // server replies
    qint64 received = 0;
    bool overCap = false;
};

} // namespace quorvel
