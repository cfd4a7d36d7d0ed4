// Moving a shop's data onto the server: everything or nothing, checked before it counts.
#include "server/ServerStorage.h"
#include "text/Numbers.h"

#include <QHash>

#include <algorithm>

namespace quorvel::server {

namespace {

// Count and totals of a member list, compared field by field through the defaulted ==. The source
// and the server are summed by the same add and addAmounts, so the two sides are built the same
// way.
struct Sums {
    int members = 0;
    double balances = 0, visits = 0, points = 0;
    void add(const storage::Member& m) {
        ++members;
        balances = addAmounts(balances, textToNumber(m.balance));
        visits = addAmounts(visits, textToNumber(m.visits));
        points = addAmounts(points, textToNumber(m.points));
    }
    bool operator==(const Sums&) const = default;
};

// The position of the first member holding card, used to order the duplicate list. It is
// members.size() when no member holds the card.
qsizetype firstHolder(const QList<storage::Member>& members, const QString& card) {
    return std::find_if(members.begin(), members.end(),
                        [&](const storage::Member& m) { return m.card == card; }) -
           members.begin();
}

} // namespace

ServerStorage::Upload ServerStorage::uploadFrom(storage::Storage& source) {
    Upload out;
    QList<storage::Operator> operators;
    QList<storage::Member> members;
    QList<storage::HistoryEntry> history;
    Sums sums;
    // -1 when the member table does not open. The && below then stops before any other read, and
    // the upload ends as SourceUnreadable.
    const int count = source.openMembers() == storage::Open::Ready ? source.memberCount() : -1;
    const bool read =
        count >= 0 && source.readOperators(&operators) == storage::Open::Ready &&
        source.readMembers(1, count, [&](const storage::MemberAt& m) { members.append(m.member); }) &&
        (source.historyAccess() == storage::HistoryAccess::NoHistory ||
         source.readHistoryInOrder([&](const storage::HistoryEntry& e) { history.append(e); }));
    // A read that succeeded but delivered a different number of members than memberCount reported
    // also counts as unreadable.
    if (!read || members.size() != count) {
        out.status = Upload::SourceUnreadable;
        return out;
    }
    // The server keeps one member per card number: a table holding a number twice (tables of
    // earlier versions may) is mended by the shop first, not refused halfway by the server.
    QHash<QString, int> holders;
    // A card is listed only when its counter reaches exactly 2, so a card held three times appears
    // once. Example: cards A, B, A, A appends A once, at the third member.
    for (const storage::Member& m : members)
        if (++holders[m.card] == 2)
            out.duplicateCards.append(m.card);
    // Reorders the list from the order of each card's second holder to the order of its first.
    // Example: members X, Y, Y, X yield Y then X, which sorts to X (first at 0), Y (first at 1).
    if (!out.duplicateCards.isEmpty()) {
        std::sort(out.duplicateCards.begin(), out.duplicateCards.end(),
                  [&](const QString& a, const QString& b) {
                      return firstHolder(members, a) < firstHolder(members, b);
                  });
        out.status = Upload::DuplicateCards;
        return out;
    }
    for (const storage::Member& m : members)
        sums.add(m);

    // Held until the function returns, across beginWrite and commit. m_mutex is recursive, so
    // calls on this thread that lock it again do not block.
    std::unique_lock lock(m_mutex);
    auto tx = beginWrite();
    // Every return from here until the commit leaves out.status at its default WriteFailed, or
    // NotEmpty or Mismatch, with tx not committed.
    if (!tx)
        return out;
    PgResult used = m_connection.exec("SELECT (SELECT count(*) FROM members) + (SELECT count(*) FROM "
                                      "operators) + (SELECT count(*) FROM history)");
    if (!used.ok())
        return out;
    // A single row in any one of the three tables is enough to refuse the upload.
    if (used.integer(0, 0) != 0) {
        out.status = Upload::NotEmpty;
        return out;
    }
    // Sent on m_connection, the connection tx's transaction runs on, so the operators are part of
    // the same all-or-nothing write.
    for (const storage::Operator& op : operators) {
        if (!m_connection
                 .exec("INSERT INTO operators (name, password, administrator) VALUES ($1, $2, $3)",
                       Params().text(op.name).text(op.password).boolean(op.administrator))
                 .ok())
            return out;
    }
    // A copy per member: whatever add does with its argument does not reach members.
    for (storage::Member m : members)
        if (!tx->add(m))
            return out;
    // Written in the order they were made, whatever their times say: the chain runs that way.
    for (const storage::HistoryEntry& e : history)
        if (!tx->appendHistory(e))
            return out;

    // What the server now holds, read back inside the same transaction.
    Sums stored;
    PgResult back = m_connection.exec("SELECT balance, visits, points FROM members ORDER BY id");
    PgResult counts =
        m_connection.exec("SELECT (SELECT count(*) FROM operators), (SELECT count(*) FROM history)");
    if (!back.ok() || !counts.ok())
        return out;
    // Each read-back row becomes a Member with only its three amounts set. Sums::add then counts
    // and totals it exactly as the source members were totalled.
    for (int i = 0; i < back.rows(); ++i) {
        storage::Member m;
        m.balance = back.text(i, 0);
        m.visits = back.text(i, 1);
        m.points = back.text(i, 2);
        stored.add(m);
    }
    out.operators = int(counts.integer(0, 0));
    out.members = stored.members;
    out.entries = counts.integer(0, 1);
    out.balances = stored.balances;
    out.visits = stored.visits;
    out.points = stored.points;
    // Any difference in the member count, one of the three totals, the operator count or the entry
    // count makes the upload a Mismatch.
    if (!(stored == sums) || out.operators != operators.size() || out.entries != history.size()) {
        out.status = Upload::Mismatch;
        return out; // rolled back with the transaction
    }
    if (tx->commit())
        out.status = Upload::Done;
    else
        out.status = m_lastUnknown ? Upload::Unknown : Upload::WriteFailed;
    return out;
}

} // namespace quorvel::server
