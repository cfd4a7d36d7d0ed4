#pragma once
// Builds protected operator and member tables for tests, through the real store.
#include "store/RecordStore.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace quorvel::test {

struct OperatorRow {
    QString name;
    QString password;
    bool administrator = true;
};

// Creates gly.dat at path, protected with the tables' password, holding rows; leaves it closed.
bool makeOperatorTable(const QString& path, const QList<OperatorRow>& rows);

// The records of the companion kept inside the protected table file tablePath, oldest first,
// read through a store of their own: none when the file holds no companion, {"unreadable"} when
// it cannot be read with fields. Nothing is written.
QList<QStringList> recordsInside(const QString& tablePath, const QList<FieldDef>& fields);

} // namespace quorvel::test
