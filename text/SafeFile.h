#pragma once
// Files the program reads without trusting them, and files it writes so that they either hold
// every byte or stay exactly as they were.
#include <QByteArray>
#include <QString>

#include <limits>

namespace quorvel {

enum class ReadStatus {
    Read,       // the whole file is in bytes
    Missing,    // no file of that name
    NotRegular, // a folder, a FIFO, a device, a socket, or a link where links are not followed
    TooLarge,   // more than the cap
    Failed,     // there, but it could not be read (permissions, an I/O error)
};

struct FileRead {
    ReadStatus status = ReadStatus::Failed;
    QByteArray bytes;
    bool ok() const { return status == ReadStatus::Read; }
    // A file is there that was not read whole.
    bool unreadable() const { return status != ReadStatus::Read && status != ReadStatus::Missing; }
};

enum class Links { Follow, Refuse };

// Reads a regular file whole, at most cap bytes. Never waits on a FIFO or a device and never
// reads more than cap from anything: the file is opened without blocking, checked to be a
// regular file before the first read, and a file that grows past cap while it is read is too
// large. With Links::Refuse a symbolic link at path is not a regular file.
FileRead readRegularFile(const QString& path, qint64 cap, Links links = Links::Follow);

// A new content for path, written to a temporary file of its own beside it and put in place by
// one rename once every byte is written and synced; the folder is synced after the rename.
// Until commit() succeeds the file at path is untouched, and a writer that is destroyed or
// cancelled without a commit removes its temporary file.
class AtomicFile {
  public:
    explicit AtomicFile(const QString& path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool open();
    // Every byte or failure; after a failure every later write and the commit fail too.
    bool write(const char* data, qint64 size);
    bool write(const QByteArray& bytes) { return write(bytes.constData(), bytes.size()); }
    // Syncs the data, renames it over path and syncs the folder. False when anything failed;
    // path then holds its old content, except when only the folder's sync failed (the new
    // content is in place but may not survive a power cut).
    bool commit();
    void cancel();

    QString path() const { return m_path; }
    QString errorString() const { return m_error; }

  private:
    bool failWith(const QString& what, int error);

    QString m_path;
    QString m_temporary;
    int m_fd = -1;
    bool m_failed = false;
    QString m_error;
};

// bytes as the whole new content of path, through an AtomicFile.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// Copies the regular file from (a link is refused) to to through an AtomicFile, at most cap bytes.
bool copyRegularFile(const QString& from, const QString& to, qint64 cap = std::numeric_limits<qint64>::max());

// Renames from onto to (replacing it in one step) and syncs both folders.
bool renameDurably(const QString& from, const QString& to);

// fsync of a folder, so that a rename or a new name in it survives a power cut.
bool syncFolder(const QString& folder);

} // namespace quorvel
