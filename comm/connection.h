#ifndef COMM_CONNECTION_H
#define COMM_CONNECTION_H

class QThread;

// The byte link under the Modbus layers: a COM port, a TCP connection or a UDP
// peer. The exchange engine drives it through these operations only, and tells
// a network link from the serial one by isNetwork alone.
//
// A link is not safe for use from two threads at once; the engine's priority
// mutex makes every request exclusive.
class Connection
{
public:
    virtual ~Connection() = default;

    // Make the link ready for writing and reading; true when it is open
    // afterwards. May block (the TCP link waits up to 1000 ms to connect).
    virtual bool open() = 0;
    // End the link; a later open() may open it again.
    virtual void close() = 0;
    virtual bool isOpen() = 0;
    // Push buffered output towards the device; true on success.
    virtual bool flush() = 0;
    // Drop the input that the link holds unread; true on success.
    virtual bool clear() = 0;
    // Send len bytes; true when the link took all of them.
    virtual bool write(const char* data, int len) = 0;
    // Copy at most maxLen bytes of input that has arrived into buf and return
    // their number, waiting at most a short link-specific time for some.
    // 0 when nothing arrived, negative when the link reports a failure.
    virtual int read(char* buf, int maxLen) = 0;
    // Hand the link's Qt objects to thread (nullptr: to no thread at all).
    virtual void moveToThread(QThread* thread) = 0;

    // 1 for the IP links, 0 for the serial link; set by the constructor.
    int isNetwork = 0;
};

#endif // COMM_CONNECTION_H
