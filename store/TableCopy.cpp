/*
 * Protects the current table with a password and copies table files, each time writing a new file
 * beside the old one and checking it before it counts. setPassword exports the open table into an
 * encrypted temporary file and reopens it to compare it with the live table. It then flushes the
 * file, renames it over the original and reopens the table in place of the old connection.
 * copyTableFile copies a source file page by page inside one read transaction and compares the
 * copy against it. Both hold m_mutex, refuse to run inside a transaction, and remove the new file
 * and its journal on any failure.
 */
#include "store/RecordStore.h"

#include "store/StoreImpl.h"
#include "text/Gbk.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quorvel {

// Whole-file work on tables: protecting a file with a password, copying a table.

bool RecordStore::setPassword(const QString& password) {
    std::lock_guard guard(m_mutex);
    Table* t = d->current;
    if (!t)
        return d->fail(QStringLiteral("no current table"));
    // The old connection is closed and replaced below, which would drop an open transaction.
    if (d->txDepth > 0)
        return d->fail(QStringLiteral("cannot change the password inside a transaction"));
    const QByteArray key = toGbk(password);
    if (key.isEmpty())
        return d->fail(QStringLiteral("empty password"));

    // The protected copy is built beside the file and only replaces it once verified, so a
    // failure at any point leaves the original as it was.
    const QString tmp = uniqueTemporaryName(t->path, QStringLiteral("protect"));
    const QByteArray tmpName = QFile::encodeName(tmp);
    // O_EXCL fails if the name is already taken, so cleanup can only ever remove a file created
    // here.
    const int fd = ::open(tmpName.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return d->fail(QStringLiteral("cannot create %1").arg(tmp));
    ::close(fd);
    // Called on every failure before the rename; the original file is untouched at each of those
    // points.
    auto cleanup = [&] {
        QFile::remove(tmp + QStringLiteral("-journal"));
        QFile::remove(tmp);
    };

    sqlite3* db = t->db.get();
    QString error;
    {
        Stmt attach;
        if (!attach.prepare(db, "ATTACH DATABASE ? AS enc KEY ?")) {
            cleanup();
            return d->failEngine(t);
        }
        // The path is bound as its encoded file-name bytes and the key as the GBK bytes of the
        // password.
        attach.bindBlob(1, tmpName);
        attach.bindBlob(2, key);
        if (attach.step() != SQLITE_DONE) {
            d->failEngine(t);
            cleanup();
            return false;
        }
    }
    pinCipherSettings(db, "enc");
    const bool exported = exec(db, "SELECT sqlcipher_export('enc')", &error);
    // Detached whether or not the export worked, so the attachment never outlives this call.
    exec(db, "DETACH DATABASE enc", nullptr);
    if (!exported) {
        cleanup();
        return d->fail(error);
    }

    {
        // A separate connection reads the new file as it lies on disk. Reading the table info
        // proves the key, checkFile compares the size with the page count, and the count and
        // records are compared with the live table.
        DbPtr check = openImmutable(tmp, key, &error);
        TableInfo info;
        if (!check || !readTableInfo(check.get(), &info, &error) ||
            !checkFile(check.get(), QFileInfo(tmp).size(), &error)) {
            cleanup();
            return d->fail(error);
        }
        if (info.count != t->count || !d->sameRecords(db, check.get())) {
            cleanup();
            return false;
        }
    }
    // The contents are flushed before the rename, and the folder after it, so the replacement
    // stays in place across a crash.
    if (!fsyncPath(tmp, false)) {
        cleanup();
        return d->fail(QStringLiteral("cannot flush %1").arg(tmp));
    }
    if (::rename(tmpName.constData(), QFile::encodeName(t->path).constData()) != 0) {
        cleanup();
        return d->fail(QStringLiteral("cannot replace %1: %2")
                           .arg(t->path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    fsyncPath(QFileInfo(t->path).absolutePath(), true);
    d->forgetVerified(t->path);

    // Reopen the replaced file in place of the old connection, keeping the current record.
    const QString path = t->path;
    // 0 stands for no current record, so nothing is loaded after the reopen.
    const qint64 record = t->current ? t->currentId : 0;
    // The new connection is opened before the old one is closed.
    std::unique_ptr<Table> reopened = d->openFile(path, key);
    d->closeTable(t);
    if (!reopened)
        return false;
    if (record)
        d->loadById(reopened.get(), record);
    d->current = reopened.get();
    d->tables.push_back(std::move(reopened));
    return true;
}

bool RecordStore::copyTableFile(const QString& source, const QString& target, const QString& password) {
    std::lock_guard guard(m_mutex);
    if (d->txDepth > 0)
        return d->fail(QStringLiteral("cannot copy a table inside a transaction"));
    const QString from = cleanAbsolute(source);
    const QString to = cleanAbsolute(target);
    const QByteArray key = passwordBytes(password);
    // Refuses an encrypted source given no password, and a plain source given one.
    if (isEncrypted(from) == key.isEmpty())
        return d->fail(QStringLiteral("password does not match"));
    QString error;
    // Read-write, never create: a journal left by a crash is rolled back before the copy.
    DbPtr src = openConnection(QFile::encodeName(from), SQLITE_OPEN_READWRITE, key, &error);
    TableInfo info;
    if (!src || !readTableInfo(src.get(), &info, &error))
        return d->fail(error);
    const QByteArray toName = QFile::encodeName(to);
    const int fd = ::open(toName.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return d->fail(
            QStringLiteral("cannot create %1: %2").arg(to, QString::fromLocal8Bit(std::strerror(errno))));
    ::close(fd);
    auto discard = [&](const QString& why) {
        QFile::remove(to + QStringLiteral("-journal"));
        QFile::remove(to);
        return d->fail(why);
    };
    // One read transaction over the copy and its comparison: the source cannot change between.
    if (!exec(src.get(), "BEGIN", &error) || !readTableInfo(src.get(), &info, &error))
        return discard(error);
    bool copied = false;
    {
        DbPtr dest = openConnection(toName, SQLITE_OPEN_READWRITE, key, &error);
        if (!dest)
            return discard(error);
        sqlite3_backup* backup = sqlite3_backup_init(dest.get(), "main", src.get(), "main");
        if (!backup)
            return discard(engineError(dest.get()));
        // -1 copies every page in a single step.
        const int rc = sqlite3_backup_step(backup, -1);
        // Finish is called whatever the step returned, so the backup object is always released.
        sqlite3_backup_finish(backup);
        copied = rc == SQLITE_DONE;
        if (!copied)
            error = engineError(dest.get());
    }
    if (!copied)
        return discard(error);
    {
        // The destination connection is already closed here, so this check sees only what reached
        // the file.
        DbPtr check = openImmutable(to, key, &error);
        TableInfo copy;
        if (!check || !readTableInfo(check.get(), &copy, &error) ||
            !checkFile(check.get(), QFileInfo(to).size(), &error))
            return discard(error);
        if (copy.count != info.count || !companionFieldsMatch(copy.fields, info.fields) ||
            !d->sameRecords(src.get(), check.get()))
            return discard(QStringLiteral("the copy of %1 differs").arg(from));
    }
    // The read transaction ends only after the comparison, so the source could not change between
    // the copy and the check.
    exec(src.get(), "COMMIT", nullptr);
    if (!fsyncPath(to, false))
        return discard(QStringLiteral("cannot flush %1").arg(to));
    return true;
}

} // namespace quorvel
