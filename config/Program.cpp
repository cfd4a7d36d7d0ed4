#include "config/Program.h"

#include "config/RunDirectory.h"
#include "config/RunOwner.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <QProcess>

namespace quorvel::program {

namespace {
std::function<bool(const QString&)>& starter() {
    static std::function<bool(const QString&)> s;
    return s;
}
} // namespace

bool startDetached(const QString& path) {
    // A new copy of this program must find the run directory free, whether or not this copy
    // has finished ending by then.
    if (RunOwner* owner = RunOwner::instance();
        owner && QCoreApplication::instance() &&
        QFileInfo(path).canonicalFilePath() ==
            QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath())
        owner->release();
    if (starter())
        return starter()(path);
    return QProcess::startDetached(path, {}, runDirectory());
}

void setStarterForTesting(std::function<bool(const QString&)> s) {
    starter() = std::move(s);
}

QString siblingExecutable(const QString& name) {
    return executableDirectory() + QLatin1Char('/') + name;
}

} // namespace quorvel::program
