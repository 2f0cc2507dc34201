#ifndef TOOLS_COMMBENCH_DEVSIMCHILD_H
#define TOOLS_COMMBENCH_DEVSIMCHILD_H

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// The simulated device as a child process of the benchmark: started with its
// arguments, ready once it has announced the link it was asked for, and killed
// by its own process id when the object goes. The kernel kills it as well when
// the benchmark dies first, so an aborted run leaves no device behind.
class DevsimChild
{
public:
    explicit DevsimChild(const QString& program);
    ~DevsimChild();
    DevsimChild(const DevsimChild&) = delete;
    DevsimChild& operator=(const DevsimChild&) = delete;

    // Starts devsim with args, which name exactly one of --tcp, --udp or --pty,
    // and waits up to 10 s for its "listening ..." or "pty ..." line. False, with
    // the reason in *error, when it does not start or does not announce itself.
    bool start(const QStringList& args, QString* error);
    void stop();

    // From the announcement: the real port of a --tcp or --udp link, or for --pty
    // the terminal's name relative to /dev ("pts/5"), as the serial link takes it.
    quint16 port() const { return ipPort; }
    QString ptyName() const { return pty; }

    // The command line, for the record.
    QString commandLine() const;

private:
    bool parseLine(const QString& line);

    class Process : public QProcess
    {
    protected:
        void setupChildProcess() override;
    };

    QString program;
    QStringList arguments;
    Process process;
    QByteArray partial;
    quint16 ipPort = 0;
    QString pty;
};

#endif // TOOLS_COMMBENCH_DEVSIMCHILD_H
