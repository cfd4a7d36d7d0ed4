#pragma once
// The write steps of the counter (charges, top-up, add, modify, remove) at up to 1,000,000
// members, each beside two limits done by direct SQLCipher code with the program's key, cipher
// settings and durability: (a) the one change alone, one transaction on the member table's file;
// (b) the same statements the program makes, the history entry included. See docs/benchmarks.md.
#include <QByteArray>
#include <QList>
#include <QString>

#include <sqlcipher/sqlite3.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::bench {

// A member table of n members (the values of memberValues) in the program's current file format,
// created by the program's store and filled by one bulk insert (a minute for 1,000,000); kept in
// cacheRoot. Empty on failure, with the reason on stderr.
QString cachedLedgerTable(const QString& cacheRoot, int n);

// One connection to thy.dat, whose own file holds the history, as the program has them.
class DirectLedger {
  public:
    DirectLedger() = default;
    ~DirectLedger();
    DirectLedger(const DirectLedger&) = delete;
    DirectLedger& operator=(const DirectLedger&) = delete;

    // The history's table must exist (the program makes it at its first change).
    bool open(const QString& runDir);
    void close();
    bool isOpen() const { return m_db != nullptr; }
    QString error() const;

    // The first member holding card: its "rn" (0 when none) and its twelve values.
    qint64 find(const QByteArray& card, std::vector<QByteArray>* values);
    // One transaction each. With entry (the history's thirteen fields), the latest entry's check
    // value is read and the entry appended in the same transaction, as the program does.
    bool update(qint64 rn, const std::vector<std::pair<int, QByteArray>>& columns,
                const QList<QByteArray>* entry);
    bool insert(const std::vector<QByteArray>& values, const QList<QByteArray>* entry);
    bool remove(qint64 rn, const QList<QByteArray>* entry);

  private:
    sqlite3_stmt* prepared(const QByteArray& sql);
    bool step(const QByteArray& sql, const std::vector<QByteArray>& blobs, qint64 number = 0,
              bool bindNumber = false);
    bool appendEntry(const QList<QByteArray>& entry);
    bool finish(bool ok);

    sqlite3* m_db = nullptr;
    QByteArray m_entryInsert;
    QByteArray m_entryCount; // empty when the history's entries carry no identity
    std::vector<std::pair<QByteArray, sqlite3_stmt*>> m_statements;
};

struct LedgerSample {
    double seconds = 0;
    std::string error;
    double shown = -1; // a page's step: the time to its message, after the commit
};
using LedgerStep = std::function<LedgerSample()>;

// One benchmark: each iteration runs ours, limit (a) and limit (b) in a rotating order.
void addLedgerStep(const std::string& step, int n, LedgerStep ours, LedgerStep limitA, LedgerStep limitB);
// The medians of every ledger step; returns the number of steps that failed.
int printLedgerSummary();

} // namespace quorvel::bench
