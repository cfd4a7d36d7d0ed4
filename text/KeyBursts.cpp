/*
 * Keeps one run of characters and its timing across calls to feed. Each character extends the run
 * when it follows the last one within kMaxGapMs, or within kHiccupMs once the run is the
 * machine's; otherwise it starts the run over. An Enter then decides from this state whether the
 * run was a scan.
 */
#include "text/KeyBursts.h"

namespace quorvel {

qint64 KeyBursts::gapTo(qint64 time) const {
    // An untimed key, or a clock that goes backwards, gives -1, which every caller treats as not
    // fast.
    if (!m_timed || time == 0 || time < m_last)
        return -1;
    return time - m_last;
}

void KeyBursts::reset() {
    m_run.clear();
    m_timed = false;
    m_last = 0;
    m_fastInRow = 0;
    m_machine = false;
}

KeyBursts::Step KeyBursts::feed(const KeyStroke& key) {
    switch (key.kind) {
    case KeyStroke::Modifier:
        return Step::Ignored;
    case KeyStroke::Other:
        reset();
        return Step::Broken;
    case KeyStroke::Character: {
        if (key.autoRepeat) {
            reset();
            return Step::Broken;
        }
        const qint64 gap = m_run.isEmpty() ? -1 : gapTo(key.time);
        const bool fast = gap >= 0 && gap <= kMaxGapMs;
        const bool afterHiccup = !fast && m_machine && gap >= 0 && gap <= kHiccupMs;
        if (fast || afterHiccup) {
            m_run += key.text;
            // After a hiccup the fast count restarts at one but m_machine stays set. Keys at 0, 10
            // and 20 ms make the run a machine's, and a key at 250 ms still joins it.
            m_fastInRow = fast ? m_fastInRow + 1 : 1;
            m_machine = m_machine || m_fastInRow >= kMinCharacters;
        } else {
            m_run = key.text;
            m_fastInRow = 1;
            m_machine = false;
        }
        m_last = key.time;
        m_timed = key.time != 0;
        return fast || afterHiccup ? Step::RunContinues : Step::RunStarts;
    }
    case KeyStroke::Enter: {
        const qint64 gap = gapTo(key.time);
        const bool scan = m_machine && !key.autoRepeat && gap >= 0 && gap <= kHiccupMs;
        if (scan) {
            // scanned() keeps the run until the next key.
            m_timed = false;
            m_machine = false;
            m_fastInRow = 0;
            return Step::Scan;
        }
        reset();
        return Step::Enter;
    }
    }
    return Step::Ignored;
}

} // namespace quorvel
