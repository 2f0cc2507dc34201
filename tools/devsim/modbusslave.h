#ifndef TOOLS_DEVSIM_MODBUSSLAVE_H
#define TOOLS_DEVSIM_MODBUSSLAVE_H

#include "tools/devsim/faultschedule.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>

#include <cstdint>
#include <functional>

class SimDevice;

// A reply for a transport to frame and send: the PDU (function code and data;
// empty: send nothing) and what the fault schedule does to it on the way.
struct SlaveReply
{
    QByteArray pdu;
    FaultPlan plan;
};

// The Modbus side of the device, free of any framing: takes the PDU of one
// request (function code and data, no unit, no checksum or header) and gives the
// reply PDU.
//
// Register map (holding registers, data in wire order, high byte first):
//   0xE800, 512 registers   display bitmap (models 0 and 2)
//   0x1506, 16 registers    text lines (model 1)
//   0xEF60, 1 register      read: lamp byte in the high byte, 0 in the low byte;
//                           write: key word, key code in the high byte and its
//                           check byte in the low byte
// Function 3 reads, functions 16 and 6 (write single register, which general
// Modbus tools use for one value) write; anything else is refused with
// exception 1. A read must lie wholly inside one area; only the key register can
// be written. Counts of 0 or above 125 (above 123 for writes), a byte count that
// disagrees with the count and a PDU of the wrong length give exception 3, an
// address range outside the map exception 2: the count is checked first, as
// Modbus slaves do.
class ModbusSlave : public QObject
{
    Q_OBJECT

public:
    static constexpr uint16_t kDisplayBase = 0xE800;
    static constexpr int kDisplayRegisters = 512;
    static constexpr uint16_t kTextBase = 0x1506;
    static constexpr int kTextRegisters = 16;
    static constexpr uint16_t kKeyRegister = 0xEF60;
    static constexpr int kMaxReadCount = 125;
    static constexpr int kMaxWriteCount = 123;

    enum Exception : uint8_t { IllegalFunction = 1, IllegalDataAddress = 2, IllegalDataValue = 3 };

    // The device and the schedule must outlive the slave; faults may be null.
    explicit ModbusSlave(SimDevice* device, FaultSchedule* faults = nullptr, QObject* parent = nullptr);

    // The clock in milliseconds that the device and the log see; by default the
    // time since the slave was made.
    void setClock(std::function<qint64()> clock);

    // One request that expects a reply: takes the next plan from the fault
    // schedule. A forced exception refuses the request without acting on it; a
    // lost reply is acted on and then replaced by an exception; a silent reply
    // is acted on and then left unsent (an empty pdu).
    SlaveReply serve(const QByteArray& pdu);

    // One request without faults, for broadcasts and direct use: acts on it and
    // returns the reply PDU (empty only for an empty request).
    QByteArray handle(const QByteArray& pdu);

    static QByteArray exceptionPdu(uint8_t function, uint8_t code);

signals:
    // A key word with a valid check byte was written; key is the key code.
    void keyReceived(int key);
    // A key word whose check byte is wrong; value is the register value.
    void badKeyReceived(quint16 value);
    // Every request that reached the slave; address and count are those of the
    // request (0 where a function has none).
    void requestReceived(qint64 ms, int function, int address, int count);

private:
    void noteRequest(const QByteArray& pdu, qint64 now);
    QByteArray readHolding(const QByteArray& pdu, qint64 now);
    QByteArray writeMultiple(const QByteArray& pdu, qint64 now);
    QByteArray writeSingle(const QByteArray& pdu, qint64 now);
    void writeKeyRegister(uint16_t value, qint64 now);

    SimDevice* device;
    FaultSchedule* faults;
    std::function<qint64()> clock;
    QElapsedTimer started;
    qint64 displayRefreshedMs = -1;
};

#endif // TOOLS_DEVSIM_MODBUSSLAVE_H
