// One counter as a process of its own, for the tests that kill counters and stop the server
// under them: charges 1 from a card until it has n acknowledged charges, printing "ACK <id>"
// for each commit the server confirmed and, for one whose outcome was unknown when it
// happened, "RESOLVED <id> 1" or "RESOLVED <id> 0" once it was looked up.
#include "server/ServerStorage.h"
#include "tests/server/ServerFixture.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>

using namespace quorvel;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 6)
        return 2;
    server::ServerStorage s(args[1], args[2], args[3]);
    const qint64 member = args[4].toLongLong();
    const int wanted = args[5].toInt();
    int acked = 0;
    while (acked < wanted) {
        const test::Charged c = test::chargeMoney(s, member, 1, QStringLiteral("店员"));
        if (c == test::Charged::Done) {
            ++acked;
            std::printf("ACK %s\n", qPrintable(s.lastOperationId()));
            std::fflush(stdout);
        } else if (c == test::Charged::Short) {
            break;
        } else {
            std::printf("RETRY\n"); // the server is away: try again, as an operator would
            std::fflush(stdout);
            QThread::msleep(20);
        }
        for (const server::ServerStorage::Resolved& r : s.resolvePending()) {
            std::printf("RESOLVED %s %d\n", qPrintable(r.operationId), r.done ? 1 : 0);
            std::fflush(stdout);
        }
    }
    while (!s.pending().isEmpty()) {
        for (const server::ServerStorage::Resolved& r : s.resolvePending())
            std::printf("RESOLVED %s %d\n", qPrintable(r.operationId), r.done ? 1 : 0);
        QThread::msleep(50);
    }
    std::fflush(stdout);
    return 0;
}
