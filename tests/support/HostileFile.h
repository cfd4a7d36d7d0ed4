#pragma once
// Files that are no files: a FIFO without a writer (an open or a read waits for ever) and a link
// to /dev/zero (a read never ends).
#include <QMetaType>
#include <QString>

namespace quorvel::test {

enum class HostileFile { Fifo, ZeroLink };

// Replaces whatever is at path.
bool makeHostileFile(const QString& path, HostileFile kind);
// What is at path is still that kind of file.
bool isHostileFile(const QString& path, HostileFile kind);

} // namespace quorvel::test

Q_DECLARE_METATYPE(quorvel::test::HostileFile)
