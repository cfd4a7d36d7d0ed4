// The bounded reader met with files that are no regular files, and the atomic writer on a real
// full disk: the old file keeps every byte, the failure is reported, no temporary file is left,
// and the same write goes through once space is back.
#include "tests/support/FullDisk.h"
#include "tests/support/HostileFile.h"
#include "tests/support/TempRunDir.h"
#include "text/SafeFile.h"

#include <QDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::test;

// ReadStatus must be a registered metatype before Qt Test can use it as a column type.
Q_DECLARE_METATYPE(quorvel::ReadStatus)

namespace {

// Every name in folder but the filler of a full disk.
QStringList namesIn(const QString& folder) {
    // Hidden and system entries are listed too, so a leftover temporary shows up whatever its name
    // or file type.
    QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.removeAll(QStringLiteral("filler"));
    return names;
}

} // namespace

class TestSafeFile : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void reads_data();
    void reads();
    void writerReplacesWhole();
    void writersNeverShareATemporary();
    void fullDisk_data();
    void fullDisk();
    void copyRefusesWhatIsNoFile_data();
    void copyRefusesWhatIsNoFile();

  private:
    // Made afresh by init before each test function and each data row, so every case starts in an
    // empty folder.
    std::unique_ptr<TempRunDir> m_dir;
    // Only fullDisk creates the disk. The other tests leave it null.
    std::unique_ptr<FullDisk> m_disk;
};

void TestSafeFile::init() {
    m_dir = std::make_unique<TempRunDir>();
}

void TestSafeFile::cleanup() {
    // The disk is mounted inside the run folder, so it has to go before the folder does.
    m_disk.reset();
    m_dir.reset();
}

void TestSafeFile::reads_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("links"); // Links
    QTest::addColumn<ReadStatus>("status");
    QTest::addColumn<QByteArray>("bytes");
    // Links values travel as int because the enum is not declared as a metatype here; reads casts
    // them back.
    const int follow = int(Links::Follow);
    const int refuse = int(Links::Refuse);
    QTest::newRow("regular file") << "regular" << refuse << ReadStatus::Read << QByteArray("abc\r\n");
    QTest::newRow("empty file") << "empty" << refuse << ReadStatus::Read << QByteArray();
    // The cap passed in reads is 64 bytes. A 64-byte file is read whole, while 65 bytes gives
    // TooLarge and no bytes at all.
    QTest::newRow("exactly the cap") << "cap" << refuse << ReadStatus::Read << QByteArray(64, 'x');
    QTest::newRow("one byte over the cap") << "over" << refuse << ReadStatus::TooLarge << QByteArray();
    QTest::newRow("missing") << "missing" << refuse << ReadStatus::Missing << QByteArray();
    // Special files are read with Follow, so the NotRegular result for the /dev/zero link comes
    // from the target's type and not from refusing links.
    QTest::newRow("folder") << "folder" << follow << ReadStatus::NotRegular << QByteArray();
    QTest::newRow("FIFO") << "fifo" << follow << ReadStatus::NotRegular << QByteArray();
    QTest::newRow("link to /dev/zero") << "zero" << follow << ReadStatus::NotRegular << QByteArray();
    QTest::newRow("link to a file, followed")
        << "link" << follow << ReadStatus::Read << QByteArray("abc\r\n");
    // With Refuse, even a link to a good regular file reads as NotRegular.
    QTest::newRow("link to a file, refused") << "link" << refuse << ReadStatus::NotRegular << QByteArray();
    // A link whose target is gone reads as Missing, the same as no file at all.
    QTest::newRow("dangling link") << "dangling" << follow << ReadStatus::Missing << QByteArray();
}

void TestSafeFile::reads() {
    QFETCH(QString, kind);
    QFETCH(int, links);
    QFETCH(ReadStatus, status);
    QFETCH(QByteArray, bytes);
    // target is written every time so that the link rows have a regular file to point at.
    const QString target = m_dir->file(QStringLiteral("target"));
    QVERIFY(writeBytes(target, "abc\r\n"));
    // A non-ASCII name checks that such paths reach the file system intact.
    const QString path = m_dir->file(QStringLiteral("配置文件.ini"));
    // For "missing" no branch matches and path is never created.
    if (kind == "regular")
        QVERIFY(writeBytes(path, "abc\r\n"));
    else if (kind == "empty")
        QVERIFY(writeBytes(path, QByteArray()));
    else if (kind == "cap")
        QVERIFY(writeBytes(path, QByteArray(64, 'x')));
    else if (kind == "over")
        QVERIFY(writeBytes(path, QByteArray(65, 'x')));
    else if (kind == "folder")
        QVERIFY(QDir().mkdir(path));
    else if (kind == "fifo")
        QVERIFY(makeHostileFile(path, HostileFile::Fifo));
    else if (kind == "zero")
        QVERIFY(makeHostileFile(path, HostileFile::ZeroLink));
    else if (kind == "link")
        QVERIFY(QFile::link(target, path));
    else if (kind == "dangling")
        QVERIFY(QFile::link(m_dir->file(QStringLiteral("gone")), path));
    // A reader that waited on the FIFO or read /dev/zero to its end would never come back.
    const FileRead read = readRegularFile(path, 64, Links(links));
    QCOMPARE(read.status, status);
    QCOMPARE(read.bytes, bytes);
    // unreadable() holds for every failure except Missing, which separates a file that is not
    // there from one that exists but cannot be used.
    QCOMPARE(read.unreadable(), status != ReadStatus::Read && status != ReadStatus::Missing);
}

void TestSafeFile::writerReplacesWhole() {
    const QString path = m_dir->file(QStringLiteral("会员.csv"));
    QVERIFY(writeBytes(path, "old"));
    QString error;
    QVERIFY(writeFileAtomically(path, "new content", &error));
    QCOMPARE(readBytes(path), QByteArray("new content"));
    // The only name left is the target, so no temporary file remains beside it.
    QCOMPARE(namesIn(m_dir->path()), QStringList{QStringLiteral("会员.csv")});
    // A plain file of the usual mode, whatever the temporary's was.
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The umask can only be read by setting it, so it is set to 0 and restored at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Under the common mask 022 this expects 0644.
    QCOMPARE(st.st_mode & 0777, 0666 & ~mask);

    // Abandoned: the old file stays, and so does nothing else.
    {
        // Leaving this scope without commit abandons the write.
        AtomicFile file(path);
        QVERIFY(file.open());
        QVERIFY(file.write("half"));
    }
    QCOMPARE(readBytes(path), QByteArray("new content"));
    QCOMPARE(namesIn(m_dir->path()), QStringList{QStringLiteral("会员.csv")});

    // A folder that is not there: reported, nothing made.
    QVERIFY(!writeFileAtomically(m_dir->file(QStringLiteral("无/x.csv")), "x", &error));
    // A failed write must fill the error text.
    QVERIFY(!error.isEmpty());
}

void TestSafeFile::writersNeverShareATemporary() {
    // Two writers of one file at once: each commit is whole, one of them is the result.
    const QString path = m_dir->file(QStringLiteral("gx.ini"));
    const QByteArray a(100000, 'a');
    const QByteArray b(100000, 'b');
    AtomicFile first(path);
    AtomicFile second(path);
    QVERIFY(first.open());
    QVERIFY(second.open());
    // path does not exist yet, so the two names are the two writers' own temporaries.
    QCOMPARE(namesIn(m_dir->path()).size(), 2);
    QVERIFY(first.write(a));
    QVERIFY(second.write(b));
    // The commits run in the reverse order of opening. Each one replaces the file with all 100,000
    // of its own bytes, and the last commit wins.
    QVERIFY(second.commit());
    QCOMPARE(readBytes(path), b);
    QVERIFY(first.commit());
    QCOMPARE(readBytes(path), a);
    // Both temporaries are gone after their commits.
    QCOMPARE(namesIn(m_dir->path()), QStringList{QStringLiteral("gx.ini")});
}

void TestSafeFile::fullDisk_data() {
    QTest::addColumn<int>("size");
    QTest::newRow("a few bytes") << 10;
    // 1 MiB never fits the mounted disk, so this row only checks the failing half.
    QTest::newRow("more than the disk ever held") << 1024 * 1024;
}

void TestSafeFile::fullDisk() {
    QFETCH(int, size);
    const QString where = m_dir->file(QStringLiteral("disk"));
    QVERIFY(QDir().mkdir(where));
    m_disk = std::make_unique<FullDisk>();
    QString why;
    if (!m_disk->mount(where, &why))
        QSKIP(qPrintable(why + QStringLiteral(" (the full-disk cases need root)")));
    const QString path = where + QStringLiteral("/配置文件.ini");
    const QByteArray old("[软件配置]\r\n软件标题=旧\r\n");
    QVERIFY(writeBytes(path, old));
    // fill takes the remaining space with the filler file, which namesIn ignores.
    QVERIFY(m_disk->fill());

    const QByteArray wanted(size, 'n');
    QString error;
    QVERIFY(!writeFileAtomically(path, wanted, &error));
    // The error text must carry the system's message for ENOSPC in the local encoding, so the
    // cause of the failure is stated.
    QVERIFY2(error.contains(QString::fromLocal8Bit(std::strerror(ENOSPC))), qPrintable(error));
    QCOMPARE(readBytes(path), old);
    QCOMPARE(namesIn(where), QStringList{QStringLiteral("配置文件.ini")});
    const QString source = m_dir->file(QStringLiteral("source.ini"));
    QVERIFY(writeBytes(source, wanted));
    // A copy onto the full disk fails as well and leaves no partial file.
    QVERIFY(!copyRegularFile(source, where + QStringLiteral("/copy.ini")));
    QCOMPARE(namesIn(where), QStringList{QStringLiteral("配置文件.ini")});

    m_disk->release();
    // Sizes above 128 KiB are taken as too big for this disk even when it is empty.
    if (size > 128 * 1024)
        return; // never fits this disk
    QVERIFY2(writeFileAtomically(path, wanted, &error), qPrintable(error));
    QCOMPARE(readBytes(path), wanted);
    QVERIFY(copyRegularFile(source, where + QStringLiteral("/copy.ini")));
    QCOMPARE(readBytes(where + QStringLiteral("/copy.ini")), wanted);
    // entryList sorts by name, so copy.ini comes before the non-ASCII name.
    QCOMPARE(namesIn(where), (QStringList{QStringLiteral("copy.ini"), QStringLiteral("配置文件.ini")}));
}

void TestSafeFile::copyRefusesWhatIsNoFile_data() {
    QTest::addColumn<HostileFile>("kind");
    QTest::newRow("FIFO") << HostileFile::Fifo;
    QTest::newRow("link to /dev/zero") << HostileFile::ZeroLink;
}

void TestSafeFile::copyRefusesWhatIsNoFile() {
    QFETCH(HostileFile, kind);
    const QString from = m_dir->file(QStringLiteral("配置文件.ini"));
    const QString to = m_dir->file(QStringLiteral("copy.ini"));
    QVERIFY(makeHostileFile(from, kind));
    QVERIFY(writeBytes(to, "kept"));
    // The refused copy leaves the existing destination as it was.
    QVERIFY(!copyRegularFile(from, to));
    QCOMPARE(readBytes(to), QByteArray("kept"));
    // The source must still be the same kind of special file after the attempt.
    QVERIFY(isHostileFile(from, kind));
    // A larger file than the cap is refused as well.
    QVERIFY(QFile::remove(from));
    QVERIFY(writeBytes(from, QByteArray(100, 'x')));
    // The third argument is the byte cap. The 100-byte file fails at 99 and passes at exactly 100.
    QVERIFY(!copyRegularFile(from, to, 99));
    QVERIFY(copyRegularFile(from, to, 100));
    QCOMPARE(readBytes(to), QByteArray(100, 'x'));
    QCOMPARE(namesIn(m_dir->path()),
             (QStringList{QStringLiteral("copy.ini"), QStringLiteral("配置文件.ini")}));
}

QTEST_GUILESS_MAIN(TestSafeFile)
#include "TestSafeFile.moc"
