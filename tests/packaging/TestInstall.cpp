// `cmake --install` into a temporary prefix: the programs, the menu entry, the icons, the
// software-centre metadata, the manual pages and the documents land where a desktop and Debian
// look for them, and nothing else lands in bin/.
#include "tests/packaging/Installed.h"
#include "tests/support/TempRunDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QXmlStreamReader>
#include <QtTest>

using namespace quorvel::test;

// Every check reads one installation, made once by initTestCase into m_prefix.
class TestInstall : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void programs_data();
    void programs();
    void nothingElseInBin();
    void icons_data();
    void icons();
    void scalableIcon();
    void desktopEntry_data();
    void desktopEntry();
    void desktopEntryTranslated();
    void desktopEntryNamesInstalledFiles();
    void desktopEntryValidates();
    void compressedAsDebianWants_data();
    void compressedAsDebianWants();
    void manPages_data();
    void manPages();
    void changelogNamesThisVersion();
    void copyrightMachineReadable();
    void metainfoNamesInstalledFiles();
    void metainfoValidates_data();
    void metainfoValidates();

  private:
    QString installed(const QString& relative) const { return m_prefix.file(relative); }
    // Reads and parses the installed .desktop file anew on each call.
    QMap<QString, QString> entry() const {
        return quorvel::test::desktopEntry(
            readBytes(installed(QStringLiteral("share/applications/quorvel.desktop"))));
    }
    TempRunDir m_prefix;
};

// Installs the build tree named at build time into the temporary prefix, using the cmake named at
// build time; if the install fails, Qt Test runs none of the other tests and the message is
// cmake's standard error.
void TestInstall::initTestCase() {
    QVERIFY(m_prefix.isValid());
    const CommandResult r = runCommand(QStringLiteral(QUORVEL_CMAKE),
                                       {QStringLiteral("--install"), QStringLiteral(QUORVEL_BUILD_DIR),
                                        QStringLiteral("--prefix"), m_prefix.path()});
    QVERIFY2(r.ok(), r.err.constData());
}

void TestInstall::programs_data() {
    QTest::addColumn<QString>("name");
    for (const QString& p : installedPrograms())
        QTest::newRow(qPrintable(p)) << p;
}

void TestInstall::programs() {
    QFETCH(QString, name);
    const QFileInfo info(installed(QStringLiteral("bin/") + name));
    QVERIFY2(info.isFile(), qPrintable(info.filePath()));
    QVERIFY(info.isExecutable());
    // The first four bytes must be the ELF magic, so a script installed in bin/ fails.
    QCOMPARE(readBytes(info.filePath()).left(4), QByteArray("\x7f"
                                                            "ELF"));
}

void TestInstall::nothingElseInBin() {
    // Build tools, test programs and the developers' benchmarks stay in the build.
    QStringList found = QDir(installed(QStringLiteral("bin"))).entryList(QDir::Files | QDir::NoDotAndDotDot);
    QStringList expected = installedPrograms();
    // Both lists are sorted so the directory's order does not matter; an extra file or a missing
    // program fails.
    found.sort();
    expected.sort();
    QCOMPARE(found, expected);
}

void TestInstall::icons_data() {
    QTest::addColumn<int>("size");
    for (int size : iconSizes())
        QTest::newRow(qPrintable(QStringLiteral("%1x%1").arg(size))) << size;
}

void TestInstall::icons() {
    QFETCH(int, size);
    const QString path = installed(QStringLiteral("share/icons/hicolor/%1x%1/apps/quorvel.png").arg(size));
    QImage image;
    QVERIFY2(image.load(path, "PNG"), qPrintable(path));
    QCOMPARE(image.size(), QSize(size, size));
    QVERIFY(image.hasAlphaChannel());
    // Drawn, with the rounded corners left transparent.
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(image.pixel(size / 2, size / 2)), 255);
}

void TestInstall::scalableIcon() {
    const QByteArray svg =
        readBytes(installed(QStringLiteral("share/icons/hicolor/scalable/apps/quorvel.svg")));
    QVERIFY(!svg.isEmpty());
    // Byte for byte the source SVG.
    QCOMPARE(svg, readBytes(QStringLiteral(QUORVEL_ICON_SOURCE)));
}

void TestInstall::desktopEntry_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    // Values are compared exactly, including the trailing ; of Categories.
    QTest::newRow("Type") << "Type"
                          << "Application";
    QTest::newRow("Name") << "Name"
                          << "Quorvel";
    QTest::newRow("GenericName[zh_CN]") << "GenericName[zh_CN]"
                                        << "会员卡管理";
    QTest::newRow("Exec") << "Exec"
                          << "quorvel";
    QTest::newRow("Icon") << "Icon"
                          << "quorvel";
    QTest::newRow("Terminal") << "Terminal"
                              << "false";
    QTest::newRow("Categories") << "Categories"
                                << "Office;Qt;";
}

void TestInstall::desktopEntry() {
    QFETCH(QString, key);
    QFETCH(QString, value);
    const QMap<QString, QString> e = entry();
    QVERIFY2(e.contains(key), qPrintable(key));
    QCOMPARE(e.value(key), value);
}

void TestInstall::desktopEntryTranslated() {
    const QMap<QString, QString> e = entry();
    QVERIFY(!e.value(QStringLiteral("Comment")).isEmpty());
    const QString chinese = e.value(QStringLiteral("Comment[zh_CN]"));
    QVERIFY(!chinese.isEmpty());
    // At least one Han character, so an untranslated copy of the English comment fails.
    QVERIFY2(
        std::any_of(chinese.begin(), chinese.end(), [](QChar c) { return c.script() == QChar::Script_Han; }),
        qPrintable(chinese));
}

void TestInstall::desktopEntryNamesInstalledFiles() {
    // The menu starts a program of this installation and finds the icon under its name.
    const QMap<QString, QString> e = entry();
    // The first space-separated word of Exec, with any arguments dropped, is looked up in this
    // prefix's bin/, not on PATH.
    const QString exec = e.value(QStringLiteral("Exec")).section(QLatin1Char(' '), 0, 0);
    QVERIFY(QFileInfo(installed(QStringLiteral("bin/") + exec)).isExecutable());
    const QString icon = e.value(QStringLiteral("Icon"));
    for (int size : iconSizes())
        QVERIFY(QFile::exists(
            installed(QStringLiteral("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(icon))));
}

void TestInstall::desktopEntryValidates() {
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    // Skipped rather than failed where the tool is absent.
    if (validator.isEmpty())
        QSKIP("desktop-file-validate is not installed (scripts/deps installs it)");
    const CommandResult r =
        runCommand(validator, {installed(QStringLiteral("share/applications/quorvel.desktop"))});
    QVERIFY2(r.ok(), (r.out + r.err).constData());
    // A clean exit is not enough: any standard output, such as a hint, fails too.
    QVERIFY2(r.out.trimmed().isEmpty(), r.out.constData());
}

void TestInstall::compressedAsDebianWants_data() {
    QTest::addColumn<QString>("path");
    // The changelog and every manual page are checked the same way.
    QTest::newRow("changelog") << "share/doc/quorvel/changelog.gz";
    for (const QString& page : manPageNames())
        QTest::newRow(qPrintable(page)) << QStringLiteral("share/man/man1/%1.gz").arg(page);
}

void TestInstall::compressedAsDebianWants() {
    QFETCH(QString, path);
    const QByteArray gz = readBytes(installed(path));
    QVERIFY2(!gz.isEmpty(), qPrintable(path));
    const QString fault = gzipFault(gz);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // The header checks never read the stream, so it must also decompress to something.
    QVERIFY(!gunzip(installed(path)).isEmpty());
}

void TestInstall::manPages_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QStringList>("mentions");
    // The files a user looks for and the environment each program reads.
    QTest::newRow("quorvel") << "quorvel.1" << QStringList{"配置文件.ini",
                                                           "gly.dat",
                                                           "thy.dat",
                                                           "XDG_DATA_HOME",
                                                           "QUORVEL_UPDATE_HOST",
                                                           "QUORVEL_MAKER_PAGE",
                                                           "quorvel\\-users"};
    QTest::newRow("quorvel-users") << "quorvel-users.1" << QStringList{"gly.dat", "XDG_DATA_HOME"};
}

void TestInstall::manPages() {
    QFETCH(QString, page);
    QFETCH(QStringList, mentions);
    const QString path = installed(QStringLiteral("share/man/man1/%1.gz").arg(page));
    const QString text = QString::fromUtf8(gunzip(path));
    QVERIFY2(!text.isEmpty(), qPrintable(path));
    // ".TH QUORVEL\-USERS 1 <date> "quorvel 1.0.0" ...": the page's name, section and version.
    const QString th = text.section(QLatin1Char('\n'), 0, 0);
    // Derived from the file name: quorvel-users.1 loses .1, becomes QUORVEL-USERS, then
    // QUORVEL\-USERS.
    QVERIFY2(th.startsWith(QStringLiteral(".TH ") +
                           page.chopped(2).toUpper().replace(QLatin1Char('-'), "\\-") +
                           QStringLiteral(" 1 ")),
             qPrintable(th));
    QVERIFY2(th.contains(QStringLiteral("\"quorvel %1\"").arg(QStringLiteral(QUORVEL_VERSION))),
             qPrintable(th));
    for (const char* section :
         {".SH NAME", ".SH SYNOPSIS", ".SH DESCRIPTION", ".SH FILES", ".SH ENVIRONMENT"})
        QVERIFY2(text.contains(QLatin1String(section)), section);
    for (const QString& m : mentions)
        QVERIFY2(text.contains(m), qPrintable(m));

    // Rendered as a reader sees it, without a warning from the formatter.
    const QString man = QStandardPaths::findExecutable(QStringLiteral("man"));
    if (man.isEmpty())
        QSKIP("man is not installed");
    QProcess render;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A fixed locale and width make the rendering the same on every machine.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    render.setProcessEnvironment(env);
    // --warnings passes the formatter's warnings to standard error, -E UTF-8 sets the output
    // encoding, and -l reads the given file instead of searching the manual path.
    render.start(man, {QStringLiteral("--warnings"), QStringLiteral("-E"), QStringLiteral("UTF-8"),
                       QStringLiteral("-l"), path});
    QVERIFY(render.waitForFinished(60000));
    const QByteArray err = render.readAllStandardError();
    QCOMPARE(render.exitCode(), 0);
    QVERIFY2(err.trimmed().isEmpty(), err.constData());
    QVERIFY(render.readAllStandardOutput().contains("NAME"));
}

void TestInstall::changelogNamesThisVersion() {
    // The newest entry is the version installed: a release that forgot its entry fails here.
    const QByteArray text = gunzip(installed(QStringLiteral("share/doc/quorvel/changelog.gz")));
    QVERIFY(!text.isEmpty());
    TempRunDir plain;
    // dpkg-parsechangelog -l reads a file, so the decompressed text is written to a plain one
    // first.
    QVERIFY(writeBytes(plain.file(QStringLiteral("changelog")), text));
    const CommandResult r = runCommand(QStringLiteral("dpkg-parsechangelog"),
                                       {QStringLiteral("-l"), plain.file(QStringLiteral("changelog")),
                                        QStringLiteral("-S"), QStringLiteral("Version")});
    QVERIFY2(r.ok(), r.err.constData());
    QCOMPARE(QString::fromUtf8(r.out).trimmed(), QStringLiteral(QUORVEL_VERSION));
    const CommandResult source = runCommand(QStringLiteral("dpkg-parsechangelog"),
                                            {QStringLiteral("-l"), plain.file(QStringLiteral("changelog")),
                                             QStringLiteral("-S"), QStringLiteral("Source")});
    // The source package name is checked as well.
    QCOMPARE(QString::fromUtf8(source.out).trimmed(), QStringLiteral("quorvel"));
}

void TestInstall::copyrightMachineReadable() {
    const QList<Dep5Paragraph> paragraphs =
        dep5Paragraphs(readBytes(installed(QStringLiteral("share/doc/quorvel/copyright"))));
    // At least the header paragraph and one Files paragraph.
    QVERIFY(paragraphs.size() >= 2);
    QCOMPARE(dep5Field(paragraphs.first(), QStringLiteral("Format")),
             QStringLiteral("https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"));
    QVERIFY(!dep5Field(paragraphs.first(), QStringLiteral("Upstream-Name")).isEmpty());

    // Every file is covered, and every licence named has its text, in place or in a paragraph
    // of its own.
    QSet<QString> licenceTexts;
    for (const Dep5Paragraph& p : paragraphs) {
        const QString licence = dep5Field(p, QStringLiteral("License"));
        if (licence.contains(QLatin1Char('\n')))
            licenceTexts.insert(licence.section(QLatin1Char('\n'), 0, 0).trimmed());
    }
    bool allFiles = false;
    // Paragraphs after the header without a Files field are licence paragraphs and are skipped
    // here.
    for (const Dep5Paragraph& p : paragraphs.mid(1)) {
        const QString files = dep5Field(p, QStringLiteral("Files"));
        if (files.isEmpty())
            continue;
        // * covers every file; at least one paragraph must use it.
        allFiles = allFiles || files == QStringLiteral("*");
        QVERIFY2(!dep5Field(p, QStringLiteral("Copyright")).isEmpty(), qPrintable(files));
        const QString licence =
            dep5Field(p, QStringLiteral("License")).section(QLatin1Char('\n'), 0, 0).trimmed();
        QVERIFY2(!licence.isEmpty(), qPrintable(files));
        QVERIFY2(licenceTexts.contains(licence), qPrintable(licence));
    }
    QVERIFY(allFiles);
}

void TestInstall::metainfoNamesInstalledFiles() {
    const QString path = installed(QStringLiteral("share/metainfo/%1.metainfo.xml").arg(metainfoId()));
    QXmlStreamReader xml(readBytes(path));
    QString id, launchable, newestRelease;
    QStringList binaries;
    // Walks every start element: id, launchable and binary are collected by name, and only the
    // first release is taken, so the newest release must come first in the file.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QStringView name = xml.name();
        if (name == u"id")
            id = xml.readElementText();
        else if (name == u"launchable")
            launchable = xml.readElementText();
        else if (name == u"binary")
            binaries.append(xml.readElementText());
        else if (name == u"release" && newestRelease.isEmpty())
            newestRelease = xml.attributes().value(QStringLiteral("version")).toString();
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(id, metainfoId());
    // A software centre starts the program through the menu entry.
    QCOMPARE(launchable, QStringLiteral("quorvel.desktop"));
    // The launchable must name the installed menu entry.
    QVERIFY(QFile::exists(installed(QStringLiteral("share/applications/") + launchable)));
    QCOMPARE(newestRelease, QStringLiteral(QUORVEL_VERSION));
    binaries.sort();
    QStringList programs = installedPrograms();
    programs.sort();
    // The binaries listed must be exactly the installed programs.
    QCOMPARE(binaries, programs);
}

void TestInstall::metainfoValidates_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("target");
    QTest::newRow("the file") << "validate"
                              << QStringLiteral("share/metainfo/%1.metainfo.xml").arg(metainfoId());
    // The installed tree: the metadata together with the menu entry it launches.
    QTest::newRow("the tree") << "validate-tree"
                              << "";
}

void TestInstall::metainfoValidates() {
    QFETCH(QString, command);
    QFETCH(QString, target);
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("appstreamcli"));
    if (validator.isEmpty())
        QSKIP("appstreamcli is not installed (scripts/deps installs it)");
    // Offline: the links name the maker's site, which a test must not reach.
    const CommandResult r = runCommand(validator, {command, QStringLiteral("--no-net"), installed(target)});
    QVERIFY2(r.ok(), (r.out + r.err).constData());
    // Errors and warnings fail; a hint ("I:") that the id's domain is unknown to it may remain.
    for (const QByteArray& line : (r.out + r.err).split('\n'))
        QVERIFY2(!line.trimmed().startsWith("E:") && !line.trimmed().startsWith("W:"), line.constData());
}

QTEST_GUILESS_MAIN(TestInstall)
#include "TestInstall.moc"
