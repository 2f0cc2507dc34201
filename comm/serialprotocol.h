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
// On a serial line an attempt gives up without a whole reply only once its
// response deadline (request sent plus response time-out) has passed, unless
// it is aborted. Bytes that cannot begin the reply are dropped as they come
// (Modbus::strayBytes); so are bytes that the inter-byte time-out passed after
// without their making a whole reply (a unit address alone, a reply cut
// short), and the reply still has until that deadline to begin.
//
// A failed exchange on a serial line leaves the line suspect: a late reply, or
// the rest of one cut short, may still be on its way, and RTU has no
// transaction id to tell it from the next one. The line counts as quiet from
// the failure (for an attempt that got no whole reply, from its response
// deadline at the earliest: one cut short by the abort counts as if it had
// waited that long), and again from every byte seen since. The next request
// goes out once the line has been quiet for the failed exchange's response
// time-out, or at the latest quietLineLimitMs() after its wait began or after
// that deadline, whichever is later: a noisy line, a device that chatters or
// another master's traffic may never leave the line quiet, and the send drops
// whatever came meanwhile all the same.
//
// What the engine knows of the line outlives the link's closing: a link
// reopened (after a failed send, or closed by its owner) is the same wire,
// and the device may still be answering on it. Nor does it end with the
// engine: lineState() hands it to the next engine that drives the same line
// (the poll worker keeps it per port, from the end of a run on a port to the
// next run on that port).
//
// What that keeps, whatever stray bytes the line carries: after an attempt
// that got no whole reply, every byte that arrives less than twice the
// response time-out (that attempt's) after its request went out is read and
// dropped before the next request goes out (or is lost with a port that was
// closed when it came), whether the attempt ran its course or was cut short
// by the abort, across a reopen of the link, and on an engine handed the
// line's state. No later exchange ever reads it, whatever that exchange's outcome
// (the fuzz target checks this). What it cannot cover:
//  - A device slower than that. No wait of fixed length covers a device slower
//    than the wait, and RTU frames carry no transaction id: its reply lands in
//    the next exchange, which takes it for its own when it has that reply's
//    start and length, or the form of an exception reply.
//  - A whole reply that came damaged or not as asked. It counts as the
//    device's answer, so the quiet time counts from that failure, before the
//    response deadline; that is what keeps a damaged reply from costing a
//    whole time-out more. So stray bytes that happen to make up such a frame
//    (the request's unit and function code and the reply's length, or the
//    unit, the function code with the exception flag and an exception reply's
//    length) shorten the wait, and the device's own reply, when it is still to
//    come, may be taken for the next request's.
//
// The bound a request keeps on the serial line, with its response time-out T
// and the inter-byte time-out I: N attempts end within
// N x (T + I + attemptLimitMs()) + (N - 1) x the pause between attempts,
// plus one pause more when a write, a read of input registers or a report-id
// request returns an error. T + I is the quiet-line limit of every attempt
// after a failed one. The first attempt's is that of the line as the request
// found it, set by the exchange that failed before it with that exchange's
// time-out T0: when T0 is longer (the request before had another time-out,
// or the line's state came from a run with another setting), the bound is
// T0 - T longer. It counts from the request's start, or from the response
// deadline of an attempt cut short before it when that is later (its quiet
// line cannot end sooner), and each of an attempt's two waits (the quiet
// line, the reply) may run over by one read's wait for a first byte
// (SerialPort::kReadWaitMs, 10 ms). For example a 104-register read at
// 115200 baud and 300 ms with 2 attempts: 2 x (350 + 392) + 100 = 1584 ms,
// plus 4 x 10 ms; 700 ms more on a line left suspect by a request with a
// time-out of 1000 ms.
//
// Whoever owns the engine may hand it an abort check; once that says so, no
// further attempt is made, and every wait of a request ends after the link
// read under way (up to 10 ms on the serial line and on TCP, 100 ms on UDP)
// or the 10 ms step of a pause (between attempts, or while the rest of a
// reply is on the wire), whatever comes on the line meanwhile. A call inside
// the link is not cut short: see setAbortCheck().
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

    // Notes the outcome of an exchange whose request went out: a reply that
    // did not come in time, came damaged or did not match (a ProtocolError)
    // leaves a serial line suspect until it has been quiet for the response
    // time-out, counted from now (the failure), or for an attempt without a
    // whole reply from its response deadline when that is later (an attempt
    // cut short by the abort). An exchange that sent nothing (aborted, or the
    // link would not open or take the request) leaves the line as it was.
    // Nothing on a network link, where the transaction id tells a late reply
    // apart.
    void noteExchangeResult(const Error* e);
    // Whether the next request must first wait for a quiet line.
    bool lineSuspect() const { return line.suspect; }
    // Reads and drops whatever arrives until the line has been quiet for the
    // response time-out of the failed exchange, counted from the failure or
    // from the last byte seen since, whichever is later; but no longer than
    // quietLineLimitMs() from the wait's own start or from the failure,
    // whichever is later: then the line counts as quiet enough, and the send
    // drops what is left. Returns at once on a line that is not suspect, and
    // early on abort (the line then stays suspect).
    void waitForQuietLine();
    // The longest the quiet-line wait lasts, from its start or from the
    // failure (LineState::failedAt), whichever is later: the failed exchange's
    // response time-out plus the inter-byte time-out. On a quiet line the wait
    // ends sooner, once the time-out has passed since the failure.
    int quietLineLimitMs() const;

    // What the engine knows of a serial line between exchanges. All times are
    // on clockMs(), which every engine of the process shares.
    struct LineState
    {
        bool suspect = false; // a late reply may still be on its way
        qint64 failedAt = 0;  // when the failed exchange counts as over: the failure, or the response deadline
        qint64 quietFrom = 0; // the line counts as quiet from here: failedAt, or the last byte seen since
        int quietSpan = 0;    // ms of silence wanted: the failed exchange's response time-out

        // Whether the line counts as quiet at now: nothing is suspected, or
        // nothing has been seen for quietSpan since quietFrom, so that a wait
        // for a quiet line would end at once. A port closed meanwhile read
        // nothing, and what came to it then is gone when it opens again: such
        // a state is as good as a clean one.
        bool quietAt(qint64 now) const { return !suspect || now - quietFrom >= quietSpan; }
    };
    // For an engine that takes over the same line (the same port) from this
    // one: what a late reply may still do on it. Whoever opens another line
    // starts from a clean state (the default).
    LineState lineState() const { return line; }
    void setLineState(const LineState& state) { line = state; }

    // What tells the requests of this engine to give up (empty: nothing). It is
    // asked from the requesting thread between the link reads of every wait and
    // every 10 ms of a pause, and must be safe to call there while another
    // thread raises the condition; a request then ends with the error of the
    // attempt under way ("Timeout" for a wait cut short), even while bytes keep
    // arriving. What it cannot cut short is a call inside the link: a read's
    // own wait for input (up to 10 ms on the serial line and on TCP, 100 ms on
    // UDP), opening the link (a TCP connect, up to IpConnection::kConnectWait)
    // and a write. A TCP write waits up to TcpIpConnection::kWriteWait for the
    // network to take it. A serial write has no time-out: it waits for as long
    // as the port's driver takes nothing. With no flow control the port sends
    // at its baud rate whatever the other end does, and a request is far
    // smaller than the driver's buffer, so in practice it returns at once; only
    // a driver that has stopped sending (a wedged USB adapter) keeps it
    // waiting.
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
    qint64 attemptStart = -1;  // clockMs() when the current attempt's request went out; -1: none yet
    int attemptLimit = 0;      // ms, the current attempt's deadline from attemptStart

private:
    LineState line;
    AbortCheck abortCheck;

    // Opens the closed link; on success recomputes the inter-byte time-out.
    Error* openLink();
};

#endif // COMM_SERIALPROTOCOL_H
