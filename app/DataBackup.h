#pragma once
// "备份数据" and "恢复数据" on the settings page: a consistent copy of the operator table, the
// member table, the member history and the settings file in a dated folder, and the way back
// from such a folder. Both need the administrator right, checked in the operator table.
#include "app/DataRestore.h"
#include "store/Storage.h"

#include <QString>
#include <QStringList>

class QWidget;

namespace quorvel::backup {

// The logged-in operator's own record (the first of that name, as the login reads it) holds
// the administrator right.
bool loggedInOperatorIsAdministrator();

// Copies the files into a new folder under parent named by the time, while the program may hold
// the tables open: the store's lock is held across all the copies, so no operation commits
// between two of them, and each table is read under one read lock of the engine. The folder
// appears under its final name only once complete. *made receives its path.
bool backUp(const QString& parent, QString* made);
// The same with the tables of from (a database server's, say) in a folder named prefix and the
// time. The copy of the settings file holds each key of clearedKeys empty.
bool backUpFrom(storage::Storage& from, const QString& parent, const QString& prefix,
                const QStringList& clearedKeys, QString* made);

// The two buttons, with their questions and messages. restoreData's true means the data was
// replaced and the program must start again.
void backUpData(QWidget* parent);
bool restoreData(QWidget* parent);
// "重建消费明细": a damaged history set aside and a new one started from the members as they
// stand, after the administrator's right (read again) and a question.
void restartHistoryData(QWidget* parent);

inline const QString kNoRightText = QStringLiteral("该管理员没有管理员权限，不能备份或恢复数据");
inline const QString kBackupDoneText = QStringLiteral("数据备份完成：\r\n%1");
inline const QString kBackupFailedText = QStringLiteral("数据备份失败，请检查所选文件夹是否可以写入");
// Followed by the server's reason.
inline const QString kBackupFailedOnServerText = QStringLiteral("数据备份失败，没有留下备份：\r\n");
inline const QString kNotABackupText = QStringLiteral("所选文件夹不是有效的数据备份");
// Added on a second line: the file that is missing or cannot be used.
inline const QString kBackupFileWantingText = QStringLiteral("缺少或无法使用：%1");
inline const QString kRestoreQuestion =
    QStringLiteral("恢复数据将用所选备份替换现有的全部数据\r\n现有数据文件移入“恢复前数据_日期_时间”"
                   "文件夹保留\r\n\r\n恢复后软件自动重新启动，确定恢复吗？");
inline const QString kRestoreFailedText = QStringLiteral("数据恢复失败，现有数据未改变");
inline const QString kRestorePartlyFailedText =
    QStringLiteral("数据恢复失败，部分现有数据文件未能移回，保存在：\r\n%1");
inline const QString kRestoreDoneText =
    QStringLiteral("数据恢复完成，原有数据保存在：\r\n%1\r\n软件将重新启动");

inline const QString kNoHistoryRightText = QStringLiteral("该管理员没有管理员权限，不能重建消费明细");
inline const QString kHistorySoundText = QStringLiteral("消费明细文件完好，不需要重建");
inline const QString kNoHistoryText = QStringLiteral("还没有消费明细文件，不需要重建");
inline const QString kRestartHistoryQuestion =
    QStringLiteral("消费明细文件 mxjl.dat 已损坏\r\n原文件将改名保留，新的消费明细从各会员现有的次数、"
                   "金额和积分开始\r\n\r\n确定重建消费明细吗？");
inline const QString kHistoryRestartedText = QStringLiteral("消费明细已重建，原文件保存为：\r\n%1");
inline const QString kHistoryRestartFailedText = QStringLiteral("消费明细重建失败，现有文件未改变");

} // namespace quorvel::backup
