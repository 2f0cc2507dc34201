#ifndef TESTS_DEVSIMPROCESS_H
#define TESTS_DEVSIMPROCESS_H

#include <QProcess>
#include <QString>
#include <QStringList>

// A child process that the kernel kills when the test process dies, so that a
// test aborted by a sanitizer or a time-out leaves no device behind.
class ChildProcess : public QProcess
{
protected:
    void setupChildProcess() override;
};

// devsim as a child process that a test owns: started with its arguments,
// ready once it has announced every link it was asked for, and killed by its
// process id when the object goes (or at stop()). The path comes from the
// compile definition DEVSIM_PATH.
class DevsimProcess
{
public:
    // One request as devsim logs it with --log.
    struct Request
    {
        qint64 ms; // since devsim started
        int fc;
        int addr;
        int count;
    };

    // The devsim of the compile definition DEVSIM_PATH, or the one at program.
    DevsimProcess();
    explicit DevsimProcess(const QString& program);
    ~DevsimProcess();
    DevsimProcess(const DevsimProcess&) = delete;
    DevsimProcess& operator=(const DevsimProcess&) = delete;

    // Starts devsim and waits until it has printed a "listening ..." or "pty ..."
    // line for each --tcp, --udp, --serial and --pty argument. Returns false
    // (with the reason in errorString()) when it does not start, exits or stays
    // silent for timeoutMs.
    bool start(const QStringList& args, int timeoutMs = 10000);
    void stop();

    // The real ports and the pseudo-terminal path, from the announcement lines
    // (the first of each kind); 0 or empty when there is none.
    quint16 tcpPort() const;
    quint16 udpPort() const;
    QString ptyPath() const;
    // The pseudo-terminal as the serial link names it: relative to /dev ("pts/5").
    QString ptyName() const;

    // Waits until a line equal to text has been printed since the line with
    // index from (0: since the start); returns its index, or -1 after timeoutMs.
    int waitForLine(const QString& text, int from = 0, int timeoutMs = 5000);
    // Every line printed so far, without its newline.
    QStringList lines();
    // The key codes that reached the device ("key K" lines), in order, and the
    // number of key words refused for their check byte.
    QList<int> keys();
    int badKeys();
    // The requests logged so far (devsim started with --log), in order.
    QList<Request> requests();
    // For a finished process: its exit code and standard error.
    QProcess& process() { return proc; }
    QString errorString() const { return error; }

private:
    void collect();
    QString lineStarting(const QString& prefix) const;

    QString program;
    ChildProcess proc;
    QByteArray partial;
    QStringList output;
    QString error;
};

#endif // TESTS_DEVSIMPROCESS_H
