// Members in and out of spreadsheets, without windows, on real tables: the row checks as a table
// of cases, whole files of every kind, the import's one transaction with its "导入" entries and
// their effect on the day totals, the typed cells of the .xlsx exports read back, and the round
// trip of a member list through .xlsx and CSV into an empty table.
#include "config/RunDirectory.h"
#include "members/AddOperations.h"
#include "members/CsvExport.h"
#include "members/History.h"
#include "members/Ledger.h"
#include "members/LocalStorage.h"
#include "members/HistoryCheck.h"
#include "members/MemberImport.h"
#include "members/MemberTable.h"
#include "members/Session.h"
#include "members/XlsxExport.h"
#include "store/RecordStore.h"
#include "tests/support/Members.h"
#include "tests/support/TempRunDir.h"
#include "text/Gbk.h"
#include "text/XlsxReader.h"

#include <QRandomGenerator>
#include <QtTest>

#include <zip.h>

using namespace quorvel;
using namespace quorvel::members;
using namespace quorvel::members::import;
using quorvel::test::MemberRow;
using quorvel::test::TempRunDir;

// Qt Test fixture whose private slots are test functions and their _data tables. Qt Test calls
// init() and cleanup() around every test function, once per data row, so each row starts in a
// fresh run directory.
class TestSpreadsheets : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void guesses_data();
    void guesses();
    void rows_data();
    void rows();
    void cardUsedTwiceInTheFile();
    void files_data();
    void files();
    void importWritesMembersAndEntries();
    void importAfterRemovals();
    void importIsAllOrNothing_data();
    void importIsAllOrNothing();
    void errorsSaved();
    void memberExportCells();
    void historyExportCells();
    void roundTrip_data();
    void roundTrip();

  private:
    // The temporary run directory for the current test. cleanup() resets it only after the record
    // store has closed its files and the run directory has been cleared.
    std::unique_ptr<TempRunDir> m_dir;
};

namespace {

// The fixed "today" of every test. init() pins the history clock to 10:00 on this day, so entries
// read "2024-05-01 10:00:00" and a blank sign-up date is filled with 2024年5月1日.
const QDate kToday(2024, 5, 1);
// The nine member columns under the table's own names, used by rows(). guessMapping therefore
// finds every field at its own column, and the cells line up with the "stored" order.
const QStringList kHeader = {"会员卡号", "会员姓名", "性别",     "会员通讯", "会员类型",
                             "充值次数", "充值金额", "累计积分", "注册时间"};

// The one member every written table starts with. Card 900 is record 1, so imports land from
// record 2 or later, and rows() refuses "900" as already used.
QList<MemberRow> tableMembers() {
    MemberRow a;
    a.card = "900";
    a.name = "老会员";
    a.type = "储蓄卡";
    a.balance = "50";
    a.points = "50";
    return {a};
}

// Number of records in the member table, taken under the store lock. It returns -1 when the table
// does not open, so a failure to open shows up as a wrong count rather than as zero.
int count() {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    return openMemberTableQuietly() == OpenResult::Ready ? store.recordCount() : -1;
}

// Every history entry, with no filter from the first one on. The list is reversed so index 0 is
// the earliest write, and the tests can index entries in the order they made them.
QList<QStringList> entries() {
    QList<QStringList> out;
    history::withHistory([&](RecordStore& store) {
        out = history::readEntries(store, {}, 0, -1);
        std::reverse(out.begin(), out.end()); // oldest first
    });
    return out;
}

// Raw fields of record n, in the table's numbering, where record 1 is card 900. It returns an
// empty list when the table will not open or the record is missing, so a comparison fails visibly
// instead of reading stale data.
QStringList record(int n) {
    RecordStore& store = RecordStore::instance();
    RecordStore::Lock lock(store);
    if (openMemberTableQuietly() != OpenResult::Ready || !store.goToRecord(n))
        return {};
    return store.readRecord();
}

// Builds an already-checked import member with a fixed name ("会员" plus the card), gender, sign-up
// date and operator. Phone and swipes stay empty, which is why the expected records and entries
// hold "" in those places.
ImportedMember member(const QString& card, const QString& type, const QString& visits, const QString& balance,
                      const QString& points) {
    ImportedMember m;
    m.card = card;
    m.name = QStringLiteral("会员") + card;
    m.gender = "女";
    m.type = type;
    m.visits = visits;
    m.balance = balance;
    m.points = points;
    m.signUp = "2018年3月5日";
    m.operatorName = "店长";
    return m;
}

// Deterministic noise: the same seed gives the same bytes, so a failing case repeats. fillRange
// writes n/4 32-bit words; the callers pass 10 << 20, which divides by four.
QByteArray randomBytes(qsizetype n, quint32 seed) {
    QByteArray out(n, Qt::Uninitialized);
    QRandomGenerator g(seed);
    g.fillRange(reinterpret_cast<quint32*>(out.data()), n / 4);
    return out;
}

// A zip whose one part unpacks to 64 MiB of spaces.
QByteArray zipBomb() {
    zip_error_t error;
    zip_error_init(&error);
    // The archive is written into an in-memory buffer source. zip_source_keep adds a reference so
    // the buffer outlives zip_close, which writes the archive into it and then drops its own
    // reference.
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* z = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    zip_source_keep(target);
    // 64 << 20 is 67,108,864 bytes of one repeated character. These compress to a tiny entry, so
    // the unpacked-to-packed ratio is what readTable has to notice.
    const QByteArray spaces(64 << 20, ' ');
    zip_file_add(z, "xl/worksheets/sheet1.xml", zip_source_buffer(z, spaces.constData(), spaces.size(), 0),
                 0);
    // 11 is the length of "<workbook/>" without its terminating zero.
    zip_file_add(z, "xl/workbook.xml", zip_source_buffer(z, "<workbook/>", 11, 0), 0);
    zip_close(z);
    // After zip_close the buffer holds the finished archive. It is stat'ed for its size, reopened,
    // copied out whole, and then the kept reference is released.
    QByteArray out;
    zip_stat_t st;
    zip_source_stat(target, &st);
    zip_source_open(target);
    out.resize(qsizetype(st.size));
    zip_source_read(target, out.data(), st.size);
    zip_source_close(target);
    zip_source_free(target);
    return out;
}

// Cell lookup that tolerates short rows. A position past the end of the stored rows, or past a
// row's last cell, yields one shared default-constructed Cell instead of indexing out of range.
const sheets::Cell& cellAt(const sheets::Sheet& s, int row, int column) {
    static const sheets::Cell none;
    return row < s.rows.size() && column < s.rows[row].size() ? s.rows[row][column] : none;
}

} // namespace

// Registers ImportResult with the meta-type system so it can be a QTest data column in
// importIsAllOrNothing_data.
Q_DECLARE_METATYPE(quorvel::members::import::ImportResult)

void TestSpreadsheets::init() {
    m_dir = std::make_unique<TempRunDir>();
    setRunDirectory(m_dir->path());
    // The logged-in operator is the one recorded in history entries, even for imported members
    // whose own operator field differs.
    setLoggedInOperator(QStringLiteral("店长"));
    history::setClockForTesting([] { return QDateTime(kToday, QTime(10, 0)); });
    // The rules need no table: only the tests that write make one (each costs a key derivation).
    const QString name = QTest::currentTestFunction();
    // Only tests named import*, *Cells and roundTrip get a table. The others must see a directory
    // without one; files() relies on that when it lists the directory afterwards. A failed QVERIFY
    // here fails the current test row.
    if (name.startsWith(QLatin1String("import")) || name.endsWith(QLatin1String("Cells")) ||
        name == "roundTrip") {
        QVERIFY(test::makeMemberTable(m_dir->file("thy.dat"), tableMembers()));
        QCOMPARE(openMemberTableQuietly(), OpenResult::Ready);
    }
}

void TestSpreadsheets::cleanup() {
    // The write hook is cleared first, so a failing importIsAllOrNothing row cannot leave it in
    // place for the next test. closeAll releases the table files before the run directory is
    // cleared and its object destroyed.
    RecordStore::instance().setWriteHookForTesting(nullptr);
    RecordStore::instance().closeAll();
    history::setClockForTesting({});
    setRunDirectory(QString());
    m_dir.reset();
}

void TestSpreadsheets::guesses_data() {
    QTest::addColumn<QStringList>("header");
    QTest::addColumn<QList<int>>("columns"); // by field, -1 for none
    // Field order of the mapping, read off the expectations: card, name, gender, phone, type,
    // visits, balance, points, sign-up, operator, swipes. Each value is the header column chosen
    // for that field. Here points goes to column 8 and operator to column 7.
    QTest::newRow("the table's own names")
        << QStringList{"会员卡号", "会员姓名", "性别",     "会员通讯", "会员类型", "充值次数",
                       "充值金额", "操作员",   "累计积分", "注册时间", "刷卡次数"}
        << QList<int>{0, 1, 2, 3, 4, 5, 6, 8, 9, 7, 10};
    // Trace: 卡号 is column 3, so card→3. 姓名→0. " 手机 " matches once trimmed, so phone→1. 余额→2
    // (balance), 类型→4, 积分→5 (points), 开卡日期→6 (sign-up), 次数→7 (visits). Gender, operator and swipes
    // stay -1.
    QTest::newRow("usual words, another order")
        << QStringList{"姓名", " 手机 ", "余额", "卡号", "类型", "积分", "开卡日期", "次数"}
        << QList<int>{3, 0, -1, 1, 4, 7, 2, 5, 6, -1, -1};
    // 刷卡次数 contains 次数 but goes to swipes, so visits takes 剩余次数 (column 3). Card comes from
    // 会员卡号(必填) and phone from 联系电话号码, both matched by a word inside a longer header.
    QTest::newRow("words within longer headers, swipes before visits")
        << QStringList{"刷卡次数", "会员卡号(必填)", "客户姓名", "剩余次数", "联系电话号码"}
        << QList<int>{1, 2, -1, 4, -1, 3, -1, -1, -1, -1, 0};
    // The second 卡号 is left unused once card has taken column 0, while the English "Name" is
    // matched for name.
    QTest::newRow("each column once")
        << QStringList{"卡号", "卡号", "Name"} << QList<int>{0, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    QTest::newRow("nothing known") << QStringList{"甲", "乙", ""}
                                   << QList<int>{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
}

void TestSpreadsheets::guesses() {
    QFETCH(QStringList, header);
    QFETCH(QList<int>, columns);
    // Mapping is converted to a QList only so the whole field list compares in one step.
    const Mapping m = guessMapping(header);
    QCOMPARE(QList<int>(m.begin(), m.end()), columns);
}

void TestSpreadsheets::rows_data() {
    QTest::addColumn<QStringList>("row");
    QTest::addColumn<QString>("reason"); // empty: accepted
    QTest::addColumn<QStringList>(
        "stored"); // card, name, gender, phone, type, visits, balance, points, sign-up
    const QString today = "2024年5月1日";
    auto row = [](std::initializer_list<const char*> cells) {
        QStringList out;
        for (const char* c : cells)
            out.append(QString::fromUtf8(c));
        return out;
    };
    // clang-format off
    QTest::newRow("count card") << row({"001", "张三", "男", "13800138000", "次卡", "10", "", "0", "2018-03-05"}) << ""
        << row({"001", "张三", "男", "13800138000", "次卡", "10", "", "0", "2018年3月5日"});
    // "12.50" is stored as "12.5": the balance is normalised, not copied.
    QTest::newRow("money card, date in the table's form") << row({"A-7", "李四", "女", "", "储蓄卡", "", "12.50", "12.5", "2018年3月5日"}) << ""
        << row({"A-7", "李四", "女", "", "储蓄卡", "", "12.5", "12.5", "2018年3月5日"});
    // Full-width digits become ASCII, surrounding spaces are trimmed, and the time of day is
    // dropped from the date.
    QTest::newRow("full-width card and amount, spaces around") << row({" ００２ ", "王五", "", " 0755-1234 ", "无限卡", "", "１００", "", "2018/3/5 10:00"}) << ""
        << row({"002", "王五", "", "0755-1234", "无限卡", "", "100", "", "2018年3月5日"});
    QTest::newRow("no date: today") << row({"003", "赵六", "女", "", "次卡", "3", "", "", ""}) << ""
        << QStringList{"003", "赵六", "女", "", "次卡", "3", "", "", today};
    // A card of spaces counts as missing, and the next case refuses a name made of an ideographic
    // space and a space as blank.
    QTest::newRow("no card number") << row({" ", "张三", "", "", "次卡", "", "", "", ""}) << "缺少会员卡号" << QStringList();
    QTest::newRow("blank name") << row({"004", "　 ", "", "", "次卡", "", "", "", ""}) << "缺少会员姓名" << QStringList();
    QTest::newRow("card with other characters") << row({"卡4", "张三", "", "", "次卡", "", "", "", ""})
        << "会员卡号只能用字母、数字和-" << QStringList();
    // 31 ASCII digits are 31 bytes, one over the 30-byte limit.
    QTest::newRow("card too long") << QStringList{QString(31, u'1'), "张三", "", "", "次卡", "", "", "", ""}
        << "会员卡号超过 30 字节" << QStringList();
    // 900 is in the existing-card set that rows() passes to checkRows.
    QTest::newRow("card in the table") << row({"900", "张三", "", "", "次卡", "", "", "", ""}) << "会员卡号已有会员使用" << QStringList();
    QTest::newRow("unknown card type") << row({"005", "张三", "", "", "金卡", "", "", "", ""})
        << "会员类型不是“次卡”、“储蓄卡”或“无限卡”：金卡" << QStringList();
    QTest::newRow("no card type") << row({"005", "张三", "", "", "", "", "", "", ""}) << "缺少会员类型" << QStringList();
    QTest::newRow("visits not a number") << row({"006", "张三", "", "", "次卡", "十", "", "", ""}) << "充值次数不是整数：十" << QStringList();
    QTest::newRow("visits not whole") << row({"006", "张三", "", "", "次卡", "1.5", "", "", ""}) << "充值次数不是整数：1.5" << QStringList();
    QTest::newRow("balance with a unit") << row({"007", "张三", "", "", "储蓄卡", "", "12.5元", "", ""}) << "充值金额不是数字：12.5元" << QStringList();
    QTest::newRow("negative balance") << row({"007", "张三", "", "", "储蓄卡", "", "-5", "", ""}) << "充值金额不能为负数：-5" << QStringList();
    QTest::newRow("balance beyond the stored form") << row({"007", "张三", "", "", "储蓄卡", "", "12345678901234", "", ""})
        << "充值金额位数过多：12345678901234" << QStringList();
    QTest::newRow("points not a number") << row({"008", "张三", "", "", "储蓄卡", "", "", "1e3", ""}) << "累计积分不是数字：1e3" << QStringList();
    QTest::newRow("name GBK cannot hold") << row({"009", "张😀", "", "", "次卡", "", "", "", ""}) << "会员姓名含有无法保存的字符" << QStringList();
    // Each 张 takes two bytes in GBK, so 16 of them make 32 bytes and are refused. The next case
    // shows 15, exactly 30 bytes, is accepted: the limit is inclusive.
    QTest::newRow("name longer than its field") << QStringList{"010", QString(16, u'张'), "", "", "次卡", "", "", "", ""}
        << "会员姓名超过 30 字节" << QStringList();
    QTest::newRow("name of exactly 30 bytes") << QStringList{"010", QString(15, u'张'), "", "", "次卡", "", "", "", ""} << ""
        << QStringList{"010", QString(15, u'张'), "", "", "次卡", "", "", "", today};
    QTest::newRow("phone longer than its field") << QStringList{"011", "张三", "", QString(31, u'1'), "次卡", "", "", "", ""}
        << "会员通讯超过 30 字节" << QStringList();
    QTest::newRow("unknown gender") << row({"012", "张三", "M", "", "次卡", "", "", "", ""}) << "性别只能是“男”或“女”：M" << QStringList();
    QTest::newRow("no such day") << row({"013", "张三", "", "", "次卡", "", "", "", "2018-02-30"}) << "注册时间不是日期：2018-02-30" << QStringList();
    // Several faults are joined with "；" in field order, name before type before visits. The valid
    // card 014 adds nothing.
    QTest::newRow("several faults at once") << row({"014", "", "", "", "金卡", "x", "", "", ""})
        << "缺少会员姓名；会员类型不是“次卡”、“储蓄卡”或“无限卡”：金卡；充值次数不是整数：x" << QStringList();
    // clang-format on
}

void TestSpreadsheets::rows() {
    QFETCH(QStringList, row);
    QFETCH(QString, reason);
    QFETCH(QStringList, stored);
    Table t;
    t.header = kHeader;
    t.rows = {row};
    // The arguments are the table, its guessed mapping, the cards already in use, the operator for
    // rows without one, and the date used for a blank sign-up.
    const CheckResult r = checkRows(t, guessMapping(t.header), {"900"}, QStringLiteral("店长"), kToday);
    // The single data row must land in exactly one list.
    QCOMPARE(r.accepted.size() + r.refused.size(), 1);
    if (!reason.isEmpty()) {
        QCOMPARE(r.refused.value(0).reason, reason);
        QCOMPARE(r.refused.value(0).line, 2);
        // The refused entry reports the card exactly as written in the row, not its normalised
        // form.
        QCOMPARE(r.refused.value(0).card, row[0]);
        return;
    }
    QVERIFY2(r.refused.isEmpty(), qPrintable(r.refused.value(0).reason));
    const ImportedMember& m = r.accepted[0];
    QCOMPARE(
        (QStringList{m.card, m.name, m.gender, m.phone, m.type, m.visits, m.balance, m.points, m.signUp}),
        stored);
    // kHeader has no operator or swipes column, so the operator is the one passed in and swipes
    // stays empty.
    QCOMPARE(m.operatorName, QStringLiteral("店长"));
    QCOMPARE(m.swipes, QString());
    QCOMPARE(m.line, 2);
}

void TestSpreadsheets::cardUsedTwiceInTheFile() {
    Table t;
    t.header = {"卡号", "姓名", "类型"};
    t.rows = {
        {"1", "甲", "次卡"}, {"", "", ""}, {"2", "乙", "次卡"}, {"1", "丙", "次卡"}, {"１", "丁", "次卡"}};
    // No existing cards, so every refusal here comes from duplicates inside the file itself.
    const CheckResult r = checkRows(t, guessMapping(t.header), {}, "店长", kToday);
    QCOMPARE(r.accepted.size(), 2);
    QCOMPARE(r.accepted[0].name, QStringLiteral("甲"));
    QCOMPARE(r.accepted[1].line, 4);
    QCOMPARE(r.refused.size(), 2);
    QCOMPARE(r.refused[0].line, 5);
    QCOMPARE(r.refused[0].reason, QStringLiteral("会员卡号与第 2 行重复"));
    QCOMPARE(r.refused[1].line, 6);
    QCOMPARE(r.refused[1].reason, QStringLiteral("会员卡号与第 2 行重复"));
}

void TestSpreadsheets::files_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("rows");     // below the header
    QTest::addColumn<int>("accepted"); // with the guessed mapping
    const QString csvText =
        QStringLiteral("会员卡号,会员姓名,会员类型,充值金额\r\n1,张三,储蓄卡,100\r\n2,李四,次卡,\r\n");
    const QString reordered = QStringLiteral("余额,类型,姓名,卡号\r\n100,储蓄卡,张三,1\r\n,次卡,李四,2\r\n");
    // The format string is what readTable reports, naming the encoding it detected. The rows count
    // excludes the header.
    QTest::newRow("UTF-8 with mark") << "a.csv"
                                     << "\xEF\xBB\xBF" + csvText.toUtf8() << ""
                                     << "CSV (UTF-8 带标记)" << 2 << 2;
    QTest::newRow("UTF-8 without mark") << "a.csv" << csvText.toUtf8() << ""
                                        << "CSV (UTF-8)" << 2 << 2;
    QTest::newRow("GBK") << "a.csv" << toGbk(csvText) << ""
                         << "CSV (GBK)" << 2 << 2;
    QTest::newRow("header in another order") << "a.csv" << reordered.toUtf8() << ""
                                             << "CSV (UTF-8)" << 2 << 2;
    // The 金卡 row is still read, making 3 rows, but checkRows refuses it, leaving 2 accepted.
    QTest::newRow("a refused row") << "a.csv" << (csvText + "3,王五,金卡,\r\n").toUtf8() << ""
                                   << "CSV (UTF-8)" << 3 << 2;
    // An empty file is not an error: it reads as UTF-8 CSV with no rows.
    QTest::newRow("empty file") << "a.csv" << QByteArray() << ""
                                << "CSV (UTF-8)" << 0 << 0;
    QTest::newRow("only a header") << "a.csv" << QByteArray("会员卡号,会员姓名\r\n") << ""
                                   << "CSV (UTF-8)" << 0 << 0;
    // Undecodable bytes in a .csv give an error and an empty format. The next two cases show that
    // a .xlsx name makes the reader treat the bytes as a workbook.
    QTest::newRow("10 MB of garbage as CSV")
        << "a.csv" << randomBytes(10 << 20, 3) << "文件不是 UTF-8 或 GBK 编码的文本，无法读取"
        << "" << 0 << 0;
    QTest::newRow("10 MB of garbage as xlsx")
        << "a.xlsx" << randomBytes(10 << 20, 5) << "文件不是 Excel 工作簿（.xlsx）"
        << "" << 0 << 0;
    QTest::newRow("zip bomb named .xlsx") << "a.xlsx" << zipBomb() << "文件中的数据压缩比异常，拒绝读取"
                                          << "" << 0 << 0;
}

void TestSpreadsheets::files() {
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    QFETCH(QString, format);
    QFETCH(int, rows);
    QFETCH(int, accepted);
    const QString path = m_dir->file(name);
    QVERIFY(test::writeBytes(path, bytes));
    const TableRead read = readTable(path);
    QCOMPARE(read.error, error);
    QCOMPARE(read.table.format, format);
    QCOMPARE(read.table.rows.size(), rows);
    // checkRows runs even when reading failed; an empty table must then yield nothing accepted.
    const CheckResult checked =
        checkRows(read.table, guessMapping(read.table.header), {"900"}, "店长", kToday);
    QCOMPARE(checked.accepted.size(), accepted);
    if (accepted > 0) {
        QCOMPARE(checked.accepted[0].card, QStringLiteral("1"));
        QCOMPARE(checked.accepted[0].name, QStringLiteral("张三"));
        QCOMPARE(checked.accepted[0].type, QStringLiteral("储蓄卡"));
        QCOMPARE(checked.accepted[0].balance, QStringLiteral("100"));
        QCOMPARE(checked.accepted[1].type, QStringLiteral("次卡"));
    }
    // Reading and checking write nothing anywhere.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{name});
}

void TestSpreadsheets::importWritesMembersAndEntries() {
    // A member added at the counter today, then two imported ones.
    NewMember paid{"901", "新人", "男", "", "储蓄卡", "", "100", "店长", "2024年5月1日"};
    QCOMPARE(ledger::addMember(memberStorage(), paid).result, ledger::Result::Done);
    ImportedMember count = member("1", "次卡", "10", "", "10");
    ImportedMember money = member("2", "储蓄卡", "", "500.5", "500");
    money.swipes = "7";
    money.operatorName = "收银";
    QList<int> reports;
    // The callback records each done count and goes on only while the total is 2. The expected
    // reports are one at the start and one at the end.
    const ImportOutcome out = writeImportedMembers({count, money}, [&](int done, int total) {
        reports.append(done);
        return total == 2;
    });
    QCOMPARE(out.result, ImportResult::Imported);
    QCOMPARE(out.written, 2);
    QCOMPARE(reports, (QList<int>{0, 2}));
    // Record layout: a leading field, then card, name, gender, phone, type, visits, balance,
    // operator, points, sign-up, swipes. The second member keeps its own operator 收银 and swipes 7.
    QCOMPARE(record(3),
             (QStringList{"0", "1", "会员1", "女", "", "次卡", "10", "", "店长", "10", "2018年3月5日", ""}));
    QCOMPARE(record(4), (QStringList{"0", "2", "会员2", "女", "", "储蓄卡", "", "500.5", "收银", "500",
                                     "2018年3月5日", "7"}));

    const QList<QStringList> e = entries();
    QCOMPARE(e.size(), 3);
    const QString time = "2024-05-01 10:00:00";
    // The entry's operator column holds the logged-in 店长, even for the member whose record says
    // 收银. mid trims columns past ColumnCount.
    QCOMPARE(e[1].mid(0, history::ColumnCount),
             (QStringList{time, "店长", "1", "会员1", "导入", "", "", "10", "", "", "", "10", ""}));
    QCOMPARE(e[2].mid(0, history::ColumnCount),
             (QStringList{time, "店长", "2", "会员2", "导入", "", "", "", "", "500.5", "", "500", ""}));

    // The day's money taken in is the counter's 100, not the imported balances.
    history::DayTotals totals;
    QCOMPARE(history::withHistory([&](RecordStore& s) { totals = history::totalsOf(s, kToday, kToday); }),
             history::Access::Ready);
    // Only the counter's 100 counts as topped up, and only that member counts as new: the 500.5
    // imported balance and the import entries add nothing.
    QCOMPARE(totals.all.toppedUp, 100.0);
    QCOMPARE(totals.all.newMembers, 1);
    QCOMPARE(totals.perOperator.at("店长").toppedUp, 100.0);
    // The imported entries are where those members start: the history's check finds nothing.
    const history::CheckResult checked = history::checkHistory();
    QVERIFY2(checked.findings.isEmpty(), qPrintable(checked.details()));
    QCOMPARE(checked.unchecked, 1); // the member from before the history
    QVERIFY(history::kinds().contains(history::kImport));
}

// Imported members go after every other, at the positions and with identities a removal left
// free but never gives again; the counter's next change chains on to the last imported entry.
void TestSpreadsheets::importAfterRemovals() {
    storage::Storage& storage = memberStorage();
    // These three become records 2, 3 and 4 after card 900.
    for (const char* card : {"901", "902", "903"})
        QCOMPARE(
            ledger::addMember(storage, {card, "会员", "男", "", "储蓄卡", "", "10", "店长", "2024年5月1日"})
                .result,
            ledger::Result::Done);
    auto idOf = [&](const QString& card) {
        const storage::Lookup l = storage.findMember(storage::Key::Card, card);
        // A missing card gives id 0, which fails the later greater-than checks.
        return l.found ? l.found->member.id : 0;
    };
    const qint64 middle = idOf("902"), last = idOf("903");
    QVERIFY(middle > 0 && last > middle);
    // One from the middle, then the last: a gap inside and one at the top.
    QCOMPARE(ledger::remove(storage, middle, "902", "店长").result, ledger::Result::Done);
    QCOMPARE(ledger::remove(storage, last, "903", "店长").result, ledger::Result::Done);
    // Only 900 and 901 remain after removing the middle one and the last one.
    QCOMPARE(count(), 2);

    QList<ImportedMember> list{member("1", "次卡", "3", "", "3"), member("2", "储蓄卡", "", "8.5", "8"),
                               member("3", "无限卡", "", "", "")};
    QCOMPARE(writeImportedMembers(list).result, ImportResult::Imported);
    QCOMPARE(count(), 5);
    qint64 previous = last;
    for (int i = 0; i < list.size(); ++i) {
        const qint64 id = idOf(list[i].card);
        QVERIFY2(id > previous, qPrintable(list[i].card)); // never an identity given before
        const std::optional<storage::MemberAt> at = storage.memberById(id);
        QVERIFY(at);
        // Imports take records 3, 4 and 5 in list order, starting right after the two remaining
        // members.
        QCOMPARE(at->position, 3 + i);
        QCOMPARE(at->member.name, list[i].name);
        QCOMPARE(at->member.balance, list[i].balance);
        // Each imported record's leading field is read back as "0".
        QCOMPARE(record(3 + i).first(), QStringLiteral("0"));
        previous = id;
    }
    QVERIFY(!storage.memberById(middle));
    QVERIFY(!storage.memberById(last));

    // A top-up of an imported member, then a new member: both chained after the imported entries.
    QCOMPARE(ledger::topUp(storage, idOf("2"), "2", "", "1.5", "店长").result, ledger::Result::Done);
    QCOMPARE(
        ledger::addMember(storage, {"904", "新人", "女", "", "次卡", "2", "", "店长", "2024年5月1日"}).result,
        ledger::Result::Done);
    // 8.5 plus the 1.5 top-up reads back as "10", not "10.0".
    QCOMPARE(storage.memberById(idOf("2"))->member.balance, QStringLiteral("10"));
    QCOMPARE(storage.memberById(idOf("904"))->position, 6);
    const QList<QStringList> e = entries();
    // Three adds, two removals, three imports, then the top-up and the new member. So indices 5 to
    // 7 are the import entries and e[7] is card 3.
    QCOMPARE(e.size(), 3 + 2 + 3 + 2);
    QCOMPARE(e[5][history::ColKind], history::kImport);
    QCOMPARE(e[7][history::ColCard], QStringLiteral("3"));
    const history::CheckResult checked = history::checkHistory();
    QVERIFY2(checked.findings.isEmpty(), qPrintable(checked.details()));
}

void TestSpreadsheets::importIsAllOrNothing_data() {
    QTest::addColumn<int>("members");
    // The callback continues while done < stopAt. Stop 0 cancels on the first report, and 10 of 10
    // cancels on the last one, which must still undo everything.
    QTest::addColumn<int>("stopAt");    // the progress report that cancels; -1 none
    QTest::addColumn<int>("failWrite"); // the write that fails; 0 none
    // This card is added at the counter before the import starts, so the clash appears only when
    // the import writes.
    QTest::addColumn<QString>("taken"); // a card number another counter holds meanwhile
    QTest::addColumn<ImportResult>("result");
    QTest::newRow("cancelled at once") << 10 << 0 << 0 << "" << ImportResult::Cancelled;
    QTest::newRow("cancelled halfway") << 600 << 256 << 0 << "" << ImportResult::Cancelled;
    QTest::newRow("cancelled at the end") << 10 << 10 << 0 << "" << ImportResult::Cancelled;
    QTest::newRow("a write fails halfway") << 100 << -1 << 500 << "" << ImportResult::WriteFailed;
    QTest::newRow("a card taken meanwhile") << 100 << -1 << 0 << "50" << ImportResult::CardInUse;
}

namespace {
// The write hook is a plain function with no captures, so its call counter and its failing call
// number live here. init does not reset them; each row sets both before installing the hook.
int g_writes = 0;
int g_failAt = 0;
// Returns false on exactly the g_failAt-th call. With g_failAt 0 it never fails, because the
// counter reaches 1 on the first call.
bool countedWrite(const QString&) {
    return ++g_writes != g_failAt;
}
} // namespace

void TestSpreadsheets::importIsAllOrNothing() {
    QFETCH(int, members);
    QFETCH(int, stopAt);
    QFETCH(int, failWrite);
    QFETCH(QString, taken);
    QFETCH(ImportResult, result);
    QList<ImportedMember> list;
    for (int i = 1; i <= members; ++i)
        list.append(member(QString::number(i), "次卡", "1", "", "1"));
    if (!taken.isEmpty())
        QCOMPARE(ledger::addMember(memberStorage(), {taken, "别人", "男", "", "次卡", "1", "", "店长", "2024年5月1日"}).result,
                 ledger::Result::Done);
    // Snapshots are taken after the counter's member is added, so only the import's effect is
    // compared.
    const QList<QStringList> before = entries();
    const int held = count();
    g_writes = 0;
    g_failAt = failWrite;
    if (failWrite > 0)
        RecordStore::instance().setWriteHookForTesting(&countedWrite);
    const ImportOutcome out =
        writeImportedMembers(list, [&](int done, int) { return stopAt < 0 || done < stopAt; });
    // Removed straight after the import, so the retry below writes normally.
    RecordStore::instance().setWriteHookForTesting(nullptr);
    QCOMPARE(out.result, result);
    // Every failure reports nothing written, and only the card held by the counter is listed as in
    // use.
    QCOMPARE(out.written, 0);
    QCOMPARE(out.cardsInUse, taken.isEmpty() ? QStringList() : QStringList{taken});
    if (failWrite > 0)
        QVERIFY(g_writes >= failWrite);
    QCOMPARE(count(), held);
    QCOMPARE(entries(), before);
    // And the table takes the same members afterwards.
    if (taken.isEmpty()) {
        QCOMPARE(writeImportedMembers(list).result, ImportResult::Imported);
        QCOMPARE(count(), held + members);
    }
}

void TestSpreadsheets::errorsSaved() {
    const QString path = m_dir->file("错误.csv");
    // Expected: a UTF-8 byte-order mark, a header row, CRLF line ends, and quoting only where
    // needed. The card a,"b" becomes "a,""b""" and the reason with a comma is wrapped in quotes.
    QVERIFY(saveErrors(
        path, {{2, "1", "缺少会员姓名"}, {5, "a,\"b\"", "会员类型不是“次卡”、“储蓄卡”或“无限卡”：金,卡"}}));
    QCOMPARE(
        test::readBytes(path),
        "\xEF\xBB\xBF" +
            QStringLiteral(
                "行号,会员卡号,原因\r\n2,1,缺少会员姓名\r\n5,\"a,\"\"b\"\"\",\"会员类型不是“次卡”、“储蓄卡”"
                "或“无限卡”：金,卡\"\r\n")
                .toUtf8());
    // Saving into a directory that does not exist fails.
    QVERIFY(!saveErrors(m_dir->file("无/错误.csv"), {}));
}

void TestSpreadsheets::memberExportCells() {
    NewMember m{"000123", "张三", "男", "13800138000", "储蓄卡", "", "12.5", "店长", "2018年3月5日"};
    QCOMPARE(ledger::addMember(memberStorage(), m).result, ledger::Result::Done);
    const QString path = m_dir->file("会员.xlsx");
    int rows = 0;
    QVERIFY(xlsx::exportMembers(path, &rows));
    // Two members are exported: card 900 from init and this one, which is sheet row 2 below the
    // header.
    QCOMPARE(rows, 2);
    const sheets::XlsxRead read = sheets::readXlsx(path);
    QCOMPARE(read.error, sheets::XlsxError::None);
    const sheets::Sheet& s = read.sheet;
    QCOMPARE(s.rows.size(), 3);
    QCOMPARE(s.frozenRows, 1);
    // Header cells are bold text and every one of the 11 columns is at least 8 wide; frozenRows 1
    // keeps the header in view.
    for (int c = 0; c < 11; ++c) {
        QVERIFY(cellAt(s, 0, c).bold);
        QCOMPARE(cellAt(s, 0, c).kind, sheets::Cell::Text);
        QVERIFY2(s.columnWidths.value(c) >= 8, qPrintable(QString::number(c)));
    }
    using K = sheets::Cell::Kind;
    // card, name, gender, phone, type, visits, balance, operator, points, sign-up, swipes
    const QList<K> kinds = {K::Text,   K::Text, K::Text,   K::Text,     K::Text, K::Empty,
                            K::Number, K::Text, K::Number, K::DateTime, K::Empty};
    for (int c = 0; c < kinds.size(); ++c)
        QCOMPARE(cellAt(s, 2, c).kind, kinds[c]);
    // A text cell keeps the leading zeros of "000123", and the 11-digit phone stays text. The
    // sign-up date is a DateTime cell read back as 2018-03-05.
    QCOMPARE(cellAt(s, 2, 0).text, QStringLiteral("000123"));
    QCOMPARE(cellAt(s, 2, 3).text, QStringLiteral("13800138000"));
    QCOMPARE(cellAt(s, 2, 6).number, 12.5);
    QCOMPARE(cellAt(s, 2, 9).text, QStringLiteral("2018-03-05"));
    QVERIFY(!cellAt(s, 2, 0).bold);
    // Each column as wide as its widest text (a Chinese character counts two) and a margin.
    // (the stored width is in character units adjusted to whole pixels).
    QVERIFY2(s.columnWidths[0] >= 10 && s.columnWidths[0] < 11,
             qPrintable(QString::number(s.columnWidths[0])));
    QVERIFY2(s.columnWidths[3] >= 13 && s.columnWidths[3] < 14,
             qPrintable(QString::number(s.columnWidths[3])));
}

void TestSpreadsheets::historyExportCells() {
    QCOMPARE(ledger::addMember(memberStorage(), {"000123", "张三", "男", "", "储蓄卡", "", "12.5", "店长", "2018年3月5日"}).result,
             ledger::Result::Done);
    const QString path = m_dir->file("明细.xlsx");
    qint64 rows = 0;
    bool written = false;
    QCOMPARE(history::withHistory([&](RecordStore& s) { written = xlsx::exportHistory(s, path, {}, &rows); }),
             history::Access::Ready);
    QVERIFY(written);
    // The new member made the only history entry, so the sheet has one data row below the header.
    QCOMPARE(rows, 1);
    const sheets::Sheet s = sheets::readXlsx(path).sheet;
    QCOMPARE(s.rows.size(), 2);
    QCOMPARE(cellAt(s, 0, 0).text, QStringLiteral("时间"));
    QCOMPARE(cellAt(s, 1, 0).kind, sheets::Cell::DateTime);
    QCOMPARE(cellAt(s, 1, 0).text, QStringLiteral("2024-05-01 10:00:00"));
    // The card column is text so leading zeros survive; column 5 is numeric, and column 8 is empty
    // for this entry.
    QCOMPARE(cellAt(s, 1, 2).kind, sheets::Cell::Text);
    QCOMPARE(cellAt(s, 1, 2).text, QStringLiteral("000123"));
    QCOMPARE(cellAt(s, 1, 4).text, history::kNewMember);
    QCOMPARE(cellAt(s, 1, 5).kind, sheets::Cell::Number);
    QCOMPARE(cellAt(s, 1, 9).number, 12.5);
    QCOMPARE(cellAt(s, 1, 8).kind, sheets::Cell::Empty);

    // An export that cannot be written leaves nothing behind, and an older file as it was.
    QVERIFY(!xlsx::writeHistoryHeaderOnly(m_dir->file("无/明细.xlsx")));
    QVERIFY(test::writeBytes(m_dir->file("旧.xlsx"), "old"));
    // "旧.xlsx/x" lies under a plain file, so the export cannot be created there, and the existing
    // file must keep its bytes.
    history::withHistory(
        [&](RecordStore& st) { written = xlsx::exportHistory(st, m_dir->file("旧.xlsx/x"), {}); });
    QVERIFY(!written);
    QCOMPARE(test::readBytes(m_dir->file("旧.xlsx")), QByteArray("old"));
    QVERIFY(xlsx::writeHistoryHeaderOnly(m_dir->file("空.xlsx")));
    QCOMPARE(sheets::readXlsx(m_dir->file("空.xlsx")).sheet.rows.size(), 1);
    // No file ending in .part may be left behind by the failed or successful exports above.
    const QStringList left = QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden);
    QVERIFY2(std::none_of(left.begin(), left.end(), [](const QString& n) { return n.endsWith(".part"); }),
             qPrintable(left.join(',')));
}

void TestSpreadsheets::roundTrip_data() {
    QTest::addColumn<QString>("suffix");
    QTest::newRow("xlsx") << "xlsx";
    QTest::newRow("csv") << "csv";
}

void TestSpreadsheets::roundTrip() {
    QFETCH(QString, suffix);
    auto row = [](const char* card, const char* name, const char* gender, const char* phone, const char* type,
                  const char* visits, const char* balance, const char* op, const char* points,
                  const char* signUp, const char* swipes) {
        MemberRow m;
        m.card = QString::fromUtf8(card);
        m.name = QString::fromUtf8(name);
        m.gender = QString::fromUtf8(gender);
        m.phone = QString::fromUtf8(phone);
        m.type = QString::fromUtf8(type);
        m.visits = QString::fromUtf8(visits);
        m.balance = QString::fromUtf8(balance);
        m.operatorName = QString::fromUtf8(op);
        m.points = QString::fromUtf8(points);
        m.signUp = QString::fromUtf8(signUp);
        m.swipes = QString::fromUtf8(swipes);
        return m;
    };
    // Values at the edges of both formats: a quote and a comma in a name, a leading "=" and a
    // leading "-", a 13-digit card, a full-width sign, a leap day, and balances of 0 and 0.1.
    const QList<MemberRow> members = {
        row("000123", "张三", "男", "13800138000", "次卡", "10", "", "店长", "0", "2018年3月5日", "3"),
        row("A-7", "王\"五\",李", "女", "0755-1234", "储蓄卡", "", "12.5", "收银", "1234567.25",
            "2020年12月31日", ""),
        row("-30", "=SUM(A1)", "", "", "无限卡", "", "0", "店长", "", "2024年2月29日", "0"),
        row("9999999999999", "＠全角", "女", "+86 139", "储蓄卡", "", "0.1", "店长", "0.1", "1999年1月1日",
            "12"),
    };
    // The store is closed so the table made by init can be removed and rebuilt with exactly these
    // members.
    RecordStore::instance().closeAll();
    QVERIFY(QFile::remove(m_dir->file("thy.dat")));
    QVERIFY(test::makeMemberTable(m_dir->file("thy.dat"), members));
    const QString path = m_dir->file("会员." + suffix);
    QVERIFY(suffix == "xlsx" ? xlsx::exportMembers(path) : csv::exportMembers(path));

    // Into an empty table of another shop.
    TempRunDir other;
    QVERIFY(test::makeMemberTable(other.file("thy.dat"), {}));
    // Closed again so the next open uses the other directory's empty table.
    RecordStore::instance().closeAll();
    setRunDirectory(other.path());
    QCOMPARE(openMemberTableQuietly(), OpenResult::Ready);
    const TableRead read = readTable(path);
    QCOMPARE(read.error, QString());
    const Mapping mapping = guessMapping(read.table.header);
    QCOMPARE(mappingProblem(mapping), QString());
    // The existing cards come from the empty table, so none clash. Comparing records with the
    // originals below shows each row keeps its own operator rather than taking 导入员.
    const CheckResult checked = checkRows(read.table, mapping, cardsInTable(), "导入员", kToday);
    QVERIFY2(checked.refused.isEmpty(), qPrintable(checked.refused.value(0).reason));
    QCOMPARE(writeImportedMembers(checked.accepted).result, ImportResult::Imported);
    QCOMPARE(count(), members.size());
    for (int r = 1; r <= members.size(); ++r)
        QCOMPARE(record(r), test::readMember(m_dir->file("thy.dat"), r));
    // Points the run directory back at this test's own directory.
    setRunDirectory(m_dir->path());
}

// Runs the tests with a console application object, so no windows are needed.
QTEST_GUILESS_MAIN(TestSpreadsheets)
#include "TestSpreadsheets.moc"
