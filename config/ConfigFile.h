#pragma once
// Settings live in the GBK profile file "配置文件.ini" beside the data, section "软件配置".
// Nothing is cached: every read and write goes to the file.
#include <QString>

namespace quorvel {

inline const QString kSettingsSection = QStringLiteral("软件配置");

// A profile file larger than this is not one of ours: it reads as missing and is never replaced.
inline constexpr qint64 kMaxProfileSize = 4 * 1024 * 1024;

enum class ProfileWrite {
    Written,
    Unreadable, // the file is there but was not read whole: refused, the file left as it is
    Failed,     // the new file could not be written: the old one is left as it is
};

// What the operator is told when a setting was not stored.
inline const QString kSettingsUnreadableText = QStringLiteral("配置文件无法读取，设置未保存");
inline const QString kSettingsWriteFailedText = QStringLiteral("配置文件写入失败，设置未保存");
QString profileWriteFailureText(ProfileWrite outcome);

// The stored text of key, or defaultValue when the file, the section or the key is missing.
// A key stored with an empty value reads as empty.
QString readSetting(const QString& key, const QString& defaultValue = QString());
// Stores value under key, replacing the key's line in place and keeping every other line.
// The file is replaced atomically. Returns false when it could not be written.
bool writeSetting(const QString& key, const QString& value);
ProfileWrite storeSetting(const QString& key, const QString& value);

// The same on any profile file and section (the update descriptor uses it). Only a regular
// file (not a link) of at most kMaxProfileSize bytes is read; anything else reads as missing.
QString readProfileString(const QString& file, const QString& section, const QString& key,
                          const QString& defaultValue = QString());
bool writeProfileString(const QString& file, const QString& section, const QString& key,
                        const QString& value);
// A file that is there but was not read whole is never rebuilt from nothing: the write is
// refused.
ProfileWrite storeProfileString(const QString& file, const QString& section, const QString& key,
                                const QString& value);

// Parses profile-file bytes (GBK); exposed for tests and fuzzing. Returns the key's value or
// defaultValue.
QString profileValue(const QByteArray& bytes, const QString& section, const QString& key,
                     const QString& defaultValue);
// Returns bytes with key set to value in section (section and key added when missing).
QByteArray profileWithValue(const QByteArray& bytes, const QString& section, const QString& key,
                            const QString& value);

QString settingsFilePath();

} // namespace quorvel
