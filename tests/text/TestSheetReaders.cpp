// The readers of spreadsheets from outside: CSV in its encodings and shapes, and .xlsx packages
// built here part by part (as other programs write them, and as attackers do), each read with the
// caps that keep a hostile file from exhausting memory.
#include "tests/support/TempRunDir.h"
#include "text/CsvReader.h"
#include "text/Gbk.h"
#include "text/XlsxReader.h"

#include <QRandomGenerator>
#include <QtTest>

#include <zip.h>

using namespace quorvel;
using namespace quorvel::sheets;
using quorvel::test::TempRunDir;

// Declared before the test data: moc does not follow the raw strings below.
Q_DECLARE_METATYPE(quorvel::sheets::CsvError)
Q_DECLARE_METATYPE(quorvel::sheets::CsvEncoding)
Q_DECLARE_METATYPE(quorvel::sheets::XlsxError)

class TestSheetReaders : public QObject {
    Q_OBJECT
  private slots:
    void csv_data();
    void csv();
    void csvCaps();
    void csvCellTexts_data();
    void csvCellTexts();
    void xlsxAsOtherProgramsWriteIt();
    void xlsxHostile_data();
    void xlsxHostile();
    void xlsxZipBomb();
    void xlsxFromDisk();
};

namespace {

using Parts = QList<std::pair<QString, QByteArray>>;

// A zip package of these parts, deflated, through libzip.
QByteArray zipOf(const Parts& parts) {
    // Any libzip failure returns an empty array, which readXlsxBytes treats like any other
    // non-workbook input.
    zip_error_t error;
    zip_error_init(&error);
    // A growable in-memory buffer is the archive's target, so packages are built without touching
    // disk.
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* z = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    if (!z)
        return {};
    // zip_close releases the archive's hold on its source, so this extra reference keeps the
    // buffer alive to read the result. zip_source_free drops it at the end.
    zip_source_keep(target);
    for (const auto& [name, bytes] : parts) {
        // With freep 0 the source borrows the part's bytes. libzip reads them during zip_close,
        // while parts is still alive.
        zip_source_t* s = zip_source_buffer(z, bytes.constData(), zip_uint64_t(bytes.size()), 0);
        const zip_int64_t i = zip_file_add(z, name.toUtf8().constData(), s, ZIP_FL_ENC_UTF_8);
        // Deflate level 9 packs repetitive parts, such as the padding in xlsxZipBomb, very
        // densely.
        zip_set_file_compression(z, zip_uint64_t(i), ZIP_CM_DEFLATE, 9);
    }
    if (zip_close(z) != 0)
        return {};
    QByteArray out;
    zip_stat_t st;
    // After zip_close the buffer holds the finished archive; stat gives its size and one read
    // copies it out.
    if (zip_source_stat(target, &st) == 0 && zip_source_open(target) == 0) {
        out.resize(qsizetype(st.size));
        zip_source_read(target, out.data(), st.size);
        zip_source_close(target);
    }
    zip_source_free(target);
    return out;
}

const QByteArray kRels = R"(<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>
</Relationships>)";

// The first sheet, bound to rId7, is the one the tests expect to be read; the second, bound to
// rId8, holds a cell that must never appear.
const QByteArray kWorkbook = R"(<?xml version="1.0" encoding="UTF-8"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">
<sheets><sheet name="会员" sheetId="1" r:id="rId7"/><sheet name="其他" sheetId="2" r:id="rId8"/></sheets></workbook>)";

// rId8 comes first with a relative target, and rId7 has an absolute one from the package root. The
// reader must resolve both forms and match sheets by Id, not by order.
const QByteArray kWorkbookRels = R"(<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId8" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/other.xml"/>
<Relationship Id="rId7" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/members.xml"/>
<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>
<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>
</Relationships>)";

// Style 0 plain, 1 bold text, 2 a built-in date, 3 a custom date-time, 4 a custom number.
const QByteArray kStyles = R"(<?xml version="1.0" encoding="UTF-8"?>
<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">
<numFmts count="2"><numFmt numFmtId="164" formatCode="yyyy&quot;年&quot;m&quot;月&quot;d&quot;日&quot; hh:mm"/><numFmt numFmtId="165" formatCode="&quot;¥&quot;#,##0.00"/></numFmts>
<fonts count="2"><font><sz val="11"/></font><font><b/><sz val="11"/></font></fonts>
<cellStyleXfs count="1"><xf numFmtId="14" fontId="1"/></cellStyleXfs>
<cellXfs count="5"><xf numFmtId="0" fontId="0"/><xf numFmtId="49" fontId="1"/><xf numFmtId="14" fontId="0"/><xf numFmtId="164" fontId="0"/><xf numFmtId="165" fontId="0"/></cellXfs>
</styleSheet>)";

// Index 2 is rich text in two runs plus a phonetic run (rPh) whose text must not join the cell,
// and xml:space keeps the trailing space of the second run. Index 3 is digits that must keep their
// leading zeros.
const QByteArray kShared = R"(<?xml version="1.0" encoding="UTF-8"?>
<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="4" uniqueCount="4">
<si><t>会员卡号</t></si><si><t>会员姓名</t></si>
<si><r><rPr><b/></rPr><t>张</t></r><r><t xml:space="preserve">三 </t></r><rPh sb="0" eb="1"><t>ZHANG</t></rPh></si>
<si><t>000123</t></si></sst>)";

// before is inserted ahead of sheetData, the place where sheetViews and cols sit in a worksheet.
QByteArray sheetXml(const QByteArray& rows, const QByteArray& before = {}) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" +
           before + "<sheetData>" + rows + "</sheetData></worksheet>";
}

// Every package shares the same workbook, styles and shared strings; only the member sheet changes
// from test to test.
Parts workbookWith(const QByteArray& sheet) {
    return {{"[Content_Types].xml", "<Types/>"},
            {"_rels/.rels", kRels},
            {"xl/workbook.xml", kWorkbook},
            {"xl/_rels/workbook.xml.rels", kWorkbookRels},
            {"xl/styles.xml", kStyles},
            {"xl/sharedStrings.xml", kShared},
            {"xl/worksheets/other.xml",
             sheetXml(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>wrong sheet</t></is></c></row>)")},
            {"xl/worksheets/members.xml", sheet}};
}

QStringList texts(const QList<Cell>& row) {
    QStringList out;
    for (const Cell& c : row)
        out.append(c.text);
    return out;
}

// The fixed seed makes the garbage identical on every run. n is a multiple of 4 in each use, so n
// / 4 words fill the whole array.
QByteArray randomBytes(qsizetype n, quint32 seed) {
    QByteArray out(n, Qt::Uninitialized);
    QRandomGenerator g(seed);
    g.fillRange(reinterpret_cast<quint32*>(out.data()), n / 4);
    return out;
}

} // namespace

void TestSheetReaders::csv_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<CsvError>("error");
    QTest::addColumn<CsvEncoding>("encoding");
    QTest::addColumn<QList<QStringList>>("rows");
    const QByteArray utf8 = QStringLiteral("卡号,姓名\r\n001,张三\r\n").toUtf8();
    const QList<QStringList> members = {{"卡号", "姓名"}, {"001", "张三"}};
    // This row and the next decode to the same rows but report different encodings.
    QTest::newRow("UTF-8 with mark") << "\xEF\xBB\xBF" + utf8 << CsvError::None << CsvEncoding::Utf8WithMark
                                     << members;
    QTest::newRow("UTF-8 without mark") << utf8 << CsvError::None << CsvEncoding::Utf8 << members;
    // The same text in GBK has no mark and must be recognised from its bytes.
    QTest::newRow("GBK") << toGbk(QStringLiteral("卡号,姓名\r\n001,张三\r\n")) << CsvError::None
                         << CsvEncoding::Gbk << members;
    // LF and a lone CR both end a line, and a last line without an end still counts.
    QTest::newRow("LF and CR line ends, no last line end")
        << QByteArray("a,b\n1,2\r3,4") << CsvError::None << CsvEncoding::Utf8
        << QList<QStringList>{{"a", "b"}, {"1", "2"}, {"3", "4"}};
    // Inside quotes, commas and line breaks are data and a doubled quote is one quote; the
    // embedded CRLF is kept as it is.
    QTest::newRow("quoted comma, quote and line break")
        << QByteArray("a,b\r\n\"x,y\",\"say \"\"hi\"\"\r\nthere\"\r\n") << CsvError::None << CsvEncoding::Utf8
        << QList<QStringList>{{"a", "b"}, {"x,y", "say \"hi\"\r\nthere"}};
    // Blank lines and lines of only empty fields are dropped, but a row with one filled field
    // keeps its trailing empty field.
    QTest::newRow("blank lines and empty rows left out")
        << QByteArray("a,b\r\n\r\n,,\r\n1,\r\n\r\n") << CsvError::None << CsvEncoding::Utf8
        << QList<QStringList>{{"a", "b"}, {"1", ""}};
    QTest::newRow("empty file") << QByteArray() << CsvError::None << CsvEncoding::Utf8
                                << QList<QStringList>{};
    // A file holding only the mark still reports Utf8WithMark, with no rows.
    QTest::newRow("mark alone") << QByteArray("\xEF\xBB\xBF") << CsvError::None << CsvEncoding::Utf8WithMark
                                << QList<QStringList>{};
    // An unclosed quote gives Malformed and no rows at all, not even the rows before it.
    QTest::newRow("quote never closed")
        << QByteArray("a,\"b\r\n1,2\r\n") << CsvError::Malformed << CsvEncoding::Utf8 << QList<QStringList>{};
    // The explicit length of 11 keeps the NUL and the bytes after it in the array.
    QTest::newRow("NUL bytes") << QByteArray("a,b\r\n1\0,2\r\n", 11) << CsvError::NotText << CsvEncoding::Utf8
                               << QList<QStringList>{};
    // When the bytes fit neither decoding, the encoding field still reads Gbk, as in the garbage
    // row below.
    QTest::newRow("neither UTF-8 nor GBK")
        << QByteArray("a,\x81\x20\xFF\r\n") << CsvError::NotText << CsvEncoding::Gbk << QList<QStringList>{};
    // After a mark, invalid UTF-8 is NotText and the encoding stays Utf8WithMark.
    QTest::newRow("mark, then not UTF-8") << QByteArray("\xEF\xBB\xBF\xC4\xE3") << CsvError::NotText
                                          << CsvEncoding::Utf8WithMark << QList<QStringList>{};
    // 10 << 20 is 10 MiB of seeded random bytes.
    QTest::newRow("10 MB of garbage")
        << randomBytes(10 << 20, 7) << CsvError::NotText << CsvEncoding::Gbk << QList<QStringList>{};
}

void TestSheetReaders::csv() {
    QFETCH(QByteArray, bytes);
    QFETCH(CsvError, error);
    QFETCH(CsvEncoding, encoding);
    QFETCH(QList<QStringList>, rows);
    const CsvRead read = readCsvBytes(bytes);
    QCOMPARE(read.error, error);
    QCOMPARE(read.encoding, encoding);
    QCOMPARE(read.rows, rows);
    // csvErrorText is empty only for None, so every error has a message.
    QCOMPARE(csvErrorText(read.error).isEmpty(), error == CsvError::None);
}

void TestSheetReaders::csvCaps() {
    CsvLimits l;
    // The caps are 3 rows, 3 columns, 5 characters a field and 100 bytes. Each pair of checks
    // below sits at one cap and then one past it.
    l.maxRows = 3;
    l.maxColumns = 3;
    l.maxFieldLength = 5;
    l.maxFileBytes = 100;
    QCOMPARE(readCsvBytes("a\r\nb\r\nc\r\n", l).rows.size(), 3);
    QCOMPARE(readCsvBytes("a\r\nb\r\nc\r\nd\r\n", l).error, CsvError::TooLarge);
    QCOMPARE(readCsvBytes("a,b,c\r\n", l).error, CsvError::None);
    QCOMPARE(readCsvBytes("a,b,c,d\r\n", l).error, CsvError::TooLarge);
    QCOMPARE(readCsvBytes("abcde\r\n", l).error, CsvError::None);
    // A 6-character quoted field is TooLarge even though its quote never closes, so the field cap
    // takes precedence over Malformed.
    QCOMPARE(readCsvBytes("\"abcdef", l).error, CsvError::TooLarge);
    QCOMPARE(readCsvBytes(QByteArray(101, 'a'), l).error, CsvError::TooLarge);
    // Going over the byte cap leaves no rows at all.
    QVERIFY(readCsvBytes(QByteArray(101, 'a'), l).rows.isEmpty());
}

void TestSheetReaders::csvCellTexts_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    // A field of the form ="..." gives the text between the quotes, so digits keep their leading
    // zeros.
    QTest::newRow("kept as text") << "=\"000123\""
                                  << "000123";
    QTest::newRow("kept as text, empty") << "=\"\""
                                         << "";
    // A leading apostrophe is dropped only before a character that would start a formula, such as
    // = or -; before other text it is kept.
    QTest::newRow("formula guard") << "'=SUM(A1)"
                                   << "=SUM(A1)";
    QTest::newRow("guard before minus") << "'-a"
                                        << "-a";
    QTest::newRow("an apostrophe of the text") << "'abc"
                                               << "'abc";
    // An unwrapped formula is passed through unchanged as text.
    QTest::newRow("a real formula stays") << "=1+2"
                                          << "=1+2";
    // With a quote inside, the field is not one wrapped text and stays as it is.
    QTest::newRow("quote inside") << "=\"a\"b\""
                                  << "=\"a\"b\"";
    QTest::newRow("plain") << "张三"
                           << "张三";
}

void TestSheetReaders::csvCellTexts() {
    QFETCH(QString, field);
    QFETCH(QString, text);
    QCOMPARE(csvCellText(field), text);
}

void TestSheetReaders::xlsxAsOtherProgramsWriteIt() {
    // Shared strings with rich text and a reading aid, inline strings, numbers, a boolean, an
    // error, dates by built-in and custom formats, rows and cells skipped, a frozen header.
    const QByteArray rows = R"(
<row r="1"><c r="A1" t="s" s="1"><v>0</v></c><c r="B1" t="s" s="1"><v>1</v></c></row>
<row r="2"><c r="A2" t="s"><v>3</v></c><c r="B2" t="s"><v>2</v></c><c r="C2"><v>13800138000</v></c>
  <c r="D2" s="4"><v>12.300000000000001</v></c><c r="E2" s="2"><v>43164</v></c><c r="F2" s="3"><v>43164.5</v></c></row>
<row r="4"><c r="B4" t="inlineStr"><is><t>李四</t></is></c><c r="C4" t="b"><v>1</v></c><c r="D4" t="e"><v>#DIV/0!</v></c>
  <c r="E4" t="str"><f>A1</f><v>会员卡号</v></c><c r="F4" t="d"><v>2018-03-05T10:30:00</v></c></row>
<row r="5"><c r="A5" s="1"/></row>)";
    // One frozen header row, a width of 12.5 for columns 1 and 2, no entry for column 3, and a
    // width of 9 from column 4 up to 16384.
    const QByteArray before =
        R"(<sheetViews><sheetView><pane ySplit="1" topLeftCell="A2" state="frozen"/></sheetView></sheetViews>
<cols><col min="1" max="2" width="12.5" customWidth="1"/><col min="4" max="16384" width="9"/></cols>)";
    const XlsxRead read = readXlsxBytes(zipOf(workbookWith(sheetXml(rows, before))));
    QCOMPARE(read.error, XlsxError::None);
    const Sheet& s = read.sheet;
    QCOMPARE(s.rows.size(), 4); // the formatted, empty fifth row is no row
    QCOMPARE(texts(s.rows[0]), (QStringList{"会员卡号", "会员姓名"}));
    QVERIFY(s.rows[0][0].bold && s.rows[0][1].bold);
    // Shared index 3 keeps its zeros, and the rich runs join without the phonetic text.
    // 12.300000000000001 prints as 12.3, 43164 under built-in format 14 is a date, and 43164.5
    // under the custom format is noon of that day.
    QCOMPARE(texts(s.rows[1]),
             (QStringList{"000123", "张三 ", "13800138000", "12.3", "2018-03-05", "2018-03-05 12:00:00"}));
    QCOMPARE(s.rows[1][0].kind, Cell::Text);
    QVERIFY(!s.rows[1][0].bold);
    QCOMPARE(s.rows[1][2].kind, Cell::Number);
    // The 11-digit number stays exact as a double and prints without an exponent.
    QCOMPARE(s.rows[1][2].number, 13800138000.0);
    QCOMPARE(s.rows[1][3].kind, Cell::Number);
    QCOMPARE(s.rows[1][4].kind, Cell::DateTime);
    QCOMPARE(s.rows[1][5].kind, Cell::DateTime);
    // Row 3 is absent from the XML but still appears, empty, so row positions follow the r
    // attributes.
    QVERIFY(s.rows[2].isEmpty());
    // The missing A4 comes back as an Empty cell, so B4 lands in the second place. A boolean
    // prints as 1, an error as its code, a formula string as its cached value, and a t="d" ISO
    // value as a date and time.
    QCOMPARE(texts(s.rows[3]), (QStringList{"", "李四", "1", "#DIV/0!", "会员卡号", "2018-03-05 10:30:00"}));
    QCOMPARE(s.rows[3][0].kind, Cell::Empty);
    QCOMPARE(s.rows[3][2].kind, Cell::Boolean);
    QCOMPARE(s.rows[3][3].kind, Cell::Error);
    QCOMPARE(s.frozenRows, 1);
    QCOMPARE(s.columnWidths.size(), 256); // the open range is cut at the column cap
    // Column 3 has no width entry and reads 0.
    QCOMPARE(s.columnWidths.mid(0, 4), (QList<double>{12.5, 12.5, 0, 9}));
}

void TestSheetReaders::xlsxHostile_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<XlsxError>("error");
    const QByteArray oneCell = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>x</t></is></c></row>)";
    // Replaces the bytes of one named part and packs the rest of the package as built.
    auto with = [](Parts parts, const QString& name, const QByteArray& bytes) {
        for (auto& [n, b] : parts)
            if (n == name)
                b = bytes;
        return zipOf(parts);
    };
    // Anything that is not a zip holding a workbook is NotWorkbook, not Malformed.
    QTest::newRow("empty file") << QByteArray() << XlsxError::NotWorkbook;
    QTest::newRow("10 MB of garbage") << randomBytes(10 << 20, 11) << XlsxError::NotWorkbook;
    QTest::newRow("a CSV file named .xlsx")
        << QByteArray("会员卡号,会员姓名\r\n1,张三\r\n") << XlsxError::NotWorkbook;
    QTest::newRow("a zip without a workbook") << zipOf({{"readme.txt", "hello"}}) << XlsxError::NotWorkbook;
    // The control row: the full package with a good sheet reads without error.
    QTest::newRow("sound") << zipOf(workbookWith(sheetXml(oneCell))) << XlsxError::None;
    QTest::newRow("sheet not XML") << zipOf(workbookWith("not xml at all <<<")) << XlsxError::Malformed;
    // 120 characters end inside the sheetData start tag, so the document stops in the middle of an
    // element.
    QTest::newRow("sheet cut short") << zipOf(workbookWith(sheetXml(oneCell).left(120)))
                                     << XlsxError::Malformed;
    // A DOCTYPE that declares entities is refused as Malformed instead of being expanded; here b
    // alone would expand to 100 characters.
    QTest::newRow("entities declared")
        << zipOf(workbookWith(
               R"(<?xml version="1.0"?><!DOCTYPE w [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]><worksheet><sheetData><row><c t="inlineStr"><is><t>&b;&b;&b;</t></is></c></row></sheetData></worksheet>)"))
        << XlsxError::Malformed;
    // Index 4 is one past the four shared strings; the next row tries -1.
    QTest::newRow("shared string out of range")
        << zipOf(workbookWith(sheetXml(R"(<row r="1"><c r="A1" t="s"><v>4</v></c></row>)")))
        << XlsxError::Malformed;
    QTest::newRow("negative shared string")
        << zipOf(workbookWith(sheetXml(R"(<row r="1"><c r="A1" t="s"><v>-1</v></c></row>)")))
        << XlsxError::Malformed;
    // A value with trailing letters is refused, not read as 12.
    QTest::newRow("number that is no number")
        << zipOf(workbookWith(sheetXml(R"(<row r="1"><c r="A1"><v>12abc</v></c></row>)")))
        << XlsxError::Malformed;
    // Row numbers must rise, and a cell's reference must name its own row.
    QTest::newRow("rows out of order")
        << zipOf(workbookWith(sheetXml(R"(<row r="3"/><row r="2"/>)"))) << XlsxError::Malformed;
    QTest::newRow("cell of another row")
        << zipOf(workbookWith(sheetXml(R"(<row r="1"><c r="A2"><v>1</v></c></row>)")))
        << XlsxError::Malformed;
    // Row 2,000,000 lies past the reader's row bound, so the result is TooLarge rather than
    // Malformed.
    QTest::newRow("row beyond the sheet")
        << zipOf(workbookWith(sheetXml(R"(<row r="2000000"><c r="A2000000"><v>1</v></c></row>)")))
        << XlsxError::TooLarge;
    // ZZ is column 702 (26 × 26 + 26), past the 256-column cap that the widths check shows.
    QTest::newRow("column beyond the cap")
        << zipOf(workbookWith(sheetXml(R"(<row r="1"><c r="ZZ1"><v>1</v></c></row>)")))
        << XlsxError::TooLarge;
    Parts many = workbookWith(sheetXml(oneCell));
    // 4,100 empty extra entries push the package past the reader's cap on entries.
    for (int i = 0; i < 4100; ++i)
        many.append({QStringLiteral("pad/%1").arg(i), QByteArray()});
    QTest::newRow("too many entries") << zipOf(many) << XlsxError::TooLarge;
    // A broken styles part fails the whole read, not just the formatting.
    QTest::newRow("styles not XML") << with(workbookWith(sheetXml(oneCell)), "xl/styles.xml", "<styleSheet><")
                                    << XlsxError::Malformed;
}

void TestSheetReaders::xlsxHostile() {
    QFETCH(QByteArray, bytes);
    QFETCH(XlsxError, error);
    const XlsxRead read = readXlsxBytes(bytes);
    QCOMPARE(read.error, error);
    if (error != XlsxError::None)
        QVERIFY(read.sheet.rows.isEmpty());
    QCOMPARE(xlsxErrorText(read.error).isEmpty(), error == XlsxError::None);
}

void TestSheetReaders::xlsxZipBomb() {
    // A sheet that unpacks to 1,000 times its packed size: refused after the first few MiB,
    // whatever the directory declares.
    const QByteArray cell = R"(<row><c t="inlineStr"><is><t>0</t></is></c></row>)";
    // 64 << 20 is 64 MiB of spaces, which level-9 deflate packs below the 1 MiB checked next.
    const QByteArray bomb = zipOf(workbookWith(sheetXml(cell + QByteArray(64 << 20, ' '))));
    QVERIFY(bomb.size() < (1 << 20));
    QCOMPARE(readXlsxBytes(bomb).error, XlsxError::PackedTooDensely);

    // Within the ratio but beyond the cap on one part's size.
    XlsxLimits small;
    // Each cell row is 49 bytes, so 40,000 of them come to 1,960,000 bytes, past the 1 MiB
    // (1,048,576-byte) cap on one part.
    small.maxEntryBytes = 1 << 20;
    QByteArray many;
    for (int i = 0; i < 40000; ++i)
        many += cell;
    QCOMPARE(readXlsxBytes(zipOf(workbookWith(sheetXml(many))), small).error, XlsxError::TooLarge);
    // And beyond the cap on cells.
    XlsxLimits fewCells;
    // 40,000 cells against a 1,000-cell cap. With the default limits the same sheet reads in full,
    // as the next check shows.
    fewCells.maxCells = 1000;
    QCOMPARE(readXlsxBytes(zipOf(workbookWith(sheetXml(many))), fewCells).error, XlsxError::TooLarge);
    // Rows without r attributes count up one at a time, which gives 40,000 rows.
    QCOMPARE(readXlsxBytes(zipOf(workbookWith(sheetXml(many)))).sheet.rows.size(), 40000);
}

void TestSheetReaders::xlsxFromDisk() {
    TempRunDir dir;
    const QString path = dir.file(QStringLiteral("会员.xlsx"));
    QVERIFY(test::writeBytes(
        path, zipOf(workbookWith(sheetXml(R"(<row><c t="inlineStr"><is><t>1</t></is></c></row>)")))));
    // value(0) yields an empty row, and so an empty list, if nothing was read, so the comparison
    // fails instead of crashing.
    QCOMPARE(texts(readXlsx(path).sheet.rows.value(0)), QStringList{"1"});
    // A missing file and a folder both report Unreadable, for xlsx and for CSV alike.
    QCOMPARE(readXlsx(dir.file(QStringLiteral("无.xlsx"))).error, XlsxError::Unreadable);
    QCOMPARE(readXlsx(dir.path()).error, XlsxError::Unreadable);
    QCOMPARE(readCsv(dir.path()).error, CsvError::Unreadable);
}

QTEST_GUILESS_MAIN(TestSheetReaders)
#include "TestSheetReaders.moc"
