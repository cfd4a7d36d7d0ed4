/*
 * Reads the first worksheet of an .xlsx package held in memory into a Sheet, under the limits in
 * XlsxLimits. Package opens the zip with libzip and reads the parts in a fixed order. The root and
 * workbook relationships locate the workbook, its first sheet, the styles and the shared strings;
 * the styles then become a list of date and bold flags, and the shared strings a list of texts.
 * The sheet is read last, and its cells refer back to both lists by index. Each part is streamed
 * through an XmlPart, which unpacks it in 64 KiB pieces and charges every byte to one Budget
 * shared by the whole package, so the limits hold across parts.
 */
#include "text/XlsxReader.h"

#include "text/Numbers.h"
#include "text/SafeFile.h"

#include <QDateTime>
#include <QHash>
#include <QXmlStreamReader>

#include <zip.h>

#include <cmath>
#include <memory>

namespace quorvel::sheets {

namespace {

// What the parts read so far have cost; shared by every part of one package.
struct Budget {
    const XlsxLimits& limits;
    // Unpacked bytes charged so far across all parts, including what the current part has already
    // been fed.
    qint64 total = 0;
};

// zip_discard closes the archive without writing anything back, which suits an archive opened
// read-only.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// One XML part of the package, unpacked a piece at a time into the reader as it asks for more.
class XmlPart {
  public:
    // A part that fails here keeps no open file, so its first next() returns Invalid and the
    // caller sees error().
    XmlPart(zip_t* zip, zip_int64_t index, Budget& budget) : m_budget(budget) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip, zip_uint64_t(index), 0, &st) != 0) {
            m_error = XlsxError::Malformed;
            return;
        }
        // Compressed size, used only by the ratio check. It is 0 when the directory does not give
        // one, and the check then treats it as 1.
        m_packed = (st.valid & ZIP_STAT_COMP_SIZE) ? qint64(st.comp_size) : 0;
        // The sizes the directory declares are checked first; what is unpacked is counted too,
        // since a hostile directory may declare anything.
        if ((st.valid & ZIP_STAT_SIZE) && !withinCaps(qint64(st.size)))
            return;
        m_file.reset(zip_fopen_index(zip, zip_uint64_t(index), 0));
        if (!m_file)
            m_error = XlsxError::Malformed;
    }

    // Filled only through feed(); callers read names and attributes from it after next().
    QXmlStreamReader xml;

    bool failed() const { return m_error != XlsxError::None; }
    XlsxError error() const { return m_error; }

    // The next token, fed as needed; Invalid at the end of the part and after any failure.
    QXmlStreamReader::TokenType next() {
        for (;;) {
            if (failed() || xml.tokenType() == QXmlStreamReader::EndDocument)
                return QXmlStreamReader::Invalid;
            const QXmlStreamReader::TokenType token = xml.readNext();
            if (token == QXmlStreamReader::DTD) {
                // No part of a workbook declares entities; refusing them refuses their expansion.
                m_error = XlsxError::Malformed;
                return QXmlStreamReader::Invalid;
            }
            if (token != QXmlStreamReader::Invalid)
                return token;
            // A premature end just means the reader needs more data, unless the part has already
            // ended, in which case the XML is cut short.
            if (xml.error() != QXmlStreamReader::PrematureEndOfDocumentError || m_ended) {
                m_error = XlsxError::Malformed;
                return QXmlStreamReader::Invalid;
            }
            feed();
        }
    }

    // Reads to the end of the part; false when it did not read as XML.
    bool finish() {
        // Drains the remaining tokens so the whole part is checked as well-formed and charged to
        // the budget, even after the caller has found what it wanted.
        while (next() != QXmlStreamReader::Invalid) {
        }
        return !failed() && xml.tokenType() == QXmlStreamReader::EndDocument;
    }

    // The text up to the end of the current element (nested elements' text included).
    QString elementText() {
        QString text;
        // Starts inside the current element, so the loop ends on its matching end tag. An Invalid
        // token returns whatever text was gathered, and the caller sees failed().
        int depth = 1;
        while (depth > 0) {
            switch (next()) {
            case QXmlStreamReader::StartElement:
                ++depth;
                break;
            case QXmlStreamReader::EndElement:
                --depth;
                break;
            case QXmlStreamReader::Characters:
                text += xml.text();
                break;
            case QXmlStreamReader::Invalid:
                return text;
            default:
                break;
            }
        }
        return text;
    }

  private:
    // Each part counts against maxEntryBytes on its own, and against maxTotalBytes together with
    // all earlier parts. The total minus m_read plus unpacked swaps this part's running count for
    // the size being tested: from the constructor that is the declared size, from feed() the bytes
    // read so far.
    bool withinCaps(qint64 unpacked) {
        const XlsxLimits& l = m_budget.limits;
        if (unpacked > l.maxEntryBytes || m_budget.total - m_read + unpacked > l.maxTotalBytes) {
            m_error = XlsxError::TooLarge;
            return false;
        }
        // The ratio is only checked above 4 MiB. For example, with maxRatio 100, a 10 KB packed
        // part may unpack to 4 MiB but no further.
        if (unpacked > (qint64(4) << 20) &&
            double(unpacked) > double(std::max<qint64>(m_packed, 1)) * l.maxRatio) {
            m_error = XlsxError::PackedTooDensely;
            return false;
        }
        return true;
    }

    void feed() {
        char buffer[1 << 16];
        const zip_int64_t n = zip_fread(m_file.get(), buffer, sizeof buffer);
        if (n < 0) {
            m_error = XlsxError::Malformed;
            return;
        }
        // The end of the entry only marks m_ended; next() then reports a cut-off document if the
        // XML still wanted more.
        if (n == 0) {
            m_ended = true;
            return;
        }
        // Bytes are counted before they reach the reader, so a part that exceeds a cap is stopped
        // before its excess is parsed.
        m_read += n;
        m_budget.total += n;
        if (!withinCaps(m_read))
            return;
        xml.addData(QByteArray(buffer, qsizetype(n)));
    }

    Budget& m_budget;
    std::unique_ptr<zip_file_t, FileCloser> m_file;
    qint64 m_packed = 0;
    qint64 m_read = 0;
    bool m_ended = false;
    XlsxError m_error = XlsxError::None;
};

// An attribute that is present but empty counts as true, matching "1" and "true"; anything else is
// false.
bool isTrue(QStringView v) {
    return v.isEmpty() || v == u"1" || v == u"true";
}

// Built-in number formats that show dates or times.
bool isDateFormatId(int id) {
    // Ranges of built-in numFmtId values treated as dates; a custom format with one of these ids
    // is decided by its code instead.
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
           (id >= 50 && id <= 58);
}

// A custom format shows a date or time when, outside quoted text, escapes and [colour]/[locale]
// sections, it holds a date or time letter.
bool isDateFormatCode(const QString& code) {
    // For example "yyyy-mm-dd" and "[h]:mm" are dates, while "General", "0.00", "[Red]0" and
    // "\"d\"0" are not: the d sits in quotes and the bracket holds a colour.
    bool quoted = false;
    int bracket = 0;
    for (qsizetype i = 0; i < code.size(); ++i) {
        const QChar c = code[i];
        if (quoted) {
            quoted = c != u'"';
            continue;
        }
        if (c == u'"') {
            quoted = true;
        } else if (c == u'\\' || c == u'_' || c == u'*') {
            // Backslash escapes the next character, _ pads to its width and * repeats it; in every
            // case that next character is skipped.
            ++i;
        } else if (c == u'[') {
            // [h], [mm], [ss]: elapsed time.
            const qsizetype end = code.indexOf(u']', i);
            const QString inside = end > i ? code.mid(i + 1, end - i - 1).toLower() : QString();
            if (!inside.isEmpty() && (inside[0] == u'h' || inside[0] == u'm' || inside[0] == u's') &&
                inside.count(inside[0]) == inside.size())
                return true;
            // Any other bracketed section, such as a colour or locale, is skipped until its
            // closing bracket.
            ++bracket;
        } else if (c == u']') {
            bracket = std::max(0, bracket - 1);
        } else if (bracket == 0) {
            const QChar l = c.toLower();
            // m counts as a date letter whether it means months or minutes; either way the format
            // shows a date or time.
            if (l == u'y' || l == u'd' || l == u'h' || l == u's' || l == u'm')
                return true;
        }
    }
    return false;
}

struct Style {
    bool date = false;
    bool bold = false;
};

// "A1" → column 0, row 0; false when it is not a cell reference in range.
bool parseReference(QStringView ref, int* column, int* row) {
    // Only capital letters then digits are accepted, so "$A$1" and "a1" fail. "AA10" gives column
    // 1*26+1 = 27, so index 26, and row index 9.
    qsizetype i = 0;
    qint64 col = 0;
    while (i < ref.size() && ref[i] >= u'A' && ref[i] <= u'Z' && col <= 1'000'000)
        col = col * 26 + (ref[i++].unicode() - u'A' + 1);
    qint64 r = 0;
    const qsizetype digits = i;
    while (i < ref.size() && ref[i] >= u'0' && ref[i] <= u'9' && r <= 100'000'000)
        r = r * 10 + (ref[i++].unicode() - u'0');
    // Rejects no letters, no digits, trailing text, row 0, and values past the bounds. The loops
    // stop at those bounds, so they cannot overflow.
    if (col == 0 || i != ref.size() || i == digits || r == 0 || col > 1'000'000 || r > 100'000'000)
        return false;
    *column = int(col - 1);
    *row = int(r - 1);
    return true;
}

// Resolves a relationship target against the folder of the part that names it. Base
// "xl/worksheets/" with "../media/a.png" gives "xl/media/a.png", and "/xl/styles.xml" gives
// "xl/styles.xml". A ".." above the root is dropped.
QString joinPath(const QString& base, const QString& target) {
    QStringList parts;
    const QString whole = target.startsWith(u'/') ? target.mid(1) : base + target;
    for (const QString& p : whole.split(u'/', Qt::SkipEmptyParts)) {
        if (p == u"..") {
            if (!parts.isEmpty())
                parts.removeLast();
        } else if (p != u".") {
            parts.append(p);
        }
    }
    return parts.join(u'/');
}

class Package {
  public:
    // Only a reference is kept, and the zip source below reads the same memory, so bytes must
    // outlive the Package.
    Package(const QByteArray& bytes, const XlsxLimits& limits) : m_bytes(bytes), m_budget{limits} {}

    // The steps run in dependency order, since cells index into the styles and shared strings, and
    // each step runs only if all before it succeeded.
    XlsxRead read() {
        XlsxRead out;
        out.error = open();
        if (out.error == XlsxError::None)
            out.error = readWorkbook();
        if (out.error == XlsxError::None)
            out.error = readStyles();
        if (out.error == XlsxError::None)
            out.error = readSharedStrings();
        if (out.error == XlsxError::None)
            out.error = readSheet(&out.sheet);
        // A failure anywhere leaves no partial sheet.
        if (out.error != XlsxError::None)
            out.sheet = {};
        return out;
    }

  private:
    XlsxError open() {
        zip_error_t error;
        zip_error_init(&error);
        // With freep 0 the source does not own or copy the bytes.
        zip_source_t* source =
            zip_source_buffer_create(m_bytes.constData(), zip_uint64_t(m_bytes.size()), 0, &error);
        if (!source) {
            zip_error_fini(&error);
            return XlsxError::NotWorkbook;
        }
        // libzip takes the source only when the open succeeds, so a failed open must free it here.
        m_zip.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
        zip_error_fini(&error);
        if (!m_zip) {
            zip_source_free(source);
            return XlsxError::NotWorkbook;
        }
        const zip_int64_t entries = zip_get_num_entries(m_zip.get(), 0);
        // A negative count means the directory could not be read; too many entries is TooLarge
        // rather than NotWorkbook.
        if (entries < 0 || entries > m_budget.limits.maxEntries)
            return entries < 0 ? XlsxError::NotWorkbook : XlsxError::TooLarge;
        return XlsxError::None;
    }

    // Tries the exact name first and then ignores case, since packages differ in the case of their
    // part names.
    zip_int64_t locate(const QString& name) const {
        if (name.isEmpty())
            return -1;
        const QByteArray n = name.toUtf8();
        zip_int64_t i = zip_name_locate(m_zip.get(), n.constData(), 0);
        if (i < 0)
            i = zip_name_locate(m_zip.get(), n.constData(), ZIP_FL_NOCASE);
        return i;
    }

    // Relationship id → (type, target) of a part's relationships, targets resolved from base.
    XlsxError readRelationships(const QString& relsName, const QString& base,
                                QHash<QString, std::pair<QString, QString>>* out) {
        const zip_int64_t index = locate(relsName);
        // A package without this relationships part is not an error; the callers fall back to
        // default part names.
        if (index < 0)
            return XlsxError::None;
        XmlPart part(m_zip.get(), index, m_budget);
        while (part.next() != QXmlStreamReader::Invalid) {
            if (part.xml.isStartElement() && part.xml.name() == u"Relationship") {
                if (out->size() >= m_budget.limits.maxEntries)
                    return XlsxError::TooLarge;
                const auto a = part.xml.attributes();
                const QString mode = a.value(QLatin1String("TargetMode")).toString();
                // External targets are not parts of the package and are left out.
                if (mode.compare(u"External", Qt::CaseInsensitive) != 0)
                    out->insert(a.value(QLatin1String("Id")).toString(),
                                {a.value(QLatin1String("Type")).toString(),
                                 joinPath(base, a.value(QLatin1String("Target")).toString())});
            }
        }
        // finish() reads the rest of the part so that trailing damage is still caught; a part that
        // stopped without its own error is Malformed.
        return part.finish()                     ? XlsxError::None
               : part.error() == XlsxError::None ? XlsxError::Malformed
                                                 : part.error();
    }

    // Turns a failed part into an error, using Malformed when the XML stopped without the part
    // recording a reason.
    static XlsxError failure(const XmlPart& part) {
        return part.error() == XlsxError::None ? XlsxError::Malformed : part.error();
    }

    XlsxError readWorkbook() {
        QHash<QString, std::pair<QString, QString>> rootRels;
        if (XlsxError e = readRelationships(QStringLiteral("_rels/.rels"), QString(), &rootRels);
            e != XlsxError::None)
            return e;
        // Used when the root relationships name no officeDocument.
        QString workbook = QStringLiteral("xl/workbook.xml");
        for (const auto& [type, target] : std::as_const(rootRels))
            if (type.endsWith(u"/officeDocument"))
                workbook = target;
        const zip_int64_t index = locate(workbook);
        if (index < 0)
            return XlsxError::NotWorkbook;
        const qsizetype slash = workbook.lastIndexOf(u'/');
        // The workbook's folder, such as "xl/", against which its own relationship targets are
        // resolved.
        const QString base = slash >= 0 ? workbook.left(slash + 1) : QString();
        QString firstSheetId;
        {
            XmlPart part(m_zip.get(), index, m_budget);
            while (part.next() != QXmlStreamReader::Invalid) {
                if (!part.xml.isStartElement())
                    continue;
                const auto a = part.xml.attributes();
                // workbookPr without date1904 leaves serials counted from the 1900 base.
                if (part.xml.name() == u"workbookPr")
                    m_date1904 = a.hasAttribute(QLatin1String("date1904")) &&
                                 isTrue(a.value(QLatin1String("date1904")));
                else if (part.xml.name() == u"sheet" && firstSheetId.isEmpty())
                    for (const QXmlStreamAttribute& attr : a)
                        if (attr.name() == u"id")
                            firstSheetId = attr.value().toString();
            }
            if (!part.finish())
                return failure(part);
        }
        // For "xl/workbook.xml" this is "xl/_rels/workbook.xml.rels".
        const QString relsName =
            base + QStringLiteral("_rels/") + workbook.mid(slash + 1) + QStringLiteral(".rels");
        QHash<QString, std::pair<QString, QString>> rels;
        if (XlsxError e = readRelationships(relsName, base, &rels); e != XlsxError::None)
            return e;
        m_sheet = rels.value(firstSheetId).second;
        for (const auto& [type, target] : std::as_const(rels)) {
            if (type.endsWith(u"/sharedStrings"))
                m_sharedStrings = target;
            else if (type.endsWith(u"/styles"))
                m_styles = target;
        }
        // A missing or unresolved first-sheet relationship falls back to the usual sheet1 path;
        // only a sheet that still cannot be found fails the read.
        if (m_sheet.isEmpty() || locate(m_sheet) < 0)
            m_sheet = base + QStringLiteral("worksheets/sheet1.xml");
        if (m_sharedStrings.isEmpty())
            m_sharedStrings = base + QStringLiteral("sharedStrings.xml");
        if (m_styles.isEmpty())
            m_styles = base + QStringLiteral("styles.xml");
        return locate(m_sheet) < 0 ? XlsxError::NotWorkbook : XlsxError::None;
    }

    XlsxError readStyles() {
        const zip_int64_t index = locate(m_styles);
        if (index < 0)
            return XlsxError::None;
        XmlPart part(m_zip.get(), index, m_budget);
        // numFmtId → whether that custom format shows a date; it takes precedence over the
        // built-in id table.
        QHash<int, bool> customDate;
        QList<bool> fontBold;
        QString section;
        // Set while inside a <font> of <fonts>, so that a <b> marks the font being collected.
        bool inFont = false;
        while (part.next() != QXmlStreamReader::Invalid) {
            const QStringView name = part.xml.name();
            if (part.xml.isEndElement()) {
                if (name == u"font")
                    inFont = false;
                else if (name == u"numFmts" || name == u"fonts" || name == u"cellXfs")
                    section.clear();
                continue;
            }
            if (!part.xml.isStartElement())
                continue;
            const auto a = part.xml.attributes();
            // section records which list is being read, so <xf> entries of cellStyleXfs and fonts
            // outside <fonts> are ignored.
            if (name == u"numFmts" || name == u"fonts" || name == u"cellXfs") {
                section = name.toString();
            } else if (section == u"numFmts" && name == u"numFmt") {
                if (customDate.size() >= m_budget.limits.maxEntries)
                    return XlsxError::TooLarge;
                customDate.insert(a.value(QLatin1String("numFmtId")).toInt(),
                                  isDateFormatCode(a.value(QLatin1String("formatCode")).toString()));
            } else if (section == u"fonts" && name == u"font") {
                if (fontBold.size() >= 65536)
                    return XlsxError::TooLarge;
                fontBold.append(false);
                inFont = true;
            } else if (inFont && name == u"b") {
                // A <b> without val is bold; with val it follows isTrue.
                fontBold.last() =
                    !a.hasAttribute(QLatin1String("val")) || isTrue(a.value(QLatin1String("val")));
            } else if (section == u"cellXfs" && name == u"xf") {
                // Positions in m_styleList are the style indexes that cells give in their s
                // attribute.
                if (m_styleList.size() >= 65536)
                    return XlsxError::TooLarge;
                const int format = a.value(QLatin1String("numFmtId")).toInt();
                const int font = a.value(QLatin1String("fontId")).toInt();
                // An xf with numFmtId 14 and fontId 2 becomes {date, bold if font 2 had <b>}; an
                // out-of-range font is not bold.
                m_styleList.append(
                    {customDate.contains(format) ? customDate.value(format) : isDateFormatId(format),
                     font >= 0 && font < fontBold.size() && fontBold[font]});
            }
        }
        return part.finish() ? XlsxError::None : failure(part);
    }

    XlsxError readSharedStrings() {
        const zip_int64_t index = locate(m_sharedStrings);
        if (index < 0)
            return XlsxError::None;
        XmlPart part(m_zip.get(), index, m_budget);
        QString current;
        bool inItem = false;
        // A nesting count rather than a flag, so the text runs inside phonetic sections are left
        // out of the string.
        int phonetic = 0;
        while (part.next() != QXmlStreamReader::Invalid) {
            const QStringView name = part.xml.name();
            if (part.xml.isStartElement()) {
                if (name == u"si") {
                    inItem = true;
                    current.clear();
                } else if (name == u"rPh") {
                    ++phonetic; // the reading aid above the text, not the text
                } else if (name == u"t" && inItem && phonetic == 0) {
                    // Rich text splits a string into several runs, each with its own <t>; their
                    // texts are joined in order.
                    current += part.elementText();
                }
            } else if (part.xml.isEndElement()) {
                if (name == u"rPh") {
                    --phonetic;
                } else if (name == u"si") {
                    // Each <si> ends as one entry, even an empty one, so entry positions match the
                    // indexes that cells use.
                    if (m_strings.size() >= m_budget.limits.maxSharedStrings)
                        return XlsxError::TooLarge;
                    m_strings.append(current);
                    inItem = false;
                }
            }
        }
        return part.finish() ? XlsxError::None : failure(part);
    }

    // Serial 1.5 on the 1900 base is 1899-12-30 plus one day plus 43200 seconds: "1899-12-31
    // 12:00:00". A whole number prints as the date only.
    QString dateTimeText(double serial) const {
        const QDate epoch = m_date1904 ? QDate(1904, 1, 1) : QDate(1899, 12, 30);
        const double days = std::floor(serial);
        // Rounding to whole seconds may carry a fraction close to 1 into the next day through
        // addSecs.
        const qint64 seconds = qint64(std::llround((serial - days) * 86400.0));
        QDateTime t(epoch.addDays(qint64(days)), QTime(0, 0));
        t = t.addSecs(seconds);
        return seconds == 0 ? t.date().toString(QStringLiteral("yyyy-MM-dd"))
                            : t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }

    // The value of the <c> element just started, its attributes given.
    XlsxError readCell(XmlPart& part, const QString& type, int styleIndex, Cell* cell) {
        QString value;
        bool haveValue = false;
        // Counts only elements other than <v> and <is>, whose text elementText consumes together
        // with their end tag.
        int depth = 1;
        while (depth > 0) {
            switch (part.next()) {
            case QXmlStreamReader::StartElement:
                if (part.xml.name() == u"v" || part.xml.name() == u"is") {
                    value += part.elementText();
                    haveValue = true;
                } else {
                    ++depth; // a formula and the like: its text is not the value
                }
                break;
            case QXmlStreamReader::EndElement:
                --depth;
                break;
            case QXmlStreamReader::Invalid:
                return failure(part);
            default:
                break;
            }
        }
        // A missing or out-of-range s attribute uses the default style: not a date, not bold.
        const Style style =
            styleIndex >= 0 && styleIndex < m_styleList.size() ? m_styleList[styleIndex] : Style{};
        cell->bold = style.bold;
        // A cell with no value keeps the default kind; readSheet does not store such cells.
        if (!haveValue)
            return XlsxError::None;
        if (type == u"s") {
            bool ok = false;
            const qint64 i = value.trimmed().toLongLong(&ok);
            // A shared-string index must name an entry already read, so a damaged index fails the
            // whole read rather than showing wrong text.
            if (!ok || i < 0 || i >= m_strings.size())
                return XlsxError::Malformed;
            cell->kind = Cell::Text;
            cell->text = m_strings[qsizetype(i)];
        } else if (type == u"inlineStr" || type == u"str") {
            cell->kind = Cell::Text;
            cell->text = value;
        } else if (type == u"e") {
            cell->kind = Cell::Error;
            cell->text = value;
        } else if (type == u"b") {
            cell->kind = Cell::Boolean;
            // Any value other than "1" reads as false.
            cell->number = value.trimmed() == u"1" ? 1 : 0;
            cell->text = cell->number ? QStringLiteral("1") : QStringLiteral("0");
        } else if (type == u"d") {
            // An ISO date-time written as text.
            const QDateTime t = QDateTime::fromString(value.trimmed(), Qt::ISODate);
            if (!t.isValid())
                return XlsxError::Malformed;
            cell->kind = Cell::DateTime;
            cell->text = t.time() == QTime(0, 0) ? t.date().toString(QStringLiteral("yyyy-MM-dd"))
                                                 : t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        } else {
            bool ok = false;
            const double n = value.trimmed().toDouble(&ok);
            if (!ok || !std::isfinite(n))
                return XlsxError::Malformed;
            cell->number = n;
            // Serial days from 1900 to 9999 show as dates; anything else in a date format is a number.
            if (style.date && n >= 0 && n < 2958466) {
                cell->kind = Cell::DateTime;
                cell->text = dateTimeText(n);
            } else {
                cell->kind = Cell::Number;
                cell->text = numberToText(n);
            }
        }
        return XlsxError::None;
    }

    XlsxError readSheet(Sheet* sheet) {
        const XlsxLimits& l = m_budget.limits;
        // readWorkbook has already checked that m_sheet exists.
        XmlPart part(m_zip.get(), locate(m_sheet), m_budget);
        int row = -1;
        int column = -1;
        qint64 cells = 0;
        bool inData = false;
        while (part.next() != QXmlStreamReader::Invalid) {
            const QStringView name = part.xml.name();
            if (part.xml.isEndElement()) {
                if (name == u"sheetData")
                    inData = false;
                continue;
            }
            if (!part.xml.isStartElement())
                continue;
            const auto a = part.xml.attributes();
            if (name == u"sheetData") {
                inData = true;
            } else if (name == u"pane" && a.value(QLatin1String("state")).startsWith(u"frozen")) {
                // The frozen row count comes from ySplit, held between 0 and maxRows.
                sheet->frozenRows =
                    std::clamp(int(a.value(QLatin1String("ySplit")).toDouble()), 0, l.maxRows);
            } else if (name == u"col" && !inData) {
                const int first = a.value(QLatin1String("min")).toInt(),
                          last = a.value(QLatin1String("max")).toInt();
                const double width = a.value(QLatin1String("width")).toDouble();
                // A range may run to the sheet's last column; only the columns in reach are kept.
                for (int c = std::max(first, 1); c <= std::min(last, l.maxColumns); ++c) {
                    if (sheet->columnWidths.size() < c)
                        sheet->columnWidths.resize(c, 0);
                    sheet->columnWidths[c - 1] = width;
                }
            } else if (inData && name == u"row") {
                // A row without r follows the previous one; one with r must come strictly after
                // it, and r is 1-based.
                int r = row + 1;
                if (a.hasAttribute(QLatin1String("r"))) {
                    bool ok = false;
                    r = a.value(QLatin1String("r")).toInt(&ok) - 1;
                    if (!ok || r <= row)
                        return XlsxError::Malformed;
                }
                // A row index past the limit fails the whole read rather than being cut off.
                if (r >= l.maxRows)
                    return XlsxError::TooLarge;
                row = r;
                column = -1;
            } else if (inData && name == u"c") {
                if (row < 0)
                    return XlsxError::Malformed;
                // A cell without r is the next column; one with r must sit in the current row and
                // right of the previous cell.
                int c = column + 1;
                if (a.hasAttribute(QLatin1String("r"))) {
                    int refRow = 0;
                    if (!parseReference(a.value(QLatin1String("r")), &c, &refRow) || refRow != row ||
                        c <= column)
                        return XlsxError::Malformed;
                }
                // Every cell element counts toward maxCells, including cells without a value.
                if (c >= l.maxColumns || ++cells > l.maxCells)
                    return XlsxError::TooLarge;
                column = c;
                Cell cell;
                if (XlsxError e = readCell(part, a.value(QLatin1String("t")).toString(),
                                           a.value(QLatin1String("s")).toInt(), &cell);
                    e != XlsxError::None)
                    return e;
                // Empty cells do not extend rows, so rows and cell lists only grow to the last
                // value.
                if (cell.kind == Cell::Empty)
                    continue;
                // Rows and columns skipped before this cell are filled with default, empty cells.
                if (sheet->rows.size() <= row)
                    sheet->rows.resize(row + 1);
                QList<Cell>& cellsOfRow = sheet->rows[row];
                if (cellsOfRow.size() <= c)
                    cellsOfRow.resize(c + 1);
                cellsOfRow[c] = std::move(cell);
            }
        }
        if (!part.finish())
            return failure(part);
        // Formatting alone does not make a row: the last row with a value ends the sheet.
        auto hasValue = [](const QList<Cell>& r) {
            return std::any_of(r.begin(), r.end(), [](const Cell& c) { return c.kind != Cell::Empty; });
        };
        // Rows are only ever created for cells with a value, but a row's cells may all be empty,
        // so trailing rows are trimmed here.
        while (!sheet->rows.isEmpty() && !hasValue(sheet->rows.last()))
            sheet->rows.removeLast();
        return XlsxError::None;
    }

    const QByteArray& m_bytes;
    Budget m_budget;
    std::unique_ptr<zip_t, ZipCloser> m_zip;
    bool m_date1904 = false;
    QString m_sheet, m_sharedStrings, m_styles;
    QList<Style> m_styleList;
    QStringList m_strings;
};

} // namespace

XlsxRead readXlsxBytes(const QByteArray& bytes, const XlsxLimits& limits) {
    // Checked before the zip is opened, so an oversized buffer costs nothing.
    if (bytes.size() > limits.maxFileBytes)
        return {XlsxError::TooLarge, {}};
    return Package(bytes, limits).read();
}

XlsxRead readXlsx(const QString& path, const XlsxLimits& limits) {
    // The file is read under the same maxFileBytes cap, and links at path are followed.
    const FileRead file = readRegularFile(path, limits.maxFileBytes);
    if (file.status == ReadStatus::TooLarge)
        return {XlsxError::TooLarge, {}};
    // Missing, not-regular and failed reads all report Unreadable.
    if (!file.ok())
        return {XlsxError::Unreadable, {}};
    return readXlsxBytes(file.bytes, limits);
}

QString xlsxErrorText(XlsxError error) {
    // A user-facing message for each error; None gives an empty string.
    switch (error) {
    case XlsxError::None:
        return {};
    case XlsxError::Unreadable:
        return QStringLiteral("文件无法读取");
    case XlsxError::NotWorkbook:
        return QStringLiteral("文件不是 Excel 工作簿（.xlsx）");
    case XlsxError::TooLarge:
        return QStringLiteral("文件过大或行列过多，无法读取");
    case XlsxError::PackedTooDensely:
        return QStringLiteral("文件中的数据压缩比异常，拒绝读取");
    case XlsxError::Malformed:
        return QStringLiteral("文件内容已损坏，无法读取");
    }
    return {};
}

} // namespace quorvel::sheets
