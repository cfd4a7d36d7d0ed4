#pragma once
// Members taken over from a spreadsheet (.xlsx or CSV): the file read as a table of texts, its
// columns mapped to member fields, every row checked before anything is written, and the
// accepted rows written in one transaction, each with a history entry of kind "导入".
#include <QDate>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>

namespace quorvel::members::import {

// The fields a column can be mapped to, in the order the preview offers them.
enum Field { Card, Name, Gender, Phone, Type, Visits, Balance, Points, SignUp, Operator, Swipes, FieldCount };
// The member table's name of the field ("会员卡号" ...).
QString fieldTitle(Field field);

// The file's first row is its header; the rows below are members.
struct Table {
    QStringList header;
    QList<QStringList> rows;
    QString format; // "Excel 工作簿", "CSV (UTF-8)", "CSV (UTF-8 带标记)", "CSV (GBK)"
};
struct TableRead {
    QString error; // the operator's words; empty when read
    Table table;
};
// By the file's name: ".xlsx" as a workbook, anything else as CSV.
TableRead readTable(const QString& path);

// Column of each field, -1 for none.
using Mapping = std::array<int, FieldCount>;
// A guess from the header texts: a column whose text names a field, exactly or by a usual word
// ("卡号", "姓名", "手机", "余额" ...). Each column is used for one field at most.
Mapping guessMapping(const QStringList& header);
// What keeps the mapping from being used; empty when it can be.
QString mappingProblem(const Mapping& mapping);

// A member as it will be written: every text in its stored form.
struct ImportedMember {
    int line = 0; // the row's line in the file (the header is line 1)
    QString card, name, gender, phone, type, visits, balance, points, signUp, operatorName, swipes;
    bool operator==(const ImportedMember&) const = default;
};
struct RowError {
    int line = 0;
    QString card;
    QString reason; // every reason of the row, joined by "；"
};
struct CheckResult {
    QList<ImportedMember> accepted;
    QList<RowError> refused;
};
// Checks every row: card number and name present, the card number a card number and used once
// (in the file and in cardsInTable), a known card type, numbers that read and are not negative,
// texts GBK can hold within the field's 30 bytes, a date that reads. An empty sign-up date is
// today; an empty operator is operatorName (the one importing).
CheckResult checkRows(const Table& table, const Mapping& mapping, const QSet<QString>& cardsInTable,
                      const QString& operatorName, const QDate& today);

// The refused rows as a UTF-8 CSV file (with a mark), for the operator to correct and try again.
bool saveErrors(const QString& path, const QList<RowError>& errors);

// The card numbers the member table holds (the member table must be open and current).
QSet<QString> cardsInTable();

enum class ImportResult { Imported, Cancelled, CardInUse, WriteFailed };
struct ImportOutcome {
    ImportResult result = ImportResult::WriteFailed;
    int written = 0;
    QStringList cardsInUse; // CardInUse: the numbers another writer took meanwhile
};
// Called every few hundred rows and at the end with the rows written so far; false cancels.
using Progress = std::function<bool(int done, int total)>;
// Writes every member in one transaction: all of them, each with its "导入" entry, or none.
// The member table must be open and current; any thread (the store's lock is held throughout).
ImportOutcome writeImportedMembers(const QList<ImportedMember>& members, const Progress& progress = {});

} // namespace quorvel::members::import
