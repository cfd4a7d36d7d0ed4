#pragma once
// The operator table "gly.dat": who may log in, and with which right.
#include "store/RecordStore.h"
#include "store/Storage.h"

#include <QList>
#include <QString>

namespace quorvel::operators {

inline const QString kFieldId = QStringLiteral("ID");
inline const QString kFieldName = QStringLiteral("管理员名称");
inline const QString kFieldPassword = QStringLiteral("管理员密码");
inline const QString kFieldRight = QStringLiteral("管理员权限");

inline const QString kSeedName = QStringLiteral("QELV软件");
inline const QString kSeedPassword = QStringLiteral("907153");

QString tablePath();

// The four field definitions the table is created with.
QList<FieldDef> fieldList();

// One operator as stored.
struct Operator {
    QString name;
    QString password;
    bool administrator = false;
};

// Reads record n of the current table (which must be the operator table).
Operator readOperator(RecordStore& store, int n);

// The login comparison: the first record of that name decides. The password is checked by
// password::verify (a stored hash, or a plain entry of an earlier version).
enum class Credential { Accepted, WrongPassword, UnknownName };
struct CredentialCheck {
    Credential outcome = Credential::UnknownName;
    int record = 0;
    Operator op;
};
CredentialCheck checkCredentials(RecordStore& store, const QString& name, const QString& typed);

// After a successful login with typed: replaces a plain entry of record with its hash. The
// record is read again inside the write and left alone unless it still holds that operator
// and that plain text (another program may have changed the table meanwhile). True when the
// entry is a hash afterwards; a failure leaves the plain entry, which still logs in.
bool upgradePassword(RecordStore& store, int record, const Operator& verified, const QString& typed);

// Every operator of the current table, in record order.
QList<Operator> readAll(RecordStore& store);
// The same with each one's identity (given when the record is added, kept when others go).
QList<Operator> readAll(RecordStore& store, QList<qint64>* ids);
int administratorCount(const QList<Operator>& all);

// Changes to the operator of identity id in the current table, in one transaction that holds
// the table's write lock (against this program and every other) from the checks to the commit:
// refused when it is no longer there, or when no administrator would be left. passwordHash:
// the new stored password, or none to keep it.
storage::OperatorChange changeOperator(RecordStore& store, qint64 id, const QString& name,
                                       const QString* passwordHash, bool administrator);
storage::OperatorChange removeOperator(RecordStore& store, qint64 id);

} // namespace quorvel::operators
