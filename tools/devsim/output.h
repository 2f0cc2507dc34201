#ifndef TOOLS_DEVSIM_OUTPUT_H
#define TOOLS_DEVSIM_OUTPUT_H

#include <QByteArray>

// Writes one event line to standard output and flushes it at once, so a program
// reading the pipe sees every event as it happens.
void printEvent(const QByteArray& line);

#endif // TOOLS_DEVSIM_OUTPUT_H
