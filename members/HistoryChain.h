#pragma once
// The history's hash chain: every entry carries a check value over its own thirteen values and
// the check value of the entry before it, so that an entry changed, inserted or removed with
// a tool other than this program (anyone with the files and the tables' fixed key can do that)
// no longer fits the chain. It detects such edits; it cannot prevent them, and someone who
// knows how the value is made can recompute the whole chain after an edit.
//
// Check value of an entry: SHA-256 over the ASCII tag "QVH1", then the previous entry's stored
// check value (empty for the first entry), then the entry's thirteen stored values in field
// order, each of these preceded by its length in bytes as a 4-byte big-endian number; stored
// as 64 lowercase hexadecimal digits in the field "校验码". Values are the GBK bytes the file
// holds (cut to their field's length); the record number is not part of it.
#include "members/History.h"

#include <QByteArray>
#include <QByteArrayView>

#include <span>

namespace quorvel::members::history {

inline const QString kFieldChain = QStringLiteral("校验码");
inline constexpr int kChainLength = 64;
// Position of the check value in an entry's stored values, after the thirteen shown ones.
inline constexpr int ColChain = ColumnCount;

// The check value of an entry holding entry (its first ColumnCount stored values) after an
// entry whose check value is previous.
QByteArray chainValue(QByteArrayView previous, std::span<const QByteArrayView> entry);
QByteArray chainValue(QByteArrayView previous, const QList<QByteArray>& entry);

// values as the history file keeps them: GBK, each cut to its field's length.
QList<QByteArray> storedBytes(const QStringList& values);

// The history's fields as earlier versions wrote the file: without the changes of a
// modification and without the check value.
QList<FieldDef> unchainedHistoryFields();

// The check value of the latest entry of the attached history (empty when it has none); false
// when it cannot be read.
bool latestChainValue(RecordStore& store, QByteArray* value);

// With a history of the earlier fields attached: adds the changes field (empty) and the check
// value to every entry, chained
// in record order, in one transaction. What the entries held then is what the chain vouches for.
bool chainUnchainedHistory(RecordStore& store);

} // namespace quorvel::members::history
