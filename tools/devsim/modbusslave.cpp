#include "tools/devsim/modbusslave.h"

#include "panel/keyword.h"
#include "tools/devsim/simdevice.h"

namespace {

uint16_t word(const QByteArray& a, int at)
{
    return uint16_t(uint8_t(a[at]) << 8 | uint8_t(a[at + 1]));
}

void appendWord(QByteArray& a, uint16_t w)
{
    a.append(char(w >> 8));
    a.append(char(w & 0xFF));
}

// Whether [address, address + count) lies inside [base, base + size).
bool inside(int address, int count, int base, int size)
{
    return address >= base && address + count <= base + size;
}

} // namespace

ModbusSlave::ModbusSlave(SimDevice* device, FaultSchedule* faults, QObject* parent)
    : QObject(parent), device(device), faults(faults)
{
    started.start();
    clock = [this] { return started.elapsed(); };
}

void ModbusSlave::setClock(std::function<qint64()> c)
{
    clock = std::move(c);
}

QByteArray ModbusSlave::exceptionPdu(uint8_t function, uint8_t code)
{
    QByteArray pdu;
    pdu.append(char(function | 0x80));
    pdu.append(char(code));
    return pdu;
}

SlaveReply ModbusSlave::serve(const QByteArray& pdu)
{
    SlaveReply reply;
    if (pdu.isEmpty())
        return reply;
    if (faults)
        reply.plan = faults->next();
    if (reply.plan.exceptionCode >= 0) {
        noteRequest(pdu, clock());
        reply.pdu = exceptionPdu(uint8_t(pdu[0]), uint8_t(reply.plan.exceptionCode));
        return reply;
    }
    reply.pdu = handle(pdu);
    // A gateway that lost the device's answer: the request took effect, the
    // master hears only the exception (whatever the answer would have been).
    if (reply.plan.lostReplyCode >= 0)
        reply.pdu = exceptionPdu(uint8_t(pdu[0]), uint8_t(reply.plan.lostReplyCode));
    if (reply.plan.silent)
        reply.pdu.clear();
    return reply;
}

QByteArray ModbusSlave::handle(const QByteArray& pdu)
{
    if (pdu.isEmpty())
        return {};
    const qint64 now = clock();
    noteRequest(pdu, now);
    const auto function = uint8_t(pdu[0]);
    switch (function) {
    case 3:
        return readHolding(pdu, now);
    case 6:
        return writeSingle(pdu, now);
    case 16:
        return writeMultiple(pdu, now);
    default:
        return exceptionPdu(function, IllegalFunction);
    }
}

void ModbusSlave::noteRequest(const QByteArray& pdu, qint64 now)
{
    device->requestReceived(now);
    const auto function = uint8_t(pdu[0]);
    const int address = pdu.size() >= 3 ? word(pdu, 1) : 0;
    // Function 6 carries a value where the others carry a count: one register.
    const int count = function == 6 ? 1 : pdu.size() >= 5 ? word(pdu, 3) : 0;
    emit requestReceived(now, function, address, count);
}

// 3: address (2), count (2). Reply: 3, byte count, the register bytes.
QByteArray ModbusSlave::readHolding(const QByteArray& pdu, qint64 now)
{
    if (pdu.size() != 5)
        return exceptionPdu(3, IllegalDataValue);
    const int address = word(pdu, 1);
    const int count = word(pdu, 3);
    if (count < 1 || count > kMaxReadCount)
        return exceptionPdu(3, IllegalDataValue);

    const bool graphic = device->type() != 1;
    const uint8_t* source = nullptr;
    uint8_t lampRegister[2] = {0, 0};
    if (graphic && inside(address, count, kDisplayBase, kDisplayRegisters)) {
        // A master reads the display in blocks from its first register; drawing
        // the picture anew only then gives it one consistent frame. A master
        // that never starts there still sees the picture move once a second.
        if (address == kDisplayBase || displayRefreshedMs < 0 || now - displayRefreshedMs >= 1000) {
            device->refreshDisplay(now);
            displayRefreshedMs = now;
        }
        source = device->display() + 2 * (address - kDisplayBase);
    } else if (!graphic && inside(address, count, kTextBase, kTextRegisters)) {
        device->refreshText(now);
        source = device->text() + 2 * (address - kTextBase);
    } else if (inside(address, count, kKeyRegister, 1)) {
        lampRegister[0] = device->lampByte(now);
        source = lampRegister;
    } else {
        return exceptionPdu(3, IllegalDataAddress);
    }

    QByteArray reply;
    reply.reserve(2 + 2 * count);
    reply.append(char(3));
    reply.append(char(2 * count));
    reply.append(reinterpret_cast<const char*>(source), 2 * count);
    return reply;
}

// 16: address (2), count (2), byte count (1), the register bytes. Reply: 16,
// address, count.
QByteArray ModbusSlave::writeMultiple(const QByteArray& pdu, qint64 now)
{
    if (pdu.size() < 6)
        return exceptionPdu(16, IllegalDataValue);
    const int address = word(pdu, 1);
    const int count = word(pdu, 3);
    const int byteCount = uint8_t(pdu[5]);
    if (count < 1 || count > kMaxWriteCount || byteCount != 2 * count || pdu.size() != 6 + byteCount)
        return exceptionPdu(16, IllegalDataValue);
    if (!inside(address, count, kKeyRegister, 1))
        return exceptionPdu(16, IllegalDataAddress);

    writeKeyRegister(word(pdu, 6), now);

    QByteArray reply;
    reply.append(char(16));
    appendWord(reply, uint16_t(address));
    appendWord(reply, uint16_t(count));
    return reply;
}

// 6: address (2), value (2). Reply: the request itself.
QByteArray ModbusSlave::writeSingle(const QByteArray& pdu, qint64 now)
{
    if (pdu.size() != 5)
        return exceptionPdu(6, IllegalDataValue);
    if (word(pdu, 1) != kKeyRegister)
        return exceptionPdu(6, IllegalDataAddress);
    writeKeyRegister(word(pdu, 3), now);
    return pdu;
}

void ModbusSlave::writeKeyRegister(uint16_t value, qint64 now)
{
    if (keyRegisterValid(value)) {
        const int key = value >> 8;
        device->keyPressed(key, now);
        emit keyReceived(key);
    } else {
        device->badKeyReceived(now);
        emit badKeyReceived(value);
    }
}
