#ifndef TOOLS_DEVSIM_FAULTSCHEDULE_H
#define TOOLS_DEVSIM_FAULTSCHEDULE_H

#include <QString>

#include <cstdint>

// What happens to one reply on its way out. The slave fills it from the
// schedule; each transport applies the parts that its framing has (a CRC only on
// RTU, a transaction id only on TCP and UDP, a connection to drop only on TCP).
struct FaultPlan
{
    bool silent = false;    // the request is acted on, the reply is not sent
    bool badCrc = false;    // RTU: the CRC is sent inverted
    bool wrongTid = false;  // TCP, UDP: the transaction id is the request's minus 1
    int exceptionCode = -1; // 0 to 255: the request is refused with this code
    int lostReplyCode = -1; // 0 to 255: the request is acted on, its reply replaced by an exception with this code
    int delayMs = 0;        // the reply leaves this long after the request came in
    int chunkBytes = 0;     // > 0: the reply leaves in pieces of this many bytes...
    int chunkGapMs = 0;     // ...with this pause between them
    int trailing = 0;       // extra bytes after the frame
};

// The value of a hexadecimal digit (either case), or -1 for any other character.
int hexDigit(char c);

// Parses a number in [min, max]: decimal digits, or hexadecimal digits after
// a 0x prefix (a leading 0 does not mean octal). False for anything else, a
// sign, a blank or a second prefix among them.
bool parseInt(const QString& text, int min, int max, int* out);

// The faults given on the command line, and the reply counter that the "every
// Nth reply" faults count with. Replies are counted from 1 over everything the
// device answers (or would answer, for a silent one), on all transports together.
class FaultSchedule
{
public:
    // The byte that trailing garbage consists of.
    static constexpr uint8_t kTrailingByte = 0xFF;
    // The byte that line noise consists of when noise:MS names none.
    static constexpr uint8_t kDefaultNoiseByte = 0x00;

    // Adds one fault in its command-line form (delay:MS, chunk:BYTES:GAPMS,
    // badcrc:N, silent:N, wrongtid:N, exception:CODE, lostreply:CODE, drop:N,
    // trailing:N, noise:MS[:BYTE]; every number as parseInt() takes it).
    // Returns false, with a message in *error, for a malformed one, a kind given
    // twice, or exception and lostreply together (a request cannot be both
    // refused and acted on).
    bool add(const QString& fault, QString* error);

    // The plan for the next reply; advances the reply counter.
    FaultPlan next();

    // Replies after which a TCP connection is closed; 0 for never.
    int dropAfter() const { return dropAfterReplies; }
    // Milliseconds between stray bytes on an RTU line; 0 for none.
    int noiseEveryMs() const { return noiseMs; }
    // The stray byte itself.
    uint8_t noiseByte() const { return strayByte; }

    bool isEmpty() const;

private:
    quint64 replies = 0;
    int delayMs = -1;
    int chunkBytes = 0;
    int chunkGapMs = 0;
    int badCrcEvery = 0;
    int silentEvery = 0;
    int wrongTidEvery = 0;
    int exceptionCode = -1;
    int lostReplyCode = -1;
    int dropAfterReplies = 0;
    int trailing = 0;
    int noiseMs = 0;
    uint8_t strayByte = kDefaultNoiseByte;
};

#endif // TOOLS_DEVSIM_FAULTSCHEDULE_H
