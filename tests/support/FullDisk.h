#pragma once
// A small tmpfs of its own (the test runs as root), filled until it takes no more: a real full
// disk, for the lifetime of the object.
#include <QString>

namespace quorvel::test {

class FullDisk {
  public:
    FullDisk() = default;
    ~FullDisk();
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    // Mounts a tmpfs of sizeKiB at where (an existing folder); *why says why not.
    bool mount(const QString& where, QString* why, int sizeKiB = 256);
    // Writes a filler until the file system takes no more.
    bool fill();
    // Space is back.
    void release();
    QString path() const { return m_where; }

  private:
    QString m_where;
    bool m_mounted = false;
};

} // namespace quorvel::test
