#pragma once
// The ledger's rules as tables of cases, one body for every storage: each case is checked in
// the stored member, in every other member (untouched) and in the history (one entry for a
// change, none for a refusal). A fixture gives the storage and what only it can do: make the
// shop, remove a member behind the ledger's back, make writes fail, make the data unusable.
#include "members/Ledger.h"
#include "store/Storage.h"
#include "tests/support/Members.h"

#include <QObject>
#include <QString>

namespace quorvel::test {

class LedgerFixture {
  public:
    virtual ~LedgerFixture() = default;

    // Makes the storage hold rows in this order and no history; false (with *why) on failure.
    virtual bool start(const QList<MemberRow>& rows, QString* why) = 0;
    virtual void finish() {}
    virtual storage::Storage& storage() = 0;

    // Until backToShop(), storage() is one of its own holding rows and no history.
    virtual bool useOwn(const QList<MemberRow>& rows) = 0;
    virtual void backToShop() = 0;

    // Another program or counter removes the member of identity id now.
    virtual bool removeElsewhere(qint64 id) = 0;

    enum class Failing { Nothing, MemberWrites, HistoryWrites };
    // From now on the writes named fail as the storage's own faults would (a refused write, a
    // failing disk); Nothing ends that.
    virtual bool makeWritesFail(Failing which) = 0;

    // The ways the member data can be unusable to this storage, each with the ledger's answer
    // and its message (empty: any non-empty one).
    struct Breakage {
        QString name;
        members::ledger::Result result;
        QString text;
    };
    virtual QList<Breakage> breakages() const = 0;
    // The message of a write the storage refused (makeWritesFail).
    virtual QString refusedWriteText() const { return QStringLiteral("数据库写入失败，本次操作未保存"); }
    // Makes the own storage's data (useOwn) unusable that way; untouched() then says that
    // nothing was written to it.
    virtual bool breakData(const QString& name) = 0;
    virtual bool untouched(const QString& name) = 0;
};

class LedgerCases : public QObject {
    Q_OBJECT
  public:
    explicit LedgerCases(LedgerFixture& fixture) : m_fixture(fixture) {}

  private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void moneyAndVisits_data();
    void moneyAndVisits();
    void swipeByCard_data();
    void swipeByCard();
    void newMembers_data();
    void newMembers();
    void modification();
    void removal_data();
    void removal();
    void memberChangedMeanwhile_data();
    void memberChangedMeanwhile();
    void failedWriteLeavesNeither_data();
    void failedWriteLeavesNeither();
    void unusableData();
    void liability_data();
    void liability();

  private:
    storage::Storage& store() { return m_fixture.storage(); }
    // Every member, in position order.
    QList<storage::Member> members();
    // The member at position (1..7) of this case's copy of the shop, wherever it is now.
    storage::Member shopMember(int position);
    storage::Member byId(qint64 id);
    qint64 historyCount();
    storage::HistoryEntry latestEntry();
    // Every member of before but changed is in after, in the same order, with the same values.
    void expectOthersUnchanged(const QList<storage::Member>& before, const QList<storage::Member>& after,
                               qint64 changed);

    LedgerFixture& m_fixture;
    int m_copy = 0;
};

} // namespace quorvel::test
