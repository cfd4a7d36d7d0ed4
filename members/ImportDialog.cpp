/*
 * Runs "导入会员" from file to saved members. runMemberImport opens the member table, asks for a file,
 * and reads it on a worker thread behind an ImportProgressDialog. It turns away a file with no
 * header or no data rows, then shows an ImportDialog. In that dialog the user maps columns to
 * fields, checks the rows against the card numbers already in the table, and writes the accepted
 * members behind another progress dialog. Any change of mapping clears the last check and turns
 * import and saving off, so an import always uses a check made with the mapping now shown.
 */
#include "members/ImportDialog.h"

#include "config/Dialogs.h"
#include "members/History.h"
#include "members/MemberTable.h"
#include "members/Session.h"

#include "ui_ImportDialog.h"
#include "ui_ImportProgressDialog.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QTimer>

#include <thread>

namespace quorvel {

using namespace members::import;

namespace {

// The preview holds at most this many data rows, and its column count is taken from these rows and
// the header only.
constexpr int kPreviewRows = 20;
// The error list shows this many rows; the saved file holds them all.
constexpr int kShownErrors = 1000;
// Item 0 of every mapping box; mapping() turns it into column -1.
const QString kNotImported = QStringLiteral("（不导入）");

// Columns are numbered from 1, e.g. column 2 titled "姓名" gives "第3列 姓名". A blank title, or a
// column past the header's end (value() gives an empty string), gives just "第3列".
QString columnName(const QStringList& header, int column) {
    const QString title = header.value(column).trimmed();
    return title.isEmpty() ? QStringLiteral("第%1列").arg(column + 1)
                           : QStringLiteral("第%1列 %2").arg(column + 1).arg(title);
}

} // namespace

ImportProgressDialog::ImportProgressDialog(const QString& text, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::ImportProgressDialog>()) {
    m_ui->setupUi(this);
    setWindowModality(Qt::ApplicationModal);
    m_ui->标签_导入进度->setText(text);
    connect(m_ui->按钮_取消导入, &QPushButton::clicked, this, &ImportProgressDialog::cancel);
}

ImportProgressDialog::~ImportProgressDialog() = default;

// Only raises the flag; the job sees it at its next report, which then returns false. The dialog
// itself stays open until the job ends.
void ImportProgressDialog::cancel() {
    m_cancel = true;
    m_ui->按钮_取消导入->setEnabled(false);
    m_ui->标签_导入进度->setText(QStringLiteral("正在取消……"));
}

// Escape and the close button must not end exec() while the worker still runs, because the worker
// uses this dialog's flag and run()'s locals.
void ImportProgressDialog::reject() {
    cancel();
}

// The worker stores (done, total) in atomics and the UI thread reads them every 50 ms. A total of
// 0 gives setRange(0, 0), a busy bar. exec() returns through done() once the worker has set
// finished. The result reflects only the cancel flag, so a job that finished after Cancel was
// pressed still counts as cancelled.
bool ImportProgressDialog::run(const Job& job) {
    std::atomic<int> reached = 0, total = 0;
    std::atomic<bool> finished = false;
    std::thread worker([&] {
        job([&](int d, int t) {
            reached = d;
            total = t;
            return !m_cancel;
        });
        finished = true;
    });
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, [&] {
        m_ui->进度条_导入->setRange(0, total);
        m_ui->进度条_导入->setValue(reached);
        if (finished)
            done(QDialog::Accepted);
    });
    timer.start(50);
    exec();
    // The worker captures reached, total, finished and job by reference, so it must be joined
    // before they go out of scope. By the time exec() returns it has already finished.
    worker.join();
    return !m_cancel;
}

ImportDialog::ImportDialog(const QString& path, Table table, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::ImportDialog>()), m_path(path), m_table(std::move(table)) {
    m_ui->setupUi(this);
    setWindowModality(Qt::ApplicationModal);
    m_ui->标签_导入文件->setText(QStringLiteral("%1（%2，%3 行会员数据）")
                                     .arg(QDir::toNativeSeparators(path), m_table.format)
                                     .arg(m_table.rows.size()));
    // fillMapping reads the preview's column count, so the preview has to be filled first.
    fillPreview();
    fillMapping();
    m_ui->列表_错误行->setColumnCount(3);
    m_ui->列表_错误行->setHorizontalHeaderLabels(
        {QStringLiteral("行号"), QStringLiteral("会员卡号"), QStringLiteral("原因")});
    m_ui->列表_错误行->horizontalHeader()->setStretchLastSection(true);
    m_ui->列表_错误行->setEditTriggers(QAbstractItemView::NoEditTriggers);
    for (QPushButton* b :
         {m_ui->按钮_检查数据, m_ui->按钮_保存错误, m_ui->按钮_开始导入, m_ui->按钮_关闭导入})
        b->setAutoDefault(false);
    connect(m_ui->按钮_检查数据, &QPushButton::clicked, this, &ImportDialog::checkRows);
    connect(m_ui->按钮_保存错误, &QPushButton::clicked, this, &ImportDialog::saveErrors);
    connect(m_ui->按钮_开始导入, &QPushButton::clicked, this, &ImportDialog::startImport);
    connect(m_ui->按钮_关闭导入, &QPushButton::clicked, this, &QDialog::reject);
}

ImportDialog::~ImportDialog() = default;

void ImportDialog::fillPreview() {
    QTableWidget* preview = m_ui->列表_导入预览;
    // Starts from the header width and widens to the longest of the shown rows, so cells past the
    // header still get a column.
    int columns = int(m_table.header.size());
    const int rows = int(std::min<qsizetype>(m_table.rows.size(), kPreviewRows));
    for (int r = 0; r < rows; ++r)
        columns = std::max(columns, int(m_table.rows[r].size()));
    preview->setColumnCount(columns);
    preview->setRowCount(rows);
    QStringList titles;
    for (int c = 0; c < columns; ++c)
        titles.append(columnName(m_table.header, c));
    preview->setHorizontalHeaderLabels(titles);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < m_table.rows[r].size(); ++c)
            preview->setItem(r, c, new QTableWidgetItem(m_table.rows[r][c]));
    // The file's line numbers: the header is line 1.
    QStringList lines;
    for (int r = 0; r < rows; ++r)
        lines.append(QString::number(r + 2));
    preview->setVerticalHeaderLabels(lines);
    preview->setEditTriggers(QAbstractItemView::NoEditTriggers);
}

// Builds one row per field, with Card and Name marked by " *". Each box lists kNotImported and
// then every preview column, so item index = column + 1.
void ImportDialog::fillMapping() {
    QTableWidget* list = m_ui->列表_字段对应;
    list->setColumnCount(2);
    list->setRowCount(FieldCount);
    list->setHorizontalHeaderLabels({QStringLiteral("会员字段"), QStringLiteral("文件中的列")});
    list->horizontalHeader()->setStretchLastSection(true);
    list->verticalHeader()->hide();
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    const Mapping guess = guessMapping(m_table.header);
    const int columns = m_ui->列表_导入预览->columnCount();
    for (int f = 0; f < FieldCount; ++f) {
        const QString title = fieldTitle(Field(f));
        list->setItem(f, 0,
                      new QTableWidgetItem(f == Card || f == Name ? title + QStringLiteral(" *") : title));
        auto* box = new QComboBox(list);
        box->setObjectName(QStringLiteral("组合框_对应_") + title);
        box->addItem(kNotImported);
        for (int c = 0; c < columns; ++c)
            box->addItem(columnName(m_table.header, c));
        // A guessed column of -1 selects kNotImported. The signal is connected only after this, so
        // the initial guess does not trigger mappingChanged.
        box->setCurrentIndex(guess[f] + 1);
        connect(box, &QComboBox::currentIndexChanged, this, &ImportDialog::mappingChanged);
        list->setCellWidget(f, 1, box);
        m_columns.append(box);
    }
    list->resizeColumnToContents(0);
}

// Undoes the +1 offset: item 0 gives -1 and item 3 gives column 2.
Mapping ImportDialog::mapping() const {
    Mapping m;
    for (int f = 0; f < FieldCount; ++f)
        m[f] = m_columns[f]->currentIndex() - 1;
    return m;
}

void ImportDialog::mappingChanged() {
    // A check holds for the mapping it was made with only.
    m_checked = {};
    m_ui->列表_错误行->setRowCount(0);
    m_ui->标签_检查结果->setText(QStringLiteral("列的对应已改变，请重新检查数据"));
    m_ui->按钮_开始导入->setEnabled(false);
    m_ui->按钮_保存错误->setEnabled(false);
}

void ImportDialog::checkRows() {
    // Clears the previous result first, so any early return below leaves import and saving off.
    mappingChanged();
    const Mapping m = mapping();
    if (const QString problem = mappingProblem(m); !problem.isEmpty()) {
        m_ui->标签_检查结果->setText(problem);
        showMessage(this, problem);
        return;
    }
    // The card set is read while the store's lock is held; the lock is released before the rows
    // are checked.
    QSet<QString> cards;
    {
        RecordStore& store = RecordStore::instance();
        RecordStore::Lock lock(store);
        const members::OpenResult opened = members::openMemberTableQuietly();
        if (opened != members::OpenResult::Ready) {
            showMessage(this, members::openFailureText(opened));
            return;
        }
        cards = cardsInTable();
    }
    // Rows are checked with the logged-in operator and today's date from the history clock.
    m_checked =
        members::import::checkRows(m_table, m, cards, loggedInOperator(), members::history::now().date());
    const int refused = int(m_checked.refused.size());
    // For example, 1500 refused rows list 1000, and the label says that only the first 1000 are
    // listed.
    const int shown = std::min(refused, kShownErrors);
    m_ui->列表_错误行->setRowCount(shown);
    for (int r = 0; r < shown; ++r) {
        const RowError& e = m_checked.refused[r];
        m_ui->列表_错误行->setItem(r, 0, new QTableWidgetItem(QString::number(e.line)));
        m_ui->列表_错误行->setItem(r, 1, new QTableWidgetItem(e.card));
        m_ui->列表_错误行->setItem(r, 2, new QTableWidgetItem(e.reason));
    }
    QString result = QStringLiteral("共 %1 位会员：可导入 %2 位，有错误 %3 行")
                         .arg(m_checked.accepted.size() + refused)
                         .arg(m_checked.accepted.size())
                         .arg(refused);
    if (refused > shown)
        result += QStringLiteral("（列出前 %1 行，全部错误请保存错误列表）").arg(shown);
    m_ui->标签_检查结果->setText(result);
    // Import needs at least one accepted member; saving needs at least one refused row.
    m_ui->按钮_开始导入->setEnabled(!m_checked.accepted.isEmpty());
    m_ui->按钮_保存错误->setEnabled(refused > 0);
}

void ImportDialog::saveErrors() {
    const QFileInfo source(m_path);
    QString path;
    if (!platformDialogs().chooseSaveFile(
            this, QStringLiteral("保存错误列表"),
            source.dir().filePath(source.completeBaseName() + QStringLiteral("_错误.csv")),
            QStringLiteral("CSV 文件 (*.csv)"), &path))
        return;
    // Writes every refused row, including those beyond kShownErrors.
    const bool saved = members::import::saveErrors(path, m_checked.refused);
    showMessage(
        this,
        (saved ? QStringLiteral("错误列表已保存\r\n%1") : QStringLiteral("保存失败，文件未写入\r\n%1"))
            .arg(QDir::toNativeSeparators(path)),
        saved ? MessageIcon::Information : MessageIcon::Error);
}

void ImportDialog::startImport() {
    const int accepted = int(m_checked.accepted.size());
    const int refused = int(m_checked.refused.size());
    const QString question = refused == 0
                                 ? QStringLiteral("确定导入 %1 位会员吗？").arg(accepted)
                                 : QStringLiteral("有 %1 行有错误，不会导入\r\n确定只导入其余 %2 位会员吗？")
                                       .arg(refused)
                                       .arg(accepted);
    if (!askOkCancel(this, question, MessageIcon::Question))
        return;
    // The table is opened again here, because the check may be old by now.
    const members::OpenResult opened = members::openMemberTableQuietly();
    if (opened != members::OpenResult::Ready) {
        showMessage(this, members::openFailureText(opened));
        return;
    }
    ImportOutcome outcome;
    ImportProgressDialog progress(QStringLiteral("正在导入 %1 位会员……").arg(accepted), this);
    // The worker writes outcome and reads this copy by reference. Both are safe to use once run()
    // has joined it.
    const QList<ImportedMember> members = m_checked.accepted;
    // run()'s return value is ignored; outcome.result, filled in by the write, decides what
    // happens next.
    progress.run([&](const auto& report) { outcome = writeImportedMembers(members, report); });
    switch (outcome.result) {
    case ImportResult::Imported:
        showMessage(this, QStringLiteral("导入完成，共导入 %1 位会员").arg(outcome.written),
                    MessageIcon::Information);
        accept();
        return;
    case ImportResult::Cancelled:
        showMessage(this, QStringLiteral("导入已取消，没有导入任何会员"));
        return;
    case ImportResult::CardInUse:
        showMessage(this,
                    QStringLiteral("以下会员卡号已有会员使用，没有导入任何会员，请重新检查数据：\r\n%1")
                        .arg(outcome.cardsInUse.mid(0, 10).join(QStringLiteral("、"))),
                    MessageIcon::Error);
        // The card set the check used is out of date, so the check is dropped and must be run
        // again before importing.
        mappingChanged();
        return;
    case ImportResult::WriteFailed:
        showMessage(this, members::history::writeFailedText(), MessageIcon::Error);
        return;
    }
}

// Returns false when the table cannot be opened, when no file is chosen, when reading is cancelled
// or fails, or when the dialog is closed without importing.
bool runMemberImport(QWidget* parent) {
    if (!members::openMemberTable(parent))
        return false;
    QString path;
    if (!platformDialogs().chooseOpenFile(
            parent, QStringLiteral("导入会员"), QDir::homePath(),
            QStringLiteral("表格文件 (*.xlsx *.csv);;Excel 工作簿 (*.xlsx);;CSV 文件 (*.csv)"), &path))
        return false;
    TableRead read;
    ImportProgressDialog progress(QStringLiteral("正在读取文件……"), parent);
    // Reading is bounded by the reader's caps; a cancel drops what it read.
    if (!progress.run([&](const auto&) { read = readTable(path); }))
        return false;
    // The reader's own error takes precedence; then no header means an empty file, and a header
    // with no rows means a title row only.
    QString problem = read.error;
    if (problem.isEmpty() && read.table.header.isEmpty())
        problem = QStringLiteral("文件是空的，没有会员数据");
    else if (problem.isEmpty() && read.table.rows.isEmpty())
        problem = QStringLiteral("文件中只有标题行，没有会员数据");
    if (!problem.isEmpty()) {
        showMessage(parent, problem + QStringLiteral("\r\n") + QDir::toNativeSeparators(path),
                    MessageIcon::Error);
        return false;
    }
    // The table is moved into the dialog, which keeps it for the preview, the check and the error
    // file.
    ImportDialog dialog(path, std::move(read.table), parent);
    return dialog.exec() == QDialog::Accepted;
}

} // namespace quorvel
