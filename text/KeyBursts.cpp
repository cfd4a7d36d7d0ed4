#include "text/KeyBursts.h"

namespace quorvel {

bool KeyBursts::followsAtScannerPace(qint64 time) const {
    if (!m_timed || time == 0)
        return false;
    const qint64 gap = time - m_last;
    return gap >= 0 && gap <= kMaxGapMs;
}

void KeyBursts::reset() {
    m_run.clear();
    m_timed = false;
    m_last = 0;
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
        const bool continues = !m_run.isEmpty() && followsAtScannerPace(key.time);
        if (!continues)
            m_run.clear();
        m_run += key.text;
        m_last = key.time;
        m_timed = key.time != 0;
        return continues ? Step::RunContinues : Step::RunStarts;
    }
    case KeyStroke::Enter: {
        const bool scan = m_run.size() >= kMinCharacters && followsAtScannerPace(key.time) && !key.autoRepeat;
        if (scan) {
            // scanned() keeps the run until the next key.
            m_timed = false;
            return Step::Scan;
        }
        reset();
        return Step::Enter;
    }
    }
    return Step::Ignored;
}

} // namespace quorvel
