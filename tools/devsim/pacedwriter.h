#ifndef TOOLS_DEVSIM_PACEDWRITER_H
#define TOOLS_DEVSIM_PACEDWRITER_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>

// Sends replies in the order they were posted, each no earlier than its delay
// after it was posted, and, when asked, in pieces with a pause between them. A
// reply is not begun before the one ahead of it is out, so delays and pieces
// never interleave two replies.
class PacedWriter : public QObject
{
    Q_OBJECT

public:
    using Sink = std::function<void(const QByteArray&)>;

    explicit PacedWriter(QObject* parent = nullptr);

    // Queues bytes for sink. chunkBytes 0 sends them in one piece. done (may be
    // empty) runs after the last piece went to the sink.
    void post(const QByteArray& bytes, int delayMs, int chunkBytes, int gapMs, Sink sink,
              std::function<void()> done = {});

    bool isIdle() const { return queue.empty(); }

private:
    struct Item
    {
        QByteArray bytes;
        qint64 dueMs;
        int chunkBytes;
        int gapMs;
        Sink sink;
        std::function<void()> done;
        int sent = 0;
    };

    void pump();

    std::deque<Item> queue;
    QElapsedTimer clock;
    QTimer timer;
};

#endif // TOOLS_DEVSIM_PACEDWRITER_H
