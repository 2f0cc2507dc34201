#ifndef TOOLS_DEVSIM_OPTIONS_H
#define TOOLS_DEVSIM_OPTIONS_H

#include "tools/devsim/faultschedule.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

// An address to listen on: [ADDR:]PORT, the address 127.0.0.1 when left out.
struct Endpoint
{
    QHostAddress address;
    quint16 port = 0;
};

// The command line of devsim (see tools/devsim/README.md).
struct DevsimOptions
{
    int type = 0;
    int unit = 1;
    QList<Endpoint> tcp;
    QList<Endpoint> udp;
    QString serialPath;
    int baud = 9600;
    bool pty = false;
    QString framePath;
    bool hasText = false;
    QByteArray text; // 32 bytes: the two lines, each padded with zero bytes
    int lamps = -1;  // -1: not given
    FaultSchedule faults;
    bool log = false;
    bool help = false;

    bool fixedContent() const { return !framePath.isEmpty() || hasText || lamps >= 0; }
};

// Parses the arguments after the program name, taken as the raw bytes the
// program was given (the text lines are bytes, not characters). Returns false
// with a one-line message in *error for anything wrong.
bool parseOptions(const QList<QByteArray>& args, DevsimOptions* options, QString* error);

// A text line from the command line as display bytes: the bytes as given, with
// the escapes \xNN (one byte in hex) and \\ (a backslash), at most 16 bytes.
bool parseTextLine(const QByteArray& arg, QByteArray* line, QString* error);

bool parseEndpoint(const QString& text, Endpoint* endpoint, QString* error);

QString usage();

#endif // TOOLS_DEVSIM_OPTIONS_H
