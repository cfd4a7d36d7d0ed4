#include "members/InputFilters.h"

#include "text/CardNumbers.h"
#include "text/Gbk.h"

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QValidator>

#include <algorithm>

#include <functional>
#include <vector>

namespace quorvel::input {

namespace {

// Judges each insertion into a line edit: accept(box, inserted, replaced) says whether the
// text may become box's text with `replaced` (the selection) taken out and `inserted` put in.
class InsertionGuard : public QObject {
public:
    using Rule = std::function<bool(const QLineEdit*, const QString& inserted, const QString& replaced)>;
    // What an insertion is taken as (an input method's full-width digits as one-byte ones);
    // when it differs, the box gets the normalised text instead.
    using Normalise = std::function<QString(const QString&)>;
    using Refused = std::function<void(const QString& inserted)>;

    InsertionGuard(QLineEdit* box, Rule rule, Normalise normalise = {}, Refused refused = {})
        : QObject(box), m_box(box), m_rule(std::move(rule)), m_normalise(std::move(normalise)),
          m_refused(std::move(refused)) {
        box->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != m_box)
            return false;
        // The box is asked nothing for other events: a box being destroyed still sends some
        // (its focus going out) once it is a QLineEdit no more.
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::InputMethod:
        case QEvent::Drop:
        case QEvent::MouseButtonRelease:
            break;
        default:
            return false;
        }
        if (m_box->isReadOnly())
            return false;
        switch (event->type()) {
        case QEvent::KeyPress:
            return refusesKey(static_cast<QKeyEvent*>(event));
        case QEvent::InputMethod:
            return refusesInputMethod(static_cast<QInputMethodEvent*>(event));
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            if (!drop->mimeData() || !drop->mimeData()->hasText())
                return false;
            // A drop inserts at the drop point; judge it as pure insertion (the longer result).
            if (judge(drop->mimeData()->text(), QString()) == Verdict::Take)
                return false;
            drop->ignore();
            return true;
        }
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            QClipboard* clipboard = QGuiApplication::clipboard();
            if (mouse->button() != Qt::MiddleButton || !clipboard->supportsSelection())
                return false;
            return judge(clipboard->text(QClipboard::Selection), QString()) != Verdict::Take;
        }
        default:
            return false;
        }
    }

  private:
    enum class Verdict { Take, TakeNormalised, Refuse };

    // Take: let the box insert as usual. TakeNormalised: the normalised text was inserted here.
    Verdict judge(const QString& inserted, const QString& replaced) {
        const QString taken = m_normalise ? m_normalise(inserted) : inserted;
        if (!m_rule(m_box, taken, replaced)) {
            if (m_refused)
                m_refused(inserted);
            return Verdict::Refuse;
        }
        if (taken == inserted)
            return Verdict::Take;
        m_box->insert(taken);
        return Verdict::TakeNormalised;
    }

    bool refusesKey(QKeyEvent* key) {
        if (key->matches(QKeySequence::Paste))
            return judge(QGuiApplication::clipboard()->text(), m_box->selectedText()) != Verdict::Take;
        // Ctrl (with or without Shift) makes a shortcut (select all, undo...), never text;
        // AltGr, which arrives as Ctrl+Alt, does type characters.
        const Qt::KeyboardModifiers held = key->modifiers() & ~Qt::KeypadModifier;
        if (held == Qt::ControlModifier || held == (Qt::ControlModifier | Qt::ShiftModifier))
            return false;
        const QString text = key->text();
        if (text.isEmpty() || text.at(0).category() == QChar::Other_Control)
            return false;
        return judge(text, m_box->selectedText()) != Verdict::Take;
    }

    bool refusesInputMethod(QInputMethodEvent* im) {
        const QString commit = im->commitString();
        if (commit.isEmpty())
            return false;
        const QString replaced = m_box->selectedText();
        const QString taken = m_normalise ? m_normalise(commit) : commit;
        if (taken == commit && m_rule(m_box, commit, replaced))
            return false;
        // Drop the commit, and end the composition shown in the box with it; a commit that
        // only needed its full-width forms made one-byte goes in as such.
        QInputMethodEvent cleared;
        QCoreApplication::sendEvent(m_box, &cleared);
        judge(commit, replaced);
        return true;
    }

    QLineEdit* m_box;
    Rule m_rule;
    Normalise m_normalise;
    Refused m_refused;
};

class PasteBlock : public QObject {
public:
    explicit PasteBlock(QWidget* widget) : QObject(widget) { widget->installEventFilter(this); }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::KeyPress: {
            auto* key = static_cast<QKeyEvent*>(event);
            return key->key() == Qt::Key_V && key->modifiers() == Qt::ControlModifier;
        }
        case QEvent::MouseButtonRelease:
            return static_cast<QMouseEvent*>(event)->button() == Qt::RightButton;
        case QEvent::ContextMenu:
            return true;
        default:
            return false;
        }
    }
};

// The box's whole text as a validator sees it: the routes that insert without a key, input
// method, paste shortcut or drop event (the context menu's paste) are judged here.
class WholeTextRules : public QValidator {
public:
    using QValidator::QValidator;
    std::vector<std::function<bool(const QString&)>> rules;
    State validate(QString& input, int&) const override {
        for (const auto& rule : rules)
            if (!rule(input))
                return Invalid;
        return Acceptable;
    }
};

void addWholeTextRule(QLineEdit* box, std::function<bool(const QString&)> rule) {
    auto* rules = dynamic_cast<WholeTextRules*>(const_cast<QValidator*>(box->validator()));
    if (!rules) {
        rules = new WholeTextRules(box);
        box->setValidator(rules);
    }
    rules->rules.push_back(std::move(rule));
}

bool isNumberCharacter(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-');
}

} // namespace

void installNumberInput(QLineEdit* box, NumberKind kind) {
    new InsertionGuard(
        box,
        [kind](const QLineEdit* b, const QString& inserted, const QString& replaced) {
            const bool ok = canInsertNumber(kind, b->text(), inserted, replaced);
            if (!ok)
                QApplication::beep();
            return ok;
        },
        [kind](const QString& inserted) { return halfWidthNumberInput(inserted, kind); });
}

void installCardNumberInput(QLineEdit* box, std::function<void(const QString&)> refused,
                            std::function<bool()> applies) {
    new InsertionGuard(
        box,
        [applies](const QLineEdit*, const QString& inserted, const QString&) {
            return (applies && !applies()) ||
                   cardNumberProblem(inserted, int(inserted.size())) == CardProblem::None;
        },
        [applies](const QString& inserted) {
            return applies && !applies() ? inserted : halfWidthCardInput(inserted);
        },
        std::move(refused));
    // The context menu's paste reaches the box through its validator only.
    addWholeTextRule(box, [applies](const QString& text) {
        return (applies && !applies()) || cardNumberProblem(text, int(text.size())) == CardProblem::None;
    });
}

void installNumberInput(QLineEdit* box) {
    new InsertionGuard(box, [](const QLineEdit*, const QString& inserted, const QString&) {
        return std::all_of(inserted.begin(), inserted.end(), isNumberCharacter);
    });
}

void installPasteBlock(QWidget* widget) {
    new PasteBlock(widget);
}

void limitGbkBytes(QLineEdit* box, int maxBytes) {
    new InsertionGuard(box, [maxBytes](const QLineEdit* b, const QString& inserted, const QString& replaced) {
        if (!canEncodeGbk(inserted))
            return false;
        const qsizetype after = gbkLength(b->text()) - gbkLength(replaced) + gbkLength(inserted);
        return after <= maxBytes;
    });
    addWholeTextRule(box, [maxBytes](const QString& text) {
        return canEncodeGbk(text) && gbkLength(text) <= maxBytes;
    });
}

void clearIfFilled(QLineEdit* box) {
    if (!box->text().isEmpty())
        box->setText(QString());
}

} // namespace quorvel::input
