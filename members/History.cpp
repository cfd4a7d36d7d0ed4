/*
 * Keeps the member history as a companion table in the member table's store. It defines the entry
 * fields and indexes, builds entry texts from before and after values, and appends each entry with
 * a chain value derived from the previous entry's. Reads go through withHistory, which opens the
 * member table and attaches the history under the store's lock before handing the store on; the
 * callers' filters become store conditions. Totals and liabilityNow add up entries and member
 * balances. A replaceable clock, guarded by a mutex, stamps the entries.
 */
#include "members/History.h"
#include "members/LocalStorage.h"

#include "config/RunDirectory.h"
#include "members/AddOperations.h"
#include "members/HistoryChain.h"
#include "members/HistoryTakeover.h"
#include "members/MemberTable.h"
#include "members/Session.h"
#include "text/Gbk.h"
#include "text/Numbers.h"

#include <QFile>
#include <QMutex>

#include <atomic>

namespace quorvel::members::history {

namespace {

// An empty function means the real clock; setClockForTesting replaces it.
std::function<QDateTime()>& clock() {
    static std::function<QDateTime()> c;
    return c;
}

QMutex& clockMutex() {
    static QMutex m;
    return m;
}

// The last attachHistory met a history file that exists but cannot be used.
std::atomic<bool> g_historyUnusable = false;

} // namespace

QList<QStringList> historyIndexes() {
    // The window filters by card and by days and always shows the newest first.
    return {{kFieldTime}, {kFieldCard, kFieldTime}, {kFieldKind, kFieldTime}};
}

namespace {

QStringList decode(std::span<const QByteArrayView> values) {
    QStringList out;
    out.reserve(qsizetype(values.size()));
    for (QByteArrayView v : values)
        out.append(fromGbk(v.toByteArray()));
    return out;
}

double number(const QStringList& entry, int column) {
    // value gives an empty text for a column past the end of a short entry, where an index would
    // fail.
    return textToNumber(entry.value(column));
}

} // namespace

QStringList kinds() {
    return {kTopUp,  kSwipe,        kRedemption,  kNewMember, kNewMemberInstead,
            kImport, kModification, kCancellation};
}

QString historyPath() {
    return runPath(kHistoryFile);
}

// This order is an entry's column order: entryTexts fills the first thirteen values and the chain
// value comes last.
QList<FieldDef> historyFields() {
    // Text lengths in GBK bytes: an operator's name has 50, a member's fields 30.
    return {
        {kFieldTime, TextField, 19},
        {kFieldOperator, TextField, 50},
        {kFieldCard, TextField, kFieldLength},
        {kFieldName, TextField, kFieldLength},
        {kFieldKind, TextField, 20},
        {kFieldAmount, TextField, kFieldLength},
        {kFieldVisitsBefore, TextField, kFieldLength},
        {kFieldVisitsAfter, TextField, kFieldLength},
        {kFieldBalanceBefore, TextField, kFieldLength},
        {kFieldBalanceAfter, TextField, kFieldLength},
        {kFieldPointsBefore, TextField, kFieldLength},
        {kFieldPointsAfter, TextField, kFieldLength},
        // Four fields of a member, each before and after, with their names.
        {kFieldChanges, TextField, 320},
        {kFieldChain, TextField, kChainLength},
    };
}

bool attachHistory() {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    // Never beside another table: the entries belong with the members.
    if (store.currentFile().compare(memberTablePath(), Qt::CaseInsensitive) != 0) {
        g_historyUnusable = false;
        return false;
    }
    // Named only when the old separate file itself is at fault: not when the member table could
    // not be written (a full disk), nor when its connection failed.
    bool oldFileAtFault = false;
    const bool attached = attachHistoryInside(&oldFileAtFault);
    // The flag is set only when attaching failed and the old file was blamed; a success clears it.
    g_historyUnusable = !attached && oldFileAtFault;
    return attached;
}

bool historyFileUnusable() {
    return g_historyUnusable;
}

QString writeFailedText() {
    // Picks the damaged-history message only when the last attach blamed the history file.
    return g_historyUnusable ? kHistoryDamagedText : kWriteFailedText;
}

MemberValues currentValues(const RecordStore& store) {
    return {store.readField(kFieldCard), store.readField(members::kFieldName), store.readField(kFieldVisits),
            store.readField(kFieldBalance), store.readField(kFieldPoints)};
}

void setClockForTesting(std::function<QDateTime()> c) {
    QMutexLocker lock(&clockMutex());
    clock() = std::move(c);
}

QDateTime now() {
    QMutexLocker lock(&clockMutex());
    // The clock is called with the mutex held, so a test clock must not call now or
    // setClockForTesting.
    return clock() ? clock()() : QDateTime::currentDateTime();
}

QString amountText(const QString& typed) {
    // An empty amount stays empty and does not become a zero.
    return typed.isEmpty() ? QString() : numberToText(textToNumber(typed));
}

QStringList entryTexts(const QString& kind, const QString& amount, const MemberValues& before,
                       const MemberValues& after, const QString& operatorName, const QString& changes) {
    // When the after values carry neither card nor name, the entry names the member by its before
    // values.
    const MemberValues& who = after.card.isEmpty() && after.name.isEmpty() ? before : after;
    return {now().toString(kTimeFormat),
            operatorName,
            who.card,
            who.name,
            kind,
            amount,
            before.visits,
            after.visits,
            before.balance,
            after.balance,
            before.points,
            after.points,
            changes};
}

bool appendEntry(const QString& kind, const QString& amount, const MemberValues& before,
                 const MemberValues& after, const QString& changes) {
    const QStringList entry = entryTexts(kind, amount, before, after, loggedInOperator(), changes);
    return appendChainedEntry(RecordStore::instance(), entry);
}

bool appendChainedEntry(RecordStore& store, const QStringList& entry) {
    // Chained to the latest entry, read inside this same transaction.
    QByteArray previous;
    // If the previous chain value cannot be read, nothing is written.
    if (!latestChainValue(store, &previous))
        return false;
    return store.appendCompanionRecord(
        entry + QStringList{QString::fromLatin1(chainValue(previous, storedBytes(entry)))});
}

bool ChainedAppender::append(const QStringList& entry) {
    // The previous value is read from the store only on the first append; later appends chain to
    // the value this appender last wrote, so a batch needs one read.
    if (!m_started && !latestChainValue(m_store, &m_previous))
        return false;
    m_started = true;
    QByteArray chain = chainValue(m_previous, storedBytes(entry));
    if (!m_store.appendCompanionRecord(entry + QStringList{QString::fromLatin1(chain)}))
        return false;
    // m_previous moves on only after the record is written, so after a failed append the next one
    // still chains to the last stored entry.
    m_previous = std::move(chain);
    return true;
}

QString changesText(const QList<FieldChange>& changes) {
    QStringList parts;
    for (const FieldChange& c : changes)
        parts.append(c.field + QStringLiteral("：") + c.before + QStringLiteral("→") + c.after);
    // Two changes give "f：a→b；g：c→d", with a full-width colon and semicolon.
    return parts.join(QStringLiteral("；"));
}

// --- reading ---------------------------------------------------------------------------------

QList<RecordStore::Condition> conditions(const Filter& filter) {
    using C = RecordStore::Condition;
    QList<C> where;
    if (!filter.card.isEmpty())
        where.append({kFieldCard, C::Equal, filter.card});
    if (!filter.kind.isEmpty())
        where.append({kFieldKind, C::Equal, filter.kind});
    // Dates widen to whole days: a range from day 1 to day 3 becomes the times from day 1 at
    // 00:00:00 to day 3 at 23:59:59, written in kTimeFormat.
    if (filter.from)
        where.append({kFieldTime, C::AtLeast, QDateTime(*filter.from, QTime(0, 0)).toString(kTimeFormat)});
    if (filter.to)
        where.append({kFieldTime, C::AtMost, QDateTime(*filter.to, QTime(23, 59, 59)).toString(kTimeFormat)});
    return where;
}

Access accessOf(storage::HistoryAccess access) {
    switch (access) {
    case storage::HistoryAccess::Ready:
        return Access::Ready;
    case storage::HistoryAccess::NoHistory:
        return Access::NoHistory;
    case storage::HistoryAccess::MembersMissing:
        return Access::MembersMissing;
    case storage::HistoryAccess::MembersDamaged:
        return Access::MembersDamaged;
    case storage::HistoryAccess::HistoryDamaged:
        break;
    }
    // The HistoryDamaged case, and any value the switch does not list, map to
    // Access::HistoryDamaged.
    return Access::HistoryDamaged;
}

QString accessFailureText(Access access) {
    // For a failure, the storage's own message, when it has one, takes the place of the fixed
    // texts.
    if (access != Access::Ready && access != Access::NoHistory) {
        const QString own = memberStorage().unavailableText();
        if (!own.isEmpty())
            return own;
    }
    switch (access) {
    case Access::MembersMissing:
        return kTableMissing;
    case Access::MembersDamaged:
        return kTableDamaged;
    case Access::HistoryDamaged:
        // Which text is shown depends on whether the last attach blamed the history file.
        return g_historyUnusable ? kHistoryUnreadableText : kHistoryNotReadText;
    case Access::Ready:
    case Access::NoHistory:
        break;
    }
    return {};
}

Access withHistory(const std::function<void(RecordStore&)>& fn) {
    awaitMemberTableCheck(); // before the lock: other threads keep the store meanwhile
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    switch (openMemberTableQuietly()) {
    case OpenResult::Missing:
        return Access::MembersMissing;
    case OpenResult::Damaged:
        return Access::MembersDamaged;
    case OpenResult::Ready:
        break;
    }
    // With no history file and no companion in the store, nothing has been recorded yet, and fn is
    // not called.
    if (!QFile::exists(historyPath()) && !store.holdsCompanion())
        return Access::NoHistory;
    if (!attachHistory())
        return Access::HistoryDamaged;
    // fn runs with the store locked and the history attached.
    fn(store);
    return Access::Ready;
}

qint64 countEntries(RecordStore& store, const Filter& filter) {
    return store.countCompanionRecords(conditions(filter));
}

QList<QStringList> readEntries(RecordStore& store, const Filter& filter, qint64 offset, qint64 limit) {
    QList<QStringList> out;
    store.readCompanionRecords(
        conditions(filter), kFieldTime, offset, limit,
        [&](int, std::span<const QByteArrayView> values) { out.append(decode(values)); });
    return out;
}

bool forEachEntry(RecordStore& store, const Filter& filter,
                  const std::function<void(const QStringList&)>& fn) {
    // The store's result is returned, so a read failure reaches writeRows as a failed source.
    return store.readCompanionRecords(
        conditions(filter), kFieldTime, 0, -1,
        [&](int, std::span<const QByteArrayView> values) { fn(decode(values)); });
}

void Totals::add(const QStringList& entry) {
    const QString kind = entry.value(ColKind);
    if (kind == kTopUp) {
        toppedUp = addAmounts(toppedUp, number(entry, ColAmount));
    } else if (kind == kNewMember || kind == kNewMemberInstead) {
        // A new member's opening amount counts both as a top-up and as one new member.
        toppedUp = addAmounts(toppedUp, number(entry, ColAmount));
        ++newMembers;
    } else if (kind == kSwipe) {
        // A swipe takes visits or money, as its before and after values show.
        moneyCharged = addAmounts(
            moneyCharged, addAmounts(number(entry, ColBalanceBefore), -number(entry, ColBalanceAfter)));
        visitsCharged = addAmounts(
            visitsCharged, addAmounts(number(entry, ColVisitsBefore), -number(entry, ColVisitsAfter)));
    } else if (kind == kRedemption) {
        // Points going from 200 to 150 add 50 to pointsRedeemed.
        pointsRedeemed = addAmounts(
            pointsRedeemed, addAmounts(number(entry, ColPointsBefore), -number(entry, ColPointsAfter)));
    } else if (kind == kCancellation) {
        // Imports and modifications fall through and change no total.
        ++cancelledMembers;
    }
}

DayTotals totalsOf(RecordStore& store, const QDate& from, const QDate& to) {
    DayTotals totals;
    Filter filter;
    filter.from = from;
    filter.to = to;
    forEachEntry(store, filter, [&](const QStringList& entry) {
        // Each entry counts once under its operator's name and once in the overall totals.
        totals.perOperator[entry.value(ColOperator)].add(entry);
        totals.all.add(entry);
    });
    return totals;
}

Liability liabilityNow(const RecordStore& store) {
    Liability owed;
    const QList<FieldDef> fields = store.fields();
    auto position = [&](const QString& name) {
        for (int i = 0; i < fields.size(); ++i)
            if (fields[i].name == name)
                return i;
        return -1;
    };
    // Columns are found by name, from the field list the store reports.
    const int type = position(kFieldType), visits = position(kFieldVisits), balance = position(kFieldBalance);
    // If any of the three fields is missing, the totals stay at zero.
    if (type < 0 || visits < 0 || balance < 0)
        return owed;
    // The type is compared as GBK bytes, so no value has to be decoded for the test.
    const QByteArray countCard = toGbk(kCountCard);
    store.readRecords(1, store.recordCount(), [&](int, std::span<const QByteArrayView> values) {
        ++owed.members;
        // Only a count card is charged in visits; every other type spends its balance.
        if (values[type] == countCard)
            owed.visits = addAmounts(owed.visits, textToNumber(fromGbk(values[visits].toByteArray())));
        else
            owed.balances = addAmounts(owed.balances, textToNumber(fromGbk(values[balance].toByteArray())));
    });
    return owed;
}

} // namespace quorvel::members::history
