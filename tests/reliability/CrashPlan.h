#pragma once
// The operations the crash worker runs and the crash test checks: every kind of change to a
// member, drawn from a seed and the members as they stand, with what each does to the member
// table and the history entry it leaves, as the program's rules have it.
#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace quorvel {
class RecordStore;
}

namespace quorvel::test {

// A member as the crash test follows it. Money and points in cents, though the plan types whole
// yuan only: the amount boxes take digits alone.
struct CrashMember {
    QString card;
    QString name;
    QString gender;
    QString phone;
    QString type; // "次卡", "储蓄卡" or "无限卡"
    qint64 visits = 0;
    qint64 balance = 0;
    qint64 points = 0;
    qint64 swipes = 0;
    bool countCard() const;
    bool operator==(const CrashMember&) const = default;
};
// The members in record order.
using CrashState = QList<CrashMember>;

// The members the crash table starts with.
CrashState initialCrashMembers();

enum class OpKind { Add, TopUp, AutoVisits, ManualVisits, AutoMoney, ManualMoney, Redeem, Modify, Remove };
inline constexpr int kOpKinds = 9;
const char* kindName(OpKind kind);

struct CrashOp {
    qint64 index = 0;
    OpKind kind = OpKind::TopUp;
    QString card;
    QString type;      // Add: the new card's type
    QString name;      // Add, Modify
    QString phone;     // Add, Modify
    QString gender;    // Add, Modify
    qint64 visits = 0; // Add and TopUp of a count card: visits bought
    qint64 amount = 0; // cents: paid (Add, TopUp), charged (money), points redeemed

    QByteArray toLine() const;
    static std::optional<CrashOp> fromLine(const QByteArray& line);
};

// Operation index of the plan fixed by seed, for the members as they stand. With kind, an
// operation of that kind that the rules accept where the members allow it. With hot, three
// operations on a member in four go to one of the first hot members they may go to: two
// processes on one folder then often meet on a member.
CrashOp planOp(std::uint64_t seed, qint64 index, const CrashState& state,
               std::optional<OpKind> kind = std::nullopt, int hot = 0);

// What a history entry records, numbers in cents (visits as counts).
struct CrashEntry {
    QString kind;
    QString card;
    QString amount; // the number text, empty for none
    qint64 visitsBefore = 0, visitsAfter = 0, balanceBefore = 0, balanceAfter = 0, pointsBefore = 0,
           pointsAfter = 0;
    bool gone = false; // a removal: no values after
    bool operator==(const CrashEntry&) const = default;
};

// Applies op to state as the program does. False when the rules refuse it (nothing changes,
// no entry); otherwise *entry (when given) receives its history entry.
bool applyOp(const CrashOp& op, CrashState& state, CrashEntry* entry = nullptr);

// Text of a number of cents as the operator types it ("12", "12.5", "12.05").
QString centsText(qint64 cents);
// Cents of a stored or typed number text (empty is 0); false when it is not a whole number of
// cents.
bool textCents(const QString& text, qint64* cents);

// The member table as the store holds it (the table current in store). False, with *error,
// when a record cannot be read or holds a number that is not a whole number of cents.
bool readCrashState(RecordStore& store, CrashState* state, QString* error);
// The history entry of stored values in field order.
bool entryFromValues(const QStringList& values, CrashEntry* entry, QString* error);

QString describe(const CrashMember& m);
QString describe(const CrashEntry& e);
QString describe(const CrashOp& op);

std::uint64_t mix(std::uint64_t x);

// The operators of the crash tables, both administrators with the password "8888": a worker
// works as the first unless told otherwise, two workers on one run folder as one each, so that
// the history tells their entries apart.
inline const QString kCrashOperators[2] = {QStringLiteral("店长"), QStringLiteral("收银员")};

// The worker's journal: "B" and the operation before it starts, "D", its index and "applied"
// or "refused" once the page has reported it (written and synced before the acknowledgement),
// or "gone" when the member was no longer there (another process removed it), "F", its index
// and the failed step in the I/O-error sweep.
inline constexpr char kReadyLine[] = "READY";
QByteArray ackLine(qint64 index, bool applied);

} // namespace quorvel::test
