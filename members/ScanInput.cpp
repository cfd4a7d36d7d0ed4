#include "members/ScanInput.h"

#include "config/Dialogs.h"
#include "members/MemberTable.h"
#include "text/CardNumbers.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

namespace quorvel {

namespace {

// The application-wide filter while a success message shows: kept apart from the boxes'
// filter, which would otherwise see each of their keys twice.
class AppKeys : public QObject {
  public:
    AppKeys(QObject* parent, std::function<bool(QObject*, QKeyEvent*)> fn)
        : QObject(parent), m_fn(std::move(fn)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        return event->type() == QEvent::KeyPress && m_fn(watched, static_cast<QKeyEvent*>(event));
    }

  private:
    std::function<bool(QObject*, QKeyEvent*)> m_fn;
};

KeyStroke strokeOf(const QKeyEvent* key) {
    KeyStroke s;
    s.time = qint64(key->timestamp());
    s.text = key->text();
    s.autoRepeat = key->isAutoRepeat();
    switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        s.kind = KeyStroke::Enter;
        return s;
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
        s.kind = KeyStroke::Modifier;
        return s;
    default:
        break;
    }
    const Qt::KeyboardModifiers held = key->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    const bool typesText = !s.text.isEmpty() && s.text.at(0).isPrint();
    s.kind = typesText && (held == Qt::NoModifier || held == (Qt::ControlModifier | Qt::AltModifier))
                 ? KeyStroke::Character
                 : KeyStroke::Other;
    return s;
}

} // namespace

ScanInput::ScanInput(QWidget* page, QLineEdit* cardBox, std::function<void()> lookUp, QLabel* line)
    : QObject(page), m_page(page), m_card(cardBox), m_lookUp(std::move(lookUp)), m_line(line),
      m_idleLine(line->text()) {
    m_boxes[cardBox];
    cardBox->installEventFilter(this);
}

ScanInput::~ScanInput() {
    filterApplication(false);
}

void ScanInput::filterApplication(bool on) {
    if (on == bool(m_appKeys))
        return;
    if (on) {
        m_appKeys = new AppKeys(
            this, [this](QObject* watched, QKeyEvent* key) { return filterWhileSuccessShows(watched, key); });
        qApp->installEventFilter(m_appKeys);
    } else {
        qApp->removeEventFilter(m_appKeys);
        delete m_appKeys;
        m_appKeys = nullptr;
    }
}

void ScanInput::watchBox(QLineEdit* box) {
    m_boxes[box];
    box->installEventFilter(this);
}

void ScanInput::say(const QString& text, const QString& detail) {
    // Every swipe clears the line first: only what differs is set, a style sheet above all (setting
    // one, even the same, polishes the label again: a good part of a swipe's own time).
    const QString line = text.isEmpty() ? m_idleLine : text;
    const QString style = text.isEmpty() ? QString() : QStringLiteral("color: #c00000;");
    if (m_line->text() != line)
        m_line->setText(line);
    if (m_line->toolTip() != detail)
        m_line->setToolTip(detail);
    if (m_line->styleSheet() != style)
        m_line->setStyleSheet(style);
}

void ScanInput::refuseCardInput(const QString& refused) {
    say(cardRefusalText(CardProblem::Character), refused);
}

bool ScanInput::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const auto box = m_boxes.find(watched);
    if (box == m_boxes.end())
        return false;
    return filterBoxKey(static_cast<QLineEdit*>(watched), key);
}

bool ScanInput::filterBoxKey(QLineEdit* box, QKeyEvent* key) {
    Tracked& t = m_boxes[box];
    switch (t.bursts.feed(strokeOf(key))) {
    case KeyBursts::Step::Enter:
        if (box == m_card)
            m_lastLookedUp = box->text();
        return false;
    case KeyBursts::Step::RunStarts:
        // What the box holds before a burst's first key: a scan gives it back.
        t.textBefore = box->text();
        t.cursorBefore = box->cursorPosition();
        return false;
    case KeyBursts::Step::Scan:
        break;
    default:
        return false;
    }
    const QString scanned = t.bursts.scanned();
    t.bursts.reset();
    if (box != m_card) {
        box->setText(t.textBefore);
        box->setCursorPosition(t.cursorBefore);
        takeScan(scanned);
        return true;
    }
    const QString card = halfWidthCardInput(scanned);
    const CardProblem problem = cardNumberProblem(card, members::kFieldLength);
    if (problem != CardProblem::None) {
        box->clear();
        say(cardRefusalText(problem), scanned);
        return true;
    }
    // The scan replaces the number the last lookup left; a number the operator was typing when
    // the burst began is kept as typed. The box's own Enter then looks it up.
    if (t.textBefore == m_lastLookedUp)
        box->setText(card);
    m_lastLookedUp = box->text();
    return false;
}

void ScanInput::takeScan(const QString& scanned) {
    const QString card = halfWidthCardInput(scanned);
    const CardProblem problem = cardNumberProblem(card, members::kFieldLength);
    m_card->setFocus();
    if (problem != CardProblem::None) {
        m_card->clear();
        say(cardRefusalText(problem), scanned);
        return;
    }
    m_card->setText(card);
    m_lastLookedUp = card;
    m_lookUp();
}

// --- a scan while a success message shows ----------------------------------------------------

void ScanInput::showSuccess(const QString& text) {
    const bool wasShowing = m_successShowing;
    m_successShowing = true;
    filterApplication(true);
    if (!m_holding)
        m_successLevel = QThread::currentThread()->loopLevel();
    showMessage(m_page, text);
    m_successShowing = wasShowing;
    if (!m_successShowing && !m_holding)
        filterApplication(false);
}

bool ScanInput::filterWhileSuccessShows(QObject* watched, QKeyEvent* key) {
    if (m_holding) {
        m_held.push_back({key->key(), key->modifiers(), key->text(), key->isAutoRepeat(), key->timestamp()});
        return true;
    }
    if (!m_successShowing)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    auto* box = widget ? qobject_cast<QMessageBox*>(widget->window()) : nullptr;
    if (!box)
        return false;
    // Enter, Space and Escape answer the box as usual; any other character is a card's.
    const KeyStroke stroke = strokeOf(key);
    if (stroke.kind != KeyStroke::Character || stroke.text == QStringLiteral(" "))
        return false;
    m_holding = true;
    m_held.push_back({key->key(), key->modifiers(), key->text(), key->isAutoRepeat(), key->timestamp()});
    box->done(QMessageBox::Ok);
    replayWhenBack();
    return true;
}

void ScanInput::replayWhenBack() {
    // The operation that showed the message goes on once the box's loop ends (emptying its
    // boxes, moving the focus): the held keys wait until it has returned.
    QTimer::singleShot(0, this, [this] {
        if (QThread::currentThread()->loopLevel() > m_successLevel)
            replayWhenBack();
        else
            replay();
    });
}

void ScanInput::replay() {
    std::vector<HeldKey> keys;
    keys.swap(m_held);
    m_holding = false;
    if (!m_successShowing)
        filterApplication(false);
    m_page->window()->activateWindow();
    m_card->clear();
    m_card->setFocus();
    for (const HeldKey& k : keys) {
        QKeyEvent press(QEvent::KeyPress, k.key, k.modifiers, k.text, k.autoRepeat);
        press.setTimestamp(k.timestamp);
        QWidget* target = QApplication::focusWidget();
        QCoreApplication::sendEvent(target && target->window() == m_page->window() ? target : m_card, &press);
    }
}

} // namespace quorvel
