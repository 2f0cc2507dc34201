/*
 * Writes each event line's bytes as they are, zero bytes included, then a newline.
 */
#include "tools/devsim/output.h"

#include <cstdio>

void printEvent(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
