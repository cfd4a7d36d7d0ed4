/*
 * A table model for the member lists that shows one sequence of rows of two kinds. First come
 * m_tableCount table rows, read on demand from m_source; after them come rows held in memory,
 * added with appendRow and appendRows. Table rows are fetched kBlockRows at a time and kept in
 * m_blocks, while m_uses orders the blocks by recent use. Once kKeptBlocks are kept, the least
 * recently used block is dropped. The table notification methods keep the cached blocks in step
 * with changes to the stored records, and they forget or re-read only the blocks whose rows
 * changed or moved. Each Row packs its cells into one string with end offsets, which keeps many
 * rows small.
 */
#include "members/MemberListModel.h"

#include <QHeaderView>
#include <QTableView>

#include <algorithm>

namespace quorvel {

namespace {

// Each column's title, its width in the add list and in the swipe list, and the alignment used for
// both its cells and its header.
struct Column {
    const char* title;
    int addWidth;
    int swipeWidth;
    Qt::Alignment alignment;
};

constexpr Qt::Alignment kLeft = Qt::AlignLeft | Qt::AlignVCenter;
constexpr Qt::Alignment kCentre = Qt::AlignCenter;

// One entry per column, indexed by column number; column 0 is the ID.
const Column kColumnsDef[MemberListModel::kColumns] = {
    {"ID", 40, 40, kLeft},           {"会员卡号", 60, 80, kCentre}, {"会员姓名", 80, 100, kCentre},
    {"性别", 40, 40, kCentre},       {"会员通讯", 80, 100, kCentre}, {"会员类型", 80, 100, kCentre},
    {"充值次数", 60, 60, kLeft},     {"充值金额", 60, 60, kCentre}, {"操作员", 60, 60, kCentre},
    {"累计积分", 60, 60, kLeft},     {"注册时间", 120, 120, kCentre},
};

} // namespace

MemberListModel::Row::Row(const QStringList& cells) {
    for (const QString& c : cells)
        append(c);
}

void MemberListModel::Row::append(QStringView cell) {
    // Cells beyond kColumns are dropped. m_ends[i] is the offset where cell i ends, kept in 16
    // bits, which is why the text is cut at 0xffff characters.
    if (m_count >= kColumns)
        return;
    // A member field is at most 30 bytes: the offsets never come near their limit.
    m_text.append(cell.left(std::max<qsizetype>(0, 0xffff - m_text.size())));
    m_ends[m_count++] = quint16(m_text.size());
}

QString MemberListModel::Row::cell(int column) const {
    if (column < 0 || column >= m_count)
        return {};
    // Example: cells "12" and "Li" give the text "12Li" with ends [2, 4], so cell(1) is mid(2, 2),
    // which is "Li".
    const int start = column == 0 ? 0 : m_ends[column - 1];
    return m_text.mid(start, m_ends[column] - start);
}

void MemberListModel::Row::setCell(int column, QStringView text) {
    if (column < 0 || column >= kColumns)
        return;
    // Missing cells are padded first so every column has an end offset to shift. The new text is
    // then spliced in, and this column's end and every later end move by the change in length.
    // Example: ends [2, 4] are padded to [2, 4, 4, ...], and setCell(0, "123") turns them into [3,
    // 5, 5, ...].
    while (m_count < kColumns)
        append(QStringView());
    const int start = column == 0 ? 0 : m_ends[column - 1];
    const int oldLength = m_ends[column] - start;
    m_text.replace(start, oldLength, text.data(), text.size());
    const int delta = int(text.size()) - oldLength;
    for (int c = column; c < kColumns; ++c)
        m_ends[c] = quint16(m_ends[c] + delta);
}

MemberListModel::MemberListModel(Kind kind, QObject* parent) : QAbstractTableModel(parent), m_kind(kind) {}

int MemberListModel::rowCount(const QModelIndex& parent) const {
    // Table rows come first, then the held rows. A child index has no rows.
    return parent.isValid() ? 0 : m_tableCount + int(m_rows.size());
}

int MemberListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QVariant MemberListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    if (role == Qt::DisplayRole)
        return cell(index.row(), index.column());
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(kColumnsDef[index.column()].alignment);
    return {};
}

QVariant MemberListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumns)
        return {};
    if (role == Qt::DisplayRole) {
        // The ninth column is titled 操作员 in the add list but 刷卡次数 in the swipe list.
        if (section == 8 && m_kind == Kind::SwipeList)
            return QStringLiteral("刷卡次数");
        return QString::fromUtf8(kColumnsDef[section].title);
    }
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(kColumnsDef[section].alignment);
    return {};
}

void MemberListModel::clear() {
    if (m_rows.isEmpty() && m_tableCount == 0)
        return;
    if (m_tableCount == 0 && m_rows.size() <= kFewRows) {
        // The swipe list's one or few rows, cleared at every swipe: a removal costs the view less
        // than a reset, which lays out its headers again.
        beginRemoveRows(QModelIndex(), 0, int(m_rows.size()) - 1);
        m_rows.clear();
        endRemoveRows();
        return;
    }
    // The full reset also drops the table view and every cached block. squeeze releases the held
    // rows' memory.
    beginResetModel();
    m_rows.clear();
    m_rows.squeeze();
    m_tableCount = 0;
    m_blocks.clear();
    m_uses.clear();
    endResetModel();
}

void MemberListModel::appendRow(const QString& id, const QStringList& cells) {
    Row row;
    row.append(id);
    // The id becomes column 0, followed by kColumns - 1 cells. Missing cells read empty, and extra
    // ones are ignored.
    for (int i = 0; i < kColumns - 1; ++i)
        row.append(cells.value(i));
    const int at = rowCount();
    beginInsertRows(QModelIndex(), at, at);
    m_rows.append(std::move(row));
    endInsertRows();
}

void MemberListModel::appendRows(const QList<QStringList>& rows) {
    QList<Row> converted;
    converted.reserve(rows.size());
    for (const QStringList& r : rows)
        converted.append(Row(r));
    appendRows(converted);
}

// Rows are appended as given; a Row with fewer cells reads empty in its missing columns.
void MemberListModel::appendRows(const QList<Row>& rows) {
    if (rows.isEmpty())
        return;
    const int at = rowCount();
    beginInsertRows(QModelIndex(), at, at + int(rows.size()) - 1);
    m_rows.append(rows);
    endInsertRows();
}

void MemberListModel::setCell(int row, int column, const QString& text) {
    // Only held rows can be edited; table rows always come from the source.
    const int held = row - m_tableCount;
    if (held < 0 || held >= m_rows.size() || column < 0 || column >= kColumns)
        return;
    m_rows[held].setCell(column, text);
    const QModelIndex i = index(row, column);
    emit dataChanged(i, i);
}

QString MemberListModel::cell(int row, int column) const {
    if (row < 0 || row >= rowCount() || column < 0 || column >= kColumns)
        return {};
    // Held rows keep their own ID in cell 0.
    if (row >= m_tableCount)
        return m_rows[row - m_tableCount].cell(column);
    // A table row's column 0 is the row index itself, worked out here, and its source row holds
    // columns 1 onward, hence column - 1.
    if (column == 0)
        return QString::number(row);
    const Row* r = tableRow(row);
    return r ? r->cell(column - 1) : QString();
}

// --- the table's rows ---------------------------------------------------------------------------

const MemberListModel::Row* MemberListModel::tableRow(int row) const {
    // Row kBlockRows + 3 is in block 1, which holds records kBlockRows + 1 to 2 * kBlockRows, at
    // entry 3. Records count from 1, and the last block is cut at m_tableCount.
    const int number = row / kBlockRows;
    auto found = m_blocks.find(number);
    if (found == m_blocks.end()) {
        if (!m_source)
            return nullptr;
        const int from = number * kBlockRows + 1;
        const int to = std::min(m_tableCount, from + kBlockRows - 1);
        QList<Row> rows = m_source(from, to);
        // A short read (the table went away or shrank meanwhile) is not kept: asked again later.
        if (rows.size() != to - from + 1)
            return nullptr;
        // The least recently used blocks go first until there is room, so at most kKeptBlocks stay
        // cached.
        while (int(m_blocks.size()) >= kKeptBlocks) {
            m_blocks.erase(m_uses.back());
            m_uses.pop_back();
        }
        m_uses.push_front(number);
        // Each block keeps its iterator into m_uses. A hit moves that entry to the front with
        // splice, and forgetting a block erases the entry, without searching the list.
        found = m_blocks.emplace(number, Block{std::move(rows), m_uses.begin()}).first;
    } else if (found->second.use != m_uses.begin()) {
        m_uses.splice(m_uses.begin(), m_uses, found->second.use);
    }
    const QList<Row>& rows = found->second.rows;
    const int at = row - number * kBlockRows;
    return at < rows.size() ? &rows[at] : nullptr;
}

void MemberListModel::forgetBlock(int block) {
    // Drops a cached block and its place in m_uses; a block that is not cached is ignored.
    auto found = m_blocks.find(block);
    if (found == m_blocks.end())
        return;
    m_uses.erase(found->second.use);
    m_blocks.erase(found);
}

void MemberListModel::forgetBlocksFrom(int block) {
    // Drops every cached block numbered block or higher, with their use entries.
    for (auto it = m_blocks.begin(); it != m_blocks.end();) {
        if (it->first >= block) {
            m_uses.erase(it->second.use);
            it = m_blocks.erase(it);
        } else {
            ++it;
        }
    }
}

// Switches to showing count table rows and clears the held rows and every cached block. A negative
// count becomes 0.
void MemberListModel::showTable(int count) {
    beginResetModel();
    m_rows.clear();
    m_rows.squeeze();
    m_blocks.clear();
    m_uses.clear();
    m_tableCount = std::max(count, 0);
    endResetModel();
}

void MemberListModel::tableGrew(int count) {
    // Does nothing unless the table grew and no held rows follow the table rows.
    if (count <= m_tableCount || !m_rows.isEmpty())
        return;
    // The last block may have been read short of the new records.
    forgetBlock((m_tableCount - 1) / kBlockRows);
    beginInsertRows(QModelIndex(), m_tableCount, count - 1);
    m_tableCount = count;
    endInsertRows();
}

// Records count from 1, and rows from 0.
void MemberListModel::tableRowChanged(int record) {
    const int row = record - 1;
    if (row < 0 || row >= m_tableCount)
        return;
    const int number = row / kBlockRows;
    auto found = m_blocks.find(number);
    if (found != m_blocks.end()) {
        // Read only this row again; the rest of its block is as it was.
        const QList<Row> fresh = m_source ? m_source(record, record) : QList<Row>();
        QList<Row>& rows = found->second.rows;
        // If the single-row read fails, or the row lies past what the block holds, the whole block
        // is forgotten and read again when it is next asked for. An uncached row needs only the
        // dataChanged signal.
        if (fresh.size() == 1 && row - number * kBlockRows < rows.size())
            rows[row - number * kBlockRows] = fresh.front();
        else
            forgetBlock(number);
    }
    emit dataChanged(index(row, 0), index(row, kColumns - 1));
}

void MemberListModel::tableRowRemoved(int record) {
    const int row = record - 1;
    if (row < 0 || row >= m_tableCount)
        return;
    // Removes one table row, record being counted from 1 as elsewhere.
    beginRemoveRows(QModelIndex(), row, row);
    // Every row after it moves up: the blocks from its own on no longer hold what they did.
    forgetBlocksFrom(row / kBlockRows);
    --m_tableCount;
    endRemoveRows();
}

void MemberListModel::tableChanged() {
    // Drops every cached block but keeps the row count. An empty table has nothing to refresh.
    if (m_tableCount == 0)
        return;
    m_blocks.clear();
    m_uses.clear();
    // The views repaint what they show, which is all that is read again.
    emit dataChanged(index(0, 0), index(m_tableCount - 1, kColumns - 1));
}

int MemberListModel::keptTableRows() const {
    // Sums the rows of every cached block.
    int n = 0;
    for (const auto& [number, block] : m_blocks)
        n += int(block.rows.size());
    return n;
}

void MemberListModel::attachTo(QTableView* view) {
    view->setModel(this);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setShowGrid(true);
    view->setWordWrap(false);
    view->verticalHeader()->hide();
    // Fixed row height: no per-row measuring, so a long list stays quick to show and scroll.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(20);
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    view->horizontalHeader()->setHighlightSections(false);
    // Widths come from kColumnsDef, using the add list's or the swipe list's width as the kind
    // decides.
    for (int c = 0; c < kColumns; ++c)
        view->setColumnWidth(c, m_kind == Kind::AddList ? kColumnsDef[c].addWidth : kColumnsDef[c].swipeWidth);
}

} // namespace quorvel
