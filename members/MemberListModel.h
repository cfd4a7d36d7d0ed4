#pragma once
// Rows of the two member lists. A model, so that a million rows stay cheap to show.
//
// The add page's list shows the member table as a window onto it: the model holds the count and
// reads the rows a view asks for, a block at a time by record number, keeping a bounded number
// of blocks. Rows appended one by one (the card check's member, the swipe list) are held in
// memory after the table's rows.
#include <QAbstractTableModel>
#include <QList>
#include <QStringList>

#include <array>
#include <functional>
#include <list>
#include <unordered_map>

class QTableView;

namespace quorvel {

class MemberListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum class Kind { AddList, SwipeList };
    static constexpr int kColumns = 11;
    // Rows read together when a view asks for one that is not kept.
    static constexpr int kBlockRows = 64;
    // Held rows up to this many are cleared by removing them, more by a reset.
    static constexpr int kFewRows = 64;
    // Blocks kept; the least recently shown goes first.
    static constexpr int kKeptBlocks = 48;

    // One row kept as a single text and the cells' end offsets: one allocation a row instead
    // of one per cell.
    class Row {
    public:
        Row() = default;
        explicit Row(const QStringList& cells);
        // Appends a cell; past kColumns cells nothing is kept.
        void append(QStringView cell);
        int size() const { return m_count; }
        QString cell(int column) const; // empty past the last cell
        // Sets a cell, padding the row with empty cells up to kColumns first.
        void setCell(int column, QStringView text);

    private:
        QString m_text;
        std::array<quint16, kColumns> m_ends{};
        quint8 m_count = 0;
    };

    // Reads records from..to (1-based) as rows of columns 1..10 (column 0 is the model's own).
    // Fewer rows than asked when the table ended early or could not be read.
    using RowSource = std::function<QList<Row>(int from, int to)>;

    explicit MemberListModel(Kind kind, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Delete all rows.
    void clear();
    // Append one row: column 0 then up to ten cells; missing cells are empty.
    void appendRow(const QString& id, const QStringList& cells);
    // Append many rows at once.
    void appendRows(const QList<QStringList>& rows);
    void appendRows(const QList<Row>& rows);
    // Sets a cell of a row held in memory; the table's rows show what the table holds.
    void setCell(int row, int column, const QString& text);
    QString cell(int row, int column) const;

    // Where the table's rows come from; set once.
    void setRowSource(RowSource source) { m_source = std::move(source); }
    // The list becomes records 1..count of the table, column 0 the row's position from 0. Only
    // the rows a view shows are ever read.
    void showTable(int count);
    // How many of the rows are the table's (the first ones); 0 when the list holds rows appended
    // one by one only.
    int tableRows() const { return m_tableCount; }
    // The table gained records at its end: count is its new record count.
    void tableGrew(int count);
    // Record `record` was changed: only its row is read again and repainted.
    void tableRowChanged(int record);
    // Record `record` was removed: its row goes and the later ones move up by one.
    void tableRowRemoved(int record);
    // Forgets every row read: what a view shows next is read afresh (one screen).
    void tableChanged();
    // How many table rows are held in memory now (bounded by kBlockRows * kKeptBlocks).
    int keptTableRows() const;

    // Columns' titles, widths and alignments on the view; whole-row selection, grid lines.
    void attachTo(QTableView* view);

private:
    struct Block {
        QList<Row> rows;
        std::list<int>::iterator use; // place in m_uses
    };
    // The row of the table at 0-based position row; nullptr when it cannot be read.
    const Row* tableRow(int row) const;
    void forgetBlocksFrom(int block);
    void forgetBlock(int block);

    Kind m_kind;
    QList<Row> m_rows; // after the table's rows
    int m_tableCount = 0;
    RowSource m_source;
    mutable std::unordered_map<int, Block> m_blocks;
    mutable std::list<int> m_uses; // block numbers, most recently used first
};

} // namespace quorvel
