/*
 * Runs the simulated device as a child process and waits for the line that announces its link.
 * start reads the child's standard output in short waits, cuts complete lines out of partial and
 * hands each to parseLine until one yields a port or a pty name. If none comes within 10 s, it
 * stops the child. The child is killed on stop, on destruction, and by the kernel if this process
 * dies first.
 */
#include "tools/commbench/devsimchild.h"

#include <QDeadlineTimer>

#include <sys/prctl.h>

#include <csignal>

void DevsimChild::Process::setupChildProcess()
{
    // Runs in the child between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

DevsimChild::DevsimChild(const QString& program) : program(program) {}

DevsimChild::~DevsimChild()
{
    stop();
}

bool DevsimChild::start(const QStringList& args, QString* error)
{
    arguments = args;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, args);
    if (!process.waitForStarted(10000)) {
        *error = QStringLiteral("devsim (%1) did not start: %2").arg(program, process.errorString());
        return false;
    }
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && process.state() == QProcess::Running) {
        // Waits of 1 to 100 ms let the loop recheck the deadline and the process state often, even
        // when the child writes nothing.
        process.waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), 100)));
        partial.append(process.readAllStandardOutput());
        int newline;
        while ((newline = partial.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(partial.left(newline)).trimmed();
            // Bytes after the last newline stay in partial, so a line split across reads is joined
            // on a later pass.
            partial.remove(0, newline + 1);
            if (parseLine(line))
                return true;
        }
    }
    *error = QStringLiteral("devsim did not announce its link: %1").arg(commandLine());
    stop();
    return false;
}

bool DevsimChild::parseLine(const QString& line)
{
    // "listening tcp 127.0.0.1:40123", "listening udp ...", "pty /dev/pts/5"
    if (line.startsWith(QLatin1String("listening tcp ")) || line.startsWith(QLatin1String("listening udp "))) {
        ipPort = quint16(line.mid(line.lastIndexOf(QLatin1Char(':')) + 1).toUInt());
        return ipPort != 0;
    }
    const QString ptyPrefix = QStringLiteral("pty /dev/");
    if (line.startsWith(ptyPrefix)) {
        pty = line.mid(ptyPrefix.size());
        return !pty.isEmpty();
    }
    return false;
}

void DevsimChild::stop()
{
    // QProcess::kill sends SIGKILL to this child's own process id.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10000);
    }
}

QString DevsimChild::commandLine() const
{
    return QStringLiteral("devsim %1").arg(arguments.join(QLatin1Char(' ')));
}
