#include "tools/devsim/pacedwriter.h"

#include <algorithm>

PacedWriter::PacedWriter(QObject* parent) : QObject(parent)
{
    clock.start();
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &PacedWriter::pump);
}

void PacedWriter::post(const QByteArray& bytes, int delayMs, int chunkBytes, int gapMs, Sink sink,
                       std::function<void()> done)
{
    queue.push_back(Item{bytes, clock.elapsed() + std::max(0, delayMs), std::max(0, chunkBytes), std::max(0, gapMs),
                         std::move(sink), std::move(done)});
    if (!timer.isActive())
        pump();
}

void PacedWriter::pump()
{
    while (!queue.empty()) {
        Item& item = queue.front();
        const qint64 wait = item.dueMs - clock.elapsed();
        if (wait > 0) {
            timer.start(int(wait));
            return;
        }
        const int left = item.bytes.size() - item.sent;
        const int piece = item.chunkBytes > 0 ? std::min(item.chunkBytes, left) : left;
        if (piece > 0)
            item.sink(item.bytes.mid(item.sent, piece));
        item.sent += piece;
        if (item.sent < item.bytes.size()) {
            // The next piece is due a gap after this one.
            item.dueMs = clock.elapsed() + item.gapMs;
            continue;
        }
        // The callbacks may post again or destroy the sink's owner: take the
        // item off the queue before running them.
        const auto done = std::move(item.done);
        queue.pop_front();
        if (done)
            done();
    }
}
