// devsim: a simulated panel device for tests and the demo. See README.md.

#include "tools/devsim/modbusslave.h"
#include "tools/devsim/options.h"
#include "tools/devsim/output.h"
#include "tools/devsim/rtuport.h"
#include "tools/devsim/simdevice.h"
#include "tools/devsim/tcpserver.h"
#include "tools/devsim/udpserver.h"

#include <QCoreApplication>
#include <QFile>

#include <csignal>
#include <cstdio>

namespace {

// Starts the simulated device from its command line. Options are parsed before any Qt application
// exists, so bad usage exits with status 2 and help with status 0 without starting anything. One
// SimDevice, optionally loaded with fixed content, sits behind one ModbusSlave that every TCP,
// UDP, serial and pty transport shares, so the schedule's reply counter runs over all of them. The
// slave's signals become printed events: keys, bad keys and, with logging on, each request.
// Listeners open in order, and the first that fails ends the program with status 1.
QByteArray endpointText(const QHostAddress& address, quint16 port)
{
    // IPv6 hosts are bracketed so the port separator stays unambiguous, e.g. ::1 with port 502
    // prints as [::1]:502.
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(address.toString())
                             : address.toString();
    return QStringLiteral("%1:%2").arg(host).arg(port).toUtf8();
}

// Bad usage: the message on standard error, exit status 2.
int usageError(const QString& message)
{
    // The usage text follows the message so the correct form is shown along with the complaint.
    std::fprintf(stderr, "devsim: %s\n%s", qPrintable(message), qPrintable(usage()));
    return 2;
}

// A failure to start (a port taken, a device that will not open): status 1.
int startError(const QString& message)
{
    std::fprintf(stderr, "devsim: %s\n", qPrintable(message));
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    QList<QByteArray> args;
    for (int i = 1; i < argc; ++i)
        args.append(QByteArray(argv[i]));

    DevsimOptions options;
    QString error;
    if (!parseOptions(args, &options, &error))
        return usageError(error);
    if (options.help) {
        std::fputs(qPrintable(usage()), stdout);
        return 0;
    }

    QCoreApplication app(argc, argv);
    // A write to a peer that has gone must not end the device.
    std::signal(SIGPIPE, SIG_IGN);

    SimDevice device(options.type, options.unit);
    if (options.fixedContent()) {
        QByteArray frame;
        if (!options.framePath.isEmpty()) {
            QFile file(options.framePath);
            if (!file.open(QIODevice::ReadOnly))
                return usageError(
                    QStringLiteral("cannot read frame file '%1': %2").arg(options.framePath, file.errorString()));
            // Reading one byte more than the display holds lets the size check reject a file that
            // is too long as well as one that is too short.
            frame = file.read(SimDevice::kDisplayBytes + 1);
            if (frame.size() != SimDevice::kDisplayBytes)
                return usageError(QStringLiteral("frame file '%1' must hold exactly %2 bytes")
                                      .arg(options.framePath)
                                      .arg(SimDevice::kDisplayBytes));
        }
        // A negative lamps option is passed on as 0.
        device.setFixedContent(frame, options.text, uint8_t(options.lamps < 0 ? 0 : options.lamps));
    }

    ModbusSlave slave(&device, &options.faults);
    QObject::connect(&slave, &ModbusSlave::keyReceived, [](int key) { printEvent("key " + QByteArray::number(key)); });
    QObject::connect(&slave, &ModbusSlave::badKeyReceived, [](quint16 value) {
        // The value is printed as four upper-case hex digits, e.g. 42 prints as badkey 0x002A.
        printEvent("badkey 0x" + QByteArray::number(value, 16).toUpper().rightJustified(4, '0'));
    });
    if (options.log) {
        QObject::connect(&slave, &ModbusSlave::requestReceived, [](qint64 ms, int function, int address, int count) {
            printEvent(QByteArray::number(ms) + " fc=" + QByteArray::number(function) + " addr=0x" +
                       QByteArray::number(address, 16).toUpper().rightJustified(4, '0') +
                       " count=" + QByteArray::number(count));
        });
    }

    for (const Endpoint& e : options.tcp) {
        // Every TCP server gets the same drop-after count from the fault schedule, and the
        // application object owns it.
        auto* server = new TcpServer(&slave, options.faults.dropAfter(), &app);
        if (!server->listen(e.address, e.port))
            return startError(QStringLiteral("cannot listen on tcp %1: %2")
                                  .arg(QString::fromUtf8(endpointText(e.address, e.port)), server->errorString()));
        // The endpoint is read back from the server after listening, so the line shows what the
        // server reports rather than the option as given.
        printEvent("listening tcp " + endpointText(server->address(), server->port()));
    }
    for (const Endpoint& e : options.udp) {
        auto* server = new UdpServer(&slave, &app);
        if (!server->bind(e.address, e.port))
            return startError(QStringLiteral("cannot bind udp %1: %2")
                                  .arg(QString::fromUtf8(endpointText(e.address, e.port)), server->errorString()));
        printEvent("listening udp " + endpointText(server->address(), server->port()));
    }
    if (!options.serialPath.isEmpty()) {
        // The serial and pty ports are separate RtuPorts with the same unit address and noise
        // settings, so both can run at once.
        auto* port = new RtuPort(&slave, options.unit, options.faults.noiseEveryMs(), options.faults.noiseByte(), &app);
        if (!port->openSerial(options.serialPath, options.baud, &error))
            return startError(error);
        printEvent("listening serial " + port->path().toLocal8Bit());
    }
    if (options.pty) {
        auto* port = new RtuPort(&slave, options.unit, options.faults.noiseEveryMs(), options.faults.noiseByte(), &app);
        if (!port->openPty(options.baud, &error))
            return startError(error);
        printEvent("pty " + port->path().toLocal8Bit());
    }

    return app.exec();
}
