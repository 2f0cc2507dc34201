// Coverage-guided fuzz target for the Modbus request layer and its framings:
// arbitrary reply bytes, in arbitrary chunks, answer each of the four requests
// through the scripted link. A crash, a sanitizer report, a leak or a hang (the
// fuzzer's -timeout) is a failure; so is a broken invariant checked below.
//
// Input layout:
//   byte 0     framing, an index into framings[] (modulo its size)
//   byte 1     bits 0-1: request (0 read holding, 1 write multiple, 2 read input,
//              3 report server id); bits 2-3: attempts - 1; bit 4: priority;
//              bit 5: the first open fails; bit 6: the first write fails
//   byte 2     unit
//   bytes 3-4  start address, big-endian
//   bytes 5-6  register count, big-endian
//   the rest   the replies, as steps: a length byte L, then
//              L = 0xFF: the reply to this request ends; the steps that follow
//                        answer the next request written (the next attempt)
//              L = 0xFE: one read reports a link failure (-1)
//              else:     the next L bytes (fewer at the end) arrive as one chunk
//
// Nothing waits for real except the engine's own clock: the link delivers at
// once (one chunk per read), the pauses between attempts are skipped, and the
// response and inter-byte time-outs are 1 ms, so a reply that stops short costs
// about a millisecond.

#include "comm/error.h"
#include "comm/modbusrtu.h"
#include "comm/modbustcp.h"
#include "comm/prioritymutex.h"
#include "tests/scriptedlink.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// A framing with a 1 ms inter-byte time-out whatever the link says.
template <class Framing> class Quick : public Framing
{
public:
    explicit Quick(Connection* link) : Framing(link) {}
    void updateInterByteTimeout() override { this->interByteTimeout = 1; }
};

// The framings under test; add a line to fuzz another one.
using MakeFraming = Modbus* (*)(Connection*);
const MakeFraming framings[] = {
    [](Connection* link) -> Modbus* { return new Quick<ModbusRtu>(link); },
    [](Connection* link) -> Modbus* { return new Quick<ModbusTcp>(link); },
};
constexpr size_t framingCount = sizeof framings / sizeof framings[0];

void noPause(int) {}

void check(bool condition)
{
    if (!condition)
        abort();
}

// Cuts the input after the header into replies, one per expected write.
QVector<ScriptedLink::Reply> replies(const uint8_t* p, size_t n)
{
    QVector<ScriptedLink::Reply> out(1);
    size_t i = 0;
    while (i < n) {
        const uint8_t len = p[i++];
        if (len == 0xFF) {
            out.append(ScriptedLink::Reply());
        } else if (len == 0xFE) {
            out.last().append(ScriptedLink::failedRead());
        } else {
            const size_t take = len < n - i ? len : n - i;
            out.last().append(ScriptedLink::reply(QByteArray(reinterpret_cast<const char*>(p + i), int(take))).first());
            i += take;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 7)
        return 0;
    SerialProtocol::setSleepFunction(noPause);

    const uint8_t flags = data[1];
    const int request = flags & 3;
    const int attempts = ((flags >> 2) & 3) + 1;
    const bool first = flags & 0x10;
    const uint8_t unit = data[2];
    const uint16_t address = uint16_t(data[3] << 8 | data[4]);
    const uint16_t count = uint16_t(data[5] << 8 | data[6]);

    ScriptedLink link;
    link.setInstant(true);
    link.setReadWait(0);
    if (flags & 0x20)
        link.failOpens(1);
    if (flags & 0x40)
        link.failWrites(1);
    for (const ScriptedLink::Reply& r : replies(data + 7, size - 7))
        link.queueReply(r);

    std::unique_ptr<Modbus> protocol(framings[data[0] % framingCount](&link));

    // The caller's buffers are exactly as large as the request allows, so the
    // sanitizer sees any write or read past them.
    const size_t bytes = 2u * count;
    std::unique_ptr<char[]> buffer(new char[request == 3 ? 255 : bytes]);
    int outCount = -1;

    Error* e = nullptr;
    switch (request) {
    case 0:
        e = protocol->readHoldingRegisters(unit, address, count, buffer.get(), 1, attempts, first);
        break;
    case 1:
        for (size_t i = 0; i < bytes; ++i)
            buffer[i] = char(i * 7);
        e = protocol->writeMultipleRegisters(unit, address, count, buffer.get(), 1, attempts, first);
        break;
    case 2:
        e = protocol->readInputRegisters(unit, address, count, buffer.get(), 1, attempts, first);
        break;
    default:
        e = protocol->reportServerId(unit, buffer.get(), &outCount, 1, attempts, first);
        check(outCount == -1 || (outCount >= 0 && outCount <= 255));
        break;
    }

    // The request let go of its mutex, kept within rx and made no more
    // exchanges than it had attempts.
    check(!protocol->mutex->isLocked());
    check(protocol->rxCount >= 0 && protocol->rxCount <= SerialProtocol::BufferSize);
    check(link.countPrefix("write") <= attempts);
    check(link.largestReadLimit() <= SerialProtocol::BufferSize);
    if (const auto* tcp = dynamic_cast<const ModbusTcp*>(protocol.get())) {
        // Every attempt went out as a freshly built frame: ids 1, 2, ... in
        // order, each with a length field that counts the rest of the frame.
        const QList<QByteArray> frames = link.writes();
        for (int i = 0; i < frames.size(); ++i) {
            const QByteArray& f = frames[i];
            check(f.size() >= 8);
            check((uint8_t(f[0]) << 8 | uint8_t(f[1])) == i + 1);
            check((uint8_t(f[4]) << 8 | uint8_t(f[5])) == f.size() - 6);
        }
        // With nothing written, the one attempt found the link closed (one
        // frame built) or the request was refused before any (none).
        check(frames.isEmpty() ? tcp->transactionId <= 1 : tcp->transactionId == frames.size());
    }
    if (e) {
        const int type = e->type();
        check(type == Error::TypeProtocol || type == Error::TypeConnection || type == Error::TypeModbus);
        check(!e->message.isEmpty());
    } else {
        check(link.countPrefix("write") > link.countPrefix("write failed"));
    }
    SerialProtocol::deleteError(e);
    return 0;
}
