#pragma once
// The member table "thy.dat": twelve text fields of 30 GBK bytes each, one record per card.
#include "store/RecordStore.h"
#include "store/Storage.h"

#include <QList>
#include <QString>

class QWidget;

namespace quorvel::members {

inline const QString kFieldId = QStringLiteral("ID");
inline const QString kFieldCard = QStringLiteral("会员卡号");
inline const QString kFieldName = QStringLiteral("会员姓名");
inline const QString kFieldGender = QStringLiteral("性别");
inline const QString kFieldPhone = QStringLiteral("会员通讯");
inline const QString kFieldType = QStringLiteral("会员类型");
inline const QString kFieldVisits = QStringLiteral("充值次数");
inline const QString kFieldBalance = QStringLiteral("充值金额");
inline const QString kFieldOperator = QStringLiteral("操作员");
inline const QString kFieldPoints = QStringLiteral("累计积分");
inline const QString kFieldSignUp = QStringLiteral("注册时间");
inline const QString kFieldSwipes = QStringLiteral("刷卡次数");

// 1-based positions for modifyField.
enum FieldPosition {
    PosId = 1,
    PosCard,
    PosName,
    PosGender,
    PosPhone,
    PosType,
    PosVisits,
    PosBalance,
    PosOperator,
    PosPoints,
    PosSignUp,
    PosSwipes,
};

inline constexpr int kFieldLength = 30;

inline const QString kCountCard = QStringLiteral("次卡");
inline const QString kStoredValueCard = QStringLiteral("储蓄卡");
inline const QString kUnlimitedCard = QStringLiteral("无限卡");

inline const QString kTableMissing = QStringLiteral("数据库文件已丢失");
inline const QString kTableDamaged = QStringLiteral("数据库文件已损坏");
// No member table yet, and none was ever made here: where to make it.
inline const QString kTableNotCreated =
    QStringLiteral("会员数据尚未建立\r\n请管理员在【软件设置】页点击【初始化会员数据】建立会员数据");
// "初始化会员数据" with a member table in place.
inline const QString kTableAlreadyExists =
    QStringLiteral("会员数据已经存在，没有做任何改动\r\n\r\n如需重新建立，请先备份并移走现有数据");

QString memberTablePath();
// The twelve field definitions, in field order.
QList<FieldDef> memberFields();

enum class OpenResult { Ready, Missing, Damaged };
// The open discipline of every member operation, without messages (any thread):
// missing file, or open it (replacing the current table) unless it is already open.
OpenResult openMemberTableQuietly();
// Right after the login: checks thy.dat on a pool thread (RecordStore::verifyFileInBackground),
// so that the first member operation's open finds it checked and does not read the whole file
// while the operator waits; a file as this program last closed it needs no check at all. Opens
// nothing; without the file it does nothing.
void checkMemberTableAhead();
// Waits while that check is running, so that the open after it finds the file checked and the
// store's lock is not held through the wait. On the GUI thread the window keeps painting and its
// timers run, but no key or click is taken until the wait ends (they are kept, in order, for
// after). Returns at once when no check runs. Called by every member operation before it opens
// the table; a caller holding the store's lock waits without painting.
void awaitMemberTableCheck();
// Whether a member table was made in this run directory, as far as it is known: false only
// between a first start without one and the initialisation. A missing table then has not been
// made yet; otherwise it has been lost.
bool memberDataWasCreated();
// The first start made the operator table: without a member table, the data is yet to be made.
void noteFirstStart();
// The message for a failed open; empty for Ready.
QString openFailureText(OpenResult result);
QString openFailureText(storage::Open open);
// The message for member data that is not Ready in the storage in use: the local files keep
// their own (a table never created is told apart from a lost one), a server says its reason.
QString memberDataFailureText(storage::Open open);
// The same on the GUI thread, showing "数据库文件已丢失" / "数据库文件已损坏" (plain) on failure.
bool openMemberTable(QWidget* parent);

enum class CreateOutcome { AlreadyExisted, ProgramEnds };
// The member-data initialisation button. An existing table is opened and left untouched, and
// the operator is told so.
// Otherwise the table is created and protected, the restart question is asked (OK starts the
// program again) and the caller must end the program.
CreateOutcome createMemberTable(QWidget* parent);

// The current record's values for a member list row, columns 1..10 of the add page's list
// ("操作员" in column 8) or of the swipe list ("刷卡次数" in column 8).
QStringList addListCells(const RecordStore& store);
QStringList swipeListCells(const RecordStore& store);

} // namespace quorvel::members
