#pragma once
// Moving a shop onto its database server and back: "上传到服务器" copies this counter's local
// operators, members and history into the saved server's empty database; "从服务器复制到本机"
// writes the server's data into a folder in the backup folder's format, which "恢复数据" takes.
// Both need the administrator right (read again from the operator table) and ask first; the
// work runs beside the window behind a busy indication.
#include "server/ServerStorage.h"

#include <QString>

#include <optional>

class QWidget;

namespace quorvel::servertransfer {

inline const QString kNoRightText = QStringLiteral("该管理员没有管理员权限，不能上传或复制服务器数据");
inline const QString kNoServerSavedText =
    QStringLiteral("还没有保存数据库服务器：请先填写“服务器”并点“保存设置”");

inline const QString kUploadQuestion =
    QStringLiteral("把本机的操作员、会员和消费明细上传到数据库服务器：\r\n%1\r\n服务器上的数据库必须是空的，"
                   "本机数据文件不变\r\n\r\n确定上传吗？");
inline const QString kUploadWorkingText = QStringLiteral("正在上传到服务器，请稍候……");
// Counts, then the sums of balances, visits and points, on the server and here alike.
inline const QString kUploadDoneText =
    QStringLiteral("上传完成，服务器上的数据与本机核对一致：\r\n操作员 %1 名，会员 %2 名，消费明细 %3 条\r\n"
                   "充值金额合计 %4，充值次数合计 %5，累计积分合计 %6");
inline const QString kUploadNotEmptyText =
    QStringLiteral("服务器上的数据库已有数据，未上传\r\n只能上传到空的数据库");
inline const QString kUploadSourceUnreadableText =
    QStringLiteral("本机数据文件无法读取，未上传\r\n请先检查本机的会员数据");
// The card numbers held by more than one member, listed (at most the first ten, then how many).
inline const QString kUploadDuplicateCardsText =
    QStringLiteral("本机会员数据中有重复的会员卡号，未上传：\r\n%1\r\n"
                   "数据库服务器上每个卡号只能属于一位会员：请先修改或注销重复的会员，再上传");
inline const QString kUploadFailedText = QStringLiteral("上传失败，服务器上没有写入任何数据");
inline const QString kUploadMismatchText =
    QStringLiteral("服务器上的数据与本机核对不一致，上传已撤销，服务器上没有写入任何数据");
inline const QString kUploadUnknownText = QStringLiteral(
    "上传时与数据库服务器的连接中断，无法确认上传是否完成\r\n服务器恢复后请再点“上传到服务器”："
    "已完成的会提示数据库已有数据");
// The reason a connection failed, on a second line.
inline const QString kUploadNoConnectionText = QStringLiteral("上传失败：\r\n%1");

inline const QString kCopyFolderTitle = QStringLiteral("选择存放服务器数据副本的文件夹");
inline const QString kCopyQuestion =
    QStringLiteral("把数据库服务器上的全部数据复制到所选文件夹，保存为数据备份：\r\n%1\r\n"
                   "用“恢复数据”恢复它以后，本机使用本机数据文件\r\n\r\n确定复制吗？");
inline const QString kCopyWorkingText = QStringLiteral("正在从服务器复制数据，请稍候……");
inline const QString kCopyDoneText =
    QStringLiteral("已从服务器复制数据：\r\n%1\r\n可用“恢复数据”把它恢复到本机");
inline const QString kCopyFailedText = QStringLiteral("从服务器复制数据失败，所选文件夹中没有留下副本");
inline const QString kCopyFolderHintText = QStringLiteral("请检查所选文件夹是否可以写入");
inline const QString kCopyNoConnectionText = QStringLiteral("从服务器复制数据失败：\r\n%1");
// The folder a copy is made in, under the one chosen: the prefix and the time.
inline const QString kCopyFolderPrefix = QStringLiteral("服务器数据备份_");

// The run directory's tables onto target, as of one moment: nothing of this program changes them
// meanwhile.
server::ServerStorage::Upload uploadLocalTables(server::ServerStorage& target);
// The message of an upload's outcome; failure: the target's failure when the write failed.
QString uploadOutcomeText(const server::ServerStorage::Upload& outcome, server::Failure failure);

// The two buttons.
void uploadToServer(QWidget* parent, const std::optional<QString>& password);
void copyFromServer(QWidget* parent, const std::optional<QString>& password);

} // namespace quorvel::servertransfer
