/*
 * Answers message boxes from a 5 ms timer. poll looks for visible message boxes among the
 * top-level widgets that are not yet marked, records each one as a SeenBox, and then either leaves
 * it open for the leave-open callback or clicks OK or Cancel from the queued answers. waitForBoxes
 * processes events while it waits, so poll keeps running while a test waits.
 */
#include "tests/support/MessageBoxWatcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTest>

namespace quorvel::test {

MessageBoxWatcher::MessageBoxWatcher() {
    m_timer.setInterval(5);
    connect(&m_timer, &QTimer::timeout, this, &MessageBoxWatcher::poll);
    m_timer.start();
}

MessageBoxWatcher::~MessageBoxWatcher() = default;

void MessageBoxWatcher::queueAnswers(const QList<bool>& answers) {
    m_answers.append(answers);
}

QStringList MessageBoxWatcher::texts() const {
    QStringList out;
    for (const SeenBox& b : m_seen)
        out.append(b.text);
    return out;
}

void MessageBoxWatcher::clear() {
    m_seen.clear();
    m_answers.clear();
}

bool MessageBoxWatcher::waitForBoxes(int count, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (m_seen.size() < count && t.elapsed() < timeoutMs)
        QTest::qWait(5);
    return m_seen.size() >= count;
}

void MessageBoxWatcher::poll() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible() || box->property("quorvelAnswered").toBool())
            continue;
        // The property marks the box as handled, so a box that is still visible on the next tick,
        // or that was left open, is not recorded a second time.
        box->setProperty("quorvelAnswered", true);
        SeenBox seen;
        seen.text = box->text();
        seen.icon = box->icon();
        seen.hasCancel = box->button(QMessageBox::Cancel) != nullptr;
        seen.modality = box->windowModality();
        seen.details = box->detailedText();
        if (m_leaveOpen && m_leaveOpen(box)) {
            m_seen.append(seen);
            continue;
        }
        seen.answeredOk = m_answers.isEmpty() ? true : m_answers.takeFirst();
        m_seen.append(seen);
        if (m_onAnswered)
            m_onAnswered(seen);
        // OK is pressed for a true answer, and also when the box has no Cancel. A box with neither
        // button is rejected. Example: after queueAnswers({false}), a box with Cancel gets Cancel.
        QAbstractButton* button = box->button(seen.answeredOk || !seen.hasCancel ? QMessageBox::Ok : QMessageBox::Cancel);
        if (button)
            button->click();
        else
            box->reject();
    }
}

} // namespace quorvel::test
