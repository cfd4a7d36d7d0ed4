#include "members/HistoryCheck.h"

#include "members/HistoryChain.h"
#include "members/MemberTable.h"
#include "text/Gbk.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <vector>

namespace quorvel::members::history {

namespace {

using Values = std::array<int, 3>; // visits, balance, points, as ids of their stored bytes

// Every distinct stored value once: the entries of a long history share most of theirs.
class Pool {
  public:
    int id(QByteArrayView bytes) {
        const QByteArray key = bytes.toByteArray();
        const auto found = m_ids.constFind(key);
        if (found != m_ids.constEnd())
            return *found;
        const int n = int(m_values.size());
        m_ids.insert(key, n);
        m_values.append(key);
        return n;
    }
    QString text(int id) const { return fromGbk(m_values[id]); }
    QStringList texts(const Values& v) const { return {text(v[0]), text(v[1]), text(v[2])}; }

  private:
    QHash<QByteArray, int> m_ids;
    QList<QByteArray> m_values;
};

struct Entry {
    qint64 record = 0;
    int card = 0, name = 0, kind = 0, time = 0;
    Values before{}, after{};
};

struct Member {
    int record = 0;
    int card = 0, name = 0;
    Values values{};
};

// A value the history expects a member of the card to hold, and the entry that left it.
struct Expected {
    Values values;
    std::size_t entry;
};

QString valuesText(const QStringList& v) {
    auto shown = [](const QString& s) { return s.isEmpty() ? QStringLiteral("空") : s; };
    return QStringLiteral("充值次数 %1，充值金额 %2，累计积分 %3")
        .arg(shown(v.value(0)), shown(v.value(1)), shown(v.value(2)));
}

QString entryText(const Finding& f) {
    return QStringLiteral("记录号%1，%2，%3").arg(f.record).arg(f.time, f.entryKind);
}

class Checker {
  public:
    CheckResult run();

  private:
    struct Row {
        int record;
        QList<QByteArray> values;
    };
    // Entries read under one hold of the lock.
    static constexpr qint64 kPieceRows = 4000;

    // Members read under one hold of the lock, at most this many: the operator's work goes on
    // between the pieces.
    static constexpr int kMemberPiece = 2000;
    // Tries at reading the members in pieces while nothing is written; the last one reads them
    // under a single hold, as a counter that never pauses would otherwise keep it trying.
    static constexpr int kPiecedTries = 3;

    bool read();
    bool readMembers(RecordStore& store, int from = 1, int to = -1);
    // Reads every member into m_members as the history stood at *total entries; Ready (or why
    // not) in m_result.access. False when the history cannot be read.
    bool readAllMembers(qint64* total);
    void take(const Row& row);
    void link(QByteArrayView previousChain, qint64 previousRecord);
    Finding about(const Entry& e, Finding::Kind kind) const;
    void replay();
    void compare();

    Pool m_pool;
    std::vector<Entry> m_entries; // newest first while reading, then oldest first
    std::vector<Member> m_members;
    QList<Finding> m_chain, m_jumps, m_memberFindings;
    QList<QByteArray> m_later; // the entry read just before, the one after in the file
    QByteArray m_laterChain;
    bool m_haveLater = false;
    QHash<int, QList<Expected>> m_expected; // per card
    QHash<int, std::size_t> m_last;         // per card: its last entry
    QHash<int, int> m_held;                 // per card: members the member table holds
    CheckResult m_result;
};

Finding Checker::about(const Entry& e, Finding::Kind kind) const {
    Finding f;
    f.kind = kind;
    f.record = e.record;
    f.card = m_pool.text(e.card);
    f.name = m_pool.text(e.name);
    f.time = m_pool.text(e.time);
    f.entryKind = m_pool.text(e.kind);
    return f;
}

// The entry read last (the later one in the file) must be chained to the one before it.
void Checker::link(QByteArrayView previousChain, qint64 previousRecord) {
    if (chainValue(previousChain, m_later) == m_laterChain)
        return;
    const Entry& later = m_entries.back();
    if (later.record - previousRecord > 1) {
        Finding f = about(later, Finding::EntriesRemoved);
        f.firstRemoved = previousRecord + 1;
        m_chain.prepend(f);
    } else {
        m_chain.prepend(about(later, Finding::EntryChanged));
    }
}

bool Checker::readMembers(RecordStore& store, int from, int to) {
    const QList<FieldDef> fields = store.fields();
    auto position = [&](const QString& name) {
        for (int i = 0; i < fields.size(); ++i)
            if (fields[i].name == name)
                return i;
        return -1;
    };
    const int card = position(members::kFieldCard), name = position(members::kFieldName);
    const int visits = position(members::kFieldVisits), balance = position(members::kFieldBalance);
    const int points = position(members::kFieldPoints);
    if (card < 0 || name < 0 || visits < 0 || balance < 0 || points < 0)
        return false;
    return store.readRecords(
        from, to < 0 ? store.recordCount() : to, [&](int record, std::span<const QByteArrayView> v) {
            m_members.push_back({record,
                                 m_pool.id(v[card]),
                                 m_pool.id(v[name]),
                                 {m_pool.id(v[visits]), m_pool.id(v[balance]), m_pool.id(v[points])}});
        });
}

// Entries come newest first; each is linked to the one read before it (the next in the file).
void Checker::take(const Row& row) {
    const QList<QByteArray>& v = row.values;
    if (m_haveLater)
        link(v[ColChain], row.record);
    Entry e;
    e.record = row.record;
    e.card = m_pool.id(v[ColCard]);
    e.name = m_pool.id(v[ColName]);
    e.kind = m_pool.id(v[ColKind]);
    e.time = m_pool.id(v[ColTime]);
    e.before = {m_pool.id(v[ColVisitsBefore]), m_pool.id(v[ColBalanceBefore]), m_pool.id(v[ColPointsBefore])};
    e.after = {m_pool.id(v[ColVisitsAfter]), m_pool.id(v[ColBalanceAfter]), m_pool.id(v[ColPointsAfter])};
    m_entries.push_back(e);
    m_later = v.mid(0, ColumnCount);
    m_laterChain = v[ColChain];
    m_haveLater = true;
}

namespace {
// The number of the newest entry: it changes with every operation (each writes its entry in the
// same transaction as its change of a member), and it costs one step of the index.
qint64 newestEntry(RecordStore& store) {
    qint64 newest = 0;
    if (!store.readCompanionRecords({}, QString(), 0, 1,
                                    [&](int record, std::span<const QByteArrayView>) { newest = record; }))
        return -1;
    return newest;
}
} // namespace

// A member table of a million members takes seconds to read: under one hold of the lock it would
// hold back the operator's first swipes after the login. It is read in pieces, and again when an
// operation changed members between the pieces (its entry shows it), so that the members read
// still agree with the history as it was.
bool Checker::readAllMembers(qint64* total) {
    for (int attempt = 1; attempt <= kPiecedTries; ++attempt) {
        m_members.clear();
        const bool whole = attempt == kPiecedTries;
        qint64 newest = -1;
        bool read = false;
        m_result.access = withHistory([&](RecordStore& store) {
            newest = newestEntry(store);
            *total = store.countCompanionRecords({});
            read = !whole || readMembers(store);
        });
        if (m_result.access != Access::Ready)
            return true;
        if (newest < 0 || *total < 0 || !read)
            return false;
        if (whole)
            return true;
        bool unchanged = true;
        for (int from = 1; unchanged;) {
            int count = 0;
            m_result.access = withHistory([&](RecordStore& store) {
                unchanged = newestEntry(store) == newest;
                count = store.recordCount();
                read = !unchanged || readMembers(store, from, from + kMemberPiece - 1);
            });
            if (m_result.access != Access::Ready)
                return true;
            if (!read)
                return false;
            // The lock is not handed on in turn: a thread waiting for it gets it in this pause.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            from += kMemberPiece;
            if (from > count)
                break;
        }
        if (unchanged)
            return true;
    }
    return false;
}

// The members and the number of entries as they agree (an operation writes both in one
// transaction); then the entries in pieces, the lock let go in between so that the operator's
// work goes on. The program only appends entries: those added meanwhile are the newest, skipped
// by their number.
bool Checker::read() {
    qint64 total = -1;
    if (!readAllMembers(&total))
        return false;
    if (m_result.access != Access::Ready)
        return true;
    for (qint64 done = 0; done < total;) {
        std::vector<Row> rows;
        bool read = false;
        const Access access = withHistory([&](RecordStore& store) {
            const qint64 now = store.countCompanionRecords({});
            read = now >= total &&
                   store.readCompanionRecords({}, QString(), now - total + done, kPieceRows,
                                              [&](int record, std::span<const QByteArrayView> v) {
                                                  Row row{record, {}};
                                                  for (QByteArrayView value : v)
                                                      row.values.append(value.toByteArray());
                                                  rows.push_back(std::move(row));
                                              });
        });
        if (access != Access::Ready || !read || rows.empty())
            return false;
        for (const Row& row : rows) {
            if (row.values.size() <= ColChain)
                return false;
            take(row);
        }
        done += qint64(rows.size());
    }
    if (m_haveLater)
        link(QByteArrayView(), 0);
    return true;
}

// Follows each card through its entries: every entry must start from values an earlier entry
// of the card left (a member from before the history began is taken as it first appears).
void Checker::replay() {
    for (const Member& m : m_members)
        ++m_held[m.card];
    const int newMember = m_pool.id(toGbk(kNewMember));
    const int newMemberInstead = m_pool.id(toGbk(kNewMemberInstead));
    const int imported = m_pool.id(toGbk(kImport));
    const int cancellation = m_pool.id(toGbk(kCancellation));
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        const Entry& e = m_entries[i];
        m_last[e.card] = i;
        QList<Expected>& expected = m_expected[e.card];
        if (e.kind == newMember || e.kind == newMemberInstead || e.kind == imported) {
            expected.append({e.after, i});
            continue;
        }
        qsizetype at = -1;
        for (qsizetype k = 0; k < expected.size() && at < 0; ++k)
            if (expected[k].values == e.before)
                at = k;
        // With one member on the card the entry must follow it; with several (a card number
        // used twice, now or before) an unknown start may be a member from before the history.
        if (at < 0 && expected.size() == 1 && m_held.value(e.card) <= 1) {
            const Entry& earlier = m_entries[expected[0].entry];
            Finding f = about(e, Finding::ValuesJumped);
            f.earlier = earlier.record;
            f.found = m_pool.texts(e.before);
            f.expected = m_pool.texts(earlier.after);
            m_jumps.append(f);
            at = 0;
        }
        if (e.kind == cancellation) {
            if (at >= 0)
                expected.removeAt(at);
        } else if (at >= 0) {
            expected[at] = {e.after, i};
        } else {
            expected.append({e.after, i});
        }
    }
}

void Checker::compare() {
    QHash<int, QList<const Member*>> byCard;
    QList<int> cards; // in member order
    for (const Member& m : m_members) {
        auto& list = byCard[m.card];
        if (list.isEmpty())
            cards.append(m.card);
        list.append(&m);
    }
    // Then the cards the member table no longer holds, in the order of the history.
    for (const Entry& e : m_entries) {
        if (!byCard.contains(e.card)) {
            byCard.insert(e.card, {});
            cards.append(e.card);
        }
    }

    for (int card : cards) {
        const QList<const Member*> held = byCard.value(card);
        if (!m_last.contains(card)) {
            m_result.unchecked += int(held.size());
            continue;
        }
        QList<Expected> left = m_expected.value(card);
        QList<const Member*> unmatched;
        for (const Member* m : held) {
            qsizetype at = -1;
            for (qsizetype k = 0; k < left.size() && at < 0; ++k)
                if (left[k].values == m->values)
                    at = k;
            if (at >= 0)
                left.removeAt(at);
            else
                unmatched.append(m);
        }
        for (const Member* m : unmatched) {
            const bool placed = !left.isEmpty();
            const std::size_t entry = placed ? left.takeFirst().entry : m_last.value(card);
            // A member the history has no values for: only a card whose one member the history
            // saw cancelled says it should not be there; beside others of its number it may be
            // one from before the history.
            if (!placed && (held.size() > 1 || m_entries[entry].kind != m_pool.id(toGbk(kCancellation)))) {
                ++m_result.unchecked;
                continue;
            }
            Finding f = about(m_entries[entry], placed ? Finding::MemberDiffers : Finding::MemberUnexpected);
            f.member = m->record;
            f.name = m_pool.text(m->name);
            f.found = m_pool.texts(m->values);
            f.expected = m_pool.texts(m_entries[entry].after);
            m_memberFindings.append(f);
        }
        for (const Expected& gone : left) {
            Finding f = about(m_entries[gone.entry], Finding::MemberMissing);
            f.expected = m_pool.texts(gone.values);
            m_memberFindings.append(f);
        }
    }
}

CheckResult Checker::run() {
    if (!read()) {
        m_result.access = Access::HistoryDamaged;
        return m_result;
    }
    if (m_result.access != Access::Ready)
        return m_result;
    std::reverse(m_entries.begin(), m_entries.end());
    m_result.entries = qint64(m_entries.size());
    m_result.members = int(m_members.size());
    replay();
    compare();
    m_result.findings = m_chain + m_jumps + m_memberFindings;
    return m_result;
}

} // namespace

QString Finding::text() const {
    switch (kind) {
    case EntryChanged:
        return QStringLiteral(
                   "明细（%1，卡号%2）与校验码不符：这条明细或它前面的一条在本软件之外被改动、添加或删除过")
            .arg(entryText(*this), card);
    case EntriesRemoved:
        return (firstRemoved == record - 1
                    ? QStringLiteral("记录号%1的明细已被删除").arg(firstRemoved)
                    : QStringLiteral("记录号%1至%2的明细已被删除").arg(firstRemoved).arg(record - 1)) +
               QStringLiteral("（其后一条为：%1，卡号%2）").arg(entryText(*this), card);
    case ValuesJumped:
        return QStringLiteral(
                   "会员%1（卡号%2）：明细（%3）操作前为 %4，而该会员上一条明细（记录号%5）之后为 %6，"
                   "两次操作之间会员数据被改动过")
            .arg(name, card, entryText(*this), valuesText(found))
            .arg(earlier)
            .arg(valuesText(expected));
    case MemberDiffers:
        return QStringLiteral("会员%1（卡号%2）：会员表中为 %3，而最后一条明细（%4）之后应为 %5")
            .arg(name, card, valuesText(found), entryText(*this), valuesText(expected));
    case MemberUnexpected:
        return QStringLiteral(
                   "会员%1（卡号%2）：会员表中有这位会员（%3），而该卡最后一条明细（%4）之后不应再有")
            .arg(name, card, valuesText(found), entryText(*this));
    case MemberMissing:
        return QStringLiteral("会员%1（卡号%2）：明细（%3）之后应为 %4，但会员表中已没有这位会员")
            .arg(name, card, entryText(*this), valuesText(expected));
    }
    return {};
}

QString CheckResult::summary() const {
    if (access == Access::NoHistory)
        return QStringLiteral("还没有明细记录，无需核对");
    if (access != Access::Ready)
        return accessFailureText(access);
    if (findings.isEmpty()) {
        QString text =
            QStringLiteral("核对明细完毕：%1条明细，%2位会员，未发现问题").arg(entries).arg(members);
        if (unchecked > 0)
            text += QStringLiteral("\r\n（其中%1位会员还没有明细，无从核对）").arg(unchecked);
        return text;
    }
    QStringList lines{QStringLiteral("核对明细发现%1处问题，可能有人在本软件之外改动过会员数据或明细：")
                          .arg(findings.size())};
    for (qsizetype i = 0; i < findings.size() && i < kReportLines; ++i)
        lines.append(findings[i].text());
    if (findings.size() > kReportLines)
        lines.append(QStringLiteral("……其余%1处见“详细信息”").arg(findings.size() - kReportLines));
    return lines.join(QStringLiteral("\r\n"));
}

QString CheckResult::details() const {
    QStringList lines;
    for (const Finding& f : findings)
        lines.append(f.text());
    return lines.join(QStringLiteral("\r\n"));
}

CheckResult checkHistory() {
    return Checker().run();
}

} // namespace quorvel::members::history
