/*
 * Turns a spreadsheet into member records in stages. readTable gives the header and rows as texts.
 * guessMapping proposes which column feeds each field, and mappingProblem says whether a mapping
 * can be used. checkRows judges every row and splits the rows into accepted members and refused
 * rows with their reasons; saveErrors writes the refused rows to a CSV file, and
 * writeImportedMembers stores the accepted ones. The stages pass their values along (Table,
 * Mapping, CheckResult) and share no state. The cards already held come from cardsInTable, which
 * is read once for the check and again inside the write's transaction.
 */
#include "members/MemberImport.h"

#include "members/History.h"
#include "members/MemberTable.h"
#include "members/Session.h"
#include "store/RecordStore.h"
#include "text/Amounts.h"
#include "text/CardNumbers.h"
#include "text/CsvReader.h"
#include "text/DateText.h"
#include "text/Gbk.h"
#include "text/Numbers.h"
#include "text/SafeFile.h"
#include "text/XlsxReader.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace quorvel::members::import {

// FieldCount, and any value outside the enum, gives an empty title.
QString fieldTitle(Field field) {
    switch (field) {
    case Card:
        return kFieldCard;
    case Name:
        return kFieldName;
    case Gender:
        return kFieldGender;
    case Phone:
        return kFieldPhone;
    case Type:
        return kFieldType;
    case Visits:
        return kFieldVisits;
    case Balance:
        return kFieldBalance;
    case Points:
        return kFieldPoints;
    case SignUp:
        return kFieldSignUp;
    case Operator:
        return kFieldOperator;
    case Swipes:
        return kFieldSwipes;
    case FieldCount:
        break;
    }
    return {};
}

namespace {

// The first row becomes the header; an empty file gives an empty header and no rows.
Table tableOf(QList<QStringList> rows) {
    Table t;
    if (!rows.isEmpty())
        t.header = rows.takeFirst();
    t.rows = std::move(rows);
    return t;
}

// Header texts and words are compared by this key, which is withoutSpaces' result in lower case,
// so "CardNo" and "cardno" match.
QString headerKey(const QString& text) {
    return withoutSpaces(text).toLower();
}

// Usual header words for each field, most specific fields first so that "刷卡次数" is not taken
// for the visits.
const QList<std::pair<Field, QStringList>>& synonyms() {
    // Built once. Every word is already in key form, because guessMapping looks up
    // headerKey(header) in these lists as it stands.
    static const QList<std::pair<Field, QStringList>> list = {
        {Swipes, {"刷卡次数", "消费次数", "swipes"}},
        {Card, {"卡号", "会员卡", "会员编号", "卡号码", "card", "cardno", "cardnumber"}},
        {Name, {"姓名", "名字", "客户姓名", "会员名", "name"}},
        {Gender, {"性别", "gender", "sex"}},
        {Phone,
         {"电话", "手机", "手机号", "手机号码", "联系电话", "电话号码", "通讯", "phone", "mobile", "tel"}},
        {Type, {"卡类型", "类型", "卡种", "卡类别", "cardtype", "type"}},
        {Visits, {"剩余次数", "次数", "visits"}},
        {Balance, {"余额", "金额", "储值余额", "卡内余额", "balance"}},
        {Points, {"积分", "points"}},
        {SignUp, {"注册日期", "开卡日期", "开卡时间", "入会时间", "入会日期", "日期", "date"}},
        {Operator, {"操作员", "operator"}},
    };
    return list;
}

} // namespace

TableRead readTable(const QString& path) {
    TableRead out;
    // Only the suffix decides the reader, compared without case. On an error, the returned table
    // stays empty and error holds the text.
    if (QFileInfo(path).suffix().compare(QLatin1String("xlsx"), Qt::CaseInsensitive) == 0) {
        const sheets::XlsxRead read = sheets::readXlsx(path);
        if (!read.ok()) {
            out.error = sheets::xlsxErrorText(read.error);
            return out;
        }
        QList<QStringList> rows;
        rows.reserve(read.sheet.rows.size());
        // Each xlsx row becomes a list of its cells' texts, in the order the reader gave them.
        for (const QList<sheets::Cell>& r : read.sheet.rows) {
            QStringList cells;
            cells.reserve(r.size());
            for (const sheets::Cell& c : r)
                cells.append(c.text);
            rows.append(std::move(cells));
        }
        out.table = tableOf(std::move(rows));
        out.table.format = QStringLiteral("Excel 工作簿");
        return out;
    }
    sheets::CsvRead read = sheets::readCsv(path);
    if (!read.ok()) {
        out.error = sheets::csvErrorText(read.error);
        return out;
    }
    // Every CSV cell passes through csvCellText in place before the rows move into the table.
    for (QStringList& r : read.rows)
        for (QString& c : r)
            c = sheets::csvCellText(c);
    out.table = tableOf(std::move(read.rows));
    // The format label records how the file was decoded: GBK, UTF-8 with the mark, or plain UTF-8.
    out.table.format = read.encoding == sheets::CsvEncoding::Gbk ? QStringLiteral("CSV (GBK)")
                       : read.encoding == sheets::CsvEncoding::Utf8WithMark
                           ? QStringLiteral("CSV (UTF-8 带标记)")
                           : QStringLiteral("CSV (UTF-8)");
    return out;
}

Mapping guessMapping(const QStringList& header) {
    Mapping m;
    // Every field starts at -1 (no column). used marks columns already taken, so one column feeds
    // at most one field.
    m.fill(-1);
    QList<bool> used(header.size(), false);
    // Fills a field only if the field is still unmapped and the column still free, so an earlier
    // pass or an earlier list entry always wins.
    auto take = [&](Field f, int column) {
        if (m[f] < 0 && !used[column]) {
            m[f] = column;
            used[column] = true;
        }
    };
    // The table's own names, then usual words, then a header that holds a usual word.
    for (int f = 0; f < FieldCount; ++f)
        for (int c = 0; c < header.size(); ++c)
            if (headerKey(header[c]) == headerKey(fieldTitle(Field(f))))
                take(Field(f), c);
    // Whole-header matches against each field's words, in synonyms order.
    for (const auto& [f, words] : synonyms())
        for (int c = 0; c < header.size(); ++c)
            if (words.contains(headerKey(header[c])))
                take(f, c);
    // Headers that contain a word. Only words of two or more characters that start with a
    // non-ASCII character count, so short English words such as "tel" never match inside longer
    // headers. Swipes comes first, so a header "刷卡次数(次)" is taken by Swipes before Visits can
    // claim it through "次数".
    for (const auto& [f, words] : synonyms())
        for (int c = 0; c < header.size(); ++c)
            for (const QString& w : words)
                if (w.size() >= 2 && w.front().unicode() > 0x7F && headerKey(header[c]).contains(w))
                    take(f, c);
    return m;
}

QString mappingProblem(const Mapping& mapping) {
    // Card and name must both be mapped. Then the first pair of fields sharing a column, in Field
    // order, is reported by their titles.
    if (mapping[Card] < 0 || mapping[Name] < 0)
        return QStringLiteral("请为“会员卡号”和“会员姓名”选择所在的列");
    for (int a = 0; a < FieldCount; ++a)
        for (int b = a + 1; b < FieldCount; ++b)
            if (mapping[a] >= 0 && mapping[a] == mapping[b])
                return QStringLiteral("“%1”和“%2”选择了同一列")
                    .arg(fieldTitle(Field(a)), fieldTitle(Field(b)));
    return {};
}

namespace {

// A date as the sign-up field holds it ("2018年3月5日"), from that form, from 2018-03-05,
// 2018/3/5 or 2018.3.5 (a time after it is dropped); empty when it does not read.
QString signUpText(const QString& text) {
    // A four-digit year, then a month and a day of one or two digits. Each part is separated by 年
    // or 月, "-", "/" or "." (these may be mixed) and an optional 日 follows. After that may come a
    // space or T, or an hour in 时, with anything behind it.
    static const QRegularExpression date(
        QStringLiteral("^(\\d{4})\\s*(?:年|-|/|\\.)\\s*(\\d{1,2})\\s*(?:月|-|/|\\.)\\s*(\\d{1,2})\\s*日?(?:[ "
                       "T].*|\\d{1,2}时.*)?$"));
    const QRegularExpressionMatch m = date.match(text);
    if (!m.hasMatch())
        return {};
    // QDate refuses impossible days, so "2018-2-30" matches the pattern but still gives an empty
    // result.
    const QDate d(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    return d.isValid() ? dateText(d) : QString();
}

// Reads one row's cells through the mapping and collects every reason the row is refused, so a
// refused row lists all its problems at once. It keeps references to the row and the mapping, so
// it must not outlive them; checkRows makes one per row.
class RowChecker {
  public:
    RowChecker(const QStringList& row, const Mapping& mapping) : m_row(row), m_mapping(mapping) {}

    // A field with no column, or a row too short to reach its column, reads as empty.
    QString raw(Field f) const { return m_mapping[f] >= 0 ? m_row.value(m_mapping[f]) : QString(); }
    QString trimmed(Field f) const { return raw(f).trimmed(); }

    void refuse(const QString& reason) { m_reasons.append(reason); }
    const QStringList& reasons() const { return m_reasons; }

    // A text the member table can hold: GBK, at most the field's bytes.
    QString text(Field f, const QString& value) {
        // The value comes back unchanged either way; only a reason is added.
        if (!canEncodeGbk(value))
            refuse(QStringLiteral("%1含有无法保存的字符").arg(fieldTitle(f)));
        else if (gbkLength(value) > kFieldLength)
            refuse(QStringLiteral("%1超过 %2 字节").arg(fieldTitle(f)).arg(kFieldLength));
        return value;
    }

    // A number field: empty stays empty, anything else must read and not be negative.
    QString number(Field f, NumberKind kind) {
        // Reasons quote raw(f), the cell as typed, not the converted text. A refused value comes
        // back empty, but its row is already refused.
        const QString value = halfWidthNumberInput(trimmed(f), kind);
        const TypedNumber n = readTypedNumber(value, kind);
        switch (n.status) {
        case TypedNumber::Empty:
            return {};
        case TypedNumber::Malformed:
            refuse(QStringLiteral("%1不是%2：%3")
                       .arg(fieldTitle(f),
                            kind == NumberKind::Count ? QStringLiteral("整数") : QStringLiteral("数字"),
                            raw(f)));
            return {};
        case TypedNumber::NotExact:
            refuse(QStringLiteral("%1位数过多：%2").arg(fieldTitle(f), raw(f)));
            return {};
        case TypedNumber::Valid:
            break;
        }
        if (n.value < 0) {
            refuse(QStringLiteral("%1不能为负数：%2").arg(fieldTitle(f), raw(f)));
            return {};
        }
        return n.text;
    }

  private:
    const QStringList& m_row;
    const Mapping& m_mapping;
    QStringList m_reasons;
};

} // namespace

CheckResult checkRows(const Table& table, const Mapping& mapping, const QSet<QString>& cardsInTable,
                      const QString& operatorName, const QDate& today) {
    CheckResult out;
    // Holds only the first line on which each card number appears, so every repeat points back to
    // that line.
    QHash<QString, int> firstLine; // card number → line that has it
    const QStringList cardTypes = {kCountCard, kStoredValueCard, kUnlimitedCard};
    for (qsizetype i = 0; i < table.rows.size(); ++i) {
        const QStringList& row = table.rows[i];
        // A row with nothing in it (an xlsx row between others) is no member.
        if (std::all_of(row.begin(), row.end(), [](const QString& c) { return isBlank(c); }))
            continue;
        RowChecker check(row, mapping);
        ImportedMember m;
        m.line = int(i) + 2;

        // A card gets at most one reason: missing, malformed, repeated in the file, or already
        // held. Only a first appearance is checked against cardsInTable, so a card that is both
        // repeated and held is reported as repeated. A first appearance is recorded even when its
        // row is refused later for other reasons.
        m.card = halfWidthCardInput(check.trimmed(Card));
        if (m.card.isEmpty()) {
            check.refuse(QStringLiteral("缺少会员卡号"));
        } else if (const CardProblem p = cardNumberProblem(m.card, kFieldLength); p != CardProblem::None) {
            check.refuse(p == CardProblem::TooLong ? QStringLiteral("会员卡号超过 %1 字节").arg(kFieldLength)
                                                   : QStringLiteral("会员卡号只能用字母、数字和-"));
        } else if (firstLine.contains(m.card)) {
            check.refuse(QStringLiteral("会员卡号与第 %1 行重复").arg(firstLine.value(m.card)));
        } else {
            firstLine.insert(m.card, m.line);
            if (cardsInTable.contains(m.card))
                check.refuse(QStringLiteral("会员卡号已有会员使用"));
        }

        // The name keeps its surrounding spaces; only the blank check and the GBK and length
        // checks apply.
        m.name = check.raw(Name);
        if (isBlank(m.name))
            check.refuse(QStringLiteral("缺少会员姓名"));
        else
            check.text(Name, m.name);

        m.gender = check.trimmed(Gender);
        if (!m.gender.isEmpty() && m.gender != QStringLiteral("男") && m.gender != QStringLiteral("女"))
            check.refuse(QStringLiteral("性别只能是“男”或“女”：%1").arg(m.gender));

        // The phone may be empty; only a non-GBK or overlong text is refused.
        m.phone = check.text(Phone, check.trimmed(Phone));

        m.type = check.trimmed(Type);
        if (m.type.isEmpty())
            check.refuse(QStringLiteral("缺少会员类型"));
        else if (!cardTypes.contains(m.type))
            check.refuse(QStringLiteral("会员类型不是“次卡”、“储蓄卡”或“无限卡”：%1").arg(m.type));

        // Empty numbers stay empty. Visits and swipes must be whole counts.
        m.visits = check.number(Visits, NumberKind::Count);
        m.balance = check.number(Balance, NumberKind::Money);
        // Points follow the money paid, so they may have a fractional part.
        m.points = check.number(Points, NumberKind::Money);
        m.swipes = check.number(Swipes, NumberKind::Count);

        const QString signUp = check.trimmed(SignUp);
        // An empty date cell becomes today. A non-empty cell that does not read gives an empty
        // date, and the reason quotes the cell.
        m.signUp = signUp.isEmpty() ? dateText(today) : signUpText(signUp);
        if (m.signUp.isEmpty())
            check.refuse(QStringLiteral("注册时间不是日期：%1").arg(signUp));

        m.operatorName = check.trimmed(Operator);
        if (m.operatorName.isEmpty())
            m.operatorName = operatorName;
        // Checked even when the name is the importing operator's own, since it is stored in the
        // same field.
        check.text(Operator, m.operatorName);

        if (check.reasons().isEmpty())
            out.accepted.append(std::move(m));
        else
            out.refused.append({m.line, check.raw(Card), check.reasons().join(QStringLiteral("；"))});
    }
    return out;
}

bool saveErrors(const QString& path, const QList<RowError>& errors) {
    // A field is quoted only when it holds a comma, a quote or a line break, with inner quotes
    // doubled: a,b becomes "a,b", and say "x" becomes "say ""x""". Line numbers never need quotes.
    auto field = [](QString text) {
        if (text.contains(u',') || text.contains(u'"') || text.contains(u'\r') || text.contains(u'\n'))
            text = QLatin1Char('"') + text.replace(QLatin1String("\""), QLatin1String("\"\"")) +
                   QLatin1Char('"');
        return text;
    };
    QString out = QStringLiteral("行号,会员卡号,原因\r\n");
    for (const RowError& e : errors)
        out +=
            QString::number(e.line) + u',' + field(e.card) + u',' + field(e.reason) + QStringLiteral("\r\n");
    // Lines end in CRLF, and the UTF-8 text is preceded by the mark bytes the header describes.
    return writeFileAtomically(path, QByteArray("\xEF\xBB\xBF") + out.toUtf8());
}

QSet<QString> cardsInTable() {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    QSet<QString> cards;
    const QList<FieldDef> fields = store.fields();
    qsizetype column = -1;
    // Finds the card column by field name. If several fields share that name, the last one is
    // used; with none, the set is empty.
    for (qsizetype i = 0; i < fields.size(); ++i)
        if (fields[i].name == kFieldCard)
            column = i;
    if (column < 0)
        return cards;
    // Records count from 1, so 1 to recordCount reads them all. Each card field is GBK bytes
    // turned into text.
    store.readRecords(1, store.recordCount(), [&](int, std::span<const QByteArrayView> values) {
        cards.insert(fromGbk(values[std::size_t(column)].toByteArray()));
    });
    return cards;
}

ImportOutcome writeImportedMembers(const QList<ImportedMember>& members, const Progress& progress) {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    ImportOutcome out;
    const int total = int(members.size());
    // Every early return before the commit leaves the result at WriteFailed, which is the default.
    if (!history::attachHistory())
        return out;
    RecordStore::Transaction transaction(store);
    if (!transaction.isActive())
        return out;
    // Checked again inside the transaction: another counter may have added one meanwhile.
    const QSet<QString> held = cardsInTable();
    for (const ImportedMember& m : members)
        if (held.contains(m.card))
            out.cardsInUse.append(m.card);
    if (!out.cardsInUse.isEmpty()) {
        out.result = ImportResult::CardInUse;
        return out;
    }
    // progress is asked before rows 0, 256, 512 and so on, and once more after the last row. A
    // false answer returns Cancelled before the commit.
    int done = 0;
    history::ChainedAppender entries(store);
    const QString importing = loggedInOperator();
    // One buffer is reused for every member. Positions count from 1, hence the -1, and the size
    // PosSwipes makes room for the highest position written.
    QStringList record(PosSwipes);
    for (const ImportedMember& m : members) {
        if (progress && done % 256 == 0 && !progress(done, total)) {
            out.result = ImportResult::Cancelled;
            return out;
        }
        record[PosId - 1] = QStringLiteral("0");
        record[PosCard - 1] = m.card;
        record[PosName - 1] = m.name;
        record[PosGender - 1] = m.gender;
        record[PosPhone - 1] = m.phone;
        record[PosType - 1] = m.type;
        record[PosVisits - 1] = m.visits;
        record[PosBalance - 1] = m.balance;
        record[PosOperator - 1] = m.operatorName;
        record[PosPoints - 1] = m.points;
        record[PosSignUp - 1] = m.signUp;
        record[PosSwipes - 1] = m.swipes;
        // The member starts here: nothing before, the imported values after, no money paid in.
        if (!store.appendRecord(record) ||
            !entries.append(history::entryTexts(history::kImport, QString(), {m.card, m.name, {}, {}, {}},
                                                {m.card, m.name, m.visits, m.balance, m.points}, importing)))
            return out;
        ++done;
    }
    if (progress && !progress(done, total)) {
        out.result = ImportResult::Cancelled;
        return out;
    }
    // written is set only after a successful commit, and it then equals the number of members.
    if (!transaction.commit())
        return out;
    out.result = ImportResult::Imported;
    out.written = done;
    return out;
}

} // namespace quorvel::members::import
