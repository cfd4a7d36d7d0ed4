#pragma once
// Tells a bar-code scanner's key burst from a person typing, by the keys' timestamps alone.
//
// A scanner sends a card number and Enter with 2 to 20 ms between keys; a person types one key
// per 80 ms or more, and even a fast typist rarely strikes two keys within 40 ms, let alone four
// in a row. So a scan is a run of at least three characters followed by Enter, every key within
// 40 ms of the one before it: twice the slowest scanner's pace, half the fastest person's.
// A burst is known only at its Enter: until then each key is typed as usual, and the page undoes
// the run when the Enter says it was a scan, so a person's typing is never held back or changed.
// Once three keys have come at a scanner's pace the run is the machine's: a later key or the
// Enter still belongs to it after a hiccup of up to 300 ms (a busy USB hub, a stalled system),
// so that a scan is never cut in two, the front half left behind as typed text.
#include <QString>

namespace quorvel {

struct KeyStroke {
    enum Kind {
        Character, // a key that types text
        Enter,     // Return or the keypad's Enter
        Modifier,  // Shift, Ctrl, Alt... alone: scanners press Shift for capitals
        Other,     // editing and moving keys, shortcuts, an input method's text
    };
    Kind kind = Other;
    // Milliseconds as the platform stamped the key; 0 when the key carries no time (a key made
    // by the program), which never counts as a scanner's.
    qint64 time = 0;
    QString text;
    bool autoRepeat = false;
};

class KeyBursts {
  public:
    static constexpr qint64 kMaxGapMs = 40;
    static constexpr int kMinCharacters = 3;
    static constexpr qint64 kHiccupMs = 300;

    enum class Step {
        Ignored,      // a modifier alone: changes nothing
        RunStarts,    // a character after a pause (or the first): a new run begins with it
        RunContinues, // a character at a scanner's pace after the one before
        Broken,       // an editing key, an auto-repeated key or an input method: no scan here
        Enter,        // an Enter that ends no scan: the box's own Enter
        Scan,         // an Enter ending a scan: scanned() holds the run's text
    };

    Step feed(const KeyStroke& key);
    // The text of the current run (the scan, right after Step::Scan).
    const QString& scanned() const { return m_run; }
    void reset();

  private:
    // The gap since the run's last key; -1 when either key carries no time.
    qint64 gapTo(qint64 time) const;

    QString m_run;
    qint64 m_last = 0;
    bool m_timed = false;
    int m_fastInRow = 0;    // keys in a row at a scanner's pace, ending with the last one
    bool m_machine = false; // the run holds kMinCharacters keys in a row at a scanner's pace
};

} // namespace quorvel
