#ifndef COMM_SERIALPROTOCOL_H
#define COMM_SERIALPROTOCOL_H

#include <QElapsedTimer>
#include <QObject>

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
    // Blocks the calling thread for ms milliseconds; nothing ends it early.
    static void sleep(int ms);

    // Test seam: while set, sleep() calls this function instead of waiting, so
    // a test can record the pauses or a fuzzer can skip them. Null restores the
    // real wait.
    using SleepFunction = void (*)(int ms);
    static void setSleepFunction(SleepFunction function);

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
    QElapsedTimer timer;       // clock of the current wait
    int waitLimit = 0;         // ms, length of the current wait
    int rxCount = 0;           // reply bytes in rx in the current exchange

private:
    // Opens the closed link; on success recomputes the inter-byte time-out.
    Error* openLink();
};

#endif // COMM_SERIALPROTOCOL_H
