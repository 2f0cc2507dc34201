#ifndef TOOLS_DEVSIM_RTUFRAMER_H
#define TOOLS_DEVSIM_RTUFRAMER_H

#include <QByteArray>
#include <QList>

// Finds Modbus RTU request frames in the bytes of a serial line.
//
// A master that does not time the silences between frames may send a request
// right after the previous one, or after stray bytes, so a frame is found by its
// length and its CRC, not by the pause before it. The length follows from the
// function code: 8 bytes for functions 1 to 6, 9 + the byte count for 15 and
// 16; for any other function the shortest run of at least 4 bytes that ends in
// a matching CRC. A candidate whose CRC does not match loses its first byte and
// the search goes on from the next one; so does a candidate still waiting for
// bytes when a complete frame with a good CRC starts further on. Stray bytes in
// front of a frame thus cost nothing but themselves. What is still waiting when
// the line falls silent can never be completed: silence() searches the rest for
// frames the same way and drops it.
class RtuFramer
{
public:
    static constexpr int kMaxFrame = 256;

    // Takes the next bytes from the line; returns the complete frames (unit to
    // CRC, CRC checked) found, in order.
    QList<QByteArray> feed(const QByteArray& bytes);

    // The line went silent: returns what frames the rest still holds and empties
    // the buffer.
    QList<QByteArray> silence();

    bool isEmpty() const { return buffer.isEmpty(); }
    // Bytes thrown away so far (bad CRCs, stray bytes, incomplete frames).
    int droppedBytes() const { return dropped; }

private:
    QList<QByteArray> scan(bool lineSilent);
    // The length of the complete frame with a good CRC at offset; 0 when none
    // can start there; -1 when more bytes must come to tell.
    int frameAt(int offset) const;

    QByteArray buffer;
    int dropped = 0;
};

#endif // TOOLS_DEVSIM_RTUFRAMER_H
