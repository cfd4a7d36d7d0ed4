/*
 * Turns a typed amount or count into either its stored form or a refusal message, and builds the
 * confirmation question for an amount above the configured single-transaction limit. Both
 * functions read the text through readTypedNumber.
 */
#include "members/AmountChecks.h"

#include "config/Settings.h"
#include "text/Numbers.h"

#include <cmath>

namespace quorvel::members {

QString checkTypedNumber(const QString& typed, NumberKind kind, const QString& what, QString* stored) {
    const TypedNumber n = readTypedNumber(typed, kind);
    switch (n.status) {
    case TypedNumber::Empty:
        *stored = typed;
        return QString();
    case TypedNumber::Valid:
        *stored = n.text;
        return QString();
    case TypedNumber::Malformed:
        return kind == NumberKind::Money ? what + QStringLiteral("填写有误：请填写数字，最多一个小数点")
                                         : what + QStringLiteral("填写有误：请填写整数");
    case TypedNumber::NotExact:
        break;
    }
    // A number that cannot be kept exactly falls out of the switch to the shared refusal, which
    // names no box.
    return kNotExactText;
}

QString amountLimitQuestion(const QString& amount) {
    const TypedNumber n = readTypedNumber(amount, NumberKind::Money);
    if (n.status != TypedNumber::Valid)
        return QString();
    // Read when needed; a value that is no number asks for every amount.
    const double limit = textToNumber(settings::read(settings::kAmountLimit));
    // fabs drops the sign, so a typed -600 is checked against the limit just like 600.
    if (std::fabs(n.value) <= limit + kTolerance)
        return QString();
    return QStringLiteral(
               "本次金额为 %1 元，超过单笔金额上限 %2 元。\r\n\r\n金额无误请按“确定”，否则请按“取消”。")
        .arg(n.text, numberToText(limit));
}

} // namespace quorvel::members
