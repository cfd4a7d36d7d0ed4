// The program as a shop owner sees it, through its real windows: Qt's own texts in Chinese,
// every text inside its place at the desktop's font resolution (this test also runs with a
// 120 dpi font), the history's time column, and the font dialog that changes nothing when
// cancelled.
#include "app/AboutPage.h"
#include "app/Application.h"
#include "app/LoginWindow.h"
#include "app/MainWindow.h"
#include "config/ConfigFile.h"
#include "config/Dialogs.h"
#include "config/Program.h"
#include "config/ProgramLook.h"
#include "config/RunDirectory.h"
#include "config/SettingsPage.h"
#include "members/AddPage.h"
#include "members/HistoryWindow.h"
#include "members/SwipePage.h"
#include "store/RecordStore.h"
#include "tests/app/AppLogin.h"
#include "tests/support/MessageBoxWatcher.h"
#include "tests/support/Tables.h"
#include "tests/support/TempRunDir.h"
#include "ui_HistoryWindow.h"
#include "ui_LoginWindow.h"
#include "ui_MainWindow.h"
#include "ui_SettingsPage.h"
#include "ui_SwipePage.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::test;

namespace {

bool hasChinese(const QString& text) {
    for (QChar c : text)
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF)
            return true;
    return false;
}

// Runs fn on the dialog the next modal exec opens, then closes it with reject.
void onNextDialog(std::function<void(QDialog*)> fn) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, fn] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        timer->stop();
        timer->deleteLater();
        fn(dialog);
        dialog->reject();
    });
    timer->start();
}

// What of a label's text does not fit in its place: empty when all of it shows.
QString clipped(const QLabel* label) {
    const QRect room = label->contentsRect();
    int flags = int(label->alignment());
    if (label->wordWrap())
        flags |= Qt::TextWordWrap;
    const QRect needed = label->fontMetrics().boundingRect(room, flags, label->text());
    QString problem;
    if (needed.width() > room.width())
        problem += QStringLiteral(" width %1 > %2").arg(needed.width()).arg(room.width());
    if (needed.height() > room.height())
        problem += QStringLiteral(" height %1 > %2").arg(needed.height()).arg(room.height());
    // Text cut by the edge of what holds the label is clipped too.
    if (const QWidget* parent = label->parentWidget();
        parent && !parent->rect().contains(needed.translated(label->pos())))
        problem += QStringLiteral(" text outside its parent");
    return problem;
}

// Every label of a window that shows text, with what is cut of it.
QStringList clippedLabels(const QWidget* window) {
    QStringList problems;
    for (const QLabel* label : window->findChildren<QLabel*>()) {
        if (label->isHidden() || label->text().isEmpty() || label->textFormat() == Qt::RichText)
            continue;
        const QString problem = clipped(label);
        if (!problem.isEmpty())
            problems << label->objectName() + QStringLiteral(" \"") + label->text().left(20) +
                            QStringLiteral("\":") + problem;
    }
    return problems;
}

} // namespace

class TestLook : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void qtTextsInChinese();
    void fontDialogPreviewsChinese();
    void textsFitTheirPlaces();
    void messageBoxKeepsItsTitle();
    void historyTimeColumnHoldsTheTime();
    void fontDialogCancelledStoresNothing_data();
    void fontDialogCancelledStoresNothing();

  private:
    void logIn();

    std::unique_ptr<TempRunDir> m_dir;
    std::unique_ptr<MessageBoxWatcher> m_boxes;
    std::unique_ptr<Application> m_app;
};

void TestLook::initTestCase() {
    // As both programs start: style, interface font and Qt's translations.
    setUpProgramLook();
}

void TestLook::init() {
    m_dir = std::make_unique<TempRunDir>();
    setRunDirectory(m_dir->path());
    program::setStarterForTesting([](const QString&) { return true; });
    m_boxes = std::make_unique<MessageBoxWatcher>();
}

void TestLook::cleanup() {
    m_app.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    RecordStore::instance().closeAll();
    m_boxes.reset();
    program::setStarterForTesting({});
    setRunDirectory(QString());
    m_dir.reset();
}

void TestLook::logIn() {
    startAndLogInAsManager(*m_dir, m_app);
}

void TestLook::qtTextsInChinese() {
    // CTest runs this with the C locale: the interface's language is loaded all the same.
    QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Open |
                             QDialogButtonBox::Close);
    QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
    QVERIFY2(hasChinese(buttons.button(QDialogButtonBox::Open)->text()),
             qPrintable(buttons.button(QDialogButtonBox::Open)->text()));
    QVERIFY2(hasChinese(buttons.button(QDialogButtonBox::Close)->text()),
             qPrintable(buttons.button(QDialogButtonBox::Close)->text()));
    // The file dialog the picture buttons open speaks Chinese too.
    QFileDialog files(nullptr, QStringLiteral("请选用高度合适的图片"), m_dir->path());
    files.setOption(QFileDialog::DontUseNativeDialog);
    const QList<QLabel*> labels = files.findChildren<QLabel*>();
    QVERIFY(!labels.isEmpty());
    QStringList english;
    for (QLabel* label : labels)
        if (!label->text().isEmpty() && !hasChinese(label->text()))
            english << label->text();
    QVERIFY2(english.isEmpty(), qPrintable(english.join(QLatin1Char('|'))));
}

void TestLook::fontDialogPreviewsChinese() {
    QString sample;
    int families = -1;
    onNextDialog([&](QDialog* dialog) {
        auto* fonts = dialog->findChild<QFontDialog*>();
        if (!fonts)
            return;
        for (QGroupBox* group : fonts->findChildren<QGroupBox*>())
            if (auto* edit = group->findChild<QLineEdit*>())
                sample = edit->text();
        families = 0;
        for (QAbstractItemView* view : fonts->findChildren<QAbstractItemView*>())
            families = std::max(families, view->model() ? view->model()->rowCount() : 0);
    });
    FontChoice chosen;
    QVERIFY(!PlatformDialogs().chooseFont(nullptr, FontChoice(), &chosen));
    QVERIFY2(hasChinese(sample), qPrintable(sample));
    QVERIFY(families > 0); // faces that can show Chinese are listed
}

void TestLook::textsFitTheirPlaces() {
    QVERIFY(makeOperatorTable(m_dir->file("gly.dat"), {{QStringLiteral("店长"), QStringLiteral("1"), true}}));
    m_app = std::make_unique<Application>();
    m_app->start();
    LoginWindow* login = m_app->loginWindow();
    QVERIFY(login);
    QStringList problems = clippedLabels(login);
    // The exit button can be reached: inside the window, beside the login button.
    QPushButton* exit = login->ui().按钮退出;
    QVERIFY(exit->isVisible());
    QCOMPARE(exit->window(), login);
    QVERIFY(login->rect().contains(QRect(exit->mapTo(login, QPoint(0, 0)), exit->size())));
    QVERIFY(!exit->geometry().intersects(login->ui().按钮登陆->geometry()));

    login->ui().组合框_用户名->setCurrentIndex(0);
    login->ui().编辑框_登录密码->setText(QStringLiteral("1"));
    login->checkLogin();
    MainWindow* main = m_app->mainWindow();
    QVERIFY(main);
    // The query's progress text where the swipe page shows it.
    main->swipePage()->ui().透明标签_会员刷卡加载->setText(QStringLiteral("正在核实数据，请稍候操作"));
    for (int page : {0, 1, 2, 3}) {
        main->ui().高级选择夹->setCurrentIndex(page);
        QTest::qWait(1);
    }
    problems << clippedLabels(main);
    // Every part of the status bar either shows whole, or (a contact part in a narrow window)
    // not at all.
    QStatusBar* bar = main->ui().状态条_提示;
    for (int i = 0; i < 10; ++i) {
        QLabel* part = main->statusPart(i);
        if (i < 4)
            QVERIFY(!part->isHidden());
        if (!part->isHidden())
            QVERIFY2(part->geometry().right() < bar->width(), qPrintable(part->text()));
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    // A caption is never shown without its value.
    QCOMPARE(main->statusPart(6)->isHidden(), main->statusPart(7)->isHidden());
    QCOMPARE(main->statusPart(8)->isHidden(), main->statusPart(9)->isHidden());
    // A narrow window leaves contact parts out; a wide one has room for all of them.
    main->resize(700, 500);
    QVERIFY(main->statusPart(9)->isHidden());
    QVERIFY(main->statusPart(8)->isHidden());
    for (int i = 0; i < 10; ++i)
        if (!main->statusPart(i)->isHidden())
            QVERIFY2(main->statusPart(i)->geometry().right() < bar->width(),
                     qPrintable(main->statusPart(i)->text()));
    main->resize(1280, 720);
    for (int i = 0; i < 10; ++i)
        QVERIFY2(!main->statusPart(i)->isHidden(), qPrintable(main->statusPart(i)->text()));
}

void TestLook::messageBoxKeepsItsTitle() {
    int width = 0, titleWidth = 0;
    QString title;
    m_boxes.reset(); // this box is looked at, then answered, here
    auto* timer = new QTimer(this);
    timer->setInterval(10);
    connect(timer, &QTimer::timeout, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        timer->stop();
        title = box->windowTitle();
        width = box->width();
        titleWidth = box->fontMetrics().horizontalAdvance(title);
        box->accept();
    });
    timer->start();
    showMessage(nullptr, QStringLiteral("好"));
    delete timer;
    QCOMPARE(title, QStringLiteral("Quorvel"));
    // Room for the title beside a title bar's icon and three buttons.
    QVERIFY2(width >= titleWidth + 120, qPrintable(QStringLiteral("%1 for %2").arg(width).arg(titleWidth)));
}

void TestLook::historyTimeColumnHoldsTheTime() {
    HistoryWindow window{QString()};
    window.show();
    QTableView* list = window.ui().列表_明细;
    // The widest time of day, with the room the view leaves around a cell's text.
    const QString widest = QStringLiteral("2026-12-28 20:08:08");
    const int margin = list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1;
    const int needed = list->fontMetrics().horizontalAdvance(widest) + 2 * margin;
    int timeColumn = -1;
    for (int c = 0; c < list->model()->columnCount(); ++c)
        if (list->model()->headerData(c, Qt::Horizontal).toString().contains(QStringLiteral("时间")))
            timeColumn = c;
    QVERIFY(timeColumn >= 0);
    QVERIFY2(list->columnWidth(timeColumn) >= needed,
             qPrintable(QStringLiteral("%1 < %2").arg(list->columnWidth(timeColumn)).arg(needed)));
}

void TestLook::fontDialogCancelledStoresNothing_data() {
    QTest::addColumn<bool>("title");
    QTest::newRow("main title") << true;
    QTest::newRow("login slogan") << false;
}

void TestLook::fontDialogCancelledStoresNothing() {
    QFETCH(bool, title);
    logIn();
    if (QTest::currentTestFailed())
        return;
    MainWindow* main = m_app->mainWindow();
    main->onToolbarClick(0);
    QLabel* label = title ? main->ui().透明标签_软件标题 : m_app->loginWindow()->ui().透明标签_软件启动标语;
    const QFont before = label->font();
    const bool fileBefore = QFile::exists(settingsFilePath());
    const QByteArray bytesBefore = readBytes(settingsFilePath());
    QFont opened;
    onNextDialog([&](QDialog* dialog) {
        if (auto* fonts = dialog->findChild<QFontDialog*>())
            opened = fonts->currentFont();
    });
    Ui::SettingsPage& page = main->settingsPage()->ui();
    (title ? page.按钮_软件标题字体选择 : page.按钮_启动字体选择)->click();
    // The real dialog opened on the label's own font, and its cancel left everything as it was.
    QCOMPARE(opened.pointSize(), before.pointSize());
    QCOMPARE(QFile::exists(settingsFilePath()), fileBefore);
    QCOMPARE(readBytes(settingsFilePath()), bytesBefore);
    QCOMPARE(label->font(), before);
    if (title)
        QVERIFY(label->font().bold());
}

QTEST_MAIN(TestLook)
#include "TestLook.moc"
