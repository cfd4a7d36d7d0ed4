#pragma once
// A page's card box and the scanner: what a scan does wherever the focus happens to be.
//
// - A scan (a burst of keys ended by Enter, see KeyBursts) into the card box replaces the number
//   a lookup left there (one that found nobody, say).
// - A scan into an amount, count or points box is never taken as a number: the box gets back
//   what it held before the burst, and the burst goes to the card box as the next card.
// - A scanned number the card box cannot take is refused whole, and the page's line says so;
//   nothing is looked up.
// - While a success message shows, a card's first key closes it; that key and every one after
//   it, until the page is back, go to the card box once the page has finished the operation.
#include "text/KeyBursts.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <vector>

class QKeyEvent;
class QLabel;
class QLineEdit;
class QWidget;

namespace quorvel {

class ScanInput : public QObject {
  public:
    // lookUp: what Enter in the card box does on the page. line: the page's line for what the
    // card box refused or did not find; its text when created is shown while there is none.
    ScanInput(QWidget* page, QLineEdit* cardBox, std::function<void()> lookUp, QLabel* line);
    ~ScanInput() override;

    // A box where a scan must not be taken as typed text (an amount, a count, points, a name
    // or a phone number): its bursts are the next card.
    void watchBox(QLineEdit* box);

    // The page's line; an empty text brings back its first text.
    void say(const QString& text, const QString& detail = QString());
    // The line for input the card box refused.
    void refuseCardInput(const QString& refused);

    // A plain message box that the next card's keys close (see above).
    void showSuccess(const QString& text);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct Tracked {
        KeyBursts bursts;
        QString textBefore;
        int cursorBefore = 0;
    };
    struct HeldKey {
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
        bool autoRepeat;
        ulong timestamp;
    };

    bool filterBoxKey(QLineEdit* box, QKeyEvent* key);
    bool filterWhileSuccessShows(QObject* watched, QKeyEvent* key);
    // The scanned text as the card box's next card.
    void takeScan(const QString& scanned);
    void filterApplication(bool on);
    void replayWhenBack();
    void replay();

    QWidget* m_page;
    QLineEdit* m_card;
    std::function<void()> m_lookUp;
    QLabel* m_line;
    QString m_idleLine;
    std::map<QObject*, Tracked> m_boxes;
    // What the card box held at its last Enter: the number a lookup left there.
    QString m_lastLookedUp;

    bool m_successShowing = false;
    bool m_holding = false;
    int m_successLevel = 0;
    QObject* m_appKeys = nullptr;
    std::vector<HeldKey> m_held;
};

} // namespace quorvel
