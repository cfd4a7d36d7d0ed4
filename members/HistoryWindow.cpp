/*
 * A modal dialog for browsing, totalling, exporting and checking the member history. filter()
 * turns the card box, the kind combo and an optional date range into a history::Filter, which
 * runQuery hands to a HistoryModel. showTotals sums the entries of the chosen days per operator,
 * and per counter through a process-wide source, and adds the outstanding liability. Exports take
 * one path for LocalStorage and another for any other storage. Every failure text is shown in
 * place of the success message.
 */
#include "members/HistoryWindow.h"

#include "config/Dialogs.h"
#include "members/CsvExport.h"
#include "members/HistoryCheckReport.h"
#include "members/HistoryModel.h"
#include "members/InputFilters.h"
#include "members/LocalStorage.h"
#include "members/MemberTable.h"
#include "members/XlsxExport.h"
#include "text/CardNumbers.h"
#include "text/Numbers.h"

#include "ui_HistoryWindow.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QStyle>
#include <QTableView>

#include <algorithm>
#include <mutex>

namespace quorvel {

using namespace members;

namespace {

// This is item 0 of the kind combo. filter() treats only an index above 0 as a chosen kind, so
// this text is never sent as a filter.
const QString kAllKinds = QStringLiteral("全部类别");
const QString kTotalRow = QStringLiteral("合计");
// Excel first: its cells keep card numbers as text and amounts as numbers.
const QString kSaveFilter = QStringLiteral("Excel 工作簿 (*.xlsx);;CSV 文件 (*.csv)");

QString exportFailed(const QString& path) {
    return QStringLiteral("导出失败，文件未写入\r\n%1").arg(QDir::toNativeSeparators(path));
}

QString exportDone(qint64 rows, const QString& path) {
    return QStringLiteral("导出完成，共 %1 条记录\r\n%2").arg(rows).arg(QDir::toNativeSeparators(path));
}

// The proposed name is a workbook in the home folder: the stem, an underscore, today's date as
// yyyyMMdd, then ".xlsx".
QString proposedFile(const QString& stem) {
    return QDir::home().filePath(stem + QDate::currentDate().toString(QStringLiteral("_yyyyMMdd")) +
                                 QStringLiteral(".xlsx"));
}

// The chosen name decides the format; a name without either ending becomes a workbook.
bool asCsv(QString* path) {
    // "report.txt" becomes "report.txt.xlsx" and is written as a workbook. "Data.CSV" keeps its
    // name and is CSV, because the ending is compared in lower case.
    const QString suffix = QFileInfo(*path).suffix().toLower();
    if (suffix != u"csv" && suffix != u"xlsx")
        *path += QStringLiteral(".xlsx");
    return suffix == u"csv";
}

// Wide enough for a whole date and time in the view's font, with the cell's margins; the
// digits are measured as their widest so that no time of day is cut.
int timeColumnWidth(const QTableView& view) {
    const QFontMetrics fm(view.font());
    int widestDigit = 0;
    for (char d = '0'; d <= '9'; ++d)
        widestDigit = std::max(widestDigit, fm.horizontalAdvance(QLatin1Char(d)));
    // Any fixed moment serves here, since only the length and characters of the formatted text
    // matter and each digit counts at the widest digit's advance.
    const QString sample = QDateTime(QDate(2000, 1, 1), QTime(0, 0)).toString(history::kTimeFormat);
    int width = 0;
    for (QChar c : sample)
        width += c.isDigit() ? widestDigit : fm.horizontalAdvance(c);
    // With a focus-frame margin of 2, margin is 3 and the column gets the text width plus 6 plus
    // 12 spare pixels.
    const int margin = view.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &view) + 1;
    return width + 2 * margin + 12;
}

} // namespace

HistoryWindow::HistoryWindow(const QString& card, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::HistoryWindow>()) {
    m_ui->setupUi(this);
    // Application modal: the other windows take no input while the history is open.
    setWindowModality(Qt::ApplicationModal);
    Ui::HistoryWindow& u = *m_ui;

    // The model is a child of the dialog and is destroyed with it.
    m_model = new HistoryModel(this);
    u.列表_明细->setModel(m_model);
    u.列表_明细->setSelectionBehavior(QAbstractItemView::SelectRows);
    u.列表_明细->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Fixed row heights: the view never measures a row it does not show.
    u.列表_明细->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    u.列表_明细->verticalHeader()->setDefaultSectionSize(20);
    // All twelve columns in the window's width: the time wide, the numbers narrow.
    u.列表_明细->horizontalHeader()->setDefaultSectionSize(68);
    u.列表_明细->setColumnWidth(history::ColTime, timeColumnWidth(*u.列表_明细));

    u.组合框_明细类别->addItem(kAllKinds);
    u.组合框_明细类别->addItems(history::kinds());
    // Both date boxes start on today by history::now(), so ticking 选择框_按日期 filters on today's
    // entries until the dates are changed.
    const QDate today = history::now().date();
    u.日期框_开始->setDate(today);
    u.日期框_结束->setDate(today);
    u.编辑框_明细卡号->setText(card);
    // A refused character shows the refusal text beside the box and the refused input as its
    // tooltip. The next textChanged clears both.
    input::installCardNumberInput(u.编辑框_明细卡号, [this](const QString& refused) {
        m_ui->标签_明细卡号提示->setText(cardRefusalText(CardProblem::Character));
        m_ui->标签_明细卡号提示->setToolTip(refused);
    });
    connect(u.编辑框_明细卡号, &QLineEdit::textChanged, this, [this] {
        m_ui->标签_明细卡号提示->clear();
        m_ui->标签_明细卡号提示->setToolTip(QString());
    });

    // The totals table takes its columns from totalsHeaders; totalsCells must keep the same order,
    // cell for cell.
    u.列表_日结->setColumnCount(int(totalsHeaders().size()));
    u.列表_日结->setHorizontalHeaderLabels(totalsHeaders());
    u.列表_日结->setEditTriggers(QAbstractItemView::NoEditTriggers);
    u.列表_日结->verticalHeader()->hide();

    // Enter in the card box is the query, never a click of a default button.
    for (QPushButton* button :
         {u.按钮_明细查询, u.按钮_日结统计, u.按钮_导出明细, u.按钮_导出会员, u.按钮_核对明细})
        button->setAutoDefault(false);
    connect(u.按钮_明细查询, &QPushButton::clicked, this, &HistoryWindow::runQuery);
    connect(u.编辑框_明细卡号, &QLineEdit::returnPressed, this, &HistoryWindow::runQuery);
    connect(u.按钮_日结统计, &QPushButton::clicked, this, &HistoryWindow::showTotals);
    connect(u.按钮_导出明细, &QPushButton::clicked, this, &HistoryWindow::exportHistory);
    connect(u.按钮_导出会员, &QPushButton::clicked, this, &HistoryWindow::exportMembers);
    connect(u.按钮_核对明细, &QPushButton::clicked, this, &HistoryWindow::checkHistory);
    // The check reads the local files; a server's history is chained and kept by the server.
    if (!dynamic_cast<LocalStorage*>(&memberStorage())) {
        u.按钮_核对明细->setEnabled(false);
        u.按钮_核对明细->setToolTip(QStringLiteral("会员数据在数据库服务器上，本机没有要核对的明细文件"));
    }

    // The member's entries and today's totals at once; a history that cannot be read is said once.
    if (runQuery())
        showTotals();
}

HistoryWindow::~HistoryWindow() = default;

// The card is always set, possibly empty. Kind and dates are set only when chosen, and the dates
// pass as entered, even when the end is before the start.
history::Filter HistoryWindow::filter() const {
    const Ui::HistoryWindow& u = *m_ui;
    history::Filter f;
    f.card = u.编辑框_明细卡号->text();
    if (u.组合框_明细类别->currentIndex() > 0)
        f.kind = u.组合框_明细类别->currentText();
    if (u.选择框_按日期->isChecked()) {
        f.from = u.日期框_开始->date();
        f.to = u.日期框_结束->date();
    }
    return f;
}

// Resets the model to the new filter, shows its entry count (zero when the history cannot be read)
// and reports any failure once. It returns true when there was none, which the constructor uses to
// skip showTotals and a second message.
bool HistoryWindow::runQuery() {
    const history::Access access = m_model->setFilter(filter());
    m_ui->标签_明细条数->setText(QStringLiteral("共 %1 条记录").arg(m_model->entryCount()));
    const QString failure = history::accessFailureText(access);
    if (!failure.isEmpty())
        showMessage(this, failure);
    return failure.isEmpty();
}

QStringList HistoryWindow::totalsHeaders() {
    return {QStringLiteral("操作员"),   QStringLiteral("充值金额"), QStringLiteral("刷卡金额"),
            QStringLiteral("刷卡次数"), QStringLiteral("兑换积分"), QStringLiteral("新会员"),
            QStringLiteral("注销会员")};
}

QStringList HistoryWindow::totalsCells(const QString& who, const history::Totals& t) {
    return {who,
            numberToText(t.toppedUp),
            numberToText(t.moneyCharged),
            numberToText(t.visitsCharged),
            numberToText(t.pointsRedeemed),
            QString::number(t.newMembers),
            QString::number(t.cancelledMembers)};
}

namespace {
// One counter-totals source serves the whole process and may be set from another thread. The mutex
// covers both setting it and calling it in showTotals.
std::mutex g_counterTotalsMutex;
HistoryWindow::CounterTotalsSource g_counterTotals;
} // namespace

void HistoryWindow::setCounterTotalsSource(CounterTotalsSource source) {
    std::lock_guard guard(g_counterTotalsMutex);
    g_counterTotals = std::move(source);
}

QString HistoryWindow::counterRowText(const QString& counter) {
    return QStringLiteral("柜台：") + counter;
}

void HistoryWindow::showTotals() {
    Ui::HistoryWindow& u = *m_ui;
    QDate from = u.日期框_开始->date();
    QDate to = u.日期框_结束->date();
    // Reversed dates are swapped: a start of the 5th and an end of the 3rd total the 3rd to the
    // 5th.
    if (to < from)
        std::swap(from, to);
    history::DayTotals totals;
    history::Liability owed;
    bool haveLiability = false;
    storage::Storage& storage = memberStorage();
    history::Access access = history::accessOf(storage.historyAccess());
    if (access == history::Access::Ready) {
        history::Filter days;
        days.from = from;
        days.to = to;
        // Each entry is added once to its operator's totals, keyed by its operator column, and
        // once to the overall totals.
        const bool read = storage.readHistory(days, 0, -1, [&](const storage::HistoryEntry& entry) {
            totals.perOperator[entry.value(history::ColOperator)].add(entry);
            totals.all.add(entry);
        });
        // A read that fails part way counts as a damaged history. The totals gathered so far are
        // still shown, but the liability and counter rows are skipped.
        if (!read)
            access = history::Access::HistoryDamaged;
    }
    // The liability comes from the storage rather than from the entries, so it is shown even when
    // there is no history yet.
    if (access == history::Access::Ready || access == history::Access::NoHistory)
        haveLiability = storage.liability(&owed);
    CounterTotals perCounter;
    bool haveCounters = false;
    {
        std::lock_guard guard(g_counterTotalsMutex);
        // Counter rows appear only when a source is set and the history was read; a false from the
        // source leaves them out.
        if (g_counterTotals && access == history::Access::Ready)
            haveCounters = g_counterTotals(from, to, &perCounter);
    }

    // Row order: operators, then counters, then the total row last.
    QList<QStringList> rows;
    for (const auto& [who, t] : totals.perOperator)
        rows.append(totalsCells(who, t));
    if (haveCounters)
        for (const auto& [counter, t] : perCounter.perCounter)
            rows.append(totalsCells(counterRowText(counter), t));
    rows.append(totalsCells(kTotalRow, totals.all));
    u.列表_日结->setRowCount(int(rows.size()));
    for (int r = 0; r < rows.size(); ++r)
        for (int c = 0; c < rows[r].size(); ++c)
            u.列表_日结->setItem(r, c, new QTableWidgetItem(rows[r][c]));
    // The label is emptied when the liability could not be read, rather than keeping figures from
    // an earlier call.
    u.标签_未消费余额->setText(haveLiability
                                   ? QStringLiteral("现有会员 %1 人，储值余额合计 %2 元，剩余次数合计 %3 次")
                                         .arg(owed.members)
                                         .arg(numberToText(owed.balances), numberToText(owed.visits))
                                   : QString());
    const QString failure = history::accessFailureText(access);
    if (!failure.isEmpty())
        showMessage(this, failure);
}

void HistoryWindow::checkHistory() {
    // The button stays off until the background check has reported. Always shows a box even when
    // nothing was found.
    m_ui->按钮_核对明细->setEnabled(false);
    history::checkInBackground(this, history::Report::Always, [this](const history::CheckResult&) {
        m_ui->按钮_核对明细->setEnabled(true);
    });
}

void HistoryWindow::exportHistory() {
    QString path;
    if (!platformDialogs().chooseSaveFile(this, QStringLiteral("导出明细"),
                                          proposedFile(QStringLiteral("消费明细")), kSaveFilter, &path))
        return;
    const bool csvFile = asCsv(&path);
    qint64 rows = 0;
    bool written = false;
    const history::Filter f = filter();
    storage::Storage& storage = memberStorage();
    // For other storages the exporter pulls entries through this callback; the local files are
    // instead read through the store under withHistory.
    if (!dynamic_cast<LocalStorage*>(&storage)) {
        // The entries as the storage in use keeps them, newest first.
        history::Access access = history::accessOf(storage.historyAccess());
        if (access == history::Access::Ready) {
            const auto entries = [&](const std::function<void(const QStringList&)>& fn) {
                if (storage.readHistory(f, 0, -1, fn))
                    return true;
                // A failed read turns the outcome into MembersDamaged, so its failure text
                // replaces the export message even if a file was written.
                access = history::Access::MembersDamaged; // the storage's reason is told
                return false;
            };
            written = csvFile ? csv::exportHistory(path, entries, &rows)
                              : xlsx::exportHistory(path, entries, &rows);
        } else if (access == history::Access::NoHistory) {
            // With no history, the file holds only the names of the first ColumnCount history
            // fields.
            written = csvFile
                          ? csv::writeHeaderOnly(path, history::historyFields().mid(0, history::ColumnCount))
                          : xlsx::writeHistoryHeaderOnly(path);
        }
        // A failure text takes the place of the written or failed message, so only one box is
        // shown.
        if (!history::accessFailureText(access).isEmpty()) {
            showMessage(this, history::accessFailureText(access));
            return;
        }
        showMessage(this, written ? exportDone(rows, path) : exportFailed(path),
                    written ? MessageIcon::Information : MessageIcon::Error);
        return;
    }
    // The exporter works on the store that withHistory hands in. The Access returned decides
    // between a header-only file, a failure text and the result message.
    const history::Access access = history::withHistory([&](RecordStore& store) {
        written =
            csvFile ? csv::exportHistory(store, path, f, &rows) : xlsx::exportHistory(store, path, f, &rows);
    });
    // Without any history yet the file still says what it would hold.
    if (access == history::Access::NoHistory)
        written = csvFile ? csv::writeHeaderOnly(path, history::historyFields().mid(0, history::ColumnCount))
                          : xlsx::writeHistoryHeaderOnly(path);
    if (!history::accessFailureText(access).isEmpty()) {
        showMessage(this, history::accessFailureText(access));
        return;
    }
    showMessage(this, written ? exportDone(rows, path) : exportFailed(path),
                written ? MessageIcon::Information : MessageIcon::Error);
}

void HistoryWindow::exportMembers() {
    QString path;
    if (!platformDialogs().chooseSaveFile(this, QStringLiteral("导出会员列表"),
                                          proposedFile(QStringLiteral("会员列表")), kSaveFilter, &path))
        return;
    const bool csvFile = asCsv(&path);
    storage::Storage& storage = memberStorage();
    if (!dynamic_cast<LocalStorage*>(&storage)) {
        const storage::Open open = storage.openMembers();
        if (open != storage::Open::Ready) {
            showMessage(this, memberDataFailureText(open));
            return;
        }
        // The member table's fields but "ID", which always holds "0".
        QStringList header;
        // kFieldId is left out by name; the header keeps the other fields in memberFields order.
        for (const FieldDef& field : memberFields())
            if (field.name != kFieldId)
                header.append(field.name);
        bool unread = false;
        const auto members = [&](const std::function<void(const QStringList&)>& fn) {
            const int count = storage.memberCount();
            // A negative count or a failed read marks the members unread, and the callback then
            // returns false to the exporter.
            unread = count < 0 || !storage.readMembers(1, count, [&](const storage::MemberAt& at) {
                const storage::Member& m = at.member;
                fn({m.card, m.name, m.gender, m.phone, m.type, m.visits, m.balance, m.operatorName, m.points,
                    m.signUp, m.swipes});
            });
            return !unread;
        };
        int rows = 0;
        const bool written = csvFile ? csv::exportMembers(path, header, members, &rows)
                                     : xlsx::exportMembers(path, header, members, &rows);
        if (unread) {
            // Not the file's fault: the members could not be read (a server gone away).
            showMessage(this, memberDataFailureText(storage::Open::Damaged));
            return;
        }
        showMessage(this, written ? exportDone(rows, path) : exportFailed(path),
                    written ? MessageIcon::Information : MessageIcon::Error);
        return;
    }
    // The local exporters read the member table themselves, so it must open first. A missing or
    // damaged table gets openFailureText and no file is written.
    const OpenResult opened = openMemberTableQuietly();
    if (opened != OpenResult::Ready) {
        showMessage(this, openFailureText(opened));
        return;
    }
    int rows = 0;
    const bool written = csvFile ? csv::exportMembers(path, &rows) : xlsx::exportMembers(path, &rows);
    showMessage(this, written ? exportDone(rows, path) : exportFailed(path),
                written ? MessageIcon::Information : MessageIcon::Error);
}

} // namespace quorvel
