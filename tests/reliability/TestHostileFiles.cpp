// Files that are no files where the program reads one: a FIFO (an open or a read would wait for
// ever) and a link to /dev/zero (a read would never end, or end in std::bad_alloc), as the
// settings file, the login picture, the theme picture, and the settings file of a backup. The
// program goes on with its defaults or says what failed, and the file is left as it is.
#include "app/DataBackup.h"
#include "app/MainWindow.h"
#include "config/ConfigFile.h"
#include "config/Dialogs.h"
#include "config/PictureBox.h"
#include "config/RunDirectory.h"
#include "config/SettingsPage.h"
#include "tests/members/PagesFixture.h"
#include "tests/support/HostileFile.h"
#include "text/Gbk.h"
#include "ui_SettingsPage.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// The five places a hostile file is put; each one is crossed with both hostile kinds.
enum class Place { SettingsFile, LoginPicture, ThemePicture, BackedUpSettings, RestoredSettings };

// While alive it is the installed platform dialogs and accepts every folder prompt with the folder
// given; the destructor uninstalls it.
class FolderAnswer : public PlatformDialogs {
  public:
    explicit FolderAnswer(QString folder) : m_folder(std::move(folder)) { setPlatformDialogs(this); }
    ~FolderAnswer() override { setPlatformDialogs(nullptr); }
    bool chooseFolder(QWidget*, const QString&, const QString&, QString* chosen) override {
        *chosen = m_folder;
        return true;
    }

  private:
    QString m_folder;
};

// Top-level widgets are searched by object name; the first one with that name is searched for the
// picture box, and null comes back when no window matches.
PictureBox* pictureOf(const QString& window, const QString& box) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == window)
            return w->findChild<PictureBox*>(box);
    return nullptr;
}

// Hidden and system entries count too, so nothing a backup or restore leaves behind escapes the
// comparison.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

Q_DECLARE_METATYPE(Place)

class TestHostileFiles : public QObject {
    Q_OBJECT
  private slots:
    void cleanup();
    void programGoesOn_data();
    void programGoesOn();

  private:
    // Made anew by each row and destroyed in cleanup, so no row sees another row's files or
    // windows.
    std::unique_ptr<PagesFixture> f;
};

void TestHostileFiles::cleanup() {
    f.reset();
}

void TestHostileFiles::programGoesOn_data() {
    QTest::addColumn<HostileFile>("kind");
    QTest::addColumn<Place>("place");
    const struct {
        const char* name;
        HostileFile kind;
    } kinds[] = {{"FIFO", HostileFile::Fifo}, {"link to /dev/zero", HostileFile::ZeroLink}};
    const struct {
        const char* name;
        Place place;
    } places[] = {{"settings file", Place::SettingsFile},
                  {"login picture", Place::LoginPicture},
                  {"theme picture", Place::ThemePicture},
                  {"settings file backed up", Place::BackedUpSettings},
                  {"settings file of a backup restored", Place::RestoredSettings}};
    // Two kinds by five places make ten rows, each named like "FIFO as the settings file".
    for (const auto& k : kinds)
        for (const auto& p : places)
            QTest::addRow("%s as the %s", k.name, p.name) << k.kind << p.place;
}

void TestHostileFiles::programGoesOn() {
    QFETCH(HostileFile, kind);
    QFETCH(Place, place);
    f = std::make_unique<PagesFixture>();
    const QString settingsPath = f->dir() + QStringLiteral("/配置文件.ini");
    // The hostile file gets a picture's name; only the settings key written below decides which
    // picture it is read as.
    const QString hostile = f->dir() + QStringLiteral("/图片.png");
    const QByteArray settings = toGbk(QStringLiteral("[软件配置]\r\n软件标题=美发店\r\n"));
    switch (place) {
    case Place::SettingsFile:
        QVERIFY(makeHostileFile(settingsPath, kind));
        break;
    case Place::LoginPicture:
        QVERIFY(makeHostileFile(hostile, kind));
        // A readable settings file naming the hostile file as the login background; its title key
        // shows later that the rest of the settings were read.
        QVERIFY(writeBytes(settingsPath,
                           settings + toGbk(QStringLiteral("启动背景=") + hostile + QStringLiteral("\r\n"))));
        break;
    case Place::ThemePicture:
        QVERIFY(makeHostileFile(hostile, kind));
        QVERIFY(writeBytes(settingsPath,
                           settings + toGbk(QStringLiteral("主题图片=") + hostile + QStringLiteral("\r\n"))));
        break;
    // The same setup as the hostile settings file; this row goes on to back it up.
    case Place::BackedUpSettings:
        QVERIFY(makeHostileFile(settingsPath, kind));
        break;
    case Place::RestoredSettings:
        // Ordinary settings here; the hostile file is made later, inside the backup that gets
        // restored.
        QVERIFY(writeBytes(settingsPath, settings));
        break;
    }
    // Starting reads the settings and shows both pictures: nothing of it may wait or run away.
    QVERIFY(f->start({{"店长", "1", true}}, {}, "店长", "1"));
    MainWindow& main = f->main();
    auto* title = main.findChild<QLabel*>(QStringLiteral("透明标签_软件标题"));
    QVERIFY(title);
    Ui::SettingsPage& page = main.settingsPage()->ui();
    main.onToolbarClick(0);

    switch (place) {
    case Place::SettingsFile:
        // The settings could not be read, so the title stays the built-in one.
        QCOMPARE(title->text(), QStringLiteral("Corvane"));
        // Never replaced by a file of one key: refused, and said so.
        page.编辑框_软件标题->setText(QStringLiteral("新店"));
        page.按钮_软件标题->click();
        QCOMPARE(f->boxes().texts(), QStringList{kSettingsUnreadableText});
        // The refusal is the only message box, shown with the critical icon.
        QCOMPARE(f->boxes().seen().first().icon, QMessageBox::Critical);
        // Still a FIFO or link: the refused save did not replace it with a regular file.
        QVERIFY(isHostileFile(settingsPath, kind));
        break;
    case Place::LoginPicture:
    case Place::ThemePicture: {
        const bool login = place == Place::LoginPicture;
        PictureBox* box = login ? pictureOf(QStringLiteral("LoginWindow"), QStringLiteral("图片框_启动背景"))
                                : main.findChild<PictureBox*>(QStringLiteral("图片框_主题图片"));
        QVERIFY(box);
        // The picture was not loaded, yet the title from the same settings file was, and the
        // settings page still shows the path unchanged.
        QVERIFY(!box->hasPicture());
        QCOMPARE(title->text(), QStringLiteral("美发店"));
        QCOMPARE((login ? page.编辑框_启动背景 : page.编辑框_LODO地址)->text(), hostile);
        QVERIFY(f->boxes().texts().isEmpty());
        QVERIFY(isHostileFile(hostile, kind));
        break;
    }
    case Place::BackedUpSettings: {
        const QString parent = f->dir() + QStringLiteral("/备份");
        QVERIFY(QDir().mkdir(parent));
        FolderAnswer answer(parent);
        page.按钮_备份数据->click();
        // The backup is refused as a whole: the chosen parent folder stays empty, with no
        // half-made backup in it.
        QCOMPARE(f->boxes().texts(), QStringList{backup::kBackupFailedText});
        QCOMPARE(entries(parent), QStringList());
        QVERIFY(isHostileFile(settingsPath, kind));
        break;
    }
    case Place::RestoredSettings: {
        const QString parent = f->dir() + QStringLiteral("/备份");
        QVERIFY(QDir().mkdir(parent));
        {
            // The block ends this answer before the second one is made, so its destructor, which
            // clears the installed dialogs, cannot undo the answer the restore needs.
            FolderAnswer answer(parent);
            page.按钮_备份数据->click();
        }
        // The backup made exactly one folder; the settings file inside it is then made hostile.
        QCOMPARE(entries(parent).size(), 1);
        const QString made = parent + u'/' + entries(parent).first();
        QVERIFY(makeHostileFile(made + QStringLiteral("/配置文件.ini"), kind));
        // Taken before the restore, so any file it adds to or removes from the program's folder
        // shows.
        const QStringList before = entries(f->dir());
        // Cleared so that told holds only what the restore said.
        f->boxes().clear();
        FolderAnswer answer(made);
        page.按钮_恢复数据->click();
        // Refused when the folder is checked, naming the file: the operator is told and nothing
        // is replaced.
        const QStringList told = f->boxes().texts();
        QVERIFY2(told.size() == 1 && told.first().startsWith(backup::kNotABackupText) &&
                     told.first().contains(QStringLiteral("配置文件.ini")),
                 qPrintable(told.join(u'|')));
        // The program's own settings file still holds the bytes written at the start.
        QCOMPARE(readBytes(settingsPath), settings);
        QCOMPARE(entries(f->dir()), before);
        QVERIFY(isHostileFile(made + QStringLiteral("/配置文件.ini"), kind));
        break;
    }
    }
}

QTEST_MAIN(TestHostileFiles)
#include "TestHostileFiles.moc"
