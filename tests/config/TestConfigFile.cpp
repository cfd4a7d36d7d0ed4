/*
 * Checks the settings file reader and writer, each test against a fresh temporary run directory.
 * It covers defaults when no file exists, GBK bytes with CRLF line endings under the [软件配置]
 * section, and in-place replacement that keeps comments, blank lines and other sections. It also
 * covers how flags, numbers and key case are read. writeSetting reports success as a bool, while
 * storeSetting returns a ProfileWrite that tells an unreadable file apart from a failed write. The
 * last tests check that an unreadable file or a full disk leaves the file and its folder exactly
 * as they were.
 */
#include "config/ConfigFile.h"
#include "config/RunDirectory.h"
#include "config/Settings.h"
#include "tests/support/FullDisk.h"
#include "tests/support/HostileFile.h"
#include "tests/support/TempRunDir.h"
#include "text/Gbk.h"

#include <QDir>
#include <QtTest>

using namespace quorvel;
using quorvel::test::readBytes;
using quorvel::test::writeBytes;

class TestConfigFile : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void defaultsWithoutFile();
    void writesGbkBytes();
    void replacesInPlaceKeepingOtherLines();
    void emptyValueIsNotDefault();
    void flagsOnlyExactTrue_data();
    void flagsOnlyExactTrue();
    void numbersAndMissingKeys();
    void otherSectionsUntouched();
    void keysIgnoreAsciiCase();
    void failedWriteLeavesFile();
    void fileNotReadWholeIsNeverRebuilt_data();
    void fileNotReadWholeIsNeverRebuilt();
    void fullDiskLeavesFile();

  private:
    // Made anew by init for every test, so no test sees another test's settings file.
    std::unique_ptr<test::TempRunDir> m_dir;
};

void TestConfigFile::init() {
    m_dir = std::make_unique<test::TempRunDir>();
    // From here on settingsFilePath() resolves inside the new, empty folder.
    setRunDirectory(m_dir->path());
}

void TestConfigFile::cleanup() {
    // The run directory is cleared before the folder is released.
    setRunDirectory(QString());
    m_dir.reset();
}

void TestConfigFile::defaultsWithoutFile() {
    QVERIFY(!QFile::exists(settingsFilePath()));
    // Each of these keys has its own default when nothing is stored; relogin defaults to on and
    // automatic swipe to off.
    QCOMPARE(settings::read(settings::kSlogan), QStringLiteral("Corvane"));
    QCOMPARE(settings::read(settings::kSloganFontName), QStringLiteral("楷体"));
    QCOMPARE(settings::readInt(settings::kSloganFontSize), 25);
    QCOMPARE(settings::read(settings::kLogoBackground), QStringLiteral("58586"));
    QVERIFY(settings::readFlag(settings::kRelogin));
    QVERIFY(!settings::readFlag(settings::kAutoSwipe));
    // 自动更新 has no default, so readSetting without one gives an empty string.
    QCOMPARE(readSetting(QStringLiteral("自动更新")), QString());
    QVERIFY(!QFile::exists(settingsFilePath())); // reading never creates the file
}

void TestConfigFile::writesGbkBytes() {
    QVERIFY(writeSetting(QStringLiteral("软件标题"), QStringLiteral("美发店")));
    QCOMPARE(settingsFilePath(), m_dir->file(QStringLiteral("配置文件.ini")));
    const QByteArray bytes = readBytes(settingsFilePath());
    // Exact bytes: the section header and the key line, each ending in \r\n and encoded as GBK,
    // and nothing else.
    QCOMPARE(bytes, toGbk(QStringLiteral("[软件配置]\r\n软件标题=美发店\r\n")));
    QCOMPARE(readSetting(QStringLiteral("软件标题"), QStringLiteral("x")), QStringLiteral("美发店"));
}

void TestConfigFile::replacesInPlaceKeepingOtherLines() {
    // A comment line, a blank line and a second section reusing the key 软件标题 must all survive the
    // writes below.
    const QByteArray before = toGbk(QStringLiteral("; 店铺设置\r\n[软件配置]\r\n软件标题=旧\r\n"
                                                   "自动刷卡=真\r\n\r\n[其它]\r\n软件标题=别处\r\n"));
    QVERIFY(writeBytes(settingsFilePath(), before));
    // Only the line inside [软件配置] changes, in place, so the line order is kept.
    QVERIFY(writeSetting(QStringLiteral("软件标题"), QStringLiteral("新")));
    QCOMPARE(readBytes(settingsFilePath()),
             toGbk(QStringLiteral("; 店铺设置\r\n[软件配置]\r\n软件标题=新\r\n"
                                  "自动刷卡=真\r\n\r\n[其它]\r\n软件标题=别处\r\n")));
    // A new key goes at the end of its own section, not into the next one.
    QVERIFY(writeSetting(QStringLiteral("重新登录"), QStringLiteral("假")));
    QCOMPARE(readBytes(settingsFilePath()),
             toGbk(QStringLiteral("; 店铺设置\r\n[软件配置]\r\n软件标题=新\r\n"
                                  "自动刷卡=真\r\n重新登录=假\r\n\r\n[其它]\r\n软件标题=别处\r\n")));
    // readProfileString reads any section; the [其它] copy of the key keeps its own value.
    QCOMPARE(readProfileString(settingsFilePath(), QStringLiteral("其它"), QStringLiteral("软件标题")),
             QStringLiteral("别处"));
    // Writing the same key again keeps one line per key.
    QVERIFY(writeSetting(QStringLiteral("重新登录"), QStringLiteral("真")));
    // Counting the GBK bytes of the key with its "=" finds it once after the second write.
    QCOMPARE(readBytes(settingsFilePath()).count(toGbk(QStringLiteral("重新登录="))), 1);
}

void TestConfigFile::emptyValueIsNotDefault() {
    // An empty value is stored and read back as empty, not replaced by the default "Corvane".
    QVERIFY(writeSetting(QStringLiteral("软件标题"), QString()));
    QCOMPARE(settings::read(settings::kTitle), QString());
    QVERIFY(writeSetting(QStringLiteral("启动背景显示方式"), QString()));
    QCOMPARE(settings::readInt(settings::kLoginPictureMode), 0);
}

void TestConfigFile::flagsOnlyExactTrue_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("value");
    // Only the exact text 真 is true; the English word, the digit 1, an empty value and 真 written
    // twice all read false.
    QTest::newRow("true") << QStringLiteral("真") << true;
    QTest::newRow("false") << QStringLiteral("假") << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("english") << QStringLiteral("true") << false;
    QTest::newRow("one") << QStringLiteral("1") << false;
    QTest::newRow("doubled") << QStringLiteral("真真") << false;
}

void TestConfigFile::flagsOnlyExactTrue() {
    QFETCH(QString, stored);
    QFETCH(bool, value);
    QVERIFY(writeSetting(QStringLiteral("重新登录"), stored));
    QCOMPARE(settings::readFlag(settings::kRelogin), value);
}

void TestConfigFile::numbersAndMissingKeys() {
    // Text that is not a number reads as 0, not as the default size 25.
    QVERIFY(writeSetting(QStringLiteral("启动标语字体大小"), QStringLiteral("大号")));
    QCOMPARE(settings::readInt(settings::kSloganFontSize), 0);
    // A decimal reads as its integer part, so 18.9 gives 18.
    QVERIFY(writeSetting(QStringLiteral("启动标语字体大小"), QStringLiteral("18.9")));
    QCOMPARE(settings::readInt(settings::kSloganFontSize), 18);
    // Other keys still read their defaults once the file exists.
    QCOMPARE(settings::read(settings::kSwipePaneColour), QStringLiteral("5689748"));
}

void TestConfigFile::otherSectionsUntouched() {
    // The file has only a [更新内容] section and uses bare \n line endings.
    QVERIFY(writeBytes(settingsFilePath(), toGbk(QStringLiteral("[更新内容]\n版本号=1.7\n"))));
    // 版本号 is looked up only in [软件配置], so the default 无 comes back.
    QCOMPARE(readSetting(QStringLiteral("版本号"), QStringLiteral("无")), QStringLiteral("无"));
    QVERIFY(writeSetting(QStringLiteral("自动刷卡"), QStringLiteral("真")));
    // The missing section is appended after a blank line, and its lines follow the file's own \n
    // endings.
    QCOMPARE(readBytes(settingsFilePath()),
             toGbk(QStringLiteral("[更新内容]\n版本号=1.7\n\n[软件配置]\n自动刷卡=真\n")));
}

void TestConfigFile::keysIgnoreAsciiCase() {
    QVERIFY(writeBytes(settingsFilePath(), toGbk(QStringLiteral("[软件配置]\r\nLOGO背景色 = 123 \r\n"))));
    // LOGO背景色 matches the key regardless of ASCII case, and the spaces around the value are
    // trimmed away.
    QCOMPARE(settings::read(settings::kLogoBackground), QStringLiteral("123"));
    QVERIFY(writeSetting(QStringLiteral("logo背景色"), QStringLiteral("456")));
    // The lower-case write replaces that same line with the new spelling and without the spaces,
    // instead of adding a second line.
    QCOMPARE(readBytes(settingsFilePath()), toGbk(QStringLiteral("[软件配置]\r\nlogo背景色=456\r\n")));
}

void TestConfigFile::failedWriteLeavesFile() {
    QVERIFY(writeSetting(QStringLiteral("软件标题"), QStringLiteral("店")));
    const QByteArray before = readBytes(settingsFilePath());
    // The folder becomes read and search only for its owner, so nothing new can be created in it.
    QFile::setPermissions(m_dir->path(), QFile::ReadOwner | QFile::ExeOwner);
    const bool wrote = writeSetting(QStringLiteral("软件标题"), QStringLiteral("新店"));
    // Permissions are restored before any check, so a failing comparison still leaves a folder
    // that can be removed.
    QFile::setPermissions(m_dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (wrote)
        QSKIP("running with rights that ignore folder permissions");
    // A refused write leaves the earlier bytes unchanged.
    QCOMPARE(readBytes(settingsFilePath()), before);
}

void TestConfigFile::fileNotReadWholeIsNeverRebuilt_data() {
    QTest::addColumn<QString>("kind");
    // None of these is a regular file of at most kMaxProfileSize bytes: a FIFO, a link to
    // /dev/zero, a link to a valid file elsewhere, a folder, and a file one byte too large.
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("link to /dev/zero") << "zero";
    QTest::newRow("link to a settings file") << "link";
    QTest::newRow("folder") << "folder";
    QTest::newRow("one byte over 4 MiB") << "large";
}

// Read as defaults, but never replaced by a file of one key: every other setting would be lost.
void TestConfigFile::fileNotReadWholeIsNeverRebuilt() {
    QFETCH(QString, kind);
    const QString path = settingsFilePath();
    const QString elsewhere = m_dir->file(QStringLiteral("别处.ini"));
    const QByteArray settingsBytes = toGbk(QStringLiteral("[软件配置]\r\n软件标题=美发店\r\n"));
    QByteArray large = settingsBytes;
    // settingsBytes is 29 bytes in GBK (two per Chinese character), so kMaxProfileSize − 28
    // semicolons follow on one last line.
    large.append(QByteArray(kMaxProfileSize + 1 - large.size(), ';'));
    if (kind == "fifo")
        QVERIFY(makeHostileFile(path, test::HostileFile::Fifo));
    else if (kind == "zero")
        QVERIFY(makeHostileFile(path, test::HostileFile::ZeroLink));
    else if (kind == "link")
        QVERIFY(writeBytes(elsewhere, settingsBytes) && QFile::link(elsewhere, path));
    else if (kind == "folder")
        QVERIFY(QDir().mkdir(path));
    else
        QVERIFY(writeBytes(path, large));

    // Every read falls back to its default as if there were no file; even the link to a valid file
    // gives "Corvane", not 美发店.
    QCOMPARE(settings::read(settings::kTitle), QStringLiteral("Corvane"));
    QVERIFY(settings::readFlag(settings::kRelogin));
    // The store is refused as Unreadable instead of writing a new file that holds only this key.
    QCOMPARE(storeSetting(QStringLiteral("软件标题"), QStringLiteral("新店")), ProfileWrite::Unreadable);
    QVERIFY(!writeSetting(QStringLiteral("自动刷卡"), QStringLiteral("真")));
    QCOMPARE(profileWriteFailureText(ProfileWrite::Unreadable),
             QStringLiteral("配置文件无法读取，设置未保存"));

    // Each kind is still what was built: the link's target is unchanged and the large file keeps
    // every byte.
    if (kind == "fifo")
        QVERIFY(isHostileFile(path, test::HostileFile::Fifo));
    else if (kind == "zero")
        QVERIFY(isHostileFile(path, test::HostileFile::ZeroLink));
    else if (kind == "link")
        QVERIFY(QFileInfo(path).isSymLink() && readBytes(elsewhere) == settingsBytes);
    else if (kind == "folder")
        QVERIFY(QFileInfo(path).isDir());
    else
        QVERIFY(readBytes(path) == large);
    // Hidden and system entries are listed too, so any temporary or backup file left behind would
    // show here.
    QStringList names =
        QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.removeAll(QStringLiteral("别处.ini"));
    QCOMPARE(names, QStringList{QStringLiteral("配置文件.ini")});

    // Exactly at the cap, it is read and written as any other.
    if (kind == "large") {
        // One byte fewer makes the file exactly kMaxProfileSize bytes, which is read and written
        // normally.
        large.chop(1);
        QVERIFY(writeBytes(path, large));
        QCOMPARE(settings::read(settings::kTitle), QStringLiteral("美发店"));
        QCOMPARE(storeSetting(QStringLiteral("软件标题"), QStringLiteral("新店")), ProfileWrite::Written);
    }
}

void TestConfigFile::fullDiskLeavesFile() {
    const QString where = m_dir->file(QStringLiteral("disk"));
    QVERIFY(QDir().mkdir(where));
    test::FullDisk disk;
    QString why;
    // Mounting needs rights a normal user lacks; the reason is reported and the test skipped.
    if (!disk.mount(where, &why))
        QSKIP(qPrintable(why + QStringLiteral(" (needs root)")));
    // The run directory moves only after the mount succeeds, so a skip leaves m_dir in place.
    setRunDirectory(where);
    QVERIFY(writeSetting(QStringLiteral("软件标题"), QStringLiteral("美发店")));
    QVERIFY(writeSetting(QStringLiteral("自动刷卡"), QStringLiteral("真")));
    const QByteArray before = readBytes(settingsFilePath());
    QVERIFY(disk.fill());

    // The file could be read, so the result is Failed, not Unreadable.
    QCOMPARE(storeSetting(QStringLiteral("软件标题"), QStringLiteral("新店")), ProfileWrite::Failed);
    QCOMPARE(profileWriteFailureText(ProfileWrite::Failed), QStringLiteral("配置文件写入失败，设置未保存"));
    QCOMPARE(readBytes(settingsFilePath()), before);
    // No partial copy sits beside the file: the folder holds only the filler and the settings
    // file.
    QCOMPARE(QDir(where).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("filler"), QStringLiteral("配置文件.ini")}));

    disk.release();
    // With room again the same store succeeds, and 自动刷卡 stays on the line after the replaced
    // title.
    QCOMPARE(storeSetting(QStringLiteral("软件标题"), QStringLiteral("新店")), ProfileWrite::Written);
    QCOMPARE(readBytes(settingsFilePath()),
             toGbk(QStringLiteral("[软件配置]\r\n软件标题=新店\r\n自动刷卡=真\r\n")));
    // Points back at m_dir before the disk goes out of scope at the end of the function.
    setRunDirectory(m_dir->path());
}

QTEST_GUILESS_MAIN(TestConfigFile)
#include "TestConfigFile.moc"
