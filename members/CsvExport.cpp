/*
 * Writes member and history exports as CSV. A buffered Writer puts the byte-order mark and the
 * rows into an AtomicFile, which is put in place only by commit. CsvRows adapts the Writer to the
 * exports' RowWriter interface. memberWriter and historyWriter choose which columns are forced to
 * text before ExportRows hands them the rows. field escapes each cell, and textField wraps card
 * and phone values as a quoted formula.
 */
#include "members/CsvExport.h"

#include "members/ExportRows.h"
#include "members/MemberTable.h"
#include "text/SafeFile.h"

#include <QRegularExpression>

namespace quorvel::csv {

namespace {

// Accepts forms such as "-30", "+1.5", ".5" or "2e3", so that a signed number is kept as data and
// not taken for a formula.
bool isPlainNumber(const QString& text) {
    static const QRegularExpression number(
        QStringLiteral("^[+-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    return number.match(text).hasMatch();
}

bool looksLikeFormula(const QString& text) {
    if (text.isEmpty())
        return false;
    const QChar c = text.front();
    return (c == u'=' || c == u'+' || c == u'-' || c == u'@' || c == u'\t' || c == u'\r') &&
           !isPlainNumber(text);
}

// Written in pieces, so that a long history is never held whole in memory.
class Writer {
  public:
    explicit Writer(const QString& path) : m_file(path) {}
    // The mark goes first so that a spreadsheet reads the text as UTF-8; open fails if those three
    // bytes cannot be written.
    bool open() { return m_file.open() && m_file.write(kByteOrderMark, 3); }
    void write(const QStringList& cells, const QList<int>& textColumns = {}) {
        QString line;
        for (qsizetype i = 0; i < cells.size(); ++i) {
            if (i > 0)
                line += QLatin1Char(',');
            // Only the listed column indices go through textField; the header row is written with
            // no text columns.
            line += textColumns.contains(int(i)) ? textField(cells[i]) : field(cells[i]);
        }
        m_buffer += (line + QStringLiteral("\r\n")).toUtf8();
        // Rows collect in memory until they pass 64 KiB, so a long export is written in chunks.
        if (m_buffer.size() > (1 << 16))
            flush();
    }
    bool commit() {
        flush();
        // When m_ok is false the file is never committed, so one failed chunk fails the whole
        // export.
        return m_ok && m_file.commit();
    }

  private:
    void flush() {
        // Once a write has failed, the && skips every later chunk.
        m_ok = m_ok && m_file.write(m_buffer);
        m_buffer.clear();
    }
    // Every byte synced before the name is taken over; on any failure an older file of that name
    // stays as it was.
    AtomicFile m_file;
    QByteArray m_buffer;
    bool m_ok = true;
};

// An export's rows as a CSV file.
class CsvRows : public members::exports::RowWriter {
  public:
    static std::unique_ptr<RowWriter> open(const QString& path, const QStringList& header,
                                           const QList<int>& textColumns) {
        auto out = std::make_unique<CsvRows>(path, textColumns);
        // A writer that cannot open gives nullptr, which writeRows treats as a failed export.
        if (!out->m_writer.open())
            return nullptr;
        out->m_writer.write(header);
        return out;
    }
    CsvRows(const QString& path, const QList<int>& textColumns)
        : m_writer(path), m_textColumns(textColumns) {}
    void write(const QStringList& cells) override { m_writer.write(cells, m_textColumns); }
    bool commit() override { return m_writer.commit(); }

  private:
    Writer m_writer;
    QList<int> m_textColumns;
};

} // namespace

QString field(const QString& text) {
    QString out = looksLikeFormula(text) ? QLatin1Char('\'') + text : text;
    // Quotes inside the field are doubled, so a"b becomes "a""b".
    if (out.contains(u',') || out.contains(u'"') || out.contains(u'\r') || out.contains(u'\n'))
        out = QLatin1Char('"') + out.replace(QLatin1String("\""), QLatin1String("\"\"")) + QLatin1Char('"');
    return out;
}

QString textField(const QString& text) {
    static const QRegularExpression plain(QStringLiteral("^[0-9A-Za-z+\\- ]+$"));
    if (!plain.match(text).hasMatch())
        return field(text);
    // For 000123 this gives "=""000123""", which a spreadsheet reads as the formula ="000123".
    return QStringLiteral("\"=\"\"") + text + QStringLiteral("\"\"\"");
}

QString row(const QStringList& cells) {
    QString out;
    for (qsizetype i = 0; i < cells.size(); ++i) {
        if (i > 0)
            out += QLatin1Char(',');
        out += field(cells[i]);
    }
    return out + QStringLiteral("\r\n");
}

bool writeHeaderOnly(const QString& path, const QList<FieldDef>& fields) {
    // Uses the same Writer, so a header-only file also carries the byte-order mark and is
    // committed only when whole.
    Writer out(path);
    if (!out.open())
        return false;
    QStringList header;
    for (const FieldDef& f : fields)
        header.append(f.name);
    out.write(header);
    return out.commit();
}

namespace {

// Card and phone numbers are kept as text.
members::exports::OpenWriter memberWriter(const QString& path) {
    return [path](const QStringList& header) {
        QList<int> textColumns;
        // Columns are found by header name, so card and phone stay text wherever they sit in the
        // table.
        for (int c = 0; c < header.size(); ++c)
            if (header[c] == members::kFieldCard || header[c] == members::kFieldPhone)
                textColumns.append(c);
        return CsvRows::open(path, header, textColumns);
    };
}

members::exports::OpenWriter historyWriter(const QString& path) {
    return [path](const QStringList& header) {
        // Only the card column of a history is forced to text; amounts and counts go through
        // field.
        return CsvRows::open(path, header, {members::history::ColCard});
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

bool exportMembers(const QString& path, const QStringList& header, const RowSource& rows, int* written) {
    qint64 n = 0;
    const bool done = members::exports::writeRows(header, rows, memberWriter(path), &n);
    // *written is set only on success, narrowed from qint64 to int.
    if (done && written)
        *written = int(n);
    return done;
}

bool exportHistory(const QString& path, const RowSource& entries, qint64* written) {
    return members::exports::writeRows(members::exports::historyHeader(), entries, historyWriter(path),
                                       written);
}

} // namespace quorvel::csv
