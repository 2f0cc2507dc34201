/*
 * Runs devsim as a child process and turns its standard output into a list of lines that the query
 * methods search. collect moves whatever has arrived into partial and splits off complete lines
 * into output, so every reader calls it before looking; the const lookups such as tcpPort and
 * ptyPath see only what earlier calls collected. start and waitForLine poll in slices of at most
 * 100 ms until the wanted line appears, the deadline passes or the process ends.
 */
#include "devsimprocess.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

#include <sys/prctl.h>

#include <csignal>

void ChildProcess::setupChildProcess()
{
    // Runs in the child before it starts devsim: the child receives SIGKILL when its parent thread
    // ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

DevsimProcess::DevsimProcess() : DevsimProcess(QStringLiteral(DEVSIM_PATH)) {}

DevsimProcess::DevsimProcess(const QString& program) : program(program) {}

DevsimProcess::~DevsimProcess()
{
    stop();
}

bool DevsimProcess::start(const QStringList& args, int timeoutMs)
{
    // One announcement is expected per link option; for example --tcp and --pty together give
    // expected 2.
    int expected = 0;
    for (const QString& a : args)
        if (a == QLatin1String("--tcp") || a == QLatin1String("--udp") || a == QLatin1String("--serial") ||
            a == QLatin1String("--pty"))
            ++expected;

    proc.setProgram(program);
    proc.setArguments(args);
    proc.setProcessChannelMode(QProcess::SeparateChannels);
    proc.start();
    if (!proc.waitForStarted(timeoutMs)) {
        error = QStringLiteral("devsim did not start: %1").arg(proc.errorString());
        return false;
    }
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        collect();
        int ready = 0;
        // Counts all announcement lines so far without matching them to options, so readiness is
        // only the tally reaching expected.
        for (const QString& line : output)
            if (line.startsWith(QLatin1String("listening ")) || line.startsWith(QLatin1String("pty ")))
                ++ready;
        if (ready >= expected)
            return true;
        // Checked after the scan, so a process that printed its lines and then exited still counts
        // as ready.
        if (proc.state() == QProcess::NotRunning || deadline.hasExpired()) {
            error = QStringLiteral("devsim not ready: %1").arg(QString::fromLocal8Bit(proc.readAllStandardError()));
            stop();
            return false;
        }
        // Waits between 1 and 100 ms per round: with 250 ms left it waits 100; with none left it
        // waits 1, and the next round sees the expired deadline.
        proc.waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), 100)));
    }
}

void DevsimProcess::stop()
{
    if (proc.state() != QProcess::NotRunning) {
        proc.kill();
        // Waiting reaps the killed process, so it no longer counts as running once stop returns.
        proc.waitForFinished(10000);
    }
}

void DevsimProcess::collect()
{
    partial.append(proc.readAllStandardOutput());
    int newline;
    // A trailing fragment without a newline stays in partial until its newline arrives, so a
    // half-written line is not reported.
    while ((newline = partial.indexOf('\n')) >= 0) {
        output.append(QString::fromUtf8(partial.left(newline)));
        partial.remove(0, newline + 1);
    }
}

QStringList DevsimProcess::lines()
{
    collect();
    return output;
}

QList<int> DevsimProcess::keys()
{
    QList<int> k;
    for (const QString& line : lines())
        if (line.startsWith(QLatin1String("key ")))
            k << line.mid(4).toInt();
    return k;
}

int DevsimProcess::badKeys()
{
    int n = 0;
    for (const QString& line : lines())
        n += line.startsWith(QLatin1String("badkey "));
    return n;
}

QList<DevsimProcess::Request> DevsimProcess::requests()
{
    // Matches whole lines like "1500 fc=3 addr=0x10 count=2"; the address is parsed with base 0,
    // so the 0x prefix selects hexadecimal.
    static const QRegularExpression re(QStringLiteral("^(\\d+) fc=(\\d+) addr=(0x[0-9A-Fa-f]+) count=(\\d+)$"));
    QList<Request> out;
    for (const QString& line : lines()) {
        const QRegularExpressionMatch m = re.match(line);
        if (m.hasMatch())
            out << Request{m.captured(1).toLongLong(), m.captured(2).toInt(), m.captured(3).toInt(nullptr, 0),
                           m.captured(4).toInt()};
    }
    return out;
}

int DevsimProcess::waitForLine(const QString& text, int from, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        collect();
        // Starting at from lets a caller skip lines already handled by passing the previous index
        // plus one.
        for (int i = from; i < output.size(); ++i)
            if (output[i] == text)
                return i;
        if (deadline.hasExpired() || proc.state() == QProcess::NotRunning)
            return -1;
        proc.waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), 100)));
    }
}

QString DevsimProcess::lineStarting(const QString& prefix) const
{
    for (const QString& line : output)
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    return {};
}

quint16 DevsimProcess::tcpPort() const
{
    const QString address = lineStarting(QStringLiteral("listening tcp "));
    return quint16(address.mid(address.lastIndexOf(QLatin1Char(':')) + 1).toUInt());
}

quint16 DevsimProcess::udpPort() const
{
    const QString address = lineStarting(QStringLiteral("listening udp "));
    return quint16(address.mid(address.lastIndexOf(QLatin1Char(':')) + 1).toUInt());
}

QString DevsimProcess::ptyPath() const
{
    return lineStarting(QStringLiteral("pty "));
}

QString DevsimProcess::ptyName() const
{
    const QString path = ptyPath();
    const QString dev = QStringLiteral("/dev/");
    return path.startsWith(dev) ? path.mid(dev.size()) : path;
}
