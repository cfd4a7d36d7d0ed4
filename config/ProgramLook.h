#pragma once
// The look both programs share: style, the interface font and Qt's own texts in Chinese.
#include <QString>

namespace quorvel {

// The windows are designed in pixels around a 12-pixel interface font. The font is set in
// pixels so that a larger font setting of the desktop cannot push texts out of their places;
// a scaled desktop scales the windows and the font together.
inline constexpr int kInterfaceFontPixels = 12;

// Style, interface font and Qt's translations; run once the application object exists.
void setUpProgramLook();

// Qt's own texts (standard buttons, file, colour and font dialogs) in the interface's language.
// Loads Qt's translations for the system's language when they are Chinese, otherwise for
// zh_CN, since every text of the program is Chinese. Returns the locale loaded, empty when no
// translation file was found. Safe to call more than once; the last call wins.
QString installQtTranslations();

// The folder searched first, before Qt's own translations folder (tests point it elsewhere).
void setTranslationsFolderForTesting(const QString& folder);

} // namespace quorvel
