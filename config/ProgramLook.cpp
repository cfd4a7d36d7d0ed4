/*
 * Sets up the look both programs share: the Fusion style, a pixel-sized interface font, and Qt's
 * own translations loaded from the first folder that holds them. The folder for tests and the
 * installed translator live in function-local statics, so a later call to installQtTranslations
 * replaces the earlier translator instead of stacking a second one. setUpProgramLook loads the
 * translations last, after the style and the font.
 */
#include "config/ProgramLook.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QLibraryInfo>
#include <QLocale>
#include <QStyleFactory>
#include <QTranslator>

#include <memory>

namespace quorvel {

namespace {

QString& extraFolder() {
    static QString folder;
    return folder;
}

// The translator now installed, or null until a load succeeds; the application object is its
// parent.
QTranslator*& installedTranslator() {
    static QTranslator* translator = nullptr;
    return translator;
}

// The system's language if it is a Chinese one, zh_CN otherwise.
QLocale interfaceLocale() {
    const QLocale system = QLocale::system();
    if (system.language() == QLocale::Chinese)
        return system;
    return QLocale(QLocale::Chinese, QLocale::China);
}

} // namespace

void setTranslationsFolderForTesting(const QString& folder) {
    extraFolder() = folder;
}

QString installQtTranslations() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return QString();
    QStringList folders;
    if (!extraFolder().isEmpty())
        folders << extraFolder();
    // Searched in this order and the first folder that loads wins: the test folder, then Qt's
    // configured folder, then a fixed system path.
    folders << QLibraryInfo::path(QLibraryInfo::TranslationsPath)
            << QStringLiteral("/usr/share/qt6/translations");

    const QLocale locale = interfaceLocale();
    // If no folder holds a file, the unique_ptr deletes it on return and any earlier translator
    // stays installed.
    auto translator = std::make_unique<QTranslator>(app);
    bool loaded = false;
    for (const QString& folder : folders) {
        // qtbase_zh_CN, then qtbase_zh for a traditional or other regional Chinese locale.
        if (translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), folder) ||
            translator->load(QStringLiteral("qtbase_zh_CN"), folder)) {
            loaded = true;
            break;
        }
    }
    if (!loaded)
        return QString();
    // The old translator is removed before it is deleted, so Qt never consults a freed one.
    if (QTranslator* old = installedTranslator()) {
        QCoreApplication::removeTranslator(old);
        delete old;
    }
    installedTranslator() = translator.get();
    QCoreApplication::installTranslator(translator.release());
    return installedTranslator()->language();
}

void setUpProgramLook() {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QFont font = QApplication::font();
    font.setPixelSize(kInterfaceFontPixels);
    QApplication::setFont(font);
    installQtTranslations();
}

} // namespace quorvel
