/*
 * Computes the history's check values: storedBytes turns an entry's texts into the GBK bytes the
 * file holds, chainValue hashes those with the previous entry's value, and chainUnchainedHistory
 * chains an older history in one pass.
 */
#include "members/HistoryChain.h"

#include "text/Gbk.h"

#include <QCryptographicHash>
#include <QtEndian>

namespace quorvel::members::history {

namespace {

// The 4-byte length before each part keeps boundaries distinct, so parts "ab","c" and "a","bc"
// hash differently.
void addPart(QCryptographicHash& hash, QByteArrayView bytes) {
    char length[4];
    qToBigEndian(quint32(bytes.size()), length);
    hash.addData(QByteArrayView(length, 4));
    hash.addData(bytes);
}

} // namespace

QByteArray chainValue(QByteArrayView previous, std::span<const QByteArrayView> entry) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView("QVH1"));
    addPart(hash, previous);
    for (int i = 0; i < ColumnCount; ++i)
        addPart(hash, i < int(entry.size()) ? entry[i] : QByteArrayView());
    return hash.result().toHex();
}

QByteArray chainValue(QByteArrayView previous, const QList<QByteArray>& entry) {
    std::vector<QByteArrayView> views(entry.begin(), entry.end());
    return chainValue(previous, std::span<const QByteArrayView>(views));
}

QList<QByteArray> storedBytes(const QStringList& values) {
    const QList<FieldDef> fields = historyFields();
    QList<QByteArray> out;
    for (int i = 0; i < ColumnCount; ++i)
        out.append(truncateGbkBytes(toGbk(values.value(i)), fields[i].maxLength));
    return out;
}

QList<FieldDef> unchainedHistoryFields() {
    return historyFields().mid(0, ColChanges);
}

bool latestChainValue(RecordStore& store, QByteArray* value) {
    return store.readLatestCompanionField(ColChain, value);
}

bool chainUnchainedHistory(RecordStore& store) {
    QByteArray previous;
    // The earlier entries list no changes: that field stays empty, and is hashed so.
    return store.extendCompanion(historyFields().mid(ColChanges),
                                 [&](int, std::span<const QByteArrayView> values) {
                                     // previous starts empty, so the first entry chains from an
                                     // empty value; each result then feeds the next call.
                                     previous = chainValue(previous, values);
                                     return QList<QByteArray>{QByteArray(), previous};
                                 });
}

} // namespace quorvel::members::history
