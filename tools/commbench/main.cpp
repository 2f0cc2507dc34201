// commbench: what one block read and the poll worker cost, in time and in CPU,
// over TCP, UDP and RTU against the simulated device. Run by hand; see README.md.

#include "comm/error.h"
#include "comm/ipconnection.h"
#include "comm/modbus.h"
#include "comm/modbusrtu.h"
#include "comm/modbustcp.h"
#include "comm/serialportconnection.h"
#include "comm/serialsettings.h"
#include "panel/framelock.h"
#include "panel/netthread.h"
#include "tests/devsimprocess.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QSysInfo>
#include <QTemporaryFile>
#include <QTimer>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

namespace {

// What is read: the first display block of a "Ruvex 3", as the worker reads it.
constexpr uint8_t kUnit = 1;
constexpr uint16_t kFirstRegister = 0xE800;
constexpr uint16_t kRegisters = 104;
constexpr int kDeviceType = 0; // "Ruvex 3": five block reads and a lamp read per cycle
// The timed reads take one attempt with the protocol's default time-out
// (0: 1000 ms), so a failure is counted instead of hidden by a retry.
constexpr int kReadTimeout = 0;
constexpr int kReadAttempts = 1;

enum class Transport { Tcp, Udp, Rtu };

// How devsim answers on the serial line.
enum class Reply {
    Immediate, // at once, as fast as the pseudo-terminal carries it
    Line,      // paced like a real line at the case's baud rate
    Silent,    // never
};

struct Case
{
    const char* name;
    Transport transport;
    int baud; // the serial link's setting (and the pacing); unused on the IP links
    Reply reply;
};

const Case kReadCases[] = {
    {"TCP", Transport::Tcp, 0, Reply::Immediate},
    {"UDP", Transport::Udp, 0, Reply::Immediate},
    {"RTU", Transport::Rtu, 115200, Reply::Immediate},
    {"RTU 115200 line", Transport::Rtu, 115200, Reply::Line},
};

const Case kWorkerCases[] = {
    {"TCP", Transport::Tcp, 0, Reply::Immediate},
    {"UDP", Transport::Udp, 0, Reply::Immediate},
    {"RTU 115200 line", Transport::Rtu, 115200, Reply::Line},
    {"RTU 9600 line", Transport::Rtu, 9600, Reply::Line},
    {"RTU silent", Transport::Rtu, 115200, Reply::Silent},
};

struct Options
{
    bool reads = true;
    bool worker = true;
    bool tcp = true;
    bool udp = true;
    bool rtu = true;
    int readCount = 500;
    int warmup = 10;
    int durationS = 60;
    int timeoutMs = 300;
    QString devsim;
    // The fault run (--fault): it replaces the reads and the usual worker runs.
    bool faultRun = false;
    QStringList faults; // KIND:VALUE each, passed to devsim as given; empty for --fault none
    int baud = 115200;
    // The restart run (--restart): with the fault run's device, faults and
    // baud rate, in place of everything else.
    QString restart; // "idle" or "read"; empty: no restart run
    int restarts = 5;
    int otherPortMs = 0; // a run of this long on a second device's port between stop and start; 0: none
    int pauseMs = 0;     // from each stop to the next start

    bool wants(Transport t) const
    {
        switch (t) {
        case Transport::Tcp:
            return tcp;
        case Transport::Udp:
            return udp;
        case Transport::Rtu:
            return rtu;
        }
        return false;
    }
};

// devsim answers on a pseudo-terminal as fast as it can, whatever --baud says
// (there --baud only sets the silence that ends a frame). A real 8N1 line
// carries baud / 10 bytes per second (start bit, 8 data bits, stop bit): the
// 8-byte request takes 80000 / baud ms to arrive, the 213-byte reply to a
// 104-register read 2130000 / baud ms to leave (18.5 ms at 115200, 222 ms at
// 9600). devsim's faults model that: the reply leaves the request's line time
// after the request came, in pieces of baud / 5000 bytes 2 ms apart (23 bytes
// at 115200, 2 at 9600). Gaps of 2 ms rather than 1 keep devsim's millisecond
// timer from stretching the pacing much.
constexpr int kPieceGapMs = 2;

QStringList devsimArgs(const Case& c)
{
    switch (c.transport) {
    case Transport::Tcp:
        return {"--tcp", "127.0.0.1:0"};
    case Transport::Udp:
        return {"--udp", "127.0.0.1:0"};
    case Transport::Rtu:
        break;
    }
    QStringList args{"--pty", "--baud", QString::number(c.baud)};
    if (c.reply == Reply::Line) {
        const int requestMs = (80000 + c.baud / 2) / c.baud;
        const int pieceBytes = std::max(1, (kPieceGapMs * c.baud + 5000) / 10000);
        args << "--fault" << QStringLiteral("delay:%1").arg(requestMs) << "--fault"
             << QStringLiteral("chunk:%1:%2").arg(pieceBytes).arg(kPieceGapMs);
    } else if (c.reply == Reply::Silent) {
        args << "--fault"
             << "silent:1";
    }
    return args;
}

// Nanoseconds on a clock of clock_gettime.
qint64 clockNs(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

qint64 wallNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(f.readLine()).section(QLatin1Char(' '), 0, 2);
}

// The value below which a share p (0 to 1) of the sorted values lies: the
// nearest rank, ceil(p x n), counted from 1.
double percentile(std::vector<qint64> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t rank = size_t(p * double(values.size()) + 0.999999);
    rank = std::min(std::max<size_t>(rank, 1), values.size());
    return double(values[rank - 1]);
}

double mean(const std::vector<qint64>& values)
{
    if (values.empty())
        return 0;
    return double(std::accumulate(values.begin(), values.end(), qint64(0))) / double(values.size());
}

// ---------------------------------------------------------------------------
// Reads: single block reads, back to back.

// A link and the protocol over it, as the worker builds them for one run.
struct Link
{
    std::unique_ptr<Connection> connection;
    std::unique_ptr<Modbus> protocol;

    Link(const Case& c, const DevsimProcess& device)
    {
        switch (c.transport) {
        case Transport::Tcp:
            connection = std::make_unique<TcpIpConnection>(QStringLiteral("127.0.0.1"), int(device.tcpPort()));
            protocol = std::make_unique<ModbusTcp>(connection.get());
            break;
        case Transport::Udp:
            connection = std::make_unique<UdpIpConnection>(QStringLiteral("127.0.0.1"), int(device.udpPort()));
            protocol = std::make_unique<ModbusTcp>(connection.get());
            break;
        case Transport::Rtu: {
            auto serial = std::make_unique<SerialPortConnection>(device.ptyName());
            const SerialSettings settings{c.baud, 0, 1, 8}; // no parity, one stop bit
            serial->configure(&settings);
            connection = std::move(serial);
            protocol = std::make_unique<ModbusRtu>(connection.get());
            break;
        }
        }
    }
    // The protocol goes first: its destructor still calls the link.
    ~Link()
    {
        protocol->close();
        protocol.reset();
        connection.reset();
    }
};

struct ReadResult
{
    QString setupError;
    int ok = 0;
    int failed = 0;
    QMap<QString, int> errors;
    std::vector<qint64> wall; // ns per successful read
    std::vector<qint64> cpu;  // ns of this thread's CPU per successful read
};

ReadResult runReads(const Case& c, const Options& o)
{
    ReadResult r;
    DevsimProcess device(o.devsim);
    if (!device.start(devsimArgs(c))) {
        r.setupError = device.errorString();
        return r;
    }
    Link link(c, device);
    uint8_t registers[2 * kRegisters];

    // The warm-up opens the link and settles the device; failures there count
    // as well, since a link that does not work makes every figure meaningless.
    for (int i = 0; i < o.warmup; ++i) {
        if (Error* e = link.protocol->readHoldingRegisters(kUnit, kFirstRegister, kRegisters, registers, kReadTimeout,
                                                           kReadAttempts, true)) {
            ++r.errors[QStringLiteral("warm-up: ") + e->message];
            delete e;
        }
    }

    r.wall.reserve(size_t(o.readCount));
    r.cpu.reserve(size_t(o.readCount));
    for (int i = 0; i < o.readCount; ++i) {
        const qint64 cpu0 = clockNs(CLOCK_THREAD_CPUTIME_ID);
        const qint64 wall0 = wallNs();
        Error* e = link.protocol->readHoldingRegisters(kUnit, kFirstRegister, kRegisters, registers, kReadTimeout,
                                                       kReadAttempts, true);
        const qint64 wall1 = wallNs();
        const qint64 cpu1 = clockNs(CLOCK_THREAD_CPUTIME_ID);
        if (e) {
            ++r.failed;
            ++r.errors[e->message];
            delete e;
            continue;
        }
        ++r.ok;
        r.wall.push_back(wall1 - wall0);
        r.cpu.push_back(cpu1 - cpu0);
    }
    return r;
}

// One line of a table, without the blanks that empty columns leave at its end.
void printRow(const QString& row)
{
    int end = row.size();
    while (end > 0 && row.at(end - 1) == QLatin1Char(' '))
        --end;
    std::printf("%s\n", qPrintable(row.left(end)));
}

// The errors of every case that had any, under one heading.
template <class Result> void printErrors(const std::vector<std::pair<const char*, Result>>& results)
{
    bool any = false;
    for (const auto& result : results)
        any = any || !result.second.errors.isEmpty();
    if (!any)
        return;
    std::printf("errors:\n");
    for (const auto& result : results) {
        const QMap<QString, int>& errors = result.second.errors;
        for (auto it = errors.cbegin(); it != errors.cend(); ++it)
            std::printf("  %s: %d x \"%s\"\n", result.first, it.value(), qPrintable(it.key()));
    }
}

void benchReads(const Options& o)
{
    std::printf("\nReads: %d holding registers from 0x%04X at unit %d\n", kRegisters, kFirstRegister, kUnit);
    std::printf("%d reads per transport after %d warm-up reads; one attempt each, time-out 1000 ms; back to back\n",
                o.readCount, o.warmup);
    std::printf("wall: time per read; CPU: CPU time of the reading thread per read (successful reads only);\n"
                "RTU: the device answers at once; RTU 115200 line: its replies are paced like a 115200 baud line\n\n");
    printRow(QString::asprintf("%-16s %6s %6s %12s %12s %12s %12s", "transport", "ok", "failed", "wall median",
                               "wall p90", "CPU median", "CPU mean"));
    printRow(QString::asprintf("%-16s %6s %6s %12s %12s %12s %12s", "", "", "", "(us)", "(us)", "(us)", "(us)"));
    std::fflush(stdout);

    std::vector<std::pair<const char*, ReadResult>> results;
    for (const Case& c : kReadCases) {
        if (!o.wants(c.transport))
            continue;
        ReadResult r = runReads(c, o);
        if (!r.setupError.isEmpty()) {
            std::printf("%-16s not run: %s\n", c.name, qPrintable(r.setupError));
        } else {
            std::printf("%-16s %6d %6d %12.1f %12.1f %12.1f %12.1f\n", c.name, r.ok, r.failed,
                        percentile(r.wall, 0.5) / 1000, percentile(r.wall, 0.9) / 1000, percentile(r.cpu, 0.5) / 1000,
                        mean(r.cpu) / 1000);
        }
        std::fflush(stdout);
        results.emplace_back(c.name, std::move(r));
    }
    printErrors(results);
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// The worker: the poll worker's CPU share.

// The worker thread's own CPU clock. begin() runs on the worker thread as it
// starts (a direct connection to QThread::started); sample() reads the same
// clock from the main thread while the worker still runs.
class WorkerClock
{
public:
    void begin()
    {
        std::lock_guard<std::mutex> lock(m);
        valid = pthread_getcpuclockid(pthread_self(), &clock) == 0;
        if (valid) {
            cpuStart = clockNs(clock);
            wallStart = wallNs();
            processStart = clockNs(CLOCK_PROCESS_CPUTIME_ID);
        }
    }
    // Seconds since begin(): wall time, the worker's CPU and the whole
    // process's CPU. False when begin() has not run.
    bool sample(double* wall, double* cpu, double* process)
    {
        std::lock_guard<std::mutex> lock(m);
        if (!valid)
            return false;
        *cpu = double(clockNs(clock) - cpuStart) / 1e9;
        *process = double(clockNs(CLOCK_PROCESS_CPUTIME_ID) - processStart) / 1e9;
        *wall = double(wallNs() - wallStart) / 1e9;
        return true;
    }
    // The wallNs() of begin(); 0 when it has not run.
    qint64 startedAt()
    {
        std::lock_guard<std::mutex> lock(m);
        return valid ? wallStart : 0;
    }

private:
    std::mutex m;
    bool valid = false;
    clockid_t clock{};
    qint64 cpuStart = 0;
    qint64 wallStart = 0;
    qint64 processStart = 0;
};

struct WorkerResult
{
    QString setupError;
    double wall = 0;
    double cpu = 0;
    double process = 0;
    int frames = 0;
    int errorCount = 0;
    QMap<QString, int> errors;
};

// Runs the worker (its settings given) for durationS s while this thread's
// event loop delivers its signals, as the main window's does in the program;
// then stops it and delivers what it announced before it ended. Fills in the
// times and the errors of r; *startNs, when asked for, gets the worker
// thread's start on the wallNs() clock.
void pollFor(NetThread& worker, int durationS, WorkerResult* r, qint64* startNs = nullptr)
{
    WorkerClock clock;
    const QMetaObject::Connection started = QObject::connect(
        &worker, &QThread::started, &worker, [&clock] { clock.begin(); }, Qt::DirectConnection);
    QObject counter;
    QObject::connect(&worker, &NetThread::ErrMsg, &counter, [r](const QString& text) {
        ++r->errorCount;
        ++r->errors[text];
    });
    worker.start();

    // A precise timer: a coarse one may end a run of 60 s up to 3 s early.
    QEventLoop loop;
    QTimer::singleShot(durationS * 1000, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();

    if (!clock.sample(&r->wall, &r->cpu, &r->process))
        r->setupError = QStringLiteral("the worker thread did not start");
    if (startNs)
        *startNs = clock.startedAt();
    worker.stop();
    worker.wait();
    // Deliver what the worker announced before it ended.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QObject::disconnect(started);
}

WorkerResult runWorker(const Case& c, const Options& o)
{
    WorkerResult r;
    DevsimProcess device(o.devsim);
    if (!device.start(devsimArgs(c))) {
        r.setupError = device.errorString();
        return r;
    }

    NetThread worker;
    // Frames reach this thread as queued calls, as they reach the main window
    // in the program.
    QObject counter;
    QObject::connect(&worker, &NetThread::redrawscreen, &counter, [&r](uint8_t*, uint8_t*) { ++r.frames; });

    const int link = c.transport == Transport::Rtu ? 0 : c.transport == Transport::Tcp ? 1 : 2;
    const int baud = c.transport == Transport::Rtu ? c.baud : 115200;
    worker.DeviceSetting(kDeviceType, baud, o.timeoutMs, kUnit, link, QStringLiteral("127.0.0.1"), device.ptyName(),
                         c.transport == Transport::Tcp ? device.tcpPort() : device.udpPort());
    pollFor(worker, o.durationS, &r);
    return r;
}

void benchWorker(const Options& o)
{
    std::printf(
        "\nThe worker: the poll worker (NetThread), \"Ruvex 3\" at unit %d, response time-out %d ms, %d s per run\n",
        kUnit, o.timeoutMs, o.durationS);
    std::printf("worker: the worker thread's own CPU clock from its start to the stop request, in %% of one core;\n"
                "process: the whole benchmark process (main thread idle in its event loop) over the same time;\n"
                "frames and errors: redrawscreen and ErrMsg signals of the run; RTU line: replies paced like the\n"
                "line at that baud rate; RTU silent: the device never answers\n\n");
    printRow(QString::asprintf("%-16s %8s %10s %9s %9s %7s %7s", "run", "seconds", "worker CPU", "worker", "process",
                               "frames", "errors"));
    printRow(QString::asprintf("%-16s %8s %10s %9s %9s %7s %7s", "", "", "(s)", "(% core)", "(% core)", "", ""));
    std::fflush(stdout);

    std::vector<std::pair<const char*, WorkerResult>> results;
    for (const Case& c : kWorkerCases) {
        if (!o.wants(c.transport))
            continue;
        WorkerResult r = runWorker(c, o);
        if (!r.setupError.isEmpty()) {
            std::printf("%-16s not run: %s\n", c.name, qPrintable(r.setupError));
        } else {
            std::printf("%-16s %8.1f %10.3f %9.2f %9.2f %7d %7d\n", c.name, r.wall, r.cpu, 100 * r.cpu / r.wall,
                        100 * r.process / r.wall, r.frames, r.errorCount);
        }
        std::fflush(stdout);
        results.emplace_back(c.name, std::move(r));
    }
    printErrors(results);
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// The fault run: the worker against a device with chosen faults, and whether
// every frame it shows is the device's.

// The device of the fault run: a "KRAVO-KX3" (five block reads a cycle, no
// lamp read) at unit 1 on devsim's pseudo-terminal, with a fixed frame.
constexpr int kFaultDeviceType = 2;

// 1024 bytes that differ from block to block and from byte to byte: byte i is
// (37 i + 11 (i / 208) + c) mod 256, c = 5 for the device. 37 is odd, so no
// two bytes of a block (at most 208) are alike and data shifted by s bytes is
// off by 37 s, not 0 mod 256 for 0 < s < 256; block j's data in block k's place
// is off by 7707 (j - k) = 27 (j - k) mod 256, never 0 for five blocks. So
// every block holding another block's reply, or a reply out of step, shows.
// The restart run's second device (--other-port) has c = 133: each of its
// bytes is off by 128 from the device's byte there, its block j in the
// device's block k's place by 27 (j - k) + 128, and shifted by s by
// 37 s + 128, none of them 0 mod 256 for five blocks and 0 <= s < 128.
constexpr int kDeviceFrameConstant = 5;
constexpr int kOtherDeviceFrameConstant = 133;

QByteArray faultRunFrame(int constant = kDeviceFrameConstant)
{
    QByteArray frame(NetThread::kScreenBytes, '\0');
    for (int i = 0; i < frame.size(); ++i)
        frame[i] = char((i * 37 + i / 208 * 11 + constant) & 0xFF);
    return frame;
}

QStringList faultRunArgs(const Options& o, const QStringList& faults, const QString& framePath)
{
    QStringList args{"--type",
                     QString::number(kFaultDeviceType),
                     "--unit",
                     QString::number(kUnit),
                     "--pty",
                     "--baud",
                     QString::number(o.baud),
                     "--frame",
                     framePath};
    for (const QString& f : faults)
        args << "--fault" << f;
    return args;
}

// What a block of a wrong frame holds instead of the device's bytes there; empty
// when it holds them. Block b is bytes 208 b to 208 b + 207 (the last one 192
// bytes), as the worker reads them. other, when given, is the frame of the
// device on another port, whose data is named as such.
QString blockFault(const QByteArray& got, const QByteArray& want, int block, const QByteArray& other = QByteArray())
{
    const int blockBytes = 2 * NetThread::kBlockRegisters[0];
    const int offset = block * blockBytes;
    const int length = 2 * NetThread::kBlockRegisters[block];
    const QByteArray bytes = got.mid(offset, length);
    if (bytes == want.mid(offset, length))
        return QString();
    if (bytes.count('\0') == length)
        return QStringLiteral("block %1 all zero (not read yet)").arg(block);
    for (int source = 0; source < NetThread::kBlockCount; ++source) {
        const int sourceOffset = source * blockBytes;
        if (source != block && sourceOffset + length <= want.size() && bytes == want.mid(sourceOffset, length))
            return QStringLiteral("block %1 holds block %2's data").arg(block).arg(source);
        if (sourceOffset + length <= other.size() && bytes == other.mid(sourceOffset, length))
            return QStringLiteral("block %1 holds the other port's block %2 data").arg(block).arg(source);
    }
    return QStringLiteral("block %1 holds other bytes").arg(block);
}

// The fault run's device (faultRunArgs with the given faults and frame, and
// the extra arguments) as a devsim child process, with its frame in a
// temporary file that devsim reads as it starts and that goes with this object.
// By default the faults are --fault's and the frame the device's. args holds
// the arguments once they are known; error() is empty once devsim runs.
class FaultDevice
{
public:
    FaultDevice(const Options& o, const QStringList& extra) : FaultDevice(o, extra, o.faults, faultRunFrame()) {}
    FaultDevice(const Options& o, const QStringList& extra, const QStringList& faults, const QByteArray& deviceFrame)
        : frame(deviceFrame), process(o.devsim)
    {
        if (!frameFile.open() || frameFile.write(frame) != frame.size() || !frameFile.flush()) {
            failure = QStringLiteral("cannot write the frame file: %1").arg(frameFile.errorString());
            return;
        }
        args = faultRunArgs(o, faults, frameFile.fileName()) + extra;
        if (!process.start(args))
            failure = process.errorString();
    }
    QString error() const { return failure; }

    const QByteArray frame;
    QStringList args;
    DevsimProcess process;

private:
    QTemporaryFile frameFile;
    QString failure;
};

// The time of every frame (wallNs()), taken on the worker thread as the
// worker announces it.
class AnnouncedFrames
{
public:
    explicit AnnouncedFrames(NetThread& worker)
    {
        QObject::connect(
            &worker, &NetThread::redrawscreen, &worker,
            [this](uint8_t*, uint8_t*) {
                const qint64 now = wallNs();
                std::lock_guard<std::mutex> lock(m);
                times.push_back(now);
            },
            Qt::DirectConnection);
    }
    std::vector<qint64> all()
    {
        std::lock_guard<std::mutex> lock(m);
        return times;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m);
        return times.size();
    }

private:
    std::mutex m;
    std::vector<qint64> times;
};

struct FaultResult : WorkerResult
{
    QStringList devsimArgs;
    int wrongFrames = 0;
    QMap<QString, int> wrongBlocks; // what the blocks of the wrong frames held, with counts
    double longestGap = 0;          // s without a frame
    double longestGapFrom = 0;      // s from the worker's start to where it began
};

FaultResult runFaultCase(const Options& o)
{
    FaultResult r;
    FaultDevice device(o, {});
    r.devsimArgs = device.args;
    if (!device.error().isEmpty()) {
        r.setupError = device.error();
        return r;
    }
    const QByteArray& frame = device.frame;

    NetThread worker;
    // The bytes of every frame are copied here, on this thread, under the
    // frame lock, as the panel does.
    AnnouncedFrames announced(worker);
    QObject counter;
    QObject::connect(&worker, &NetThread::redrawscreen, &counter, [&](uint8_t* screen, uint8_t*) {
        ++r.frames;
        QByteArray got;
        {
            std::lock_guard<std::mutex> lock(frameBufferLock());
            got = QByteArray(reinterpret_cast<const char*>(screen), NetThread::kScreenBytes);
        }
        if (got == frame)
            return;
        ++r.wrongFrames;
        for (int block = 0; block < NetThread::kBlockCount; ++block) {
            const QString what = blockFault(got, frame, block);
            if (!what.isEmpty())
                ++r.wrongBlocks[what];
        }
    });

    worker.DeviceSetting(kFaultDeviceType, o.baud, o.timeoutMs, kUnit, 0, QStringLiteral("127.0.0.1"),
                         device.process.ptyName(), 0);
    qint64 start = 0;
    pollFor(worker, o.durationS, &r, &start);
    const qint64 end = start + qint64(r.wall * 1e9);

    // The gaps: from the start to the first frame, between frames, and from
    // the last frame to the stop request. Frames announced after it count as
    // frames but close no gap.
    qint64 previous = start;
    qint64 longest = 0;
    qint64 longestFrom = start;
    auto gapTo = [&](qint64 t) {
        if (t - previous > longest) {
            longest = t - previous;
            longestFrom = previous;
        }
        previous = t;
    };
    for (qint64 t : announced.all())
        if (t <= end)
            gapTo(t);
    gapTo(end);
    r.longestGap = double(longest) / 1e9;
    r.longestGapFrom = double(longestFrom - start) / 1e9;
    return r;
}

// False when the run could not be made.
bool benchFaultRun(const Options& o)
{
    const QString faults = o.faults.isEmpty() ? QStringLiteral("none") : o.faults.join(QLatin1Char(' '));
    std::printf("\nThe fault run: the poll worker (NetThread), \"KRAVO-KX3\" at unit %d over RTU at %d baud on "
                "devsim's pseudo-terminal,\nresponse time-out %d ms, %d s; devsim faults: %s\n",
                kUnit, o.baud, o.timeoutMs, o.durationS, qPrintable(faults));
    std::fflush(stdout);
    const FaultResult r = runFaultCase(o);
    if (!r.devsimArgs.isEmpty())
        std::printf("devsim %s\n", qPrintable(r.devsimArgs.join(QLatin1Char(' '))));
    std::printf(
        "frames: redrawscreen signals; wrong: frames whose 1024 bytes are not the device's; longest gap: the\n"
        "longest time without a frame (from the worker's start, between frames, to the stop request) and\n"
        "when it began, in s from the start; errors: ErrMsg signals; worker, process: CPU in %% of one core\n\n");
    const QString name = QStringLiteral("RTU %1").arg(o.baud);
    printRow(QString::asprintf("%-12s %8s %7s %10s %6s %8s %8s %7s %10s %9s %9s", "run", "seconds", "frames",
                               "frames/min", "wrong", "longest", "gap from", "errors", "worker CPU", "worker",
                               "process"));
    printRow(QString::asprintf("%-12s %8s %7s %10s %6s %8s %8s %7s %10s %9s %9s", "", "", "", "", "", "gap (s)", "(s)",
                               "", "(s)", "(% core)", "(% core)"));
    if (!r.setupError.isEmpty()) {
        std::printf("%-12s not run: %s\n", qPrintable(name), qPrintable(r.setupError.trimmed()));
        std::fflush(stdout);
        return false;
    }
    std::printf("%-12s %8.1f %7d %10.1f %6d %8.3f %8.3f %7d %10.3f %9.2f %9.2f\n", qPrintable(name), r.wall, r.frames,
                60 * r.frames / r.wall, r.wrongFrames, r.longestGap, r.longestGapFrom, r.errorCount, r.cpu,
                100 * r.cpu / r.wall, 100 * r.process / r.wall);
    if (!r.errors.isEmpty()) {
        std::printf("errors:\n");
        for (auto it = r.errors.cbegin(); it != r.errors.cend(); ++it)
            std::printf("  %d x \"%s\"\n", it.value(), qPrintable(it.key()));
    }
    if (!r.wrongBlocks.isEmpty()) {
        std::printf("wrong frames, what their blocks held:\n");
        for (auto it = r.wrongBlocks.cbegin(); it != r.wrongBlocks.cend(); ++it)
            std::printf("  %d x %s\n", it.value(), qPrintable(it.key()));
    }
    std::fflush(stdout);
    return true;
}

// ---------------------------------------------------------------------------
// The restart run: the worker stopped and started again at once (or after
// --pause), over and over (Connect unticked and ticked again), and how soon
// each new run shows its first frame, and whether that frame is the device's.
// With --other-port a run on a second device's port comes between each stop
// and the next start, as when the port is switched away and back.

struct RestartResult
{
    QString setupError;
    QStringList devsimArgs;
    QStringList otherDevsimArgs;      // the other port's devsim; empty without --other-port
    std::vector<double> firstFrameMs; // per restart: from the start to the new run's first frame
    std::vector<QString> outcome;     // per restart: "exact", or what the frame's blocks held
    // Per restart, with --other-port: from the start of the run on the other
    // port to its first request in that devsim's log, in ms; -1 for none
    // within the run's time.
    std::vector<double> otherFirstRequestMs;
    int wrong = 0;
    int missing = 0; // restarts whose run showed no frame within kRestartWaitMs
    QMap<QString, int> errors;
};

// How long a restart waits for what it needs: a frame, a read to cut short.
constexpr int kRestartWaitMs = 30000;

// Lets this thread's event loop run (devsim's output, the worker's queued
// signals) until cond holds, looking every millisecond; false after ms.
bool spinUntil(const std::function<bool()>& cond, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms)
            return false;
        QEventLoop loop;
        QTimer::singleShot(1, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Lets this thread's event loop run for ms.
void spinFor(int ms)
{
    if (ms <= 0)
        return;
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// The worker's runs, numbered from 0 in the order they begin, so that a run's
// first frame is never one of the run before and its errors are told by the
// port it ran on. A start that comes while the previous run is ending begins
// once that run has ended (the worker's startPendingRun, a queued slot of
// QThread::finished), or never, when a stop comes first. So a run's begin is
// seen twice: on the worker thread as its thread starts, where the frames
// announced before it are counted, and on this thread, which knows the start
// it came from: in start() when no run is under way, else in the slot
// connected here to QThread::finished, which runs right after the worker's
// own.
class RunLog
{
public:
    RunLog(NetThread& w, AnnouncedFrames& announced) : worker(w)
    {
        connections.push_back(QObject::connect(
            &worker, &QThread::started, &worker,
            [this, &announced] {
                const size_t before = announced.count();
                std::lock_guard<std::mutex> lock(m);
                framesBefore.push_back(before);
            },
            Qt::DirectConnection));
        connections.push_back(QObject::connect(
            &worker, &NetThread::ErrMsg, &worker,
            [this](const QString& text) {
                std::lock_guard<std::mutex> lock(m);
                runErrors.emplace_back(framesBefore.size() - 1, text);
            },
            Qt::DirectConnection));
        connections.push_back(QObject::connect(&worker, &QThread::finished, &receiver, [this] {
            // The end of the run that a start waited for (earlier runs' ends
            // may still be on their way here): the start went ahead unless
            // a stop cancelled it.
            ++ended;
            if (pending && ended == pendingAfter) {
                pending = false;
                if (worker.isRunning())
                    labels.push_back(pendingLabel);
            }
        }));
    }
    ~RunLog()
    {
        for (const QMetaObject::Connection& c : connections)
            QObject::disconnect(c);
    }
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // Starts a run whose errors are prefixed with label; returns its number.
    size_t start(const QString& label)
    {
        const size_t run = labels.size();
        if (worker.isRunning()) {
            pending = true;
            pendingLabel = label;
            pendingAfter = labels.size();
        } else {
            // No run under way: a start still pending was cancelled.
            pending = false;
            labels.push_back(label);
        }
        worker.start();
        return run;
    }
    // The frames announced before run n began; false while it has not.
    bool framesBeforeRun(size_t run, size_t* count)
    {
        std::lock_guard<std::mutex> lock(m);
        if (framesBefore.size() <= run)
            return false;
        *count = framesBefore[run];
        return true;
    }
    // Every error with its run's label, with counts; for when the runs' ends
    // have been delivered.
    QMap<QString, int> errors()
    {
        std::lock_guard<std::mutex> lock(m);
        QMap<QString, int> out;
        for (const auto& e : runErrors)
            ++out[(e.first < labels.size() ? labels[e.first] : QString()) + e.second];
        return out;
    }

private:
    NetThread& worker;
    std::vector<QMetaObject::Connection> connections;
    QObject receiver;
    // Worker thread, under m.
    std::mutex m;
    std::vector<size_t> framesBefore;
    std::vector<std::pair<size_t, QString>> runErrors;
    // This thread only.
    std::vector<QString> labels;
    bool pending = false; // a start waiting for the run under way to end
    QString pendingLabel;
    size_t pendingAfter = 0; // its run's end is the pendingAfter-th
    size_t ended = 0;        // runs' ends delivered here
};

RestartResult runRestarts(const Options& o)
{
    RestartResult r;
    FaultDevice fault(o, {QStringLiteral("--log")});
    r.devsimArgs = fault.args;
    if (!fault.error().isEmpty()) {
        r.setupError = fault.error();
        return r;
    }
    // The other port's device: the same model at the same unit and baud rate,
    // without faults, with a frame of its own.
    std::unique_ptr<FaultDevice> other;
    if (o.otherPortMs > 0) {
        other = std::make_unique<FaultDevice>(o, QStringList{QStringLiteral("--log")}, QStringList(),
                                              faultRunFrame(kOtherDeviceFrameConstant));
        r.otherDevsimArgs = other->args;
        if (!other->error().isEmpty()) {
            r.setupError = QStringLiteral("the other port's devsim: %1").arg(other->error());
            return r;
        }
    }
    const QByteArray& frame = fault.frame;
    const QByteArray otherFrame = other ? other->frame : QByteArray();
    DevsimProcess& device = fault.process;

    NetThread worker;
    // Each frame's bytes are copied here, under the frame lock, as the panel does.
    AnnouncedFrames announced(worker);
    RunLog runs(worker, announced);
    QObject receiver;
    QList<QByteArray> frames;
    QObject::connect(&worker, &NetThread::redrawscreen, &receiver, [&](uint8_t* screen, uint8_t*) {
        std::lock_guard<std::mutex> lock(frameBufferLock());
        frames << QByteArray(reinterpret_cast<const char*>(screen), NetThread::kScreenBytes);
    });

    // A start as the main window makes it: the settings, then the start. *at
    // gets the time of the start; the run's number is returned.
    auto startOn = [&](const DevsimProcess& d, const QString& label, qint64* at) {
        worker.DeviceSetting(kFaultDeviceType, o.baud, o.timeoutMs, kUnit, 0, QStringLiteral("127.0.0.1"), d.ptyName(),
                             0);
        *at = wallNs();
        return runs.start(label);
    };
    // Whether run n has announced a frame; *index gets the first one's.
    auto hasFrame = [&](size_t run, size_t* index) {
        return runs.framesBeforeRun(run, index) && size_t(frames.size()) > *index;
    };

    qint64 startedAt = 0;
    size_t run = startOn(device, QString(), &startedAt);
    size_t first = 0;
    if (!spinUntil([&] { return hasFrame(run, &first); }, kRestartWaitMs)) {
        r.setupError = QStringLiteral("no frame from the first run");
    } else {
        const uint16_t block2 = NetThread::kScreenAddress + NetThread::kBlockRegisters[0];
        for (int i = 0; i < o.restarts; ++i) {
            if (o.restart == QLatin1String("read")) {
                // The next read of the second block: the stop comes as soon as
                // devsim's log shows it, a few ms after it went out.
                const int seen = device.requests().size();
                const bool cut = spinUntil(
                    [&] {
                        const QList<DevsimProcess::Request> log = device.requests();
                        for (int k = seen; k < log.size(); ++k)
                            if (log[k].addr == block2)
                                return true;
                        return false;
                    },
                    kRestartWaitMs);
                if (!cut) {
                    r.setupError = QStringLiteral("no read to cut short");
                    break;
                }
            }
            // "idle": a frame has just been announced; the steps after the
            // fifth block make no request for this model.
            worker.stop();
            if (other) {
                // The other port for otherPortMs from its start, and when its
                // first request shows in its devsim's log.
                spinFor(o.pauseMs);
                DevsimProcess& otherDevice = other->process;
                const int seen = otherDevice.requests().size();
                qint64 otherStartedAt = 0;
                startOn(otherDevice, QStringLiteral("other port: "), &otherStartedAt);
                const qint64 end = otherStartedAt + qint64(o.otherPortMs) * 1000000;
                qint64 firstRequest = 0;
                spinUntil(
                    [&] {
                        if (firstRequest == 0 && otherDevice.requests().size() > seen)
                            firstRequest = wallNs();
                        return wallNs() >= end;
                    },
                    o.otherPortMs + kRestartWaitMs);
                r.otherFirstRequestMs.push_back(
                    firstRequest != 0 && firstRequest <= end ? double(firstRequest - otherStartedAt) / 1e6 : -1);
                worker.stop();
            }
            spinFor(o.pauseMs);
            run = startOn(device, QString(), &startedAt);
            if (!spinUntil([&] { return hasFrame(run, &first); }, kRestartWaitMs)) {
                ++r.missing;
                r.firstFrameMs.push_back(-1);
                r.outcome.push_back(QStringLiteral("no frame"));
                continue;
            }
            r.firstFrameMs.push_back(double(announced.all()[first] - startedAt) / 1e6);
            const QByteArray& got = frames[int(first)];
            QStringList what;
            for (int block = 0; block < NetThread::kBlockCount; ++block) {
                const QString fault = blockFault(got, frame, block, otherFrame);
                if (!fault.isEmpty())
                    what << fault;
            }
            if (!what.isEmpty())
                ++r.wrong;
            r.outcome.push_back(what.isEmpty() ? QStringLiteral("exact") : what.join(QStringLiteral(", ")));
        }
    }
    worker.stop();
    worker.wait();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    r.errors = runs.errors();
    return r;
}

// The least, the median and the greatest of the values that are not negative,
// as "min A, median B, max C ms"; empty when there are none.
QString spread(const std::vector<double>& values)
{
    std::vector<double> times;
    for (double t : values)
        if (t >= 0)
            times.push_back(t);
    if (times.empty())
        return QString();
    std::sort(times.begin(), times.end());
    return QString::asprintf("min %.0f, median %.0f, max %.0f ms", times.front(), times[times.size() / 2],
                             times.back());
}

// False when the run could not be made.
bool benchRestarts(const Options& o)
{
    const QString faults = o.faults.isEmpty() ? QStringLiteral("none") : o.faults.join(QLatin1Char(' '));
    const QString wait = o.pauseMs > 0 ? QStringLiteral("%1 ms later").arg(o.pauseMs) : QStringLiteral("at once");
    const QString next =
        o.otherPortMs > 0
            ? QStringLiteral("%1 a run of %2 ms on another port (a second devsim pseudo-terminal: the same model, unit "
                             "and baud rate, no faults, another frame), stopped, and %1 the start on the device's port")
                  .arg(wait)
                  .arg(o.otherPortMs)
            : QStringLiteral("the start %1").arg(wait);
    std::printf("\nThe restart run: the poll worker (NetThread), \"KRAVO-KX3\" at unit %d over RTU at %d baud on "
                "devsim's pseudo-terminal,\nresponse time-out %d ms; devsim faults: %s; %d restarts, each stop %s, "
                "%s\n",
                kUnit, o.baud, o.timeoutMs, qPrintable(faults), o.restarts,
                o.restart == QLatin1String("read") ? "as soon as devsim's log shows a read of the second block"
                                                   : "as a frame is announced (the worker idle)",
                qPrintable(next));
    const RestartResult r = runRestarts(o);
    if (!r.devsimArgs.isEmpty())
        std::printf("devsim %s\n", qPrintable(r.devsimArgs.join(QLatin1Char(' '))));
    if (!r.otherDevsimArgs.isEmpty())
        std::printf("other port: devsim %s\n", qPrintable(r.otherDevsimArgs.join(QLatin1Char(' '))));
    std::printf("first frame: from the start to the new run's first redrawscreen, in ms; exact: the device's "
                "1024 bytes, else what its blocks held\n");
    if (o.otherPortMs > 0)
        std::printf("other port: from the start of the run there to its first request in that devsim's log (as seen "
                    "here, looked for every ms),\nin ms, or none within its %d ms\n",
                    o.otherPortMs);
    std::printf("\n");
    for (size_t i = 0; i < r.firstFrameMs.size(); ++i) {
        if (o.otherPortMs > 0) {
            const double request = i < r.otherFirstRequestMs.size() ? r.otherFirstRequestMs[i] : -1;
            const QString shown = request >= 0 ? QString::asprintf("%.0f ms", request) : QStringLiteral("none");
            std::printf("restart %2zu: other port: first request %8s; first frame %7.0f ms  %s\n", i + 1,
                        qPrintable(shown), r.firstFrameMs[i], qPrintable(r.outcome[i]));
        } else {
            std::printf("restart %2zu: first frame %7.0f ms  %s\n", i + 1, r.firstFrameMs[i], qPrintable(r.outcome[i]));
        }
    }
    const QString frameTimes = spread(r.firstFrameMs);
    if (!frameTimes.isEmpty())
        std::printf("first frame: %s; wrong %d, missing %d of %zu\n", qPrintable(frameTimes), r.wrong, r.missing,
                    r.firstFrameMs.size());
    if (!r.otherFirstRequestMs.empty()) {
        const QString requestTimes = spread(r.otherFirstRequestMs);
        const int none = int(
            std::count_if(r.otherFirstRequestMs.begin(), r.otherFirstRequestMs.end(), [](double t) { return t < 0; }));
        std::printf("other port, first request: %s%snone in %d of %zu\n", qPrintable(requestTimes),
                    requestTimes.isEmpty() ? "" : "; ", none, r.otherFirstRequestMs.size());
    }
    if (!r.errors.isEmpty()) {
        std::printf("errors:\n");
        for (auto it = r.errors.cbegin(); it != r.errors.cend(); ++it)
            std::printf("  %d x \"%s\"\n", it.value(), qPrintable(it.key()));
    }
    if (!r.setupError.isEmpty())
        std::printf("not run to the end: %s\n", qPrintable(r.setupError.trimmed()));
    std::fflush(stdout);
    return r.setupError.isEmpty();
}

void printDevices(const Options& o)
{
    std::printf("devsim: %s\n", qPrintable(o.devsim));
    std::vector<const Case*> shown;
    auto show = [&](const Case& c) {
        if (!o.wants(c.transport))
            return;
        for (const Case* s : shown)
            if (devsimArgs(*s) == devsimArgs(c))
                return;
        shown.push_back(&c);
        std::printf("  %-16s devsim %s\n", c.name, qPrintable(devsimArgs(c).join(QLatin1Char(' '))));
    };
    if (o.reads)
        for (const Case& c : kReadCases)
            show(c);
    if (o.worker)
        for (const Case& c : kWorkerCases)
            show(c);
}

bool positive(const QString& text, int* value)
{
    bool ok = false;
    *value = text.toInt(&ok);
    return ok && *value > 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("commbench"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Times reads of 104 holding registers and measures the poll worker's CPU share over TCP, UDP "
                       "and RTU on a pseudo-terminal, against the simulated device (devsim)."));
    parser.addHelpOption();
    const QCommandLineOption onlyOption(QStringLiteral("only"),
                                        QStringLiteral("Run only the reads or only the worker."),
                                        QStringLiteral("reads|worker"));
    const QCommandLineOption transportOption(QStringLiteral("transport"),
                                             QStringLiteral("Run only this transport; repeat or separate by commas."),
                                             QStringLiteral("tcp|udp|rtu"));
    const QCommandLineOption readsOption(QStringLiteral("reads"),
                                         QStringLiteral("Timed reads per transport (default 500)."),
                                         QStringLiteral("N"), QStringLiteral("500"));
    const QCommandLineOption warmupOption(QStringLiteral("warmup"),
                                          QStringLiteral("Untimed reads before them (default 10)."),
                                          QStringLiteral("N"), QStringLiteral("10"));
    const QCommandLineOption durationOption(QStringLiteral("duration"),
                                            QStringLiteral("Seconds of polling per worker run (default 60)."),
                                            QStringLiteral("S"), QStringLiteral("60"));
    const QCommandLineOption timeoutOption(
        QStringLiteral("timeout"),
        QStringLiteral("The worker's response time-out in ms, as the main window sets it (default 300)."),
        QStringLiteral("MS"), QStringLiteral("300"));
    const QCommandLineOption devsimOption(QStringLiteral("devsim"),
                                          QStringLiteral("The simulated device's program (default: the one built "
                                                         "with this benchmark)."),
                                          QStringLiteral("PATH"), QStringLiteral(DEVSIM_PATH));
    const QCommandLineOption faultOption(
        QStringLiteral("fault"),
        QStringLiteral("Run only the fault run: the worker on RTU against a \"KRAVO-KX3\" with a fixed frame and "
                       "this devsim fault (repeat for more; 'none' for none)."),
        QStringLiteral("KIND:VALUE"));
    const QCommandLineOption baudOption(QStringLiteral("baud"),
                                        QStringLiteral("The fault run's or the restart run's baud rate, for the "
                                                       "worker and devsim (default 115200)."),
                                        QStringLiteral("N"), QStringLiteral("115200"));
    const QCommandLineOption restartOption(
        QStringLiteral("restart"),
        QStringLiteral("Run only the restart run: the fault run's worker and device, stopped and started again at "
                       "once, each stop while the worker is idle or as a read of the second block has gone out."),
        QStringLiteral("idle|read"));
    const QCommandLineOption restartsOption(QStringLiteral("restarts"),
                                            QStringLiteral("Restarts of the restart run (default 5)."),
                                            QStringLiteral("N"), QStringLiteral("5"));
    const QCommandLineOption otherPortOption(
        QStringLiteral("other-port"),
        QStringLiteral("In the restart run, after each stop a run of MS ms on a second device's pseudo-terminal (the "
                       "same model, unit and baud rate, no faults, another frame), then the start on the first "
                       "device's port."),
        QStringLiteral("MS"));
    const QCommandLineOption pauseOption(
        QStringLiteral("pause"),
        QStringLiteral("In the restart run, the time from each stop to the next start, in ms (default 0)."),
        QStringLiteral("MS"), QStringLiteral("0"));
    parser.addOptions({onlyOption, transportOption, readsOption, warmupOption, durationOption, timeoutOption,
                       devsimOption, faultOption, baudOption, restartOption, restartsOption, otherPortOption,
                       pauseOption});
    parser.process(app);

    auto fail = [](const QString& message) {
        std::fprintf(stderr, "commbench: %s (see --help)\n", qPrintable(message));
        return 2;
    };
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

    Options o;
    if (parser.isSet(onlyOption)) {
        const QString only = parser.value(onlyOption);
        if (only == QLatin1String("reads"))
            o.worker = false;
        else if (only == QLatin1String("worker"))
            o.reads = false;
        else
            return fail(QStringLiteral("--only must be reads or worker"));
    }
    if (parser.isSet(transportOption)) {
        o.tcp = o.udp = o.rtu = false;
        for (const QString& value : parser.values(transportOption)) {
            for (const QString& t : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                if (t == QLatin1String("tcp"))
                    o.tcp = true;
                else if (t == QLatin1String("udp"))
                    o.udp = true;
                else if (t == QLatin1String("rtu"))
                    o.rtu = true;
                else
                    return fail(QStringLiteral("unknown transport '%1'").arg(t));
            }
        }
    }
    if (!positive(parser.value(readsOption), &o.readCount))
        return fail(QStringLiteral("--reads must be a positive number"));
    bool ok = false;
    o.warmup = parser.value(warmupOption).toInt(&ok);
    if (!ok || o.warmup < 0)
        return fail(QStringLiteral("--warmup must be 0 or more"));
    if (!positive(parser.value(durationOption), &o.durationS))
        return fail(QStringLiteral("--duration must be a positive number of seconds"));
    if (!positive(parser.value(timeoutOption), &o.timeoutMs))
        return fail(QStringLiteral("--timeout must be a positive number of milliseconds"));
    o.devsim = parser.value(devsimOption);
    const bool restartRun = parser.isSet(restartOption);
    if (restartRun) {
        o.restart = parser.value(restartOption);
        if (o.restart != QLatin1String("idle") && o.restart != QLatin1String("read"))
            return fail(QStringLiteral("--restart must be idle or read"));
        if (!positive(parser.value(restartsOption), &o.restarts))
            return fail(QStringLiteral("--restarts must be a positive number"));
        if (parser.isSet(durationOption))
            return fail(QStringLiteral("--duration does not apply to the restart run (--restart)"));
        if (parser.isSet(otherPortOption) && !positive(parser.value(otherPortOption), &o.otherPortMs))
            return fail(QStringLiteral("--other-port must be a positive number of milliseconds"));
        o.pauseMs = parser.value(pauseOption).toInt(&ok);
        if (!ok || o.pauseMs < 0)
            return fail(QStringLiteral("--pause must be 0 or more milliseconds"));
    } else {
        for (const QCommandLineOption* restartOnly : {&restartsOption, &otherPortOption, &pauseOption}) {
            if (parser.isSet(*restartOnly))
                return fail(QStringLiteral("--%1 applies only to the restart run (--restart)")
                                .arg(restartOnly->names().first()));
        }
    }
    if (parser.isSet(faultOption) || restartRun) {
        // The fault run and the restart run are worker runs and nothing else:
        // the options that choose or shape the other cases would be silently
        // void, so they are refused.
        const QString run =
            restartRun ? QStringLiteral("the restart run (--restart)") : QStringLiteral("the fault run (--fault)");
        for (const QCommandLineOption* other : {&transportOption, &readsOption, &warmupOption}) {
            if (parser.isSet(*other))
                return fail(QStringLiteral("--%1 does not apply to %2").arg(other->names().first(), run));
        }
        if (!o.worker)
            return fail(QStringLiteral("%1 is a worker run; --only reads does not apply").arg(run));
        o.faultRun = !restartRun;
        const QStringList faults = parser.values(faultOption);
        for (const QString& f : faults) {
            if (f == QLatin1String("none")) {
                if (faults.size() > 1)
                    return fail(QStringLiteral("--fault none goes alone"));
                continue;
            }
            // KIND:VALUE; devsim checks the kind and the value as it starts.
            if (f.indexOf(QLatin1Char(':')) <= 0)
                return fail(QStringLiteral("--fault '%1' is not KIND:VALUE").arg(f));
            o.faults << f;
        }
        if (!positive(parser.value(baudOption), &o.baud))
            return fail(QStringLiteral("--baud must be a positive number"));
    } else if (parser.isSet(baudOption)) {
        return fail(QStringLiteral("--baud applies only to the fault run (--fault) and the restart run (--restart)"));
    }

    std::printf("commbench %s on %s, %d CPUs, load average %s\n",
                qPrintable(QDateTime::currentDateTime().toString(Qt::ISODate)), qPrintable(QSysInfo::machineHostName()),
                QThread::idealThreadCount(), qPrintable(loadAverage()));
    if (o.faultRun || restartRun) {
        std::printf("arguments: %s\ndevsim: %s\n",
                    qPrintable(QCoreApplication::arguments().mid(1).join(QLatin1Char(' '))), qPrintable(o.devsim));
        const bool ran = restartRun ? benchRestarts(o) : benchFaultRun(o);
        std::printf("\nload average at the end %s\n", qPrintable(loadAverage()));
        return ran ? 0 : 1;
    }
    printDevices(o);
    if (o.reads)
        benchReads(o);
    if (o.worker)
        benchWorker(o);
    std::printf("\nload average at the end %s\n", qPrintable(loadAverage()));
    return 0;
}
