// The rules of the counter's boxes, without windows: typed amounts and counts, exact sums,
// card numbers, and scanner bursts told from typing by the keys' timestamps.
#include "text/Amounts.h"
#include "text/CardNumbers.h"
#include "text/KeyBursts.h"
#include "text/Numbers.h"

#include <QtTest>

#include <optional>

using namespace quorvel;

// Lets NumberKind serve as a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(quorvel::NumberKind)

class TestInputRules : public QObject {
    Q_OBJECT
  private slots:
    void insertion_data();
    void insertion();
    void typedNumber_data();
    void typedNumber();
    void sums_data();
    void sums();
    void cardNumbers_data();
    void cardNumbers();
    void bursts_data();
    void bursts();
};

// --- what a number box takes -----------------------------------------------------------------

void TestInputRules::insertion_data() {
    // Each row gives the box's text, what is typed, the selected text it replaces, whether the box
    // takes it, and the typed text after halfWidthNumberInput.
    QTest::addColumn<NumberKind>("kind");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("replaced");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("insertedAs");
    const auto money = NumberKind::Money;
    const auto count = NumberKind::Count;
    QTest::newRow("money point") << money << "12"
                                 << "."
                                 << "" << true << ".";
    QTest::newRow("money second point") << money << "12.5"
                                        << "."
                                        << "" << false << ".";
    // A second point is taken only when the selected text it replaces contains the existing point.
    QTest::newRow("money point replacing the point") << money << "12.5"
                                                     << "."
                                                     << "." << true << ".";
    QTest::newRow("money minus") << money << ""
                                 << "-"
                                 << "" << true << "-";
    QTest::newRow("money letter") << money << "1"
                                  << "a"
                                  << "" << false << "a";
    // Full-width digits, point and minus become ASCII for both kinds before canInsertNumber judges
    // the text.
    QTest::newRow("money full-width digits and point") << money << ""
                                                       << "１２．５"
                                                       << "" << true << "12.5";
    // The ideographic full stop becomes a point only for money; for counts it stays as typed and
    // is refused, as the last row shows.
    QTest::newRow("money ideographic full stop") << money << "12"
                                                 << "。"
                                                 << "" << true << ".";
    QTest::newRow("money full-width minus") << money << ""
                                            << "－"
                                            << "" << true << "-";
    // Pasted text is judged as a whole: if it contains two points, all of it is refused.
    QTest::newRow("money two points in one go") << money << ""
                                                << "1.2.3"
                                                << "" << false << "1.2.3";
    // Counts never take a point, whether it is typed in half or full width.
    QTest::newRow("count point") << count << "2"
                                 << "."
                                 << "" << false << ".";
    QTest::newRow("count full-width point") << count << "2"
                                            << "．"
                                            << "" << false << ".";
    QTest::newRow("count full-width digits") << count << ""
                                             << "１０"
                                             << "" << true << "10";
    QTest::newRow("count minus") << count << ""
                                 << "-"
                                 << "" << true << "-";
    QTest::newRow("count ideographic full stop stays") << count << "2"
                                                       << "。"
                                                       << "" << false << "。";
}

void TestInputRules::insertion() {
    QFETCH(NumberKind, kind);
    QFETCH(QString, current);
    QFETCH(QString, typed);
    QFETCH(QString, replaced);
    QFETCH(bool, taken);
    QFETCH(QString, insertedAs);
    // The conversion is checked on its own first; then its result is passed to canInsertNumber.
    const QString half = halfWidthNumberInput(typed, kind);
    QCOMPARE(half, insertedAs);
    QCOMPARE(canInsertNumber(kind, current, half, replaced), taken);
}

// --- what a typed number means -------------------------------------------------------------------

void TestInputRules::typedNumber_data() {
    QTest::addColumn<NumberKind>("kind");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("stored");
    const auto money = NumberKind::Money;
    const auto count = NumberKind::Count;
    QTest::newRow("decimal") << money << "12.5" << int(TypedNumber::Valid) << "12.5";
    // The stored text is normalised: trailing zeros and a trailing point are dropped, a leading
    // point gets a zero, leading zeros are dropped, and minus zero is stored as 0.
    QTest::newRow("trailing zero") << money << "12.50" << int(TypedNumber::Valid) << "12.5";
    QTest::newRow("trailing point") << money << "12." << int(TypedNumber::Valid) << "12";
    QTest::newRow("leading point") << money << ".5" << int(TypedNumber::Valid) << "0.5";
    QTest::newRow("leading zeros") << money << "007" << int(TypedNumber::Valid) << "7";
    QTest::newRow("negative") << money << "-500" << int(TypedNumber::Valid) << "-500";
    QTest::newRow("minus zero") << money << "-0" << int(TypedNumber::Valid) << "0";
    QTest::newRow("full-width") << money << "１２.５" << int(TypedNumber::Valid) << "12.5";
    // Thirteen significant digits are kept exactly, counting the digits on both sides of the
    // point, as in 12 plus 1 in the next row.
    QTest::newRow("13 digits") << money << "9999999999999" << int(TypedNumber::Valid) << "9999999999999";
    QTest::newRow("13 digits with fraction")
        << money << "123456789012.5" << int(TypedNumber::Valid) << "123456789012.5";
    // Fourteen significant digits give NotExact, whether the fourteenth digit is whole or a
    // fraction (13 plus 1 in the next row).
    QTest::newRow("14 digits") << money << "99999999999999" << int(TypedNumber::NotExact) << "";
    QTest::newRow("14 digits by the fraction")
        << money << "1234567890123.5" << int(TypedNumber::NotExact) << "";
    // Only significant digits count: 1 followed by 14 zeros has one, so it is Valid and stored in
    // exponent form.
    QTest::newRow("many zeros, one digit")
        << money << "100000000000000" << int(TypedNumber::Valid) << "1e+14";
    // Values beyond a double's range, in either direction, give NotExact rather than Malformed.
    QTest::newRow("beyond a double's range")
        << money << QString(QStringLiteral("1") + QString(320, QLatin1Char('0'))) << int(TypedNumber::NotExact) << "";
    QTest::newRow("below a double's range")
        << money << QString(QStringLiteral("0.") + QString(330, QLatin1Char('0')) + QStringLiteral("1"))
        << int(TypedNumber::NotExact) << "";
    // A minus is taken only at the start and only once; a point alone or a minus alone is not a
    // number, and spaces are refused.
    QTest::newRow("minus inside") << money << "3-0" << int(TypedNumber::Malformed) << "";
    QTest::newRow("minus alone") << money << "-" << int(TypedNumber::Malformed) << "";
    QTest::newRow("point alone") << money << "." << int(TypedNumber::Malformed) << "";
    QTest::newRow("two minus") << money << "--5" << int(TypedNumber::Malformed) << "";
    QTest::newRow("space") << money << "1 2" << int(TypedNumber::Malformed) << "";
    // Empty text has a status of its own, separate from Malformed.
    QTest::newRow("empty") << money << "" << int(TypedNumber::Empty) << "";
    QTest::newRow("count whole") << count << "10" << int(TypedNumber::Valid) << "10";
    QTest::newRow("count negative") << count << "-3" << int(TypedNumber::Valid) << "-3";
    // Counts refuse a fraction as Malformed, even though they take a minus.
    QTest::newRow("count fraction") << count << "2.5" << int(TypedNumber::Malformed) << "";
}

void TestInputRules::typedNumber() {
    QFETCH(NumberKind, kind);
    QFETCH(QString, typed);
    QFETCH(int, status);
    QFETCH(QString, stored);
    const TypedNumber n = readTypedNumber(typed, kind);
    QCOMPARE(int(n.status), status);
    QCOMPARE(n.text, stored);
    // The value is the stored text's own, whatever way it was reached.
    QCOMPARE(n.value, status == int(TypedNumber::Valid) ? textToNumber(stored) : 0.0);
}

// --- sums the stored form holds exactly ----------------------------------------------------------

void TestInputRules::sums_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("added");
    // An empty optional means the sum cannot be held exactly.
    QTest::addColumn<std::optional<QString>>("sum");
    using S = std::optional<QString>;
    QTest::newRow("decimals") << "100"
                              << "12.5" << S("112.5");
    // Example: 0.1 + 0.2 gives exactly 0.3, without the noise that binary doubles leave.
    QTest::newRow("no binary noise") << "0.1"
                                     << "0.2" << S("0.3");
    QTest::newRow("to zero") << "100.1"
                             << "-100.1" << S("0");
    QTest::newRow("below zero") << "100"
                                << "-500" << S("-400");
    // An empty stored field counts as zero, and the next row shows that text after the stored
    // number is ignored.
    QTest::newRow("empty field") << ""
                                 << "30" << S("30");
    QTest::newRow("stored with text after") << "50元"
                                            << "1" << S("51");
    QTest::newRow("stored exponent") << "1e+14"
                                     << "1e+14" << S("2e+14");
    QTest::newRow("13 digits") << "9999999999998"
                               << "1" << S("9999999999999");
    // Example: 9999999999999 + 1 = 10000000000000, which has one significant digit and is stored
    // as 1e+13. Adding 2 instead gives 10000000000001, which has fourteen significant digits, so
    // there is no sum.
    QTest::newRow("carry to 14 digits, one significant") << "9999999999999"
                                                         << "1" << S("1e+13");
    QTest::newRow("14 significant digits") << "9999999999999"
                                           << "2" << S();
    // 1234567890123 - 0.5 = 1234567890122.5, which needs fourteen digits, so the fraction also
    // leaves no sum.
    QTest::newRow("tail lost by a fraction") << "1234567890123"
                                             << "-0.5" << S();
    QTest::newRow("full-width typed") << "1"
                                      << "１．５" << S("2.5");
}

void TestInputRules::sums() {
    QFETCH(QString, stored);
    QFETCH(QString, added);
    QFETCH(std::optional<QString>, sum);
    QCOMPARE(exactSum(stored, added), sum);
}

// --- card numbers ----------------------------------------------------------------------------

void TestInputRules::cardNumbers_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("takenAs");
    QTest::addColumn<int>("problem");
    QTest::newRow("digits") << "6901234567890"
                            << "6901234567890" << int(CardProblem::None);
    QTest::newRow("letters kept") << "VIP001"
                                  << "VIP001" << int(CardProblem::None);
    QTest::newRow("lower case kept") << "vip-001"
                                     << "vip-001" << int(CardProblem::None);
    // Full-width letters, digits and hyphen become ASCII, and letter case is kept as typed.
    QTest::newRow("full-width") << "ＶＩＰ－００１"
                                << "VIP-001" << int(CardProblem::None);
    QTest::newRow("space") << "VIP 001"
                           << "VIP 001" << int(CardProblem::Character);
    // The full-width space and star are not converted; like the ASCII space and star, Chinese
    // characters and accented letters, they give Character.
    QTest::newRow("full-width space") << "VIP　001"
                                      << "VIP　001" << int(CardProblem::Character);
    QTest::newRow("star") << "*001"
                          << "*001" << int(CardProblem::Character);
    QTest::newRow("full-width star stays") << "＊001"
                                           << "＊001" << int(CardProblem::Character);
    QTest::newRow("chinese") << "会员1"
                             << "会员1" << int(CardProblem::Character);
    QTest::newRow("accented letter") << "É1"
                                     << "É1" << int(CardProblem::Character);
    // Thirty is the limit passed to cardNumberProblem; one character more gives TooLong.
    QTest::newRow("30 characters") << QString(30, 'A') << QString(30, 'A') << int(CardProblem::None);
    QTest::newRow("31 characters") << QString(31, 'A') << QString(31, 'A') << int(CardProblem::TooLong);
}

void TestInputRules::cardNumbers() {
    QFETCH(QString, typed);
    QFETCH(QString, takenAs);
    QFETCH(int, problem);
    // As in insertion, the conversion is checked on its own, and then its result is judged.
    const QString half = halfWidthCardInput(typed);
    QCOMPARE(half, takenAs);
    QCOMPARE(int(cardNumberProblem(half, 30)), problem);
}

// --- bursts ------------------------------------------------------------------------------------

// Keys as "c<text>@<ms>", "E@<ms>" (Enter), "S@<ms>" (Shift), "B@<ms>" (Backspace),
// "r<text>@<ms>" (an auto-repeated character).
QList<KeyStroke> keys(const QString& spec) {
    QList<KeyStroke> out;
    for (const QString& k : spec.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const qsizetype at = k.indexOf(QLatin1Char('@'));
        KeyStroke s;
        // Everything after the @ is the time in ms. The text is whatever lies between the kind
        // letter and the @, which is empty for E, S and B.
        s.time = k.mid(at + 1).toLongLong();
        const QChar kind = k.at(0);
        s.text = k.mid(1, at - 1);
        // Any letter other than E, S and B gives a Character, so c and r are treated alike and r
        // only adds autoRepeat. Example: "r0@1030" is the Character "0" at 1030 ms, auto-repeated.
        s.kind = kind == QLatin1Char('E')   ? KeyStroke::Enter
                 : kind == QLatin1Char('S') ? KeyStroke::Modifier
                 : kind == QLatin1Char('B') ? KeyStroke::Other
                                            : KeyStroke::Character;
        s.autoRepeat = kind == QLatin1Char('r');
        out.append(s);
    }
    return out;
}

void TestInputRules::bursts_data() {
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("scanned");   // empty: the Enter ends no scan
    QTest::addColumn<QString>("runStarts"); // positions of the keys that start a run
    // All keys come within the threshold, so one run starts at key 0 and the Enter ends it as the
    // scan 30003.
    QTest::newRow("scanner at 5 ms") << "c3@1000 c0@1005 c0@1010 c0@1015 c3@1020 E@1025"
                                     << "30003"
                                     << "0";
    QTest::newRow("scanner at 20 ms") << "c1@1000 c2@1020 c3@1040 c4@1060 E@1080"
                                      << "1234"
                                      << "0";
    // Gaps of exactly 40 ms still count as a scan. In the next row, a 41 ms gap starts a new run
    // at key 1, and the two keys left are too few for a scan.
    QTest::newRow("gaps at the threshold") << "c1@1000 c2@1040 c3@1080 E@1120"
                                           << "123"
                                           << "0";
    QTest::newRow("one gap past it") << "c1@1000 c2@1041 c3@1081 E@1121"
                                     << ""
                                     << "0,1";
    // Slow typing starts a run at each character, with gaps down to 60 ms.
    QTest::newRow("person at 100 ms") << "c1@1000 c0@1100 c0@1200 E@1300"
                                      << ""
                                      << "0,1,2";
    QTest::newRow("fast person, 60 ms") << "c5@1000 c0@1060 c0@1120 E@1180"
                                        << ""
                                        << "0,1,2";
    // Two quick characters are too few for a scan; the rows above show that three are enough.
    QTest::newRow("two characters are no scan") << "c1@1000 c2@1005 E@1010"
                                                << ""
                                                << "0";
    // The Enter may come later than the key gap allows: 190 ms after the last key it still ends
    // the scan, but 390 ms after, it does not.
    QTest::newRow("Enter after a hiccup") << "c1@1000 c2@1005 c3@1010 E@1200" << "123" << "0";
    QTest::newRow("Enter long after") << "c1@1000 c2@1005 c3@1010 E@1400" << "" << "0";
    // Within a run already going, one 75 ms gap neither breaks the run nor starts a new one, and
    // all seven digits are scanned.
    QTest::newRow("hiccup inside a scan")
        << "c6@1000 c9@1005 c0@1010 c1@1015 c2@1090 c3@1095 c4@1100 E@1105" << "6901234" << "0";
    // By contrast, a 120 ms gap after only two fast keys starts a new run at key 2, and no scan
    // follows.
    QTest::newRow("two fast keys, then a pause: a person") << "c1@1000 c0@1030 c0@1150 E@1180" << "" << "0,2";
    QTest::newRow("three fast keys, then a slow Enter") << "c1@1000 c0@1030 c0@1060 E@1500" << "" << "0";
    // Keys 0 and 1 each start a run, key 2 starts the scanner's run, and that run ends as 30003.
    QTest::newRow("person then scanner") << "c9@1000 c9@1150 c3@1400 c0@1405 c0@1410 c0@1415 c3@1420 E@1425"
                                         << "30003"
                                         << "0,1,2";
    // Shift presses neither start nor break a run: the run starts at key 1, the first character,
    // and the scan holds only the characters.
    QTest::newRow("capitals with Shift") << "S@1000 cV@1003 S@1006 cI@1009 cP@1012 c1@1015 E@1018"
                                         << "VIP1"
                                         << "1";
    // Backspace ends the run; key 3 starts a new run of two characters, which is too few for a
    // scan.
    QTest::newRow("backspace breaks it") << "c1@1000 c2@1005 B@1010 c3@1015 c4@1020 E@1025"
                                         << ""
                                         << "0,3";
    // Auto-repeated characters never make a scan, even though they come within the threshold.
    QTest::newRow("auto-repeat is no scanner") << "c0@1000 r0@1030 r0@1060 r0@1090 E@1100"
                                               << ""
                                               << "0";
    // Keys with no time, all at 0, count as typing, so each character starts its own run.
    QTest::newRow("untimed keys") << "c1@0 c2@0 c3@0 E@0"
                                  << ""
                                  << "0,1,2";
    // A key timed earlier than the one before it starts a new run, here at key 1.
    QTest::newRow("clock going back") << "c1@1000 c2@990 c3@995 E@1000"
                                      << ""
                                      << "0,1";
    // After a scan, key 4 starts the next run and the second Enter gives a second scan, so the
    // scans are collected in order.
    QTest::newRow("second scan after the first")
        << "c1@1000 c1@1005 c1@1010 E@1015 c2@1500 c2@1505 c2@1510 E@1515"
        << "111,222"
        << "0,4";
}

void TestInputRules::bursts() {
    QFETCH(QString, spec);
    QFETCH(QString, scanned);
    QFETCH(QString, runStarts);
    KeyBursts bursts;
    QStringList scans;
    QStringList starts;
    const QList<KeyStroke> strokes = keys(spec);
    for (int i = 0; i < strokes.size(); ++i) {
        // Only Scan and RunStarts are checked; other steps are ignored. A run start is recorded by
        // the key's position, and a scan by the text scanned() gives at that step.
        switch (bursts.feed(strokes[i])) {
        case KeyBursts::Step::Scan:
            scans.append(bursts.scanned());
            break;
        case KeyBursts::Step::RunStarts:
            starts.append(QString::number(i));
            break;
        default:
            break;
        }
    }
    QCOMPARE(scans.join(QLatin1Char(',')), scanned);
    QCOMPARE(starts.join(QLatin1Char(',')), runStarts);
}

// Runs without an application object, because nothing here needs an event loop.
QTEST_APPLESS_MAIN(TestInputRules)
#include "TestInputRules.moc"
