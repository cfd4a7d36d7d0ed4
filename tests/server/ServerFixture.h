#pragma once
// A fresh database on the binary's private server for each test, and direct reads of what the
// server holds, bypassing the code under test.
#include "server/Pg.h"
#include "tests/support/PgServer.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace quorvel::test {

struct ServerDb {
    PgServer* server = nullptr;
    QString database;
    QString user;
    QString password;
    QString conninfo() const { return server->conninfo(database, user); }
    // Connects as the database's owner; the caller checks isOk().
    server::PgConnection connect() const;
};

// Makes a database with a role of its own; an empty database on failure (check with QVERIFY).
ServerDb freshDatabase(PgServer* server);

// Every stored member, in insertion order, as "card|visits|balance|points|swipes".
QStringList storedMembers(const ServerDb& db);
// Every history entry in order: its thirteen values, then the check value and the counter.
QList<QStringList> storedHistory(const ServerDb& db);
// Whether the history's chains hold, read directly: the first version's shared chain (its
// entries from an empty start to the shared head) and each counter's own, whose entries follow
// from its start, which is the shared head, to its head. In each, every entry's check value
// follows from the one before it and its own values. Empty when they hold, else what breaks.
QString brokenChains(const ServerDb& db);
// The check values of the entries of one chain in order, each following from the one before.
bool chainHolds(const QByteArray& start, const QList<QStringList>& entries);

// The tables as the first version of the program made them (one chain shared by every counter),
// in db, empty; false on failure.
bool makeVersionOneTables(const ServerDb& db);
// An entry appended as the first version appended it: chained to the shared head under its
// lock, recorded for counter, committed. False when the server refused it.
bool appendAsVersionOne(const ServerDb& db, const QStringList& entry, const QString& counter);

} // namespace quorvel::test

namespace quorvel::server {
class ServerStorage;
}

namespace quorvel::test {

enum class Charged { Done, Short, Failed, Unknown };
// A counter's charge through the storage interface: the member read and locked, its balance
// checked, "充值金额" less amount and "刷卡次数" one more, one history entry, committed.
Charged chargeMoney(server::ServerStorage& storage, qint64 member, int amount, const QString& counterClerk);
// A new money card holding balance; its identity, 0 on failure.
qint64 addMoneyCard(server::ServerStorage& storage, const QString& card, int balance);

} // namespace quorvel::test
