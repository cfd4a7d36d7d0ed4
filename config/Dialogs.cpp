/*
 * Builds the program's message boxes and wraps the platform's colour, font and file choosers
 * behind PlatformDialogs. Each message function first checks a process-wide hook set by
 * setMessageHookForTesting; when one is set it receives the arguments and no box is shown, and
 * only askOkCancel uses its answer. Real boxes share a caption, plain-text format, replaced button
 * texts and a width floor from keepRoomForTitle. platformDialogs returns the object installed with
 * setPlatformDialogs, else a static default instance; the installed pointer is not owned, so it
 * must outlive its installation.
 */
#include "config/Dialogs.h"

#include "config/ColourPicker.h"

#include <QColorDialog>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace quorvel {

namespace {

// MessageIcon::None and any value outside the enum become NoIcon.
QMessageBox::Icon qtIcon(MessageIcon icon) {
    switch (icon) {
    case MessageIcon::Question:
        return QMessageBox::Question;
    case MessageIcon::Error:
        return QMessageBox::Critical;
    case MessageIcon::Information:
        return QMessageBox::Information;
    case MessageIcon::Warning:
        return QMessageBox::Warning;
    case MessageIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

const QString kCaption = QStringLiteral("Quorvel");

// A short message would make a box so narrow that the window manager cuts its title down to
// "Q...el": the box keeps room for the title beside the title bar's icon and buttons.
constexpr int kTitleBarExtras = 150;
// Measures the title in a bold copy of the box font and adds kTitleBarExtras; the spacer takes a
// new bottom row across every column, so it only sets a minimum width. Nothing is added when the
// layout is not a QGridLayout.
void keepRoomForTitle(QMessageBox* box) {
    QFont titleFont = box->font();
    titleFont.setBold(true);
    const int width = QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + kTitleBarExtras;
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(),
                      0, 1, grid->columnCount());
}

// With a parent the box blocks only that window, otherwise the whole application. If the box is
// destroyed during exec, the QPointer becomes null and Cancel is returned, so a vanished box never
// reads as OK.
int runBox(QWidget* parent, const QString& text, MessageIcon icon, QMessageBox::StandardButtons buttons) {
    // On the heap and guarded: closing the parent while the box is open deletes the box with it.
    QPointer<QMessageBox> box = new QMessageBox(qtIcon(icon), kCaption, text, buttons, parent);
    box->setObjectName(QStringLiteral("QuorvelMessageBox"));
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    if (buttons & QMessageBox::Ok)
        box->button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    if (buttons & QMessageBox::Cancel)
        box->button(QMessageBox::Cancel)->setText(QStringLiteral("取消"));
    box->setDefaultButton(QMessageBox::Ok);
    keepRoomForTitle(box);
    const int result = box->exec();
    if (!box)
        return QMessageBox::Cancel;
    // Deleted here so repeated calls do not pile boxes up under the parent.
    delete box.data();
    return result;
}

// The texts styled here are Chinese: the chooser's preview shows a Chinese sample. Every face
// stays listed (a face without Chinese letters still shows them through a fallback face, and
// may be the one with the bold style wanted).
void showChinesePreview(QFontDialog* fonts) {
    // The sample goes into every line edit found inside a group box of the chooser, which is where
    // its preview text is shown.
    const QString sample =
        QFontDatabase::writingSystemSample(QFontDatabase::SimplifiedChinese) + QStringLiteral(" Aa");
    for (QGroupBox* group : fonts->findChildren<QGroupBox*>())
        if (auto* edit = group->findChild<QLineEdit*>())
            edit->setText(sample);
}

// Built on first use and kept for the life of the process.
PlatformDialogs& realDialogs() {
    static PlatformDialogs dialogs;
    return dialogs;
}

// Returns a reference to the pointer, so setPlatformDialogs can assign through it.
PlatformDialogs*& installed() {
    static PlatformDialogs* current = nullptr;
    return current;
}

MessageHook& messageHook() {
    static MessageHook hook;
    return hook;
}

} // namespace

void setMessageHookForTesting(MessageHook hook) {
    messageHook() = std::move(hook);
}

void showMessage(QWidget* parent, const QString& text, MessageIcon icon) {
    if (messageHook()) {
        messageHook()(parent, text, icon, false);
        return;
    }
    runBox(parent, text, icon, QMessageBox::Ok);
}

// Returns at once; WA_DeleteOnClose frees the box when it is closed. The hook is told okCancel is
// false, its answer is ignored and details are not passed to it.
void showMessageModeless(QWidget* parent, const QString& text, MessageIcon icon, const QString& details) {
    if (messageHook()) {
        messageHook()(parent, text, icon, false);
        return;
    }
    auto* box = new QMessageBox(qtIcon(icon), kCaption, text, QMessageBox::Ok, parent);
    box->setObjectName(QStringLiteral("QuorvelMessageBox"));
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    if (!details.isEmpty())
        box->setDetailedText(details);
    keepRoomForTitle(box);
    box->show();
}

bool askOkCancel(QWidget* parent, const QString& text, MessageIcon icon) {
    if (messageHook())
        return messageHook()(parent, text, icon, true);
    return runBox(parent, text, icon, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

// An invalid colour means the chooser was cancelled; *chosen is written only on acceptance.
bool PlatformDialogs::chooseColour(QWidget* parent, const QColor& initial, QColor* chosen) {
    const QColor c = QColorDialog::getColor(initial, parent);
    if (!c.isValid())
        return false;
    *chosen = c;
    return true;
}

// A stack dialog holds a non-native QFontDialog stripped of its buttons and shown as a plain
// widget, plus a ColourPicker, with one OK/Cancel row for both. An empty family starts from the
// dialog's own font and a pointSize of 0 keeps that font's size.
bool PlatformDialogs::chooseFont(QWidget* parent, const FontChoice& initial, FontChoice* chosen) {
    // The toolkit's font dialog has no colour, so it is embedded next to a colour picker.
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("QuorvelFontDialog"));
    dialog.setWindowTitle(QStringLiteral("字体"));
    auto* layout = new QVBoxLayout(&dialog);

    auto* fonts = new QFontDialog(&dialog);
    fonts->setObjectName(QStringLiteral("字体选择"));
    fonts->setOptions(QFontDialog::NoButtons | QFontDialog::DontUseNativeDialog);
    fonts->setWindowFlags(Qt::Widget);
    showChinesePreview(fonts);
    QFont start = initial.family.isEmpty() ? dialog.font() : QFont(initial.family);
    if (initial.pointSize > 0)
        start.setPointSize(initial.pointSize);
    // A face known by a substitute name (楷体) is listed under the face that shows it.
    if (!QFontDatabase::families().contains(start.family()))
        start.setFamily(QFontInfo(start).family());
    start.setBold(initial.bold);
    fonts->setCurrentFont(start);
    fonts->setVisible(true);
    layout->addWidget(fonts);

    auto* colourRow = new QHBoxLayout;
    colourRow->addWidget(new QLabel(QStringLiteral("颜色："), &dialog));
    auto* colour = new ColourPicker(&dialog);
    colour->setObjectName(QStringLiteral("字体颜色"));
    colour->setColour(initial.colour);
    colour->setFixedWidth(60);
    colourRow->addWidget(colour);
    colourRow->addStretch();
    layout->addLayout(colourRow);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Enter and Escape inside the embedded chooser end the whole dialog.
    QObject::connect(fonts, &QDialog::accepted, &dialog, &QDialog::accept);
    QObject::connect(fonts, &QDialog::rejected, &dialog, &QDialog::reject);

    if (dialog.exec() != QDialog::Accepted)
        return false;
    const QFont f = fonts->currentFont();
    chosen->family = f.family();
    // A font sized in pixels reports pointSize -1; it is stored as 0, the same as no size in
    // FontChoice.
    chosen->pointSize = f.pointSize() > 0 ? f.pointSize() : 0;
    chosen->bold = f.bold();
    chosen->colour = colour->colour();
    return true;
}

bool PlatformDialogs::chooseOpenFile(QWidget* parent, const QString& title, const QString& folder,
                                     const QString& filter, QString* chosen) {
    // An empty path is how the toolkit reports a cancelled dialog; the same holds for the save and
    // folder choosers below.
    const QString path = QFileDialog::getOpenFileName(parent, title, folder, filter);
    if (path.isEmpty())
        return false;
    *chosen = path;
    return true;
}

bool PlatformDialogs::chooseSaveFile(QWidget* parent, const QString& title, const QString& proposed,
                                     const QString& filter, QString* chosen) {
    const QString path = QFileDialog::getSaveFileName(parent, title, proposed, filter);
    if (path.isEmpty())
        return false;
    *chosen = path;
    return true;
}

bool PlatformDialogs::chooseFolder(QWidget* parent, const QString& title, const QString& folder,
                                   QString* chosen) {
    const QString path = QFileDialog::getExistingDirectory(parent, title, folder);
    if (path.isEmpty())
        return false;
    *chosen = path;
    return true;
}

// An installed implementation takes precedence over the static real one.
PlatformDialogs& platformDialogs() {
    PlatformDialogs* p = installed();
    return p ? *p : realDialogs();
}

void setPlatformDialogs(PlatformDialogs* dialogs) {
    installed() = dialogs;
}

} // namespace quorvel
