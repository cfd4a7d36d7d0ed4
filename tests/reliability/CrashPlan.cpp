/*
 * Generates, applies and reads back a deterministic series of member operations. planOp derives
 * one operation from a seed, an index and the current CrashState; applyOp replays it on that
 * in-memory state and fills the history entry it should leave. readCrashState and entryFromValues
 * turn a RecordStore's records and entry values into the same shapes, so a model and a store can
 * be compared. Money and points are held as whole cents, visits and swipes as counts, and
 * centsText and textCents convert between cents and text. The same sequence comes back only if
 * each planOp call sees the state left by applying every earlier operation. CrashOp::toLine and
 * fromLine carry operations as tab-separated lines, and ackLine formats the reply to one.
 */
#include "tests/reliability/CrashPlan.h"

#include "store/RecordStore.h"
#include "text/Numbers.h"

#include <cmath>

namespace quorvel::test {

namespace {

// A member whose type equals kCount keeps visits; any other type, kStored or kUnlimited, keeps a
// balance.
const QString kCount = QStringLiteral("次卡");
const QString kStored = QStringLiteral("储蓄卡");
const QString kUnlimited = QStringLiteral("无限卡");

// Positions in a member record and in a history entry.
enum MemberPos {
    MCard = 1,
    MName,
    MGender,
    MPhone,
    MType,
    MVisits,
    MBalance,
    MOperator,
    MPoints,
    MSignUp,
    MSwipes
};
// Entry positions 0, 1 and 3 are not read. EntryFields is one past EPointsAfter and is the fewest
// values an entry may hold.
enum EntryPos {
    ECard = 2,
    EKind = 4,
    EAmount,
    EVisitsBefore,
    EVisitsAfter,
    EBalanceBefore,
    EBalanceAfter,
    EPointsBefore,
    EPointsAfter,
    EntryFields
};

// The order must follow OpKind's enumerators, because kindName indexes this table with
// `int(kind)`.
const char* const kKindNames[kOpKinds] = {"add",           "top-up",       "auto visits",
                                          "manual visits", "auto money",   "manual money",
                                          "redemption",    "modification", "removal"};

// Returns a value in [0, n), and 0 when n is zero or negative, so an empty range never divides by
// zero.
qint64 pick(std::uint64_t r, qint64 n) {
    return n <= 0 ? 0 : qint64(r % std::uint64_t(n));
}

// Appends eight zero-padded digits. For example, r % 100000000 == 4567 with prefix "139" gives
// "13900004567".
QString phoneFrom(std::uint64_t r, const char* prefix) {
    return QString::fromLatin1(prefix) +
           QStringLiteral("%1").arg(qint64(r % 100000000), 8, 10, QLatin1Char('0'));
}

// A linear search that returns the first member with the card, or -1 if none has it.
int findCard(const CrashState& state, const QString& card) {
    for (qsizetype i = 0; i < state.size(); ++i)
        if (state[i].card == card)
            return int(i);
    return -1;
}

} // namespace

std::uint64_t mix(std::uint64_t x) {
    // splitmix64: every (seed, index) pair gives its own well-spread number.
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

bool CrashMember::countCard() const {
    return type == kCount;
}

const char* kindName(OpKind kind) {
    return kKindNames[int(kind)];
}

// Six starting members covering all three types. The phone is "1390000" plus the card's last four
// digits, so "900003" gets "13900000003". Balances and points are in cents, so 10000 stands for
// 100.
CrashState initialCrashMembers() {
    auto m = [](const char* card, const QString& type, qint64 visits, qint64 balance, qint64 points,
                qint64 swipes) {
        const QString c = QString::fromLatin1(card);
        return CrashMember{c,
                           QStringLiteral("会员") + c,
                           QStringLiteral("男"),
                           QStringLiteral("1390000") + c.right(4),
                           type,
                           visits,
                           balance,
                           points,
                           swipes};
    };
    return {m("900001", kCount, 3, 0, 5000, 0), m("900002", kStored, 0, 10000, 10000, 0),
            m("900003", kCount, 1, 0, 0, 4),    m("900004", kUnlimited, 0, 4000, 4000, 2),
            m("900005", kStored, 0, 0, 0, 0),   m("900006", kCount, 0, 0, 1000, 9)};
}

// Drops trailing zeros of the fraction: 12300 gives "123", 12340 gives "123.4", 12345 gives
// "123.45" and -5 gives "-0.05".
QString centsText(qint64 cents) {
    const QString sign = cents < 0 ? QStringLiteral("-") : QString();
    const qint64 a = std::llabs(cents);
    QString t = sign + QString::number(a / 100);
    if (a % 100 == 0)
        return t;
    if (a % 10 == 0)
        return t + QLatin1Char('.') + QString::number((a % 100) / 10);
    return t + QStringLiteral(".%1").arg(a % 100, 2, 10, QLatin1Char('0'));
}

// Always writes the rounded cents, but returns true only when the text has at most two decimals.
// For example, "1.5" gives 150 and true, while "1.234" gives 123 and false.
bool textCents(const QString& text, qint64* cents) {
    const double v = textToNumber(text) * 100.0;
    const double r = std::round(v);
    *cents = qint64(r);
    return std::fabs(v - r) < 1e-6;
}

CrashOp planOp(std::uint64_t seed, qint64 index, const CrashState& state, std::optional<OpKind> forced,
               int hot) {
    // The kind roll depends only on the seed and the index. The state decides only the fallbacks
    // and which member is picked.
    const std::uint64_t r = mix(seed ^ mix(std::uint64_t(index)));
    CrashOp op;
    op.index = index;
    // Indices are split into count cards and the rest; both kStored and kUnlimited members go into
    // money.
    QList<int> counts, money;
    for (qsizetype i = 0; i < state.size(); ++i)
        (state[i].countCard() ? counts : money).append(int(i));

    OpKind kind = OpKind::TopUp;
    if (forced) {
        kind = *forced;
    } else {
        // Weights: charges and top-ups most, new members and removals keeping 4 to 16 members.
        static const std::pair<OpKind, int> weights[] = {
            {OpKind::Add, 9},           {OpKind::TopUp, 19},     {OpKind::AutoVisits, 12},
            {OpKind::ManualVisits, 12}, {OpKind::AutoMoney, 10}, {OpKind::ManualMoney, 14},
            {OpKind::Redeem, 9},        {OpKind::Modify, 8},     {OpKind::Remove, 7}};
        // The weights add up to 100, so every roll from 0 to 99 finds a kind. For example, roll 30
        // leaves 21 after Add and 2 after TopUp, which is below 12, so the kind is AutoVisits.
        int roll = int(r % 100);
        for (const auto& [k, w] : weights) {
            if (roll < w) {
                kind = k;
                break;
            }
            roll -= w;
        }
        // These caps apply only to unforced kinds. Add gives way at 16 members and Remove at 4, so
        // a random run stays between 4 and 16.
        if (kind == OpKind::Add && state.size() >= 16)
            kind = OpKind::TopUp;
        if (kind == OpKind::Remove && state.size() <= 4)
            kind = OpKind::Add;
    }
    // Every kind except Add needs a member, so an empty state forces Add even over a forced kind.
    if (state.isEmpty())
        kind = OpKind::Add;
    bool wantsCount = kind == OpKind::AutoVisits || kind == OpKind::ManualVisits;
    bool wantsMoney = kind == OpKind::AutoMoney || kind == OpKind::ManualMoney;
    // No card of the kind to charge (two workers can leave only count cards, or only money
    // cards): a top-up of any member instead.
    if ((wantsCount && counts.isEmpty()) || (wantsMoney && money.isEmpty())) {
        kind = OpKind::TopUp;
        wantsCount = wantsMoney = false;
    }
    op.kind = kind;

    const std::uint64_t r2 = mix(r);
    if (kind == OpKind::Add) {
        // Card numbers from the operation's own index: never one a member already has.
        op.card = QStringLiteral("8%1").arg(index % 100000, 5, 10, QLatin1Char('0'));
        op.type = (r2 % 3 == 0) ? kCount : (r2 % 3 == 1 ? kStored : kUnlimited);
        op.name = QStringLiteral("会员") + op.card;
        op.phone = phoneFrom(r2 >> 8, "139");
        op.gender = (r2 >> 40) % 2 ? QStringLiteral("女") : QStringLiteral("男");
        if (op.type == kCount) {
            // A count card is added with 1 to 10 visits and an amount of 10 to 199 whole units.
            // Other cards are added with 20 to 999 whole units, which applyOp turns into the
            // balance.
            op.visits = 1 + pick(r2 >> 20, 10);
            op.amount = (10 + pick(r2 >> 24, 190)) * 100;
        } else {
            op.amount = (20 + pick(r2 >> 24, 980)) * 100;
        }
        return op;
    }

    // All members by default, narrowed to count cards for visit charges or to money cards for
    // money charges.
    QList<int> candidates;
    for (qsizetype i = 0; i < state.size(); ++i)
        candidates.append(int(i));
    if (wantsCount)
        candidates = counts;
    if (wantsMoney)
        candidates = money;
    // If no candidate can take the forced write, the full list is kept, so applyOp may still
    // refuse the operation.
    if (forced) {
        // A sweep wants the write to happen: a member the rules let it charge or redeem.
        QList<int> able;
        for (int i : candidates) {
            const CrashMember& m = state[i];
            if ((wantsCount && m.visits > 0) || (wantsMoney && m.balance >= 100) ||
                (kind == OpKind::Redeem && m.points >= 100) ||
                (!wantsCount && !wantsMoney && kind != OpKind::Redeem))
                able.append(i);
        }
        if (!able.isEmpty())
            candidates = able;
    }
    // Three times in four, the pick is limited to the first `hot` candidates, so writes gather on
    // a few members. mid() returns the whole list when `hot` exceeds its size.
    if (hot > 0 && mix(r2) % 4 != 0)
        candidates = candidates.mid(0, hot);
    // candidates is never empty here. The state is not empty, and an empty counts or money list
    // was already turned into a top-up.
    const CrashMember& m = state[candidates[pick(r2 >> 4, candidates.size())]];
    op.card = m.card;
    switch (kind) {
    case OpKind::TopUp:
        // Topping up a count card adds 1 to 5 visits and records an amount of 10 to 300 units. A
        // money card gets 1 to 500 units, or one time in ten a large sum.
        if (m.countCard()) {
            op.visits = 1 + pick(r2 >> 20, 5);
            op.amount = (10 + pick(r2 >> 24, 291)) * 100;
        } else if ((r2 >> 50) % 10 == 0) {
            op.amount = (5000 + pick(r2 >> 24, 5001)) * 100; // 5,000 to 10,000
        } else {
            op.amount = (1 + pick(r2 >> 24, 500)) * 100;
        }
        break;
    case OpKind::AutoMoney:
    case OpKind::ManualMoney:
        op.amount = (1 + pick(r2 >> 24, 200)) * 100;
        if (forced)
            op.amount = std::min(op.amount, std::max<qint64>(100, m.balance / 100 * 100));
        break;
    case OpKind::Redeem:
        // Now and then more than the member holds.
        op.amount = (1 + pick(r2 >> 24, m.points / 100 + 30)) * 100;
        if (forced)
            op.amount = std::min(op.amount, std::max<qint64>(100, m.points / 100 * 100));
        break;
    case OpKind::Modify:
        // The index (mod 1000) goes into the new name, so successive changes to one member leave
        // different names.
        op.name = QStringLiteral("会员") + m.card + QStringLiteral("改") + QString::number(index % 1000);
        op.phone = phoneFrom(r2 >> 8, "138");
        op.gender = (r2 >> 40) % 2 ? QStringLiteral("女") : QStringLiteral("男");
        break;
    default:
        break;
    }
    return op;
}

bool applyOp(const CrashOp& op, CrashState& state, CrashEntry* entry) {
    CrashEntry e;
    if (op.kind == OpKind::Add) {
        // Points start at op.amount for every type. A count card then takes op.visits and any
        // other card takes the amount as its balance.
        CrashMember m{op.card, op.name, op.gender, op.phone, op.type, 0, 0, op.amount, 0};
        if (m.countCard())
            m.visits = op.visits;
        else
            m.balance = op.amount;
        state.append(m);
        // An added member's entry has every before value at zero and carries the amount as text.
        e = {QStringLiteral("新会员"), op.card, centsText(op.amount), 0, m.visits, 0, m.balance, 0, m.points};
        if (entry)
            *entry = e;
        return true;
    }
    const int i = findCard(state, op.card);
    // An unknown card, for example one already removed, is refused and the state is left
    // untouched.
    if (i < 0)
        return false;
    CrashMember& m = state[i];
    // A copy taken before any change supplies the entry's before values.
    const CrashMember before = m;
    switch (op.kind) {
    case OpKind::TopUp:
        (m.countCard() ? m.visits : m.balance) += m.countCard() ? op.visits : op.amount;
        m.points += op.amount;
        e.kind = QStringLiteral("充值");
        e.amount = centsText(op.amount);
        break;
    case OpKind::AutoVisits:
    case OpKind::ManualVisits:
        // Every refusal returns before anything is changed, so neither the state nor *entry is
        // touched.
        if (m.visits <= 0)
            return false;
        m.visits -= 1;
        m.swipes += 1;
        e.kind = QStringLiteral("刷卡");
        e.amount = QStringLiteral("1");
        break;
    case OpKind::AutoMoney:
    case OpKind::ManualMoney:
        if (m.balance < op.amount)
            return false;
        m.balance -= op.amount;
        m.swipes += 1;
        e.kind = QStringLiteral("刷卡");
        e.amount = centsText(op.amount);
        break;
    case OpKind::Redeem:
        if (m.points < op.amount)
            return false;
        m.points -= op.amount;
        e.kind = QStringLiteral("积分兑换");
        e.amount = centsText(op.amount);
        break;
    case OpKind::Modify:
        m.name = op.name;
        m.phone = op.phone;
        m.gender = op.gender;
        e.kind = QStringLiteral("修改");
        break;
    case OpKind::Remove:
        e.kind = QStringLiteral("注销");
        e.gone = true;
        break;
    case OpKind::Add:
        break;
    }
    e.card = op.card;
    e.visitsBefore = before.visits;
    e.balanceBefore = before.balance;
    e.pointsBefore = before.points;
    // A removal leaves the entry's after values at their defaults.
    if (!e.gone) {
        e.visitsAfter = m.visits;
        e.balanceAfter = m.balance;
        e.pointsAfter = m.points;
    }
    // The removal comes last because m refers into state, and removeAt would leave that reference
    // dangling.
    if (op.kind == OpKind::Remove)
        state.removeAt(i);
    if (entry)
        *entry = e;
    return true;
}

// Nine tab-separated fields, with the kind written as its integer value, in the order fromLine
// reads them.
QByteArray CrashOp::toLine() const {
    const QStringList parts = {
        QString::number(index),  QString::number(int(kind)), card, type, name, phone, gender,
        QString::number(visits), QString::number(amount)};
    return parts.join(u'\t').toUtf8();
}

std::optional<CrashOp> CrashOp::fromLine(const QByteArray& line) {
    const QStringList p = QString::fromUtf8(line).split(u'\t');
    // Any count other than nine fields is rejected.
    if (p.size() != 9)
        return std::nullopt;
    bool ok[4] = {};
    CrashOp op;
    op.index = p[0].toLongLong(&ok[0]);
    const int kind = p[1].toInt(&ok[1]);
    op.card = p[2];
    op.type = p[3];
    op.name = p[4];
    op.phone = p[5];
    op.gender = p[6];
    op.visits = p[7].toLongLong(&ok[2]);
    op.amount = p[8].toLongLong(&ok[3]);
    // The kind must be a valid table index, from 0 to kOpKinds - 1, besides every number parsing.
    if (!ok[0] || !ok[1] || !ok[2] || !ok[3] || kind < 0 || kind >= kOpKinds)
        return std::nullopt;
    op.kind = OpKind(kind);
    return op;
}

bool readCrashState(RecordStore& store, CrashState* state, QString* error) {
    state->clear();
    const int count = store.recordCount();
    // Records are numbered from 1 to recordCount. The first one that cannot be reached ends the
    // read with an error.
    for (int n = 1; n <= count; ++n) {
        if (!store.goToRecord(n)) {
            *error = QStringLiteral("record %1 of %2 cannot be read").arg(n).arg(count);
            return false;
        }
        const QStringList r = store.readRecord();
        CrashMember m{r.value(MCard), r.value(MName), r.value(MGender), r.value(MPhone), r.value(MType)};
        qint64 visits = 0, swipes = 0;
        // textCents returns hundredths, so visits and swipes must be whole numbers. "3" gives 300
        // and then 3 visits, while "2.5" gives 250 and is rejected.
        if (!textCents(r.value(MVisits), &visits) || !textCents(r.value(MBalance), &m.balance) ||
            !textCents(r.value(MPoints), &m.points) || !textCents(r.value(MSwipes), &swipes) ||
            visits % 100 || swipes % 100) {
            *error = QStringLiteral("record %1 holds a number out of the plan: %2").arg(n).arg(r.join(u'|'));
            return false;
        }
        m.visits = visits / 100;
        m.swipes = swipes / 100;
        state->append(m);
    }
    return true;
}

bool entryFromValues(const QStringList& v, CrashEntry* e, QString* error) {
    if (v.size() < EntryFields) {
        *error = QStringLiteral("an entry of %1 values").arg(v.size());
        return false;
    }
    e->kind = v[EKind];
    e->card = v[ECard];
    e->amount =
        v[EAmount].isEmpty() ? QString() : centsText(qint64(std::llround(textToNumber(v[EAmount]) * 100)));
    qint64 vb = 0, va = 0;
    const bool ok =
        textCents(v[EVisitsBefore], &vb) && textCents(v[EVisitsAfter], &va) &&
        textCents(v[EBalanceBefore], &e->balanceBefore) && textCents(v[EBalanceAfter], &e->balanceAfter) &&
        textCents(v[EPointsBefore], &e->pointsBefore) && textCents(v[EPointsAfter], &e->pointsAfter);
    e->visitsBefore = vb / 100;
    e->visitsAfter = va / 100;
    // An entry counts as a removal only when all three after values are empty and its kind is the
    // removal kind that applyOp writes.
    e->gone = v[EVisitsAfter].isEmpty() && v[EBalanceAfter].isEmpty() && v[EPointsAfter].isEmpty() &&
              e->kind == QStringLiteral("注销");
    // The fields are filled even when a number fails, and the error text shows every value.
    if (!ok)
        *error = QStringLiteral("an entry holds a number out of the plan: %1").arg(v.join(u'|'));
    return ok;
}

// One-line text forms of a member, an entry and an operation, with cents shown through centsText.
QString describe(const CrashMember& m) {
    return QStringLiteral("%1 %2 %3 %4 %5: visits %6, balance %7, points %8, swipes %9")
        .arg(m.card, m.name, m.gender, m.phone, m.type)
        .arg(m.visits)
        .arg(centsText(m.balance), centsText(m.points))
        .arg(m.swipes);
}

QString describe(const CrashEntry& e) {
    return QStringLiteral("%1 %2 amount '%3': visits %4>%5, balance %6>%7, points %8>%9%10")
        .arg(e.kind, e.card, e.amount)
        .arg(e.visitsBefore)
        .arg(e.visitsAfter)
        .arg(centsText(e.balanceBefore), centsText(e.balanceAfter), centsText(e.pointsBefore),
             centsText(e.pointsAfter), e.gone ? QStringLiteral(" (gone)") : QString());
}

QString describe(const CrashOp& op) {
    return QStringLiteral("#%1 %2 %3 visits %4 amount %5 %6 %7")
        .arg(op.index)
        .arg(QString::fromLatin1(kindName(op.kind)), op.card)
        .arg(op.visits)
        .arg(centsText(op.amount), op.type, op.name);
}

// For example, ackLine(42, true) gives "ACK 42 done" and ackLine(42, false) gives "ACK 42
// refused".
QByteArray ackLine(qint64 index, bool applied) {
    return "ACK " + QByteArray::number(index) + (applied ? " done" : " refused");
}

} // namespace quorvel::test
