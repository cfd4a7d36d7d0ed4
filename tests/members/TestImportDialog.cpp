// "导入会员" through the real settings page: the file chosen, the preview with its guessed
// mapping, the check and its list of refused rows (saved as a file), the question, the progress
// and the members and history entries stored; a refused question, a hostile file and an
// operator without the right write nothing.
#include "app/MainWindow.h"
#include "config/Dialogs.h"
#include "config/SettingsPage.h"
#include "members/History.h"
#include "members/ImportDialog.h"
#include "tests/members/PagesFixture.h"
#include "ui_ImportDialog.h"

#include <QComboBox>
#include <QPushButton>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::test;
namespace history = quorvel::members::history;

namespace {

// Installs itself as the platform dialogs for its lifetime. It answers open and save questions
// with the paths given, and an empty path refuses. It counts the open questions and keeps each
// filter offered.
class FileAnswers : public PlatformDialogs {
  public:
    FileAnswers(QString open, QString save) : m_open(std::move(open)), m_save(std::move(save)) {
        setPlatformDialogs(this);
    }
    ~FileAnswers() override { setPlatformDialogs(nullptr); }
    bool chooseOpenFile(QWidget*, const QString&, const QString&, const QString& filter,
                        QString* chosen) override {
        ++opened;
        filters.append(filter);
        *chosen = m_open;
        return !m_open.isEmpty();
    }
    bool chooseSaveFile(QWidget*, const QString&, const QString&, const QString&, QString* chosen) override {
        *chosen = m_save;
        return !m_save.isEmpty();
    }
    int opened = 0;
    QStringList filters;

  private:
    QString m_open, m_save;
};

// Gives empty text for cells without an item.
QString tableText(QTableWidget* t, int row, int column) {
    QTableWidgetItem* item = t->item(row, column);
    return item ? item->text() : QString();
}

} // namespace

class TestImportDialog : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void importsTheAcceptedRows();
    void questionRefusedWritesNothing();
    void hostileFileIsRefused();
    void withoutTheRight();

  private:
    // Found by object name on the settings page.
    QPushButton* importButton() const {
        return f->main().settingsPage()->findChild<QPushButton*>(QStringLiteral("按钮_导入会员"));
    }
    std::unique_ptr<PagesFixture> f;
};

void TestImportDialog::init() {
    f = std::make_unique<PagesFixture>();
    MemberRow held;
    held.card = "900";
    held.name = "老会员";
    // One member, card 900, already held, so counts start at 1. Toolbar index 0 shows the settings
    // page.
    QVERIFY(f->start({{"店长", "1", true}, {"收银", "2", false}}, {held}, "店长", "1"));
    f->main().onToolbarClick(0);
    f->settle();
}

void TestImportDialog::cleanup() {
    f.reset();
}

void TestImportDialog::importsTheAcceptedRows() {
    // Another program's columns, in its own order; the third row has a card type the shop has not.
    const QString path = f->dir() + "/旧会员.csv";
    QVERIFY(writeBytes(path,
                       QStringLiteral("姓名,卡号,类型,余额,次数,手机\r\n张三,001,储蓄卡,200,,13800138000\r\n"
                                      "李四,002,次卡,,12,\r\n王五,003,金卡,50,,\r\n")
                           .toUtf8()));
    FileAnswers files(path, f->dir() + "/错误.csv");
    QVERIFY(importButton()->isVisible());
    const auto end = f->runDialog(importButton(), "ImportDialog", [&](QDialog* dialog) {
        auto& u = static_cast<ImportDialog*>(dialog)->ui();
        QVERIFY(u.标签_导入文件->text().contains("CSV (UTF-8)"));
        QCOMPARE(u.列表_导入预览->rowCount(), 3);
        QCOMPARE(u.列表_导入预览->horizontalHeaderItem(1)->text(), QStringLiteral("第2列 卡号"));
        QCOMPARE(tableText(u.列表_导入预览, 2, 2), QStringLiteral("金卡"));
        auto* cardColumn = dialog->findChild<QComboBox*>("组合框_对应_会员卡号");
        auto* nameColumn = dialog->findChild<QComboBox*>("组合框_对应_会员姓名");
        QVERIFY(cardColumn && nameColumn);
        QCOMPARE(cardColumn->currentText(), QStringLiteral("第2列 卡号"));
        // Index 0 stands for no column, as the name box shows below, so index 6 is the sixth
        // column, 手机.
        QCOMPARE(dialog->findChild<QComboBox*>("组合框_对应_会员通讯")->currentIndex(), 6);
        QVERIFY(!u.按钮_开始导入->isEnabled());

        // Without a name column nothing can be checked.
        nameColumn->setCurrentIndex(0);
        u.按钮_检查数据->click();
        QCOMPARE(f->boxes().texts(), QStringList{"请为“会员卡号”和“会员姓名”选择所在的列"});
        QVERIFY(!u.按钮_开始导入->isEnabled());
        f->boxes().clear();
        nameColumn->setCurrentIndex(1);
        u.按钮_检查数据->click();
        QCOMPARE(u.标签_检查结果->text(), QStringLiteral("共 3 位会员：可导入 2 位，有错误 1 行"));
        QCOMPARE(u.列表_错误行->rowCount(), 1);
        QCOMPARE(tableText(u.列表_错误行, 0, 0), QStringLiteral("4"));
        QCOMPARE(tableText(u.列表_错误行, 0, 1), QStringLiteral("003"));
        QCOMPARE(tableText(u.列表_错误行, 0, 2),
                 QStringLiteral("会员类型不是“次卡”、“储蓄卡”或“无限卡”：金卡"));
        QVERIFY(u.按钮_开始导入->isEnabled());

        u.按钮_保存错误->click();
        QCOMPARE(f->boxes().texts(), QStringList{"错误列表已保存\r\n" + f->dir() + "/错误.csv"});
        QVERIFY(readBytes(f->dir() + "/错误.csv").contains(QStringLiteral("4,003,会员类型不是").toUtf8()));
        f->boxes().clear();

        // Nothing is written before the question is answered.
        f->boxes().setOnAnswered([&](const SeenBox&) {
            if (f->boxes().seen().size() == 1)
                QCOMPARE(f->memberCount(), 1);
        });
        u.按钮_开始导入->click();
    });
    // Cleared so the callback, which captures this test's fixture, is not called after this test.
    f->boxes().setOnAnswered({});
    QCOMPARE(end, PagesFixture::DialogEnd::Closed);
    QCOMPARE(files.opened, 1);
    QVERIFY(files.filters.value(0).startsWith("表格文件 (*.xlsx *.csv)"));
    QCOMPARE(f->boxes().texts(), (QStringList{"有 1 行有错误，不会导入\r\n确定只导入其余 2 位会员吗？",
                                              "导入完成，共导入 2 位会员"}));
    QVERIFY(f->boxes().seen()[0].hasCancel);

    QCOMPARE(f->memberCount(), 3);
    const QString today = QDate::currentDate().toString("yyyy年M月d日");
    // Imported members get 店长 as operator and today's date in the stored format. Fields the file
    // lacked are empty.
    QCOMPARE(f->member(2), (QStringList{"0", "001", "张三", "", "13800138000", "储蓄卡", "", "200", "店长",
                                        "", today, ""}));
    QCOMPARE(f->member(3),
             (QStringList{"0", "002", "李四", "", "", "次卡", "12", "", "店长", "", today, ""}));
    const QList<QStringList> entries = storedEntries(f->dir());
    QCOMPARE(entries.size(), 2);
    // Entries skip their first field. Import entries carry only the after-values: 200 in the 现充值金额
    // column for 张三, and 12 in the 现充值次数 column for 李四.
    QCOMPARE(entries[0].mid(1, history::ColumnCount - 1),
             (QStringList{"店长", "001", "张三", "导入", "", "", "", "", "200", "", "", ""}));
    QCOMPARE(entries[1].mid(1, history::ColumnCount - 1),
             (QStringList{"店长", "002", "李四", "导入", "", "", "12", "", "", "", "", ""}));
}

void TestImportDialog::questionRefusedWritesNothing() {
    const QString path = f->dir() + "/会员.csv";
    // A byte-order mark and the program's own column names, so the mapping needs no change.
    QVERIFY(writeBytes(path, QByteArray("\xEF\xBB\xBF") +
                                 QStringLiteral("会员卡号,会员姓名,会员类型\r\n1,甲,次卡\r\n").toUtf8()));
    FileAnswers files(path, QString());
    // The question is answered with cancel: the dialog stays open, no member is stored and no
    // history file is made.
    f->boxes().queueAnswers({false});
    const auto end = f->runDialog(importButton(), "ImportDialog", [&](QDialog* dialog) {
        auto& u = static_cast<ImportDialog*>(dialog)->ui();
        u.按钮_检查数据->click();
        // With no refused rows there is no error list to save.
        QVERIFY(!u.按钮_保存错误->isEnabled());
        u.按钮_开始导入->click();
    });
    QCOMPARE(end, PagesFixture::DialogEnd::LeftOpen);
    QCOMPARE(f->boxes().texts(), QStringList{"确定导入 1 位会员吗？"});
    QCOMPARE(f->memberCount(), 1);
    QVERIFY(!holdsHistory(f->dir()));
}

void TestImportDialog::hostileFileIsRefused() {
    // Not a workbook at all, however it is named; and an empty file.
    const QString path = f->dir() + "/会员.xlsx";
    // 1 MiB of one repeated byte.
    QVERIFY(writeBytes(path, QByteArray(1 << 20, '\x5A')));
    FileAnswers files(path, QString());
    // The file is refused before the dialog appears, with a critical box naming it.
    QCOMPARE(f->runDialog(importButton(), "ImportDialog", [](QDialog*) {}),
             PagesFixture::DialogEnd::NeverShown);
    QCOMPARE(f->boxes().texts(), QStringList{"文件不是 Excel 工作簿（.xlsx）\r\n" + path});
    QCOMPARE(f->boxes().seen()[0].icon, QMessageBox::Critical);
    f->boxes().clear();
    const QString empty = f->dir() + "/空.csv";
    QVERIFY(writeBytes(empty, QByteArray()));
    FileAnswers emptyFile(empty, QString());
    QCOMPARE(f->runDialog(importButton(), "ImportDialog", [](QDialog*) {}),
             PagesFixture::DialogEnd::NeverShown);
    QCOMPARE(f->boxes().texts(), QStringList{"文件是空的，没有会员数据\r\n" + empty});
    QCOMPARE(f->memberCount(), 1);
}

// Restarts logged in as 收银, the operator whose flag is false, with no members.
void TestImportDialog::withoutTheRight() {
    f.reset();
    f = std::make_unique<PagesFixture>();
    QVERIFY(f->start({{"店长", "1", true}, {"收银", "2", false}}, {}, "收银", "2"));
    FileAnswers files(f->dir() + "/x.csv", QString());
    // The toolbar keeps the page from this operator; the button checks the right itself.
    importButton()->click();
    QCOMPARE(f->boxes().texts(), QStringList{kNoImportRightText});
    QCOMPARE(files.opened, 0);
}

QTEST_MAIN(TestImportDialog)
#include "TestImportDialog.moc"
