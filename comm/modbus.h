#ifndef COMM_MODBUS_H
#define COMM_MODBUS_H

#include "comm/serialprotocol.h"

#include <cstdint>
#include <functional>

// The Modbus master's request layer: four request functions with retries, the
// exchange loop transact(), the unit-addressed PDU routines that both framings
// share, and the framing interface that ModbusRtu and ModbusTcp fill.
//
// Unit-addressed PDU: the unit address byte, then the function code and its
// data; numbers big-endian. Register data keeps the wire order (high byte of
// each register first) in the callers' buffers: nothing here swaps bytes.
class Modbus : public SerialProtocol
{
public:
    enum : uint8_t {
        ReadHoldingRegisters = 0x03,
        ReadInputRegisters = 0x04,
        WriteMultipleRegisters = 0x10,
        ReportServerId = 0x11,
        ExceptionFlag = 0x80, // set in the function-code byte of an exception reply
    };
    enum : int {
        UnknownLength = 0x7FFF, // an expected reply length not known yet
        PauseMs = 100,          // between attempts, and after a failed request
        // The byte count of a request or reply is one byte, and a read reply
        // must carry exactly 2 x count bytes: no request can carry more.
        MaxRegisters = 127,
    };

    explicit Modbus(Connection* connection);

    // Request functions. Each returns null on success or an error that the caller
    // owns. timeout: response time-out in ms, 0 or less takes defTimeout;
    // retries: number of attempts, 0 or less takes defRetries; first: take the
    // request mutex ahead of the requests already waiting. The request holds the
    // mutex through all its attempts, rebuilds the frame for every attempt and
    // pauses 100 ms between attempts; a link that cannot be opened ends it at
    // once, and an abort (SerialProtocol::setAbortCheck) soon after. Only the
    // last attempt's error is returned. On a serial line an attempt that failed
    // (no reply in time, a damaged or mismatched one) makes the next attempt or
    // request wait for a quiet line first (SerialProtocol::waitForQuietLine).

    // Function code 3: on success 2 x count register bytes in dest, wire order;
    // dest is untouched on failure. Returns at once, with no pause, in every case.
    Error* readHoldingRegisters(uint8_t unit, uint16_t address, uint16_t count, void* dest, int timeout, int retries,
                                bool first);
    // Function code 16: writes the 2 x count bytes of data (wire order) from
    // address on. At most MaxRegisters registers. Pauses 100 ms after unlocking
    // when it returns an error.
    Error* writeMultipleRegisters(uint8_t unit, uint16_t address, uint16_t count, const void* data, int timeout,
                                  int retries, bool first);
    // Function code 4: as readHoldingRegisters, but pauses 100 ms after an error.
    Error* readInputRegisters(uint8_t unit, uint16_t address, uint16_t count, void* dest, int timeout, int retries,
                              bool first);
    // Function code 17: *outCount = number of server-data bytes (0 to 255),
    // copied to dest, which must hold 255 bytes. Pauses 100 ms after an error.
    Error* reportServerId(uint8_t unit, char* dest, int* outCount, int timeout, int retries, bool first);

    // One exchange: open the link if needed, wait for a quiet line if the last
    // exchange left it suspect, send requestLen bytes of tx, collect the reply
    // into rx (rxCount bytes) until it is complete, a time-out or the attempt's
    // deadline runs out or the engine is aborted, and classify it: "Timeout",
    // "Invalid checksum", a ModbusError for an exception reply, or null. Bytes
    // that the framing finds cannot begin the reply (strayBytes) are dropped as
    // they come, and the response time-out then runs on as if they had never
    // come. On a serial line so are bytes that the inter-byte time-out passed
    // after without their making a whole reply: there "Timeout" comes only
    // once the response deadline has passed. On a network link a reply cut
    // short ends the attempt on the inter-byte time-out. Beyond that the PDU
    // itself is not looked at.
    Error* transact(int requestLen, int responseLen) override;

    // A ModbusError for an exception code; codes outside 1 to 8 become 9.
    Error* makeModbusError(int code);

    // PDU routines. The put routines return a pointer just past what they wrote;
    // the parse routines return null or "Invalid response format".
    static char* putReadPdu(char* out, uint8_t unit, uint8_t function, uint16_t address, uint16_t count);
    static char* putWritePdu(char* out, const char* data, uint8_t unit, uint16_t address, uint16_t count);
    static char* putReportIdPdu(char* out, uint8_t unit);
    // Checks unit, function code and byte count (= 2 x count in 16 bits); only
    // then copies the data bytes to dest.
    Error* parseReadPdu(const char* p, uint8_t unit, uint8_t function, uint16_t count, void* dest);
    // Checks unit, 0x10, and the address and count echoes.
    Error* parseWritePdu(const char* p, uint8_t unit, uint16_t address, uint16_t count);
    // Sets *outCount to 0; checks unit and 0x11; then sets *outCount to the byte
    // count and copies that many bytes to dest.
    Error* parseReportIdPdu(const char* p, uint8_t unit, char* dest, int* outCount);

    // The framing interface, in this order. Builders write the whole request
    // frame into tx from its first byte and return its length.
    virtual int buildReadHolding(uint8_t unit, uint16_t address, uint16_t count) = 0;
    virtual int buildWriteMultiple(uint8_t unit, uint16_t address, uint16_t count, const char* data) = 0;
    virtual int buildReadInput(uint8_t unit, uint16_t address, uint16_t count) = 0;
    virtual int buildReportId(uint8_t unit) = 0;
    // Total length of a good reply frame; UnknownLength for report server id.
    virtual int readHoldingResponseLen(uint16_t count) = 0;
    virtual int writeMultipleResponseLen() = 0;
    virtual int readInputResponseLen(uint16_t count) = 0;
    virtual int reportIdResponseLen() = 0;
    // Check the received frame (rx, rxCount) as a whole, then its PDU; every
    // failure is "Invalid response format".
    virtual Error* parseReadHolding(uint8_t unit, uint16_t count, void* dest) = 0;
    virtual Error* parseWriteMultiple(uint8_t unit, uint16_t address, uint16_t count) = 0;
    virtual Error* parseReadInput(uint8_t unit, uint16_t count, void* dest) = 0;
    virtual Error* parseReportId(uint8_t unit, char* dest, int* outCount) = 0;
    // Reset the per-reply state (a running checksum); once per exchange, before
    // the first read.
    virtual void beginReceive() = 0;
    // Take in n newly received bytes, which lie in rx at the old rxCount
    // (called before rxCount is advanced).
    virtual bool absorb(const char* bytes, int n) = 0;
    // The verdict on the frame's checksum after the receive loop; true for a
    // framing without one.
    virtual bool checksumOk() = 0;
    // The expected total frame length given the rxCount bytes now in rx: keep
    // current while too few bytes are in to tell; the exception-reply length as
    // soon as the function-code byte has the exception flag; otherwise change
    // only an unknown length.
    virtual int expectedLength(int current) = 0;
    // The exception code of an exception reply in rx; 0 when the function-code
    // byte has no exception flag, or when the frame shows that it answers
    // another request.
    virtual int exceptionCode() = 0;
    // How many of the rxCount bytes at the front of rx cannot begin the reply
    // to the request in tx: transact drops them and waits on for the reply.
    // This default drops nothing, for a framing whose frames carry what tells
    // them apart (a bad one fails as a whole).
    virtual int strayBytes();

private:
    struct Frame
    {
        int requestLen;
        int responseLen;
    };
    // The shared request skeleton: lock, attempts, unlock, the pause at the end.
    Error* request(bool first, int timeoutMs, int retries, bool pauseAfterError, const std::function<Frame()>& build,
                   const std::function<Error*()>& parse);
    // Drops the first n of the rxCount bytes in rx and takes the rest in
    // afresh, as if they alone had come.
    void dropFront(int n);
};

#endif // COMM_MODBUS_H
