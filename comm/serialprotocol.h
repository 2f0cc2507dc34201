#ifndef COMM_SERIALPROTOCOL_H
#define COMM_SERIALPROTOCOL_H

#include <QObject>

#include <functional>

class Connection;
class Error;
class PriorityMutex;

// The exchange engine under every protocol object. It owns the request and
// reply buffers of one request/response exchange, the time-outs and the wait
// timer that bound it, the note of whether the link had to be opened, and the
// priority mutex that serialises whole requests. It drives one link through
// Connection only; the framing above it (Modbus, then ModbusRtu or ModbusTcp)
// supplies transact() and the frame builders and parsers.
//
// The engine and its link belong to no thread: every operation is a plain
// blocking call on the calling thread. The per-exchange fields are guarded by
// the priority mutex, which a request takes before it sets timeout and
// retriesLeft and holds through all its attempts; the helpers below take no
// lock of their own.
//
// Every wait of an exchange is bounded twice: by the response and inter-byte
// time-outs as usual, and by a deadline fixed when the attempt starts, so that
// bytes dribbling in just inside the inter-byte time-out cannot keep one
// attempt going for the whole reply.
//
// On a serial line a failed exchange leaves the line suspect: a late reply may
// still be on its way, and RTU has no transaction id to tell it from the next
// one. After a whole reply that came damaged or not as asked (the device has
// answered) the line counts as quiet from that failure. After an attempt that
// got no whole reply it counts as quiet from the failure or, when the attempt
// gave up before its response deadline (request sent plus response time-out),
// as it does when a unit address comes alone and then nothing, from that
// deadline. Either way it counts again from every byte seen since, but never
// from before that deadline. The next request goes out once the line has been
// quiet for the response time-out, or at the latest quietLineLimitMs() after
// the later of that failure or deadline and the start of its wait: a noisy
// line, a device that chatters or another master's traffic may never leave
// the line quiet, and whatever came meanwhile is dropped all the same.
//
// What that keeps, whatever stray bytes the line carries: after an attempt
// that got no whole reply, every byte that arrives less than twice the
// response time-out after its request went out is read and dropped before the
// next request goes out; none of it is ever taken for another request's reply
// (the fuzz target checks this). So a reply that starts to arrive that early
// is never taken for another's when it comes at the line's pace: its last
// byte within the inter-byte time-out of its first, and within the response
// time-out (the poll worker's is never less than a whole reply takes on the
// line). Stray bytes in front of a reply do not end its attempt: the framing
// drops what cannot begin the reply (Modbus::strayBytes), and only what can
// (at the least the unit's address), followed by silence for the inter-byte
// time-out, gives up early. What the guarantee cannot cover: a device slower
// than that cannot be told from the next request's reply by this or any
// master, as RTU frames carry no transaction id (its reply lands in the next
// exchange, where it fails the checksum unless it has the length of that
// request's reply); and bytes that themselves make up a whole frame with the
// request's unit, function code and reply length count as the device's
// answer.
//
// The bound a request keeps on the serial line: N attempts end within
// N x (quietLineLimitMs() + attemptLimitMs()) + (N - 1) x the pause between
// attempts, plus one pause more when a write, a read of input registers or a
// report-id request returns an error. It counts from the later of the
// request's start and the response deadline of the line's previous attempt,
// and each of an attempt's two waits (the quiet line, the reply) may run over
// by one read's wait for a first byte (SerialPort::kReadWaitMs, 10 ms). For
// example a 104-register read at 115200 baud and 300 ms with 2 attempts:
// 2 x (350 + 392) + 100 = 1584 ms, plus 4 x 10 ms.
//
// Whoever owns the engine may hand it an abort check; once that says so, every
// wait of a request ends at once and no further attempt is made.
class SerialProtocol : public QObject
{
    Q_OBJECT

public:
    enum : int { BufferSize = 1024 };

    // Stores the link (not owned; it must outlive the engine, whose destructor
    // still closes it), creates the mutex and moves the engine and the link to
    // no thread. Does not open the link.
    explicit SerialProtocol(Connection* connection);
    // Closes the link, open or not, and destroys the mutex; the link itself is
    // left alive.
    ~SerialProtocol() override;

    // Sends the requestLen bytes of tx and collects a reply of responseLen bytes
    // (negative: not known yet) into rx. Null when a complete reply with a good
    // checksum and no exception flag is in rx.
    virtual Error* transact(int requestLen, int responseLen) = 0;
    // Sets interByteTimeout from the link: 100 ms on a network link, else
    // 2800000 / baud rate ms (at least 50) from the serial link's port.
    virtual void updateInterByteTimeout();

    // Used by a request whose caller passes a time-out of 0 or less; stored unchecked.
    void setDefaultTimeout(int ms);
    // Used by a request whose caller passes 0 or less attempts; below 1 stores 1.
    void setDefaultRetries(int n);
    int defaultTimeout() const;
    int defaultRetries() const;

    // The open step of an exchange: notes in wasOpen whether the link was open,
    // opens it when not (and then recomputes the inter-byte time-out). Null when
    // the link is open afterwards, else a ConnectionError "Could not open port".
    Error* ensureOpen();
    // Drops the link's unread input, then writes the first len bytes of tx;
    // true when the link took them all.
    bool send(int len);
    // Reads at most maxLen bytes from the link into rx at offset, never past the
    // end of rx; returns the link's count (0 when nothing came or rx is full,
    // negative when the link reports a failure).
    int readInto(int offset, int maxLen);
    // Closes the link if it was already open when the exchange began; clears wasOpen.
    void closeIfWasOpen();
    // Closes the link.
    void close();
    bool isOpen();
    // The open step without the wasOpen note.
    Error* openIfClosed();

    // Restarts the wait clock with a limit of ms milliseconds.
    void startWait(int ms);
    // Milliseconds left of the current wait, never below 0.
    int remaining();
    // Makes the current wait the current attempt's response time-out again,
    // counted from when the attempt began (the send): for a reply whose first
    // bytes turned out to be none of its own.
    void resumeResponseWait();
    // Blocks the calling thread for ms milliseconds; nothing ends it early.
    static void sleep(int ms);
    // The pause between attempts and after a failed request: like sleep(), but
    // it ends early on abort.
    void pause(int ms);

    // Fixes the deadline of the attempt that starts now, for a reply of
    // expected bytes (UnknownLength: the longest frame); see attemptLimitMs().
    void startAttempt(int expected);
    // Milliseconds left until the deadline of the current attempt, never below 0.
    int attemptLeft();
    // How long one attempt may last in all: on a network link the response
    // time-out plus kNetworkAllowanceMs; on the serial line the response
    // time-out, plus twice the time the expected reply takes on the wire at the
    // port's baud rate, plus the inter-byte time-out.
    int attemptLimitMs(int expected) const;
    static constexpr int kNetworkAllowanceMs = 1000;

    // How long to let pass before reading again when missing bytes of a reply
    // are still to come: on the serial line they take their time on the wire,
    // so rather than wake for every byte or two, the receive loop lets half of
    // that time pass (10 bits a byte, at most kMaxReadNapMs). 0 on a network
    // link.
    int readNapMs(int missing) const;
    static constexpr int kMaxReadNapMs = 10;

    // Notes the outcome of an exchange: a reply that did not come in time, came
    // damaged or did not match (a ProtocolError) leaves a serial line suspect
    // until it has been quiet for the response time-out, counted from the
    // failure when a whole reply came ("Invalid checksum", "Invalid response
    // format"), else ("Timeout") from the failure or from the attempt's
    // response deadline, whichever is later. Nothing on a network link, where
    // the transaction id tells a late reply apart.
    void noteExchangeResult(const Error* e);
    // Whether the next request must first wait for a quiet line.
    bool lineSuspect() const { return suspect; }
    // Reads and drops whatever arrives until the line has been quiet for the
    // response time-out of the failed exchange, counted from where
    // noteExchangeResult() put it, or from the last byte seen since (never
    // earlier); but no longer than quietLineLimitMs() from the later of that
    // and the wait's own start: then the line counts as quiet enough, and the
    // send drops what is left. Returns at once on a line that is not suspect,
    // and early on abort (the line then stays suspect).
    void waitForQuietLine();
    // The longest the quiet-line wait lasts from where its limit counts: the
    // failed exchange's response time-out plus the inter-byte time-out. On a
    // quiet line the wait always ends sooner, once the time-out has passed.
    int quietLineLimitMs() const;

    // What tells the requests of this engine to give up (empty: nothing). It
    // is asked from the requesting thread, at least every few milliseconds of
    // every wait, and must be safe to call there while another thread raises
    // the condition; a request then ends soon after, with the error of the
    // attempt under way ("Timeout" for a wait cut short).
    using AbortCheck = std::function<bool()>;
    void setAbortCheck(AbortCheck check);
    bool aborted() const;

    // Test seam: while set, sleep() and pause() call this function instead of
    // waiting, so a test can record the pauses or a fuzzer can skip them. Null
    // restores the real wait.
    using SleepFunction = void (*)(int ms);
    static void setSleepFunction(SleepFunction function);
    // Test seam: the engine's monotonic millisecond clock, which times every
    // wait, deadline and quiet line. Null restores the real clock.
    using ClockFunction = qint64 (*)();
    static void setClockFunction(ClockFunction function);
    static qint64 clockMs();

    // Takes the request mutex, ahead of the waiting requests when first is set.
    void lock(bool first);
    void unlock();

    // Deletes e through its virtual destructor; nothing for null.
    static void deleteError(Error* e);
    // Deletes a non-null e, then sleeps 100 ms.
    static void discardError(Error* e);
    Error* makeProtocolError(int code);
    Error* makeConnectionError(int code);

    // Copy n bytes from src to dst; copyBytes returns src just past them,
    // putBytes returns dst just past them.
    static const char* copyBytes(const char* src, char* dst, unsigned n);
    static char* putBytes(const char* src, char* dst, unsigned n);
    // Copies pairs two-byte pairs, swapping the bytes of each; returns src just
    // past the last pair.
    static const char* swapBytes(const char* src, char* dst, unsigned pairs);

    char tx[BufferSize];       // the request frame, from its first byte
    char rx[BufferSize];       // the reply as received, from its first byte
    int defTimeout = 250;      // ms
    int defRetries = 2;        // attempts
    int timeout = 0;           // ms, response time-out of the request in progress
    int interByteTimeout = 50; // ms allowed after each received chunk for the next
    int retriesLeft = 0;       // attempts left in the request in progress
    Connection* connection;    // not owned
    PriorityMutex* mutex;      // owned
    bool wasOpen = false;      // the link was open when the current exchange began
    qint64 waitStart = -1;     // clockMs() when the current wait began; -1: none yet
    int waitLimit = 0;         // ms, length of the current wait
    int rxCount = 0;           // reply bytes in rx in the current exchange
    qint64 attemptStart = -1;  // clockMs() when the current attempt's reply wait began
    int attemptLimit = 0;      // ms, the current attempt's deadline from attemptStart

private:
    bool suspect = false; // the serial line may still carry a late reply
    qint64 quietFrom = 0; // clockMs() the line counts as quiet from: failure, response deadline or last byte
    int quietSpan = 0;    // ms of silence wanted: the failed exchange's response time-out
    AbortCheck abortCheck;

    // Opens the closed link; on success recomputes the inter-byte time-out.
    Error* openLink();
};

#endif // COMM_SERIALPROTOCOL_H
