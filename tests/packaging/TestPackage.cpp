// `cpack -G DEB` from the build: the package holds the programs, the menu entry, the icons, the
// software-centre metadata, the manual pages and the documents Debian asks for, depends on what
// the programs load at run time and not on what only the developer tools need, and lintian
// finds no error in it.
#include "tests/packaging/Installed.h"
#include "tests/support/TempRunDir.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QtTest>

using namespace quorvel::test;

// Builds the Debian package once, in a temporary folder, and checks it from the outside.
// initTestCase runs cpack, records every path that `dpkg-deb -c` lists into m_listed, and unpacks
// the package into m_unpacked; every later slot reads only that shared state. If initTestCase
// fails, QtTest runs none of the other slots. Each `_data` slot turns a list from Installed.h, or
// a fixed table, into rows for its test slot. field asks dpkg-deb for one control field on every
// call, and dependencyNames reduces the Depends field to bare package names for the dependency
// checks.
class TestPackage : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void fileName();
    void contents_data();
    void contents();
    void developerToolsLeftOut_data();
    void developerToolsLeftOut();
    void control_data();
    void control();
    void dependencies_data();
    void dependencies();
    void noBenchmarkLibrary();
    void programsKeepNoBuildPaths_data();
    void programsKeepNoBuildPaths();
    void lintianFindsNoError();

  private:
    QString field(const QString& name) const;
    QSet<QString> dependencyNames() const;
    TempRunDir m_out;
    TempRunDir m_unpacked;
    QString m_deb;
    QSet<QString> m_listed;
};

void TestPackage::initTestCase() {
    // The package and CPack's staging stay in a temporary folder, not in the build.
    const CommandResult r = runCommand(
        QStringLiteral(QUORVEL_CPACK),
        {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
         QStringLiteral(QUORVEL_BUILD_DIR "/CPackConfig.cmake"), QStringLiteral("-B"), m_out.path()});
    // On failure the message shows cpack's standard output followed by its error output.
    QVERIFY2(r.ok(), (r.out + r.err).constData());
    const QStringList debs = QDir(m_out.path()).entryList({QStringLiteral("*.deb")}, QDir::Files);
    // m_out starts empty, so anything other than one `.deb` means the generator wrote none or
    // several.
    QCOMPARE(debs.size(), 1);
    m_deb = m_out.file(debs.first());

    const CommandResult list = runCommand(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), m_deb});
    QVERIFY2(list.ok(), list.err.constData());
    // "-rwxr-xr-x root/root 12345 2024-01-01 00:00 ./usr/bin/quorvel": the path is the last column.
    for (const QString& line : QString::fromUtf8(list.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        m_listed.insert(line.section(QLatin1Char(' '), -1));
    // The extracted tree is what programsKeepNoBuildPaths hands to readelf, so the binaries are
    // checked exactly as shipped.
    const CommandResult unpack =
        runCommand(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), m_deb, m_unpacked.path()});
    QVERIFY2(unpack.ok(), unpack.err.constData());
}

QString TestPackage::field(const QString& name) const {
    const CommandResult r = runCommand(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), m_deb, name});
    // A failed query yields an empty string rather than aborting, so control() fails with an empty
    // actual value that the log shows.
    return r.ok() ? QString::fromUtf8(r.out).trimmed() : QString();
}

void TestPackage::fileName() {
    // The expected name is `quorvel_<version>_<arch>.deb`, with the architecture taken from the
    // dpkg of the machine running the test.
    const QString arch =
        QString::fromUtf8(runCommand(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")}).out)
            .trimmed();
    QCOMPARE(QFileInfo(m_deb).fileName(),
             QStringLiteral("quorvel_%1_%2.deb").arg(QStringLiteral(QUORVEL_VERSION), arch));
}

void TestPackage::contents_data() {
    QTest::addColumn<QString>("path");
    for (const QString& p : installedPrograms())
        QTest::newRow(qPrintable(p)) << QStringLiteral("./usr/bin/") + p;
    QTest::newRow("desktop entry") << "./usr/share/applications/quorvel.desktop";
    for (int size : iconSizes())
        QTest::newRow(qPrintable(QStringLiteral("icon %1").arg(size)))
            << QStringLiteral("./usr/share/icons/hicolor/%1x%1/apps/quorvel.png").arg(size);
    QTest::newRow("scalable icon") << "./usr/share/icons/hicolor/scalable/apps/quorvel.svg";
    QTest::newRow("metainfo") << QStringLiteral("./usr/share/metainfo/%1.metainfo.xml").arg(metainfoId());
    for (const QString& page : manPageNames())
        QTest::newRow(qPrintable(page)) << QStringLiteral("./usr/share/man/man1/%1.gz").arg(page);
    QTest::newRow("copyright") << "./usr/share/doc/quorvel/copyright";
    QTest::newRow("changelog") << "./usr/share/doc/quorvel/changelog.gz";
}

void TestPackage::contents() {
    QFETCH(QString, path);
    // The failure message names the path that is missing.
    QVERIFY2(m_listed.contains(path), qPrintable(path));
}

void TestPackage::developerToolsLeftOut_data() {
    QTest::addColumn<QString>("name");
    for (const QString& tool : developerTools())
        QTest::newRow(qPrintable(tool)) << tool;
}

void TestPackage::developerToolsLeftOut() {
    QFETCH(QString, name);
    // This is a plain substring match over every listed path, so the tool's name anywhere in a
    // path fails, whether it is a directory or a document.
    for (const QString& path : m_listed)
        QVERIFY2(!path.contains(name), qPrintable(path));
}

void TestPackage::control_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::newRow("Package") << "Package"
                             << "quorvel";
    // QUORVEL_VERSION is the same build macro that fileName() uses, so the control field and the
    // file name must agree.
    QTest::newRow("Version") << "Version" << QUORVEL_VERSION;
    QTest::newRow("Section") << "Section"
                             << "misc";
}

void TestPackage::control() {
    QFETCH(QString, name);
    QFETCH(QString, value);
    QCOMPARE(field(name), value);
}

void TestPackage::dependencies_data() {
    QTest::addColumn<QString>("package");
    // Found by dpkg-shlibdeps from the programs' libraries.
    QTest::newRow("C library") << "libc6";
    QTest::newRow("SQLCipher") << "libsqlcipher0";
    QTest::newRow("libcurl") << "libcurl4";
    QTest::newRow("OpenSSL") << "libssl3";
    QTest::newRow("Qt widgets") << "libqt6widgets6";
    QTest::newRow("Qt network") << "libqt6network6";
    // Loaded at run time, unseen by dpkg-shlibdeps.
    QTest::newRow("Qt platform plugins") << "qt6-qpa-plugins";
    QTest::newRow("Qt SVG icons") << "libqt6svg6";
    QTest::newRow("CJK font") << "fonts-wqy-microhei";
    QTest::newRow("Kai font") << "fonts-arphic-ukai";
}

QSet<QString> TestPackage::dependencyNames() const {
    // "a (>= 1), b | c": every alternative's package name.
    QSet<QString> names;
    // Static, so the pattern is built once and not on every call.
    static const QRegularExpression separators(QStringLiteral("[,|]"));
    for (const QString& item : field(QStringLiteral("Depends")).split(separators, Qt::SkipEmptyParts))
        names.insert(item.trimmed().section(QLatin1Char(' '), 0, 0).section(QLatin1Char(':'), 0, 0));
    return names;
}

void TestPackage::dependencies() {
    QFETCH(QString, package);
    // On failure the whole Depends field is printed, so the actual list shows in the log.
    QVERIFY2(dependencyNames().contains(package), qPrintable(field(QStringLiteral("Depends"))));
}

void TestPackage::noBenchmarkLibrary() {
    // Only the developer tools link it; a shop's machine has no use for it.
    const QSet<QString> names = dependencyNames();
    // Without this check, an empty or unreadable Depends field would let the loop below pass with
    // nothing to test.
    QVERIFY(names.contains(QStringLiteral("libc6")));
    for (const QString& name : names)
        QVERIFY2(!name.startsWith(QStringLiteral("libbenchmark")),
                 qPrintable(field(QStringLiteral("Depends"))));
}

void TestPackage::programsKeepNoBuildPaths_data() {
    QTest::addColumn<QString>("name");
    for (const QString& p : installedPrograms())
        QTest::newRow(qPrintable(p)) << p;
}

void TestPackage::programsKeepNoBuildPaths() {
    // An installed program must not look for libraries in the folder it was built in.
    QFETCH(QString, name);
    const CommandResult r =
        runCommand(QStringLiteral("readelf"),
                   {QStringLiteral("-d"), m_unpacked.file(QStringLiteral("usr/bin/") + name)});
    QVERIFY2(r.ok(), r.err.constData());
    // `readelf -d` prints the dynamic section, including any RPATH or RUNPATH entries, so a build
    // folder recorded there shows up as text in the output.
    QVERIFY2(!r.out.contains(QUORVEL_BUILD_DIR), r.out.constData());
}

void TestPackage::lintianFindsNoError() {
    const QString lintian = QStandardPaths::findExecutable(QStringLiteral("lintian"));
    // The test is skipped, not failed, on machines without lintian.
    if (lintian.isEmpty())
        QSKIP("lintian is not installed (scripts/deps installs it)");
    // Errors fail; warnings and hints are shown in the log for a person to weigh.
    const CommandResult r = runCommand(lintian, {QStringLiteral("--no-cfg"), m_deb}, 360000);
    // Not finished covers both a timeout and a process that could not run, so the exit code below
    // would mean nothing.
    QVERIFY2(r.finished, "lintian did not finish");
    const QByteArray report = r.out + r.err;
    for (const QByteArray& line : report.split('\n'))
        QVERIFY2(!line.startsWith("E:"), report.constData());
    // A nonzero exit also fails, even if no line was tagged as an error.
    QVERIFY2(r.exitCode == 0, report.constData());
    if (!report.trimmed().isEmpty())
        qInfo().noquote() << "lintian:" << report.trimmed();
}

// QTEST_GUILESS_MAIN runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestPackage)
#include "TestPackage.moc"
