#include "tools/devsim/rtuframer.h"

#include "comm/crc.h"

#include <algorithm>

namespace {

bool crcMatches(const QByteArray& bytes, int length)
{
    return crc16(reinterpret_cast<const uint8_t*>(bytes.constData()), unsigned(length), 0xFFFF) == 0;
}

} // namespace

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

QList<QByteArray> RtuFramer::scan(bool lineSilent)
{
    QList<QByteArray> frames;
    auto dropOne = [this] {
        buffer.remove(0, 1);
        ++dropped;
    };
    while (buffer.size() >= 2) {
        const auto function = uint8_t(buffer[1]);
        int length = 0;
        if (function >= 1 && function <= 6) {
            // unit, function, address (2), count or value (2), CRC (2)
            length = 8;
        } else if (function == 15 || function == 16) {
            // unit, function, address (2), count (2), byte count, data, CRC (2)
            if (buffer.size() < 7) {
                if (lineSilent)
                    dropOne();
                else
                    break;
                continue;
            }
            length = 9 + uint8_t(buffer[6]);
        } else {
            // A function of unknown layout: the shortest frame with a good CRC.
            const int limit = std::min<int>(buffer.size(), kMaxFrame);
            for (int n = 4; n <= limit && length == 0; ++n)
                if (crcMatches(buffer, n))
                    length = n;
            if (length == 0) {
                if (lineSilent || buffer.size() >= kMaxFrame)
                    dropOne();
                else
                    break;
                continue;
            }
        }
        if (buffer.size() < length) {
            if (lineSilent)
                dropOne();
            else
                break;
            continue;
        }
        if (crcMatches(buffer, length)) {
            frames.append(buffer.left(length));
            buffer.remove(0, length);
        } else {
            dropOne();
        }
    }
    return frames;
}
