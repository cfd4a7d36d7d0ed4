/*
 * Turns file bytes into rows of fields in two passes. First the whole text is decoded and screened
 * for control characters; then one loop walks it character by character, and endField and endRow
 * close fields and rows while enforcing the column, row and field caps. Any error empties the
 * rows, so a caller gets the whole file or nothing. readCsv adds only the reading of the file
 * under the same byte cap.
 */
#include "text/CsvReader.h"

#include "text/Gbk.h"
#include "text/SafeFile.h"

#include <QStringDecoder>

namespace quorvel::sheets {

namespace {

// Control characters other than tab and the line ends do not occur in a text file.
bool hasControlCharacters(QStringView text) {
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\t' && u != u'\r' && u != u'\n') || u == 0x7F || c.isNonCharacter())
            return true;
    }
    return false;
}

bool decodeUtf8(QByteArrayView bytes, QString* out) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    *out = decoder.decode(bytes);
    // hasError reports invalid sequences met in this one call; Stateless holds no state over to a
    // later decode.
    return !decoder.hasError();
}

// GBK has no error flag that can be relied on: a text that decodes and encodes back to the
// same bytes, without a replacement character, is GBK.
bool decodeGbk(const QByteArray& bytes, QString* out) {
    *out = fromGbk(bytes);
    return !out->contains(QChar(QChar::ReplacementCharacter)) && toGbk(*out) == bytes;
}

} // namespace

CsvRead readCsvBytes(const QByteArray& bytes, const CsvLimits& limits) {
    CsvRead out;
    if (bytes.size() > limits.maxFileBytes) {
        out.error = CsvError::TooLarge;
        return out;
    }
    QString text;
    // After a mark the text must be UTF-8: bytes that then fail are refused, never retried as GBK.
    // Plain ASCII passes as UTF-8, so it is reported as Utf8.
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        out.encoding = CsvEncoding::Utf8WithMark;
        if (!decodeUtf8(QByteArrayView(bytes).sliced(3), &text))
            out.error = CsvError::NotText;
    } else if (decodeUtf8(bytes, &text)) {
        out.encoding = CsvEncoding::Utf8;
    } else {
        out.encoding = CsvEncoding::Gbk;
        if (!decodeGbk(bytes, &text))
            out.error = CsvError::NotText;
    }
    if (out.error == CsvError::None && hasControlCharacters(text))
        out.error = CsvError::NotText;
    if (out.error != CsvError::None)
        return out;

    QStringList row;
    QString field;
    bool quoted = false;     // inside a quoted field
    bool wasQuoted = false;  // the field began with a quote
    bool rowHasText = false; // a row of empty fields only is no row (spreadsheets write them)
    auto endField = [&]() -> bool {
        // row.size() is checked before the append, so a row holds at most maxColumns fields.
        if (field.size() > limits.maxFieldLength || row.size() >= limits.maxColumns)
            return false;
        // A quoted empty field ("") makes the row count; an empty unquoted field does not.
        rowHasText = rowHasText || !field.isEmpty() || wasQuoted;
        row.append(field);
        field.clear();
        wasQuoted = false;
        return true;
    };
    auto endRow = [&]() -> bool {
        if (!endField())
            return false;
        // Rows of empty unquoted fields only, such as ",,," or a blank line, are dropped and do
        // not count towards maxRows.
        if (rowHasText) {
            if (out.rows.size() >= limits.maxRows)
                return false;
            out.rows.append(row);
        }
        row.clear();
        rowHasText = false;
        return true;
    };
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == u'"') {
                // Inside quotes a doubled quote is one literal quote and a single one ends the
                // quoted part. Later characters are appended as unquoted text, so "ab"c reads as
                // abc.
                if (i + 1 < n && text[i + 1] == u'"') {
                    field += u'"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == u'"' && field.isEmpty() && !wasQuoted) {
            quoted = wasQuoted = true;
        } else if (c == u',') {
            if (!endField()) {
                out.error = CsvError::TooLarge;
                break;
            }
        } else if (c == u'\r' || c == u'\n') {
            // CR LF is one row end, and a lone CR or LF ends a row too. Line ends inside quotes
            // never reach this branch, so they stay in the field.
            if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n')
                ++i;
            if (!endRow()) {
                out.error = CsvError::TooLarge;
                break;
            }
        } else {
            field += c;
        }
        // Checked after each character, so an over-long field stops the read at once.
        if (field.size() > limits.maxFieldLength) {
            out.error = CsvError::TooLarge;
            break;
        }
    }
    if (out.error == CsvError::None && quoted)
        out.error = CsvError::Malformed;
    // Closes a last row that has no line end after it; for "a," this still adds the empty second
    // field.
    if (out.error == CsvError::None && (!field.isEmpty() || !row.isEmpty() || wasQuoted) && !endRow())
        out.error = CsvError::TooLarge;
    if (out.error != CsvError::None)
        out.rows.clear();
    return out;
}

CsvRead readCsv(const QString& path, const CsvLimits& limits) {
    const FileRead file = readRegularFile(path, limits.maxFileBytes);
    CsvRead out;
    if (file.status == ReadStatus::TooLarge)
        out.error = CsvError::TooLarge;
    else if (!file.ok())
        out.error = CsvError::Unreadable;
    else
        return readCsvBytes(file.bytes, limits);
    return out;
}

QString csvCellText(const QString& field) {
    // "=\"0012\"" gives 0012 and "=\"\"" gives an empty text; an inner quote leaves the field
    // unchanged.
    if (field.size() >= 3 && field.startsWith(QLatin1String("=\"")) && field.endsWith(u'"')) {
        const QString inner = field.mid(2, field.size() - 3);
        if (!inner.contains(u'"'))
            return inner;
    }
    // The apostrophe comes off only before =, +, -, @, tab or CR: 'abc stays as it is.
    if (field.size() >= 2 && field.front() == u'\'') {
        const QChar c = field[1];
        if (c == u'=' || c == u'+' || c == u'-' || c == u'@' || c == u'\t' || c == u'\r')
            return field.mid(1);
    }
    return field;
}

QString csvErrorText(CsvError error) {
    switch (error) {
    case CsvError::None:
        return {};
    case CsvError::Unreadable:
        return QStringLiteral("文件无法读取");
    case CsvError::TooLarge:
        return QStringLiteral("文件过大或行列过多，无法读取");
    case CsvError::NotText:
        return QStringLiteral("文件不是 UTF-8 或 GBK 编码的文本，无法读取");
    case CsvError::Malformed:
        return QStringLiteral("文件中有未结束的引号，无法读取");
    }
    return {};
}

} // namespace quorvel::sheets
