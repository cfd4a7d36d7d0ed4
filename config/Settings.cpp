/*
 * Stores an operator's setting change, returning true only when it is written; any other outcome
 * becomes an error message over parent.
 */
#include "config/Settings.h"

#include "config/Dialogs.h"

namespace quorvel::settings {

bool save(QWidget* parent, const Key& key, const QString& value) {
    const ProfileWrite outcome = storeSetting(key.name, value);
    if (outcome == ProfileWrite::Written)
        return true;
    showMessage(parent, profileWriteFailureText(outcome), MessageIcon::Error);
    return false;
}

} // namespace quorvel::settings
