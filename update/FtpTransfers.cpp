// Downloads, uploads, listings and the lookups built on them, whole directory trees included.
#include "update/FtpClient.h"

#include "update/FtpTransfer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace quorvel {

namespace {

// A listing larger than this is not a directory the update server would send.
constexpr qsizetype MaxListingBytes = 64LL * 1024 * 1024;

// Returns the text after the last slash or backslash of the trimmed path; with no separator,
// lastIndexOf gives -1 and the whole string is kept.
QString lastComponent(const QString& path) {
    const QString trimmed = FtpClient::trimSlashes(path);
    const qsizetype cut = std::max(trimmed.lastIndexOf(u'/'), trimmed.lastIndexOf(u'\\'));
    return trimmed.mid(cut + 1);
}

// A name the server sends is only ever used as one path component.
bool isSafeEntryName(const QString& name) {
    // Any ".." substring is refused, even inside a name such as "a..b".
    if (name.isEmpty() || name.contains(QLatin1String("..")))
        return false;
    for (QChar c : name) {
        if (c == u'/' || c == u'\\' || c == u':' || c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    }
    return true;
}

// Compares cleaned absolute paths. The added slash keeps a sibling such as "/tmp/xy" from counting
// as inside "/tmp/x", and the size check refuses the root itself.
bool isInside(const QString& child, const QString& root) {
    const QString r = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    const QString c = QDir::cleanPath(QFileInfo(child).absoluteFilePath());
    return c.startsWith(r + u'/') && c.size() > r.size() + 1;
}
} // namespace

// Caller must hold m_mutex and pass an absolute remote path. This serves single files and each
// file of downloadTree, and the size is capped at m_maxFileSize.
bool FtpClient::downloadTo(const QString& absRemote, const QString& local, bool ascii) {
    // Written beside the target, synced and renamed at the end, so a failure leaves the old file
    // alone.
    AtomicFile file(local);
    if (!file.open()) {
        fail(file.errorString());
        return false;
    }
    detail::FtpTransfer r;
    r.url = urlFor(absRemote, false);
    r.sink = &file;
    r.cap = m_maxFileSize;
    r.ascii = ascii;
    if (!perform(r)) {
        // A local write error explains the failure better than libcurl's generic write error, so
        // it replaces perform's message; cancel then drops the partial file.
        if (!file.errorString().isEmpty())
            fail(file.errorString());
        file.cancel();
        return false;
    }
    if (!file.commit()) {
        fail(file.errorString());
        return false;
    }
    return true;
}

bool FtpClient::getFile(const QString& remote, const QString& local, bool ascii) {
    std::lock_guard lock(m_mutex);
    const QString abs = resolve(remote);
    // The root can never be a file, and an empty local name gives nowhere to write.
    if (!usable() || abs.isEmpty() || abs == QLatin1String("/") || local.isEmpty())
        return false;
    return downloadTo(abs, local, ascii);
}

bool FtpClient::putFile(const QString& local, const QString& remote, int type) {
    std::lock_guard lock(m_mutex);
    const QString abs = resolve(remote);
    if (!usable() || abs.isEmpty() || abs == QLatin1String("/"))
        return false;
    QFile file(local);
    // isFile refuses directories and missing paths before anything is sent.
    if (!QFileInfo(local).isFile() || !file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("cannot read %1").arg(local));
        return false;
    }
    detail::FtpTransfer r;
    r.url = urlFor(abs, false);
    r.source = &file;
    r.sourceSize = file.size();
    // Type 1 selects ASCII mode; any other value uploads as binary.
    r.ascii = type == 1;
    return perform(r);
}

// Lists one absolute directory into parsed entries. The raw text is capped at MaxListingBytes, and
// lines the parser rejects are skipped. Going past MaxListingEntries fails the whole call with an
// empty list rather than returning part of it.
bool FtpClient::listRaw(const QString& absDir, QList<FtpEntry>& entries) {
    entries.clear();
    QByteArray text;
    detail::FtpTransfer r;
    r.url = urlFor(absDir, true);
    // MLSD is used when connect saw the feature; otherwise the server's LIST text is parsed, with
    // today's date passed to the parser.
    if (m_mlsd)
        r.customRequest = QByteArrayLiteral("MLSD");
    r.buffer = &text;
    r.cap = MaxListingBytes;
    if (!perform(r))
        return false;
    const QDate today = QDate::currentDate();
    qsizetype start = 0;
    while (start < text.size()) {
        // A last line without a newline still counts.
        qsizetype end = text.indexOf('\n', start);
        if (end < 0)
            end = text.size();
        const QByteArray line = text.mid(start, end - start);
        start = end + 1;
        FtpEntry e;
        if (!(m_mlsd ? parseMlsdLine(line, e) : parseListingLine(line, e, today)))
            continue;
        // The check runs before the append, so at most MaxListingEntries entries are ever held.
        if (entries.size() >= MaxListingEntries) {
            entries.clear();
            fail(QStringLiteral("listing of %1 has too many entries").arg(absDir));
            return false;
        }
        entries.append(e);
    }
    return true;
}

// Turns a user pattern into entries. A wildcard in the last component lists that component's
// directory and filters by name. Otherwise the path names a directory, whose contents are listed,
// or a file, which is listed alone.
bool FtpClient::listPattern(const QString& pattern, QList<FtpEntry>& entries) {
    entries.clear();
    QString p = pattern.isEmpty() ? QStringLiteral("*.*") : pattern;
    p.replace(u'\\', u'/');
    const qsizetype slash = p.lastIndexOf(u'/');
    const QString namePart = p.mid(slash + 1);
    const QString dirPart = slash < 0    ? QStringLiteral(".")
                            : slash == 0 ? QStringLiteral("/")
                                         : p.left(slash);

    if (namePart.contains(u'*') || namePart.contains(u'?')) {
        const QString dir = resolve(dirPart);
        QList<FtpEntry> all;
        if (dir.isEmpty() || !listRaw(dir, all))
            return false;
        for (const FtpEntry& e : all) {
            if (matchesFtpPattern(e.name, namePart))
                entries.append(e);
        }
        return true;
    }

    const QString abs = resolve(p);
    if (abs.isEmpty())
        return false;
    // A trailing slash, "." or ".." leaves no name to look for, so the resolved path is listed
    // directly.
    if (abs == QLatin1String("/") || namePart.isEmpty() || namePart == QLatin1String(".") ||
        namePart == QLatin1String(".."))
        return listRaw(abs, entries);

    // A plain path names a directory (list its contents) or a file (list just that file).
    const qsizetype cut = abs.lastIndexOf(u'/');
    const QString parent = cut == 0 ? QStringLiteral("/") : abs.left(cut);
    const QString name = abs.mid(cut + 1);
    QList<FtpEntry> all;
    if (!listRaw(parent, all))
        return false;
    const QString key = toLowerText(name);
    const FtpEntry* dir = nullptr;
    // A directory with the exact name wins at once; otherwise the first directory matching without
    // regard to case is kept.
    for (const FtpEntry& e : all) {
        if (!(e.attributes & AttrDirectory))
            continue;
        if (e.name == name) {
            dir = &e;
            break;
        }
        if (!dir && toLowerText(e.name) == key)
            dir = &e;
    }
    if (dir)
        return listRaw(parent == QLatin1String("/") ? u'/' + dir->name : parent + u'/' + dir->name, entries);
    // No directory matched, so every file that matches without regard to case is returned, which
    // may be several, such as "A.txt" and "a.TXT".
    for (const FtpEntry& e : all) {
        if (toLowerText(e.name) == key)
            entries.append(e);
    }
    return true;
}

// Returns how many entries were kept, and 0 on any failure; the four output lists stay
// index-aligned.
int FtpClient::listDirectory(const QString& pattern, int mask, QStringList& names, QList<int>& attributes,
                             QList<qint64>& sizes, QList<double>& times) {
    names.clear();
    attributes.clear();
    sizes.clear();
    times.clear();
    std::lock_guard lock(m_mutex);
    if (!usable())
        return 0;
    QList<FtpEntry> entries;
    if (!listPattern(pattern, entries))
        return 0;
    for (const FtpEntry& e : entries) {
        // An entry is kept only if it shares a bit with mask; names starting with a dot are always
        // left out.
        if (!(e.attributes & mask) || e.name.startsWith(u'.'))
            continue;
        names.append(e.name);
        attributes.append(e.attributes);
        sizes.append(e.size);
        times.append(e.time);
    }
    return int(names.size());
}

// Finds one entry by its last component, compared without regard to case, in a listing of the
// path.
bool FtpClient::lookup(const QString& path, bool directory, int mask, FtpEntry& found) {
    std::lock_guard lock(m_mutex);
    if (!usable())
        return false;
    const QString key = toLowerText(lastComponent(path));
    if (key.isEmpty())
        return false;
    QStringList names;
    QList<int> attributes;
    QList<qint64> sizes;
    QList<double> times;
    // For a directory, the pattern lists the parent. Example: "a/b" becomes "a/b\..\*", which
    // listPattern turns into directory "a/b/..", resolved to m_cwd plus "/a", and the wildcard
    // keeps every entry; the key "b" is then searched for there.
    const QString pattern = directory ? path + QStringLiteral("\\..\\*") : path;
    // A failed listing leaves names empty, so the loop finds nothing and false is returned.
    listDirectory(pattern, mask, names, attributes, sizes, times);
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (toLowerText(names[i]) == key) {
            found.name = names[i];
            found.attributes = attributes[i];
            found.size = sizes[i];
            found.time = times[i];
            return true;
        }
    }
    return false;
}

// Returns 0 when no entry matches.
int FtpClient::getFileAttributes(const QString& path) {
    FtpEntry e;
    return lookup(path, false, DefaultMask, e) ? e.attributes : 0;
}

int FtpClient::getDirectoryAttributes(const QString& path) {
    FtpEntry e;
    return lookup(path, true, AttrDirectory, e) ? e.attributes : 0;
}

double FtpClient::getFileTime(const QString& path) {
    FtpEntry e;
    return lookup(path, false, DefaultMask, e) ? e.time : 0.0;
}

double FtpClient::getDirectoryTime(const QString& path) {
    FtpEntry e;
    return lookup(path, true, AttrDirectory, e) ? e.time : 0.0;
}

bool FtpClient::fileExists(const QString& path) {
    FtpEntry e;
    // Only entries carrying AttrNormal count, so a directory of that name is not reported.
    return lookup(path, false, AttrNormal, e);
}

bool FtpClient::directoryExists(const QString& path) {
    std::lock_guard lock(m_mutex);
    if (!usable())
        return false;
    // The root has no parent listing to appear in.
    if (trimSlashes(path).isEmpty() && (path.startsWith(u'/') || path.startsWith(u'\\')))
        return true;
    FtpEntry e;
    return lookup(path, true, AttrDirectory, e);
}

qint64 FtpClient::getFileSize(const QString& path) {
    FtpEntry e;
    return lookup(path, false, AttrNormal, e) ? e.size : 0;
}

// Sums file sizes recursively. A depth beyond MaxDirectoryDepth or a directory that cannot be
// listed adds 0 instead of failing the whole sum.
qint64 FtpClient::directorySize(const QString& absDir, int depth) {
    if (depth > MaxDirectoryDepth)
        return 0;
    QList<FtpEntry> entries;
    if (!listRaw(absDir, entries))
        return 0;
    qint64 total = 0;
    for (const FtpEntry& e : entries) {
        // Dot names and names unfit as a path component are skipped, so the recursion never builds
        // a path from them.
        if (e.name.startsWith(u'.') || !isSafeEntryName(e.name))
            continue;
        if (e.attributes & AttrDirectory)
            total += directorySize(absDir == QLatin1String("/") ? u'/' + e.name : absDir + u'/' + e.name,
                                   depth + 1);
        else
            total += e.size;
    }
    return total;
}

qint64 FtpClient::getDirectorySize(const QString& path) {
    std::lock_guard lock(m_mutex);
    const QString abs = resolve(path);
    if (!usable() || abs.isEmpty())
        return 0;
    return directorySize(abs, 0);
}

// Mirrors a remote directory into local recursively and stops at the first failure; files already
// written stay in place.
bool FtpClient::downloadTree(const QString& absRemote, const QString& local, bool ascii, int depth) {
    if (depth > MaxDirectoryDepth) {
        fail(QStringLiteral("%1 is nested too deeply").arg(absRemote));
        return false;
    }
    // isDir confirms that the path really is a directory after mkpath.
    if (!QDir().mkpath(local) || !QFileInfo(local).isDir()) {
        fail(QStringLiteral("cannot create %1").arg(local));
        return false;
    }
    QList<FtpEntry> entries;
    if (!listRaw(absRemote, entries))
        return false;
    // Check the whole listing before writing any of it.
    for (const FtpEntry& e : entries) {
        if (!isSafeEntryName(e.name)) {
            fail(QStringLiteral("refusing entry name %1 in %2").arg(e.name, absRemote));
            return false;
        }
    }
    for (const FtpEntry& e : entries) {
        // Dot names and entries outside DefaultMask are not copied.
        if (e.name.startsWith(u'.') || !(e.attributes & DefaultMask))
            continue;
        const QString target = local + u'/' + e.name;
        // A symlink already at the target could send the write elsewhere, so it is refused,
        // together with any target that falls outside local.
        if (!isInside(target, local) || QFileInfo(target).isSymLink()) {
            fail(QStringLiteral("refusing to write %1").arg(target));
            return false;
        }
        // Joining onto the root this way avoids "//name".
        const QString remote = absRemote == QLatin1String("/") ? u'/' + e.name : absRemote + u'/' + e.name;
        const bool ok = (e.attributes & AttrDirectory) ? downloadTree(remote, target, ascii, depth + 1)
                                                       : downloadTo(remote, target, ascii);
        if (!ok)
            return false;
    }
    return true;
}

bool FtpClient::downloadDirectory(const QString& remoteDir, const QString& localDir, bool ascii) {
    std::lock_guard lock(m_mutex);
    const QString abs = resolve(remoteDir);
    if (!usable() || abs.isEmpty() || localDir.isEmpty())
        return false;
    return downloadTree(abs, localDir, ascii, 0);
}

// Mirrors a local tree to the remote side: the remote directory first, then every file, then each
// subdirectory, stopping at the first failure.
bool FtpClient::uploadTree(const QString& local, const QString& remote, bool ascii, int depth) {
    if (depth > MaxDirectoryDepth || !QFileInfo(local).isDir())
        return false;
    // An existing remote directory is reused; otherwise it has to be created.
    if (!directoryExists(remote) && !createDirectory(remote))
        return false;
    const QDir dir(local);
    // With an empty base, the children of the root become "/name" rather than "//name".
    const QString base = remote == QLatin1String("/") ? QString() : remote;
    for (const QFileInfo& f : dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
        // Hidden files are included. Each file goes through putFile, which resolves the remote
        // path again and opens the local file.
        if (!putFile(f.filePath(), base + u'/' + f.fileName(), ascii ? 1 : 0))
            return false;
    }
    // Linked directories are skipped: they may loop or lead out of the tree.
    for (const QFileInfo& d :
         dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks, QDir::Name)) {
        const QString sub = base + u'/' + d.fileName();
        // The result is not checked here, because the nested uploadTree checks directoryExists
        // again and fails if the directory is still missing.
        createDirectory(sub);
        if (!uploadTree(d.filePath(), sub, ascii, depth + 1))
            return false;
    }
    return true;
}

// localDir is not checked here; uploadTree fails when it is not a directory.
bool FtpClient::uploadDirectory(const QString& localDir, const QString& remoteDir, bool ascii) {
    std::lock_guard lock(m_mutex);
    const QString abs = resolve(remoteDir);
    if (!usable() || abs.isEmpty())
        return false;
    return uploadTree(localDir, abs, ascii, 0);
}
} // namespace quorvel
