#include "tools/devsim/faultschedule.h"

#include <QStringList>

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parseInt(const QString& text, int min, int max, int* out)
{
    const bool hex = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    const int base = hex ? 16 : 10;
    const QString digits = hex ? text.mid(2) : text;
    if (digits.isEmpty())
        return false;
    // Digits alone, read here rather than by QString::toInt, which would also
    // take a sign, blanks around the number and, in base 16, a second 0x.
    qint64 value = 0;
    for (const QChar c : digits) {
        const int digit = hexDigit(c.toLatin1());
        if (digit < 0 || digit >= base)
            return false;
        value = value * base + digit;
        if (value > max) // also keeps value far from overflowing
            return false;
    }
    if (value < min)
        return false;
    *out = int(value);
    return true;
}

bool FaultSchedule::add(const QString& fault, QString* error)
{
    const QStringList parts = fault.split(QLatin1Char(':'));
    const QString kind = parts.value(0);
    auto fail = [&](const QString& why) {
        *error = QStringLiteral("bad fault '%1': %2").arg(fault, why);
        return false;
    };
    auto once = [&](bool alreadySet) { return alreadySet ? fail(QStringLiteral("given twice")) : true; };

    // The limits keep a typo from hanging a test for hours: ten minutes of delay
    // or gap is more than any time-out worth testing.
    constexpr int kMaxMs = 600000;
    constexpr int kMaxCount = 1000000;

    if (kind == QLatin1String("chunk")) {
        if (parts.size() != 3)
            return fail(QStringLiteral("expected chunk:BYTES:GAPMS"));
        if (!once(chunkBytes > 0))
            return false;
        int bytes = 0;
        int gap = 0;
        if (!parseInt(parts[1], 1, 65535, &bytes) || !parseInt(parts[2], 0, kMaxMs, &gap))
            return fail(QStringLiteral("BYTES must be 1 to 65535 and GAPMS 0 to %1").arg(kMaxMs));
        chunkBytes = bytes;
        chunkGapMs = gap;
        return true;
    }
    // The stray byte may be left out; the unit's own address (noise:MS:0x01)
    // is the nasty one, a bus turning round or a short pulse on RS-485.
    if (kind == QLatin1String("noise")) {
        if (parts.size() != 2 && parts.size() != 3)
            return fail(QStringLiteral("expected noise:MS or noise:MS:BYTE"));
        if (!once(noiseMs > 0))
            return false;
        int ms = 0;
        if (!parseInt(parts[1], 1, kMaxMs, &ms))
            return fail(QStringLiteral("MS must be 1 to %1").arg(kMaxMs));
        int stray = kDefaultNoiseByte;
        if (parts.size() == 3 && !parseInt(parts[2], 0, 255, &stray))
            return fail(QStringLiteral("BYTE must be 0 to 255 (0x00 to 0xFF)"));
        noiseMs = ms;
        strayByte = uint8_t(stray);
        return true;
    }

    if (parts.size() != 2)
        return fail(QStringLiteral("expected KIND:VALUE"));
    const QString& value = parts[1];

    if (kind == QLatin1String("delay")) {
        if (!once(delayMs >= 0))
            return false;
        return parseInt(value, 0, kMaxMs, &delayMs) || fail(QStringLiteral("MS must be 0 to %1").arg(kMaxMs));
    }
    // Both replace the reply with an exception; they differ in whether the
    // request is acted on, and one request cannot be both.
    if (kind == QLatin1String("exception") || kind == QLatin1String("lostreply")) {
        const bool lost = kind == QLatin1String("lostreply");
        int& code = lost ? lostReplyCode : exceptionCode;
        if (!once(code >= 0))
            return false;
        if ((lost ? exceptionCode : lostReplyCode) >= 0)
            return fail(QStringLiteral("exception and lostreply cannot be combined"));
        return parseInt(value, 0, 255, &code) || fail(QStringLiteral("CODE must be 0 to 255"));
    }
    int* target = nullptr;
    if (kind == QLatin1String("badcrc"))
        target = &badCrcEvery;
    else if (kind == QLatin1String("silent"))
        target = &silentEvery;
    else if (kind == QLatin1String("wrongtid"))
        target = &wrongTidEvery;
    else if (kind == QLatin1String("drop"))
        target = &dropAfterReplies;
    else if (kind == QLatin1String("trailing"))
        target = &trailing;
    else
        return fail(QStringLiteral(
            "unknown kind (delay, chunk, badcrc, silent, wrongtid, exception, lostreply, drop, trailing, noise)"));
    if (!once(*target > 0))
        return false;
    return parseInt(value, 1, kMaxCount, target) || fail(QStringLiteral("N must be 1 to %1").arg(kMaxCount));
}

FaultPlan FaultSchedule::next()
{
    ++replies;
    auto every = [this](int n) { return n > 0 && replies % quint64(n) == 0; };

    FaultPlan plan;
    plan.silent = every(silentEvery);
    plan.badCrc = every(badCrcEvery);
    plan.wrongTid = every(wrongTidEvery);
    plan.exceptionCode = exceptionCode;
    plan.lostReplyCode = lostReplyCode;
    plan.delayMs = delayMs > 0 ? delayMs : 0;
    plan.chunkBytes = chunkBytes;
    plan.chunkGapMs = chunkGapMs;
    plan.trailing = trailing;
    return plan;
}

bool FaultSchedule::isEmpty() const
{
    return delayMs < 0 && chunkBytes == 0 && badCrcEvery == 0 && silentEvery == 0 && wrongTidEvery == 0 &&
           exceptionCode < 0 && lostReplyCode < 0 && dropAfterReplies == 0 && trailing == 0 && noiseMs == 0;
}
