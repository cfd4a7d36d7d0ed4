#pragma once
// The checks of a typed amount or count before anything is written, and their messages.
#include "members/AddOperations.h"
#include "text/Amounts.h"

#include <QString>

namespace quorvel::members {

inline const QString kNotExactText =
    QStringLiteral("数额超出可精确保存的范围（最多13位有效数字），本次操作未保存");
inline const QString kNewMemberNegativeText = QStringLiteral("新会员的充值金额和充值次数不能为负数");

// The refusal of a typed number (what: the box's name, "充值金额"), empty when it is a number
// the store keeps exactly; *stored then gets its stored form (an empty text stays empty).
QString checkTypedNumber(const QString& typed, NumberKind kind, const QString& what, QString* stored);

// The question to ask before an amount above the setting "单笔金额上限" is written; empty when
// the amount (either sign) is within it or is no number.
QString amountLimitQuestion(const QString& amount);

} // namespace quorvel::members
