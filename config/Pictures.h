#pragma once
// The login and theme pictures live in the run directory's folder "图片", stored in the settings
// by that relative path, so that they move and are backed up with the tables.
#include <QString>

namespace quorvel::pictures {

inline const QString kFolder = QStringLiteral("图片");

// The file a stored picture setting names: a relative path lies in the run directory; an
// absolute one (from an older settings file) is used as it is; empty stays empty.
QString resolve(const QString& stored);

// Puts a copy of source into the run directory's picture folder and gives the relative path to
// store. A file already in that folder is used where it is; a different file of the same name
// there is kept and the copy gets a free name. False when the copy could not be made.
bool copyIntoRunDirectory(const QString& source, QString* relative);

// Copies the picture files of the folder "图片" under fromRoot into the same folder under toRoot
// (created when there is something to copy), replacing files of the same name. The update
// descriptor kept there is not a picture and stays. False when a copy failed.
bool copyPictureFolder(const QString& fromRoot, const QString& toRoot);

// Where the operator's pictures usually are: the Pictures folder, else the home folder.
QString startFolder();

} // namespace quorvel::pictures
