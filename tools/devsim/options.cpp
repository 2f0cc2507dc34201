/*
 * Turns the raw argument bytes of devsim into a DevsimOptions value, checking each option as it
 * comes and stopping at the first problem with a one-line message in *error. parseOptions walks
 * the list once, handing --tcp and --udp values to parseEndpoint and the two --text lines to
 * parseTextLine. It fills a local copy that reaches *options only when every argument passed and
 * there is something to serve on.
 */
#include "tools/devsim/options.h"

#include <algorithm>
#include <iterator>

namespace {

// The rates a serial line offers through termios.
constexpr int kBaudRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

} // namespace

QString usage()
{
    return QStringLiteral(
        "usage: devsim [--type 0|1|2] [--unit N] [--tcp [ADDR:]PORT] [--udp [ADDR:]PORT]\n"
        "              [--serial PATH [--baud N]] [--pty] [--frame FILE] [--text LINE1 LINE2]\n"
        "              [--lamps 0xNN] [--fault KIND:VALUE]... [--log]\n"
        "A simulated panel device: a Modbus slave over TCP, UDP and RTU (serial or pseudo-terminal).\n"
        "At least one of --tcp, --udp, --serial, --pty is needed. See tools/devsim/README.md.\n");
}

bool parseEndpoint(const QString& text, Endpoint* endpoint, QString* error)
{
    QString host = QStringLiteral("127.0.0.1");
    QString port = text;
    // The last colon is the split, so a bracketed IPv6 host keeps its own colons: "[::1]:502"
    // gives host "[::1]", then "::1", and port "502"; plain "502" has no colon and keeps
    // 127.0.0.1.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        host = text.left(colon);
        port = text.mid(colon + 1);
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
    }
    Endpoint e;
    // Mapped by hand because setAddress below accepts only a numeric address, not a host name.
    if (host == QLatin1String("localhost"))
        host = QStringLiteral("127.0.0.1");
    if (!e.address.setAddress(host)) {
        *error = QStringLiteral("bad address '%1' (an IP address is needed)").arg(host);
        return false;
    }
    int p = 0;
    if (!parseInt(port, 0, 65535, &p)) {
        *error = QStringLiteral("bad port '%1'").arg(port);
        return false;
    }
    e.port = quint16(p);
    *endpoint = e;
    return true;
}

bool parseTextLine(const QByteArray& arg, QByteArray* line, QString* error)
{
    QByteArray bytes;
    for (int i = 0; i < arg.size(); ++i) {
        const char c = arg[i];
        if (c != '\\') {
            bytes.append(c);
            continue;
        }
        if (i + 1 < arg.size() && arg[i + 1] == '\\') {
            bytes.append('\\');
            ++i;
            continue;
        }
        // i + 3 < size makes sure both hex digits exist, so a cut-off "\x1" at the end falls
        // through to the error.
        if (i + 3 < arg.size() && (arg[i + 1] == 'x' || arg[i + 1] == 'X')) {
            const int high = hexDigit(arg[i + 2]);
            const int low = hexDigit(arg[i + 3]);
            if (high >= 0 && low >= 0) {
                // "\x1F" gives high 1 and low 15, one byte 0x1F; i += 3 with the loop's ++i steps
                // past all four escape characters.
                bytes.append(char(high << 4 | low));
                i += 3;
                continue;
            }
        }
        *error = QStringLiteral("bad escape in text line '%1' (use \\xNN or \\\\)").arg(QString::fromLocal8Bit(arg));
        return false;
    }
    // The limit counts decoded bytes, so "\x1F" uses one of the 16, not four.
    if (bytes.size() > 16) {
        *error = QStringLiteral("text line '%1' is longer than 16 bytes").arg(QString::fromLocal8Bit(arg));
        return false;
    }
    *line = bytes;
    return true;
}

bool parseOptions(const QList<QByteArray>& args, DevsimOptions* options, QString* error)
{
    DevsimOptions o;
    int i = 0;
    // The value after option args[i], as text; false when it is missing.
    auto value = [&](QString* out) {
        if (i + 1 >= args.size()) {
            *error = QStringLiteral("%1 needs a value").arg(QString::fromLocal8Bit(args[i]));
            return false;
        }
        *out = QString::fromLocal8Bit(args[++i]);
        return true;
    };
    for (; i < args.size(); ++i) {
        const QByteArray& a = args[i];
        QString v;
        if (a == "--help" || a == "-h") {
            // Only a flag: parsing goes on, so a bad argument after --help still fails, and the
            // check for something to serve on is waived.
            o.help = true;
        } else if (a == "--type") {
            if (!value(&v))
                return false;
            if (!parseInt(v, 0, 2, &o.type)) {
                *error = QStringLiteral("--type must be 0, 1 or 2, not '%1'").arg(v);
                return false;
            }
        } else if (a == "--unit") {
            if (!value(&v))
                return false;
            if (!parseInt(v, 1, 247, &o.unit)) {
                *error = QStringLiteral("--unit must be 1 to 247, not '%1'").arg(v);
                return false;
            }
        } else if (a == "--tcp" || a == "--udp") {
            if (!value(&v))
                return false;
            Endpoint e;
            // The message from parseEndpoint gets the option name in front, as in "--tcp: bad port
            // 'x'".
            if (!parseEndpoint(v, &e, error)) {
                *error = QStringLiteral("%1: %2").arg(QString::fromLatin1(a), *error);
                return false;
            }
            (a == "--tcp" ? o.tcp : o.udp).append(e);
        } else if (a == "--serial") {
            if (!value(&v))
                return false;
            // Refuses an empty path and a second --serial.
            if (v.isEmpty() || !o.serialPath.isEmpty()) {
                *error = QStringLiteral("--serial takes one device path, once");
                return false;
            }
            o.serialPath = v;
        } else if (a == "--baud") {
            if (!value(&v))
                return false;
            // The range only bounds the number; the rate must also be one in kBaudRates.
            if (!parseInt(v, 1, 4000000, &o.baud) ||
                std::find(std::begin(kBaudRates), std::end(kBaudRates), o.baud) == std::end(kBaudRates)) {
                *error = QStringLiteral("--baud must be one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, "
                                        "115200, 230400, 460800, 921600, not '%1'")
                             .arg(v);
                return false;
            }
        } else if (a == "--pty") {
            o.pty = true;
        } else if (a == "--frame") {
            if (!value(&v))
                return false;
            o.framePath = v;
        } else if (a == "--text") {
            // Both lines must follow; i += 2 with the loop's ++i skips them, and a later --text
            // replaces an earlier one.
            if (i + 2 >= args.size()) {
                *error = QStringLiteral("--text needs two lines");
                return false;
            }
            QByteArray first;
            QByteArray second;
            if (!parseTextLine(args[i + 1], &first, error) || !parseTextLine(args[i + 2], &second, error))
                return false;
            i += 2;
            o.hasText = true;
            // Padding each line to 16 zero-filled bytes keeps o.text 32 bytes long, one 16-byte
            // half per line.
            o.text = first.leftJustified(16, '\0') + second.leftJustified(16, '\0');
        } else if (a == "--lamps") {
            if (!value(&v))
                return false;
            if (!parseInt(v, 0, 255, &o.lamps)) {
                *error = QStringLiteral("--lamps must be a byte such as 0x09, not '%1'").arg(v);
                return false;
            }
        } else if (a == "--fault") {
            if (!value(&v))
                return false;
            // Each --fault adds to the same schedule; on failure add's message in *error is
            // returned as it stands.
            if (!o.faults.add(v, error))
                return false;
        } else if (a == "--log") {
            o.log = true;
        } else {
            *error = QStringLiteral("unknown argument '%1'").arg(QString::fromLocal8Bit(a));
            return false;
        }
    }
    if (!o.help && o.tcp.isEmpty() && o.udp.isEmpty() && o.serialPath.isEmpty() && !o.pty) {
        *error = QStringLiteral("nothing to serve on: give --tcp, --udp, --serial or --pty");
        return false;
    }
    *options = o;
    return true;
}
