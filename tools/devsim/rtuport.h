#ifndef TOOLS_DEVSIM_RTUPORT_H
#define TOOLS_DEVSIM_RTUPORT_H

#include "tools/devsim/rtuframer.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>

class ModbusSlave;
class PacedWriter;
class QSocketNotifier;

// Modbus RTU on a serial line: an existing serial device opened raw at a baud
// rate, or a new pseudo-terminal whose other end a master opens.
//
// Requests are found by RtuFramer. Frames for this unit are answered, frames
// for unit 0 (broadcast) are acted on without a reply, frames for another unit
// are ignored; frames with a bad CRC never reach the slave. The line counts as
// silent after 3.5 character times (at least 5 ms) without a byte.
//
// With noiseEveryMs > 0, the first frame found on the line, whatever its unit,
// starts line noise: a stray noiseByte towards the master at once, then one
// every noiseEveryMs ms, each between two writes, never inside one.
class RtuPort : public QObject
{
    Q_OBJECT

public:
    RtuPort(ModbusSlave* slave, int unit, int noiseEveryMs, uint8_t noiseByte, QObject* parent = nullptr);
    ~RtuPort() override;

    // Creates a pseudo-terminal; path() is then the name of the end a master
    // opens. baud only sets the silence time.
    bool openPty(int baud, QString* error);
    // Opens a serial device raw, 8 data bits, no parity, 1 stop bit, no flow
    // control, at baud.
    bool openSerial(const QString& path, int baud, QString* error);
    QString path() const { return devicePath; }

private:
    bool attach(int fd, int baud, QString* error);
    void readLine();
    void lineSilent();
    bool readPending(bool notified);
    void serveFrame(const QByteArray& frame);
    void writeBytes(const QByteArray& bytes);
    void writePending();
    void writeNoise();

    ModbusSlave* slave;
    int unit;
    char noiseByte;
    int fd = -1;
    int ptySlaveFd = -1;
    QString devicePath;
    QSocketNotifier* readNotifier = nullptr;
    QSocketNotifier* writeNotifier = nullptr;
    QTimer silenceTimer;
    QTimer retryTimer;
    QTimer noiseTimer;
    RtuFramer framer;
    PacedWriter* writer;
    QByteArray outgoing;
};

#endif // TOOLS_DEVSIM_RTUPORT_H
