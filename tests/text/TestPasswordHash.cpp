/*
 * Checks the password module's hash, isHash and verify functions with Qt Test. A table of stored
 * entries, some hashed on the spot and some kept as plain text, is verified against typed
 * candidates that differ from the password in one small way. Further slots pin down the layout of
 * the stored text, a fresh salt on every call, and the rule that text which breaks the hash layout
 * in any way is compared as a plain password. storedForm sets a test iteration count before one
 * hash and passes 0 right after it, so the slots that follow hash at the default count.
 */
#include "text/PasswordHash.h"

#include <QtTest>

using namespace quorvel;

class TestPasswordHash : public QObject {
    Q_OBJECT
  private slots:
    void verify_data();
    void verify();
    void storedForm();
    void saltedAnew();
    void hashTextIsNoPassword();
    void lookalikesAreTakenAsPlain_data();
    void lookalikesAreTakenAsPlain();
};

// stored: "hash:<password>" is a hash made now, "plain:<password>" an entry kept as text.
void TestPasswordHash::verify_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accepted");
    // Each hash row changes one thing against the stored password (a digit, the length, case, a
    // surrounding space or the digit forms), and only the exact text is accepted.
    QTest::newRow("hash, exact") << "hash:907153"
                                 << "907153" << true;
    QTest::newRow("hash, last digit") << "hash:907153"
                                      << "907154" << false;
    QTest::newRow("hash, shorter") << "hash:907153"
                                   << "90715" << false;
    QTest::newRow("hash, longer") << "hash:907153"
                                  << "9071533" << false;
    QTest::newRow("hash, empty") << "hash:907153"
                                 << "" << false;
    QTest::newRow("hash, case") << "hash:Secret"
                                << "secret" << false;
    QTest::newRow("hash, trailing space") << "hash:Secret"
                                          << "Secret " << false;
    QTest::newRow("hash, leading space") << "hash:Secret"
                                         << " Secret" << false;
    // Full-width digits look alike but are other code points, so no width or case folding happens
    // before comparison.
    QTest::newRow("hash, full-width digits") << "hash:907153"
                                             << "９０７１５３" << false;
    QTest::newRow("hash, Chinese") << "hash:店长密码"
                                   << "店长密码" << true;
    QTest::newRow("hash, Chinese cut") << "hash:店长密码"
                                       << "店长密" << false;
    // The whole 50-character password goes into the hash, and its 49-character prefix is refused,
    // so the input is not cut to the 50-byte field.
    QTest::newRow("hash, 50 bytes") << QString("hash:" + QString(50, 'x')) << QString(50, 'x') << true;
    QTest::newRow("hash, 49 of 50") << QString("hash:" + QString(50, 'x')) << QString(49, 'x') << false;
    // Plain entries are compared exactly as well: no trimming, no case folding and no prefix
    // match.
    QTest::newRow("plain, exact") << "plain:907153"
                                  << "907153" << true;
    QTest::newRow("plain, trailing space") << "plain:907153"
                                           << "907153 " << false;
    QTest::newRow("plain, case") << "plain:Secret"
                                 << "SECRET" << false;
    QTest::newRow("plain, prefix") << "plain:907153"
                                   << "9071" << false;
}

void TestPasswordHash::verify() {
    QFETCH(QString, stored);
    QFETCH(QString, typed);
    QFETCH(bool, accepted);
    // section(':', 1) keeps everything after the first colon, so the password part would stay
    // whole even if it held a colon.
    const QString kind = stored.section(':', 0, 0);
    const QString password = stored.section(':', 1);
    // Plain rows store the password itself, so verify must fall back to comparing the text.
    const QString text = kind == "hash" ? password::hash(password) : password;
    QVERIFY(!text.isEmpty() || password.isEmpty());
    // Every hashed entry must be recognised as a hash, and none of the plain entries here may look
    // like one.
    QCOMPARE(password::isHash(text), kind == "hash");
    QCOMPARE(password::verify(text, typed), accepted);
}

void TestPasswordHash::storedForm() {
    const QString h = password::hash(QStringLiteral("907153"));
    // Fits the operator table's 50-byte field, names the scheme and the iteration count.
    QVERIFY2(h.size() <= 50, qPrintable(h));
    QVERIFY2(h.startsWith(QStringLiteral("$p2$600$")), qPrintable(h));
    // 49 = 8 for "$p2$600$" + 16 base64 characters for 12 salt bytes + 1 for '$' + 24 base64
    // characters for 18 digest bytes; both byte counts are multiples of 3, so there is no '='
    // padding.
    QCOMPARE(h.size(), 49);
    // The leading '$' gives an empty first part, followed by "p2", "600", the salt and the digest:
    // five parts.
    const QStringList parts = h.split('$');
    QCOMPARE(parts.size(), 5);
    QCOMPARE(QByteArray::fromBase64(parts[3].toLatin1()).size(), 12);
    QCOMPARE(QByteArray::fromBase64(parts[4].toLatin1()).size(), 18);

    // A cheaper hash made for tests names its own count and still verifies; so does the real one.
    password::setIterationsForTesting(2000);
    const QString cheap = password::hash(QStringLiteral("907153"));
    password::setIterationsForTesting(0);
    // 2000 iterations appear as "2", so the count field holds thousands of iterations.
    QVERIFY2(cheap.startsWith(QStringLiteral("$p2$2$")), qPrintable(cheap));
    QVERIFY(password::verify(cheap, QStringLiteral("907153")));
    QVERIFY(!password::verify(cheap, QStringLiteral("907152")));
    // The count is part of what is verified: the same salt and digest under another count fail.
    QString otherCount = cheap;
    // Only the count field changes. isHash still accepts the text as well formed, yet verify
    // refuses it, so the count read from the text feeds the check.
    otherCount.replace(QStringLiteral("$p2$2$"), QStringLiteral("$p2$3$"));
    QVERIFY(password::isHash(otherCount));
    QVERIFY(!password::verify(otherCount, QStringLiteral("907153")));
}

void TestPasswordHash::saltedAnew() {
    const QString a = password::hash(QStringLiteral("907153"));
    const QString b = password::hash(QStringLiteral("907153"));
    QVERIFY(a != b);
    // Field 3 is the salt, and it must differ between the two hashes, not just somewhere in the
    // text.
    QVERIFY(a.section('$', 3, 3) != b.section('$', 3, 3));
    QVERIFY(password::verify(a, QStringLiteral("907153")));
    QVERIFY(password::verify(b, QStringLiteral("907153")));
}

void TestPasswordHash::hashTextIsNoPassword() {
    // Someone who reads the stored text and types it in gets nowhere.
    const QString h = password::hash(QStringLiteral("907153"));
    QVERIFY(!password::verify(h, h));
    // Neither the stored text nor that text without its leading '$' is accepted as the password.
    QVERIFY(!password::verify(h, h.mid(1)));
}

void TestPasswordHash::lookalikesAreTakenAsPlain_data() {
    QTest::addColumn<QString>("stored");
    // A real hash supplies a well-formed salt and digest, so each row below breaks only one rule
    // of the layout.
    const QString real = password::hash(QStringLiteral("x"));
    const QString salt = real.section('$', 3, 3), digest = real.section('$', 4, 4);
    QTest::newRow("other scheme") << QString("$p3$600$" + salt + "$" + digest);
    // A count with a leading zero is refused, so each count has a single spelling.
    QTest::newRow("leading zero count") << QString("$p2$0600$" + salt + "$" + digest);
    QTest::newRow("no count") << QString("$p2$$" + salt + "$" + digest);
    // 12 of the 16 salt characters decode to 9 bytes instead of 12; likewise 20 digest characters
    // decode to 15 instead of 18.
    QTest::newRow("short salt") << QString("$p2$600$" + salt.left(12) + "$" + digest);
    QTest::newRow("short digest") << QString("$p2$600$" + salt + "$" + digest.left(20));
    QTest::newRow("padded digest") << QString("$p2$600$" + salt + "$" + digest + "=");
    // A trailing '$' makes a sixth, empty part.
    QTest::newRow("extra part") << QString(real + "$");
    QTest::newRow("space inside") << QString("$p2$600$" + salt + "$ " + digest.mid(1));
    QTest::newRow("dollar only") << QStringLiteral("$");
}

void TestPasswordHash::lookalikesAreTakenAsPlain() {
    QFETCH(QString, stored);
    // Text that fails the layout is a plain password: it verifies against itself and against
    // nothing else.
    QVERIFY(!password::isHash(stored));
    QVERIFY(password::verify(stored, stored));
    // "x" is the password of the real hash these rows were cut from, so a lookalike must never be
    // checked as a hash.
    QVERIFY(!password::verify(stored, QStringLiteral("x")));
}

QTEST_GUILESS_MAIN(TestPasswordHash)
#include "TestPasswordHash.moc"
