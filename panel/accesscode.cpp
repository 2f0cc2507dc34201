/*
 * Checks entered access codes against a salted SHA-256 digest of the salt bytes followed by the
 * code's UTF-8. A setting stores this as hex salt, a colon, then the hex digest. settingValue
 * writes that form and the parsing constructor reads it back. fromSettings uses the built-in pair
 * when the key is absent.
 */
#include "panel/accesscode.h"

#include <QCryptographicHash>
#include <QSettings>
#include <QStringList>

namespace {

// The built-in default code, as salt and SHA-256(salt + code) only.
const char kDefaultSalt[] = "d11e71ccec8f5194b4d2e5668b404d03";
const char kDefaultHash[] = "f19c2c15cc4bf44c188144feb57b86340c29facadd32c1d7c77880f1f5afda61";

constexpr int kDigestBytes = 32; // SHA-256

bool isHex(const QString& text)
{
    // Odd lengths are refused because fromHex pairs digits into bytes; an empty field is refused
    // too.
    if (text.isEmpty() || text.size() % 2 != 0)
        return false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

} // namespace

AccessCode::AccessCode() : salt(QByteArray::fromHex(kDefaultSalt)), hash(QByteArray::fromHex(kDefaultHash)) {}

AccessCode::AccessCode(const QString& settingValue)
{
    const QStringList parts = settingValue.trimmed().split(QLatin1Char(':'));
    // Anything other than two such fields, or a digest that is not 32 bytes long, leaves salt and
    // hash untouched.
    if (parts.size() != 2 || !isHex(parts[0]) || !isHex(parts[1]))
        return;
    const QByteArray h = QByteArray::fromHex(parts[1].toLatin1());
    if (h.size() != kDigestBytes)
        return;
    salt = QByteArray::fromHex(parts[0].toLatin1());
    hash = h;
}

AccessCode AccessCode::fromSettings(const QString& settingsPath)
{
    QSettings settings(settingsPath, QSettings::IniFormat);
    const QVariant value = settings.value(QLatin1String(kSettingKey));
    // A key that is present but malformed still goes through the parsing constructor rather than
    // to the default.
    if (!value.isValid())
        return AccessCode();
    return AccessCode(value.toString());
}

QString AccessCode::settingValue(const QByteArray& salt, const QString& code)
{
    return QString::fromLatin1(salt.toHex() + ':' + digest(salt, code).toHex());
}

QByteArray AccessCode::digest(const QByteArray& salt, const QString& code)
{
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(salt);
    h.addData(code.toUtf8());
    return h.result();
}

bool AccessCode::matches(const QString& entry) const
{
    // An empty entry never matches, and a hash of any other size refuses every entry.
    if (entry.isEmpty() || hash.size() != kDigestBytes)
        return false;
    const QByteArray d = digest(salt, entry);
    // Constant time: look at every byte whatever the first difference.
    unsigned char diff = 0;
    for (int i = 0; i < kDigestBytes; ++i)
        diff |= static_cast<unsigned char>(d[i] ^ hash[i]);
    return diff == 0;
}
