#ifndef PANEL_ACCESSCODE_H
#define PANEL_ACCESSCODE_H

#include <QByteArray>
#include <QString>

// The access code of the panel's service mode. It is never kept in the clear:
// only a salt and SHA-256(salt bytes + UTF-8 code) are held, and an entry is
// checked by hashing it the same way and comparing the digests in constant time.
//
// The code is a setting: the key ServiceCodeHash of the general group of the
// settings file holds "<salt in hex>:<SHA-256 in hex>". Without that key a
// built-in default applies (again only as salt and hash). A value that is there
// but malformed accepts no entry at all: a broken setting must not fall back to
// the well-known default.
class AccessCode
{
public:
    static constexpr const char* kSettingKey = "ServiceCodeHash";
    static constexpr const char* kSettingsFile = "Omnipan.ini";

    // The built-in default.
    AccessCode();
    // From a settings value as described above (an empty string is malformed).
    explicit AccessCode(const QString& settingValue);

    // The code configured in the INI file at settingsPath, or the default when
    // the file or the key is missing.
    static AccessCode fromSettings(const QString& settingsPath = QString::fromLatin1(kSettingsFile));

    // Makes a settings value for a code with the given salt (tests and setup).
    static QString settingValue(const QByteArray& salt, const QString& code);

    // True when entry is not empty and is the code, exactly (case and blanks count).
    bool matches(const QString& entry) const;

private:
    static QByteArray digest(const QByteArray& salt, const QString& code);

    QByteArray salt;
    QByteArray hash; // empty when the setting was malformed: nothing matches
};

#endif // PANEL_ACCESSCODE_H
