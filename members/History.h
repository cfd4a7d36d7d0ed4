#pragma once
// The member history: one entry for every change to a member's money, visits or points,
// appended in the same transaction as the change itself and never edited afterwards. Its entries
// are a table of their own inside the member table's file, so that a change and its entry are
// one commit of one file. Earlier releases kept it in a file of its own, "mxjl.dat", which is
// taken over at the first attach (HistoryTakeover.h).
#include "store/RecordStore.h"
#include "store/Storage.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>

namespace quorvel::members::history {

// The separate history file of earlier releases (and of their backups).
inline const QString kHistoryFile = QStringLiteral("mxjl.dat");

inline const QString kFieldTime = QStringLiteral("时间");
inline const QString kFieldOperator = QStringLiteral("操作员");
inline const QString kFieldCard = QStringLiteral("会员卡号");
inline const QString kFieldName = QStringLiteral("会员姓名");
inline const QString kFieldKind = QStringLiteral("类别");
inline const QString kFieldAmount = QStringLiteral("数额");
inline const QString kFieldVisitsBefore = QStringLiteral("原充值次数");
inline const QString kFieldVisitsAfter = QStringLiteral("现充值次数");
inline const QString kFieldBalanceBefore = QStringLiteral("原充值金额");
inline const QString kFieldBalanceAfter = QStringLiteral("现充值金额");
inline const QString kFieldPointsBefore = QStringLiteral("原累计积分");
inline const QString kFieldPointsAfter = QStringLiteral("现累计积分");
// What a modification changed: "字段：原值→新值", the fields joined by "；". Added after the first
// release: a history file without it gains it, empty in the earlier entries, when attached.
inline const QString kFieldChanges = QStringLiteral("修改内容");

// Positions in an entry's values (field order). A check value follows them (HistoryChain.h).
enum Column {
    ColTime,
    ColOperator,
    ColCard,
    ColName,
    ColKind,
    ColAmount,
    ColVisitsBefore,
    ColVisitsAfter,
    ColBalanceBefore,
    ColBalanceAfter,
    ColPointsBefore,
    ColPointsAfter,
    ColChanges,
    ColumnCount
};

// Kinds of entry.
inline const QString kTopUp = QStringLiteral("充值");
inline const QString kSwipe = QStringLiteral("刷卡");
inline const QString kRedemption = QStringLiteral("积分兑换");
inline const QString kNewMember = QStringLiteral("新会员");
inline const QString kModification = QStringLiteral("修改");
inline const QString kCancellation = QStringLiteral("注销");
inline const QString kNewMemberInstead = QStringLiteral("新会员(改卡号)");
// A member taken over from a spreadsheet: its values are where it starts, not money paid in.
inline const QString kImport = QStringLiteral("导入");
QStringList kinds();

QString historyPath();
QList<FieldDef> historyFields();
// Stored as "2024-05-01 13:05:09": text order is time order.
inline const QString kTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// Attaches the history kept in the member table's file, creating its table with its first
// entry's operation and taking an earlier release's "mxjl.dat" over first. The member table must be the
// current table; outside any Transaction, with the store's lock held by the caller when the current table
// must not change in between.
bool attachHistory();
// The indexes a history file is made with.
QList<QStringList> historyIndexes();

// The message of a change that was not saved: it names the earlier release's history file when
// the last attachHistory found that file unusable, so that the administrator knows what to set
// aside.
inline const QString kHistoryDamagedText =
    QStringLiteral("消费明细文件 mxjl.dat 已损坏，本次操作未保存\r\n请管理员在“软件设置”中重建消费明细");
QString writeFailedText();
// The history window's message for the same file.
inline const QString kHistoryUnreadableText =
    QStringLiteral("消费明细文件 mxjl.dat 已损坏\r\n请管理员在“软件设置”中重建消费明细");
// The history window's message when the history in the member table's file cannot be read.
inline const QString kHistoryNotReadText = QStringLiteral("消费明细无法读取");

// What an entry records of a member, read from the current record.
struct MemberValues {
    QString card;
    QString name;
    QString visits;
    QString balance;
    QString points;
};
MemberValues currentValues(const RecordStore& store);

// The texts of the entry of a change, timed now: the member named by its values after the
// change, or before it when it is gone.
QStringList entryTexts(const QString& kind, const QString& amount, const MemberValues& before,
                       const MemberValues& after, const QString& operatorName, const QString& changes = {});

// Appends the entry of an operation on a member inside the open Transaction: the time, the
// logged-in operator, the member's card number and name (after the change, or before it when
// the member is gone), the kind, the amount, the values before and after and, for a
// modification, what it changed.
bool appendEntry(const QString& kind, const QString& amount, const MemberValues& before,
                 const MemberValues& after, const QString& changes = {});
// Appends an entry of ColumnCount values, chained to the latest entry read inside the same open
// Transaction.
bool appendChainedEntry(RecordStore& store, const QStringList& entry);
// Appends many entries inside one open Transaction, each chained exactly as appendChainedEntry
// chains it, but the latest check value is read once and then carried from each entry to the
// next: nothing else can append while the transaction holds the store.
class ChainedAppender {
  public:
    explicit ChainedAppender(RecordStore& store) : m_store(store) {}
    // An entry of ColumnCount values.
    bool append(const QStringList& entry);

  private:
    RecordStore& m_store;
    QByteArray m_previous;
    bool m_started = false;
};
// The last attachHistory found the earlier release's history file itself unusable (not a full disk, not the
// member table's connection).
bool historyFileUnusable();

// One field a modification changed.
struct FieldChange {
    QString field;
    QString before;
    QString after;
    bool operator==(const FieldChange&) const = default;
};
// The changes as an entry's "修改内容" holds them, for people to read: "会员姓名：张三→李四；性别：男→女".
QString changesText(const QList<FieldChange>& changes);
// A typed amount as an entry holds it: the number it reads as, or empty when nothing was typed.
QString amountText(const QString& typed);

// The clock the entries are stamped with; tests fix it. An empty function restores the real one.
void setClockForTesting(std::function<QDateTime()> clock);
QDateTime now();

// --- reading ---------------------------------------------------------------------------------

using Filter = storage::HistoryFilter;
QList<RecordStore::Condition> conditions(const Filter& filter);

enum class Access { Ready, NoHistory, MembersMissing, MembersDamaged, HistoryDamaged };
Access accessOf(storage::HistoryAccess access);
// The message for a failed access; empty for Ready and NoHistory (there is simply nothing yet).
QString accessFailureText(Access access);

// Runs fn with the store's lock held, the member table current and the history attached. Without
// a history file nothing is created and fn does not run.
Access withHistory(const std::function<void(RecordStore&)>& fn);

// Entries matching the filter, newest first: count and a window.
qint64 countEntries(RecordStore& store, const Filter& filter);
QList<QStringList> readEntries(RecordStore& store, const Filter& filter, qint64 offset, qint64 limit);
// Every matching entry, newest first, one at a time (exports).
bool forEachEntry(RecordStore& store, const Filter& filter,
                  const std::function<void(const QStringList&)>& fn);

// The takings of some days, per operator and for all together.
struct Totals {
    double toppedUp = 0;      // money paid in: top-ups and the first payment of new members
    double moneyCharged = 0;  // money taken from balances by swipes
    double visitsCharged = 0; // visits taken from count cards by swipes
    double pointsRedeemed = 0;
    int newMembers = 0;
    int cancelledMembers = 0;
    void add(const QStringList& entry);
    bool operator==(const Totals&) const = default;
};
struct DayTotals {
    std::map<QString, Totals> perOperator;
    Totals all;
};
// Totals of the days from..to (inclusive), from the entries alone.
DayTotals totalsOf(RecordStore& store, const QDate& from, const QDate& to);

// What the shop owes its members now: the balances of the money cards and the visits left on
// the count cards, summed over the member table as it stands.
using Liability = storage::Liability;
// The member table must be current.
Liability liabilityNow(const RecordStore& store);

} // namespace quorvel::members::history
