/*
 * Writes the member list and the consumption history as xlsx workbooks through libxlsxwriter.
 * Workbook implements the RowWriter interface. Its constructor opens a temporary file beside the
 * target and writes a bold header row. write() stores each cell according to its column's Kind,
 * and commit() sets the column widths, closes the file, syncs it and renames it into place.
 * memberWriter and historyWriter return factories that build a Workbook once the header is known;
 * the row-walking functions in ExportRows drive them. Every libxlsxwriter status feeds one sticky
 * flag, so a failed write anywhere makes commit return false.
 */
#include "members/XlsxExport.h"

#include "members/ExportRows.h"
#include "members/MemberTable.h"
#include "text/DateText.h"
#include "text/Numbers.h"
#include "text/SafeFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <xlsxwriter.h>

#include <unistd.h>

namespace quorvel::xlsx {

namespace {

// Chooses how writeCell stores a text: Text always as a string; Number, Date and DateTime
// converted only when the text survives the conversion, otherwise as a string.
enum class Kind { Text, Number, Date, DateTime };

bool isPlainNumber(const QString& text) {
    // Optional minus, digits, then optionally a dot with at least one digit; "+3", ".5", "3." and
    // "1e5" do not match and are written as text.
    static const QRegularExpression number(QStringLiteral("^-?[0-9]+(\\.[0-9]+)?$"));
    return number.match(text).hasMatch();
}

// Columns a person reads as wide as their texts: a Chinese character takes two.
int displayWidth(const QString& text) {
    // Code points below U+2E80 count 1 and all others count 2, so "Card" gives 4 and "会员卡" gives
    // 6; the loop walks UTF-16 units, so each half of a surrogate pair counts 2.
    int w = 0;
    for (QChar c : text)
        w += c.unicode() < 0x2E80 ? 1 : 2;
    return w;
}

// One worksheet written row by row; with constant memory only the current row is held, so a
// long history costs no more memory than a short one.
class Workbook : public members::exports::RowWriter {
  public:
    // Every column starts 8 wide. If the workbook or sheet cannot be created, ok() stays false,
    // write() does nothing and commit() returns false.
    Workbook(const QString& path, const QString& sheetName, const QStringList& header,
             const QList<Kind>& kinds)
        : m_path(path), m_kinds(kinds), m_widths(header.size(), 8) {
        const QFileInfo info(path);
        // Beside the target, so that the rename is one step on one file system.
        m_temporary = info.dir().filePath(QStringLiteral(".%1.%2.part").arg(info.fileName()).arg(getpid()));
        const QByteArray folder = QFile::encodeName(info.absolutePath());
        lxw_workbook_options options{};
        // In constant-memory mode rows must be written in ascending order, which m_row keeps;
        // libxlsxwriter's own temporary files go to the target's folder.
        options.constant_memory = LXW_TRUE;
        options.tmpdir = const_cast<char*>(folder.constData());
        m_book = workbook_new_opt(QFile::encodeName(m_temporary).constData(), &options);
        if (!m_book)
            return;
        m_sheet = workbook_add_worksheet(m_book, sheetName.toUtf8().constData());
        m_bold = workbook_add_format(m_book);
        format_set_bold(m_bold);
        // "@" is the text number format, so header and text cells are not reinterpreted as numbers
        // when edited.
        format_set_num_format(m_bold, "@");
        m_text = workbook_add_format(m_book);
        format_set_num_format(m_text, "@");
        m_date = workbook_add_format(m_book);
        format_set_num_format(m_date, "yyyy-mm-dd");
        m_dateTime = workbook_add_format(m_book);
        format_set_num_format(m_dateTime, "yyyy-mm-dd hh:mm:ss");
        if (!m_sheet)
            return;
        // Freezes everything above row 1, so the header stays in view while scrolling.
        worksheet_freeze_panes(m_sheet, 1, 0);
        for (int c = 0; c < header.size(); ++c) {
            check(worksheet_write_string(m_sheet, 0, lxw_col_t(c), header[c].toUtf8().constData(), m_bold));
            widen(c, displayWidth(header[c]));
        }
        m_row = 1;
    }

    // An uncommitted workbook is still closed so the library releases it, then the temporary is
    // removed; commit nulls m_book, so the workbook is never closed twice.
    ~Workbook() override {
        if (m_book)
            workbook_close(m_book);
        if (!m_committed)
            QFile::remove(m_temporary);
    }

    bool ok() const { return m_book && m_sheet && m_ok; }

    void write(const QStringList& cells) override {
        if (!ok())
            return;
        // Cells beyond the known kinds are dropped, and missing cells stay blank; the row advances
        // either way.
        for (int c = 0; c < cells.size() && c < m_kinds.size(); ++c)
            writeCell(c, cells[c]);
        ++m_row;
    }

    bool commit() override {
        if (!ok())
            return false;
        // Width is the widest text plus 2, capped at 60: a column whose widest text is 21 gets 23,
        // and one at 80 gets 60. Widths must be set before the close.
        for (int c = 0; c < m_widths.size(); ++c)
            check(worksheet_set_column(m_sheet, lxw_col_t(c), lxw_col_t(c), std::min(m_widths[c] + 2, 60),
                                       nullptr));
        const lxw_error closed = workbook_close(m_book);
        m_book = nullptr;
        // The close flushes the file, m_ok covers every earlier write, and fsync comes before the
        // rename, so the target is only replaced by a complete file. On any failure m_committed
        // stays false and the destructor deletes the temporary.
        if (closed != LXW_NO_ERROR || !m_ok || !syncFile(m_temporary) || !renameDurably(m_temporary, m_path))
            return false;
        m_committed = true;
        return true;
    }

  private:
    static bool syncFile(const QString& path) {
        QFile f(path);
        // A read-only handle is enough for fsync to flush the file's data.
        return f.open(QIODevice::ReadOnly) && ::fsync(f.handle()) == 0;
    }

    // Once any call fails, m_ok stays false for the rest of the workbook.
    void check(lxw_error e) { m_ok = m_ok && e == LXW_NO_ERROR; }
    void widen(int column, int width) { m_widths[column] = std::max(m_widths[column], width); }

    void writeString(int c, const QString& text) {
        check(worksheet_write_string(m_sheet, m_row, lxw_col_t(c), text.toUtf8().constData(), m_text));
        widen(c, displayWidth(text));
    }

    void writeCell(int c, const QString& text) {
        // Empty texts leave the cell blank in every kind of column.
        if (text.isEmpty())
            return;
        switch (m_kinds[c]) {
        case Kind::Text:
            writeString(c, text);
            return;
        case Kind::Number:
            // A text that is not exactly the number it reads as (a stray letter, a leading zero)
            // stays text, so that nothing of it is lost.
            if (isPlainNumber(text) && numberToText(textToNumber(text)) == text) {
                check(worksheet_write_number(m_sheet, m_row, lxw_col_t(c), textToNumber(text), nullptr));
                // The width counts the text's characters, which are all ASCII here.
                widen(c, int(text.size()));
                return;
            }
            break;
        case Kind::Date: {
            // A four-digit year, then a one- or two-digit month and day, each followed by its
            // Chinese unit; impossible values such as month 13 give an invalid QDate.
            static const QRegularExpression date(QStringLiteral("^(\\d{4})年(\\d{1,2})月(\\d{1,2})日$"));
            const QRegularExpressionMatch m = date.match(text);
            const QDate d = m.hasMatch()
                                ? QDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt())
                                : QDate();
            // Excel's date serials start in 1900. The dateText comparison keeps as text any
            // spelling that the program's own date form does not reproduce.
            if (d.isValid() && d.year() >= 1900 && dateText(d) == text) {
                lxw_datetime t{d.year(), d.month(), d.day(), 0, 0, 0};
                check(worksheet_write_datetime(m_sheet, m_row, lxw_col_t(c), &t, m_date));
                widen(c, 10);
                return;
            }
            break;
        }
        case Kind::DateTime: {
            // A text that does not parse in the history's time format gives an invalid QDateTime
            // and falls through to a string.
            const QDateTime t = QDateTime::fromString(text, members::history::kTimeFormat);
            if (t.isValid() && t.date().year() >= 1900) {
                lxw_datetime v{t.date().year(), t.date().month(),  t.date().day(),
                               t.time().hour(), t.time().minute(), double(t.time().second())};
                check(worksheet_write_datetime(m_sheet, m_row, lxw_col_t(c), &v, m_dateTime));
                widen(c, 19);
                return;
            }
            break;
        }
        }
        // Reached by every Number, Date or DateTime text that failed its conversion.
        writeString(c, text);
    }

    QString m_path;
    QString m_temporary;
    QList<Kind> m_kinds;
    QList<int> m_widths;
    lxw_workbook* m_book = nullptr;
    lxw_worksheet* m_sheet = nullptr;
    lxw_format* m_bold = nullptr;
    lxw_format* m_text = nullptr;
    lxw_format* m_date = nullptr;
    lxw_format* m_dateTime = nullptr;
    lxw_row_t m_row = 0;
    bool m_ok = true;
    bool m_committed = false;
};

// Visits, balance, points and swipes are numbers, and the sign-up field is a date; every other
// field, card and phone included, stays text.
Kind memberKind(const QString& field) {
    using namespace members;
    if (field == kFieldVisits || field == kFieldBalance || field == kFieldPoints || field == kFieldSwipes)
        return Kind::Number;
    if (field == kFieldSignUp)
        return Kind::Date;
    return Kind::Text;
}

QList<Kind> historyKinds() {
    using namespace members::history;
    // History columns default to Number; the time column becomes DateTime and the listed
    // descriptive columns become Text.
    QList<Kind> kinds(ColumnCount, Kind::Number);
    kinds[ColTime] = Kind::DateTime;
    for (int c : {ColOperator, ColCard, ColName, ColKind, ColChanges})
        kinds[c] = Kind::Text;
    return kinds;
}

const QString kMembersSheet = QStringLiteral("会员列表");
const QString kHistorySheet = QStringLiteral("消费明细");

} // namespace

namespace {

members::exports::OpenWriter memberWriter(const QString& path) {
    // The Workbook is built only when the header arrives, with one Kind per header name.
    return [path](const QStringList& header) {
        QList<Kind> kinds;
        for (const QString& name : header)
            kinds.append(memberKind(name));
        return std::make_unique<Workbook>(path, kMembersSheet, header, kinds);
    };
}

members::exports::OpenWriter historyWriter(const QString& path) {
    return [path](const QStringList& header) {
        return std::make_unique<Workbook>(path, kHistorySheet, header, historyKinds());
    };
}

} // namespace

bool exportMembers(const QString& path, int* rows) {
    return members::exports::writeMembers(memberWriter(path), rows);
}

bool exportHistory(RecordStore& store, const QString& path, const members::history::Filter& filter,
                   qint64* rows) {
    return members::exports::writeHistory(store, filter, historyWriter(path), rows);
}

bool writeHistoryHeaderOnly(const QString& path) {
    // With no rows, the constructor's header alone is committed; on failure the destructor removes
    // the temporary.
    Workbook book(path, kHistorySheet, members::exports::historyHeader(), historyKinds());
    return book.commit();
}

bool exportMembers(const QString& path, const QStringList& header, const RowSource& rows, int* written) {
    qint64 n = 0;
    // writeRows counts in qint64; the count is narrowed to int and stored only on success.
    const bool done = members::exports::writeRows(header, rows, memberWriter(path), &n);
    if (done && written)
        *written = int(n);
    return done;
}

bool exportHistory(const QString& path, const RowSource& entries, qint64* written) {
    return members::exports::writeRows(members::exports::historyHeader(), entries, historyWriter(path),
                                       written);
}

} // namespace quorvel::xlsx
