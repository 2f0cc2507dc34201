#include "tools/devsim/rtuframer.h"

#include "comm/crc.h"

#include <algorithm>

QList<QByteArray> RtuFramer::feed(const QByteArray& bytes)
{
    buffer.append(bytes);
    return scan(false);
}

QList<QByteArray> RtuFramer::silence()
{
    QList<QByteArray> frames = scan(true);
    dropped += buffer.size();
    buffer.clear();
    return frames;
}

int RtuFramer::frameAt(int offset) const
{
    const int available = buffer.size() - offset;
    if (available < 2)
        return -1;
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.constData()) + offset;
    const uint8_t function = bytes[1];
    int length = 0;
    if (function >= 1 && function <= 6) {
        // unit, function, address (2), count or value (2), CRC (2)
        length = 8;
    } else if (function == 15 || function == 16) {
        // unit, function, address (2), count (2), byte count, data, CRC (2)
        if (available < 7)
            return -1;
        length = 9 + bytes[6];
    } else {
        // A function of unknown layout: the shortest frame with a good CRC.
        uint16_t crc = 0xFFFF;
        const int limit = std::min(available, kMaxFrame);
        for (int n = 0; n < limit; ++n) {
            crc = crc16Step(crc, bytes[n]);
            if (n + 1 >= 4 && crc == 0)
                return n + 1;
        }
        return available >= kMaxFrame ? 0 : -1;
    }
    if (available < length)
        return -1;
    return crc16(bytes, unsigned(length), 0xFFFF) == 0 ? length : 0;
}

QList<QByteArray> RtuFramer::scan(bool lineSilent)
{
    QList<QByteArray> frames;
    while (buffer.size() >= 2) {
        const int length = frameAt(0);
        if (length > 0) {
            frames.append(buffer.left(length));
            buffer.remove(0, length);
            continue;
        }
        int skip = 1;
        if (length < 0 && !lineSilent) {
            // Undecided at the front: a complete frame further on means the
            // front was stray bytes; otherwise wait for more.
            skip = 0;
            for (int offset = 1; offset + 4 <= buffer.size() && skip == 0; ++offset)
                if (frameAt(offset) > 0)
                    skip = offset;
            if (skip == 0)
                break;
        }
        buffer.remove(0, skip);
        dropped += skip;
    }
    return frames;
}
