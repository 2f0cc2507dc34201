/*
 * Simulates the instrument behind the registers: key presses, request and bad-key reports change
 * its state, and refreshDisplay or refreshText turns that state and the caller's time into display
 * bytes, text lines and a lamp byte. The graphic models draw one page at a time onto a Canvas,
 * while the text model keeps a lagging temperature that follows a setpoint. Process values are
 * pure functions of time (sine waves plus jitter derived from the time slot), so equal call
 * sequences always give equal bytes. Fixed content bypasses all of this: keys are still counted,
 * but the pages, the text and the lamps stay as they were set.
 */
#include "tools/devsim/simdevice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr double kPi = 3.14159265358979323846;

double wave(qint64 ms, double periodSeconds)
{
    // One full sine cycle per period; e.g. ms = 10000 with a 40 s period gives sin(pi/2) = 1.
    return std::sin(2.0 * kPi * double(ms) / (periodSeconds * 1000.0));
}

// Repeatable jitter in [-1, 1] for a time slot, so that the values look measured
// without making the device depend on anything but the time it is given.
double jitter(qint64 slot)
{
    // Mixes the slot's bits with multiplies and xor-shifts so neighbouring slots give unrelated
    // values; h % 2001 lies in 0..2000, so e.g. 1500 maps to 0.5.
    auto h = quint32(slot) * 2654435761u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return double(h % 2001u) / 1000.0 - 1.0;
}

// The three process quantities of the graphic models, in their units.
double processTemperature(qint64 ms)
{
    // Ranges 72 ± 7.7 degrees, inside the 62 to 82 band the trend page plots; the jitter changes
    // every 250 ms.
    return 72.0 + 6.0 * wave(ms, 40.0) + 1.5 * wave(ms, 7.3) + 0.2 * jitter(ms / 250);
}

double processPressure(qint64 ms)
{
    // The slot offsets (+7, +13) keep the three quantities from jittering in step.
    return 4.2 + 0.35 * wave(ms, 23.0) + 0.02 * jitter(ms / 250 + 7);
}

double processFlow(qint64 ms)
{
    return 12.5 + 2.5 * wave(ms, 17.0) + 0.1 * jitter(ms / 250 + 13);
}

struct Quantity
{
    const char* label;
    const char* format;
    const char* unit;
    double max;
    // Maps time in ms to the quantity; drawProcess and the bar graph both call it with the same
    // time, so the number and the bar agree.
    double (*value)(qint64);
};

const Quantity kQuantities[3] = {
    {"Temp ", "%6.1f",
     " \xB0"
     "C",
     100.0, processTemperature},
    {"Press", "%6.2f", " bar", 6.0, processPressure},
    {"Flow ", "%6.1f", " m3/h", 20.0, processFlow},
};

const char* const kMenu[] = {"Process values", "Trend", "Alarm", "Device info"};
constexpr int kMenuItems = 4;

QByteArray format(const char* fmt, double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, fmt, value);
    return QByteArray(buffer);
}

QByteArray clock(qint64 ms)
{
    const qint64 s = ms / 1000;
    char buffer[32];
    // Hours wrap at 100 to stay two digits; e.g. 3723000 ms gives 01:02:03.
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", s / 3600 % 100, s / 60 % 60, s % 60);
    return QByteArray(buffer);
}

bool blinkOn(qint64 ms)
{
    // 500 ms on, 500 ms off.
    return (ms / 500) % 2 == 0;
}

} // namespace

SimDevice::SimDevice(int type, int unit) : deviceType(type), unitAddress(unit)
{
    // Both are called so the memory of whichever model this is has content before the first
    // request; the other call returns early.
    refreshDisplay(0);
    refreshText(0);
}

void SimDevice::setFixedContent(const QByteArray& frame, const QByteArray& text, uint8_t lamps)
{
    fixed = true;
    fixedLamps = lamps;
    canvas.clear();
    // Byte i fills column i / 8, rows (i % 8) * 8 to +7, bit 0 at the top; e.g. byte 9 is column
    // 1, rows 8 to 15. Bytes past kDisplayBytes are ignored, and a short frame leaves the rest
    // blank.
    for (int i = 0; i < frame.size() && i < kDisplayBytes; ++i)
        for (int bit = 0; bit < 8; ++bit)
            canvas.setPixel(i / 8, (i % 8) * 8 + bit, (uint8_t(frame[i]) >> bit) & 1);
    // Zero first so a short or empty text leaves the remaining bytes zero.
    textLines.fill(0);
    std::copy_n(text.constData(), std::min<int>(text.size(), kTextBytes), textLines.begin());
}

QByteArray SimDevice::modelName() const
{
    return deviceType == 2 ? QByteArrayLiteral("KRAVO-KX3") : QByteArrayLiteral("RUVEX 3");
}

void SimDevice::requestReceived(qint64 nowMs)
{
    ++requests;
    lastRequestMs = nowMs;
}

void SimDevice::badKeyReceived(qint64 nowMs)
{
    ++badKeys;
    lastBadKeyMs = nowMs;
}

void SimDevice::keyPressed(int key, qint64 nowMs)
{
    ++keys;
    lastKeyMs = nowMs;
    // Counters and times above are still updated for fixed content, so the lamp and service counts
    // see the key.
    if (fixed)
        return;
    if (deviceType == 1) {
        // Brings the temperature up to now under the old setpoint before the key can change it, so
        // a new setpoint only acts from this moment.
        advanceTemperature(nowMs);
        textKey(key);
    } else {
        graphicKey(key);
    }
}

void SimDevice::graphicKey(int key)
{
    if (key == KeyEsc) {
        currentPage = Page::Menu;
        return;
    }
    // The service keys exist on "Ruvex 3" only.
    if (deviceType == 0 && key == 28) {
        currentPage = Page::Service;
        return;
    }
    switch (currentPage) {
    case Page::Menu:
        if (key == KeyUp)
            cursor = (cursor + kMenuItems - 1) % kMenuItems;
        else if (key == KeyDown)
            cursor = (cursor + 1) % kMenuItems;
        else if (key == KeyEnt || key == KeyRight)
            currentPage = std::array<Page, kMenuItems>{Page::Process, Page::Trend, Page::Alarm, Page::Info}[cursor];
        break;
    case Page::Process:
        if (key == KeyRight || key == KeyDown)
            barQuantity = (barQuantity + 1) % 3;
        else if (key == KeyLeft || key == KeyUp)
            barQuantity = (barQuantity + 2) % 3;
        break;
    case Page::Alarm:
        if (key == KeyEnt)
            alarmState = alarmState == Alarm::None     ? Alarm::Raised
                         : alarmState == Alarm::Raised ? Alarm::Acknowledged
                                                       : Alarm::None;
        break;
    case Page::Service:
        // Resets only the counters; the last-event times that drive the lamps stay.
        if (key == 29) {
            requests = 0;
            keys = 0;
            badKeys = 0;
        }
        break;
    case Page::Trend:
    case Page::Info:
        if (key == KeyLeft)
            currentPage = Page::Menu;
        break;
    }
}

void SimDevice::textKey(int key)
{
    if (key >= 0 && key <= 9) {
        if (!editing) {
            editing = true;
            editNegative = false;
            editDigits.clear();
        }
        // At most three digits are kept; further digits are dropped silently.
        if (editDigits.size() < 3)
            editDigits.append(char('0' + key));
        return;
    }
    switch (key) {
    case PadDash:
        if (!editing) {
            editing = true;
            editDigits.clear();
            editNegative = true;
        } else {
            // A dash while editing only flips the sign; the digits entered so far stay.
            editNegative = !editNegative;
        }
        break;
    case PadEnt:
        if (editing && !editDigits.isEmpty()) {
            const int whole = editDigits.toInt();
            // Digits are whole degrees and the setpoint is in tenths; e.g. "-", "6", "0", ENT
            // gives -600, clamped to -500, and "999" gives 9990, clamped to 1500. ENT with no
            // digits keeps the old setpoint.
            setpoint = std::clamp(editNegative ? -whole * 10 : whole * 10, -500, 1500);
        }
        editing = false;
        break;
    case PadE:
        editing = false;
        break;
    case PadUp:
        // Steps of 5 tenths, i.e. 0.5 degree, only while not editing.
        if (!editing)
            setpoint = std::min(setpoint + 5, 1500);
        break;
    case PadDown:
        if (!editing)
            setpoint = std::max(setpoint - 5, -500);
        break;
    case PadHash:
        showOutput = !showOutput;
        break;
    default:
        break;
    }
}

uint8_t SimDevice::lampByte(qint64 nowMs) const
{
    if (fixed)
        return fixedLamps;
    if (deviceType != 0)
        return 0;
    // Left lamp: the link.
    int linkGreen = 0;
    // A key within 3 s wins over a request within 2 s, so the green element blinks after a key
    // even while requests keep coming. A time of -1 means the event never happened.
    if (lastKeyMs >= 0 && nowMs - lastKeyMs < 3000)
        linkGreen = 2;
    else if (lastRequestMs >= 0 && nowMs - lastRequestMs < 2000)
        linkGreen = 1;
    const int linkRed = lastBadKeyMs >= 0 && nowMs - lastBadKeyMs < 5000 ? 3 : 0;
    // Right lamp: the alarm.
    int alarmGreen = 0;
    int alarmRed = 0;
    switch (alarmState) {
    case Alarm::None:
        alarmGreen = 1;
        break;
    case Alarm::Raised:
        alarmRed = 2;
        break;
    case Alarm::Acknowledged:
        alarmRed = 3;
        break;
    }
    // E.g. recent requests, no bad key and no alarm give 1 | 1 << 4 = 0x11.
    return uint8_t(linkGreen | linkRed << 2 | alarmGreen << 4 | alarmRed << 6);
}

// ---- graphic models

void SimDevice::refreshDisplay(qint64 nowMs)
{
    if (fixed || deviceType == 1)
        return;
    // Each page draws onto a blank canvas, so nothing of the previous page remains.
    canvas.clear();
    switch (currentPage) {
    case Page::Menu:
        drawMenu(nowMs);
        break;
    case Page::Process:
        drawProcess(nowMs);
        break;
    case Page::Trend:
        drawTrend(nowMs);
        break;
    case Page::Alarm:
        drawAlarm(nowMs);
        break;
    case Page::Info:
        drawInfo(nowMs);
        break;
    case Page::Service:
        drawService(nowMs);
        break;
    }
}

// The inverted title bar on the top row: the page title on the left, the alarm
// mark and the running time on the right.
void SimDevice::drawTitle(const QByteArray& title, qint64 nowMs)
{
    canvas.text(2, 1, title);
    // Drops the "hh:" part of the clock.
    const QByteArray time = clock(nowMs).mid(3); // mm:ss
    canvas.text(Canvas::kWidth - 1 - time.size() * Canvas::kCharWidth, 1, time);
    // Raised blinks the mark, Acknowledged shows it steadily, None hides it.
    if (alarmState == Alarm::Raised ? blinkOn(nowMs) : alarmState == Alarm::Acknowledged)
        canvas.text(Canvas::kWidth - 1 - (time.size() + 2) * Canvas::kCharWidth, 1, "!");
    // Inverted last so the text drawn above comes out light on the dark bar.
    canvas.invertRect(0, 0, Canvas::kWidth, 9);
}

void SimDevice::drawMenu(qint64 nowMs)
{
    drawTitle(modelName(), nowMs);
    for (int i = 0; i < kMenuItems; ++i) {
        // Rows at y = 12, 22, 32, 42; the cursor row is inverted across the full width.
        const int y = 12 + i * 10;
        canvas.text(10, y, kMenu[i]);
        if (i == cursor) {
            canvas.text(3, y, ">");
            canvas.invertRect(0, y - 1, Canvas::kWidth, 9);
        }
    }
    canvas.line(0, 53, Canvas::kWidth - 1, 53);
    canvas.text(4, 56, "UP/DN move  ENT open");
}

void SimDevice::drawProcess(qint64 nowMs)
{
    drawTitle("PROCESS", nowMs);
    for (int i = 0; i < 3; ++i) {
        const Quantity& q = kQuantities[i];
        const int y = 12 + i * 9;
        int x = canvas.text(8, y, q.label);
        // canvas.text returns an x that the next piece starts from, so label, number and unit
        // follow each other.
        x = canvas.text(x, y, format(q.format, q.value(nowMs)));
        canvas.text(x, y, q.unit);
        if (i == barQuantity)
            canvas.text(1, y, ">");
    }
    // Bar graph of the chosen quantity: a frame with a 10 % scale under it.
    const Quantity& q = kQuantities[barQuantity];
    const double fraction = std::clamp(q.value(nowMs) / q.max, 0.0, 1.0);
    constexpr int x0 = 4, y0 = 41, w = 120, h = 9;
    canvas.frameRect(x0, y0, w, h);
    // The fill sits 2 pixels inside the frame; e.g. a temperature of 72 of 100 fills lround(116 *
    // 0.72) = 84 pixels.
    canvas.fillRect(x0 + 2, y0 + 2, int(std::lround((w - 4) * fraction)), h - 4);
    for (int i = 0; i <= 10; ++i) {
        const int x = x0 + int(std::lround((w - 1) * i / 10.0));
        // Eleven ticks spread over the frame's width, long ones at 0, 50 and 100 %.
        canvas.line(x, y0 + h, x, y0 + h + (i % 5 == 0 ? 3 : 1));
    }
    canvas.text(x0, 55, "0");
    // 100 and 20 print as "100" and "20", 6 as "6.0".
    const QByteArray max = format(q.max >= 10 ? "%.0f" : "%.1f", q.max);
    canvas.text(x0 + w - max.size() * Canvas::kCharWidth + 1, 55, max);
}

void SimDevice::drawTrend(qint64 nowMs)
{
    drawTitle("TREND Temp", nowMs);
    // 100 s of temperature, one column per second, scaled 62 to 82 degrees.
    constexpr int left = 20, right = Canvas::kWidth - 1, top = 11, bottom = 54;
    constexpr double low = 62.0, high = 82.0;
    canvas.text(0, top, "82");
    canvas.text(0, bottom - 7, "62");
    canvas.line(left - 1, top, left - 1, bottom);
    canvas.line(left - 1, bottom, right, bottom);
    for (int y = top; y < bottom; y += 4)
        canvas.setPixel(left - 2, y);
    int prevX = -1;
    int prevY = 0;
    for (int x = left; x <= right; ++x) {
        // Before the device started the process ran all the same.
        const qint64 t = nowMs - qint64(right - x) * 1000;
        const double v = std::clamp((processTemperature(t) - low) / (high - low), 0.0, 1.0);
        // Row 53 is the low end and 11 the high end; e.g. 72 degrees gives v = 0.5 and y = 53 - 21
        // = 32.
        const int y = bottom - 1 - int(std::lround(v * (bottom - 1 - top)));
        // The first column gets a single pixel and later ones a line from the previous point, so
        // steep changes stay joined.
        if (prevX >= 0)
            canvas.line(prevX, prevY, x, y);
        else
            canvas.setPixel(x, y);
        prevX = x;
        prevY = y;
    }
    canvas.text(left, 56, "-100s");
    canvas.text(right - 3 * Canvas::kCharWidth + 2, 56, "now");
}

void SimDevice::drawAlarm(qint64 nowMs)
{
    drawTitle("ALARM", nowMs);
    const char* state = alarmState == Alarm::None ? "none" : alarmState == Alarm::Raised ? "RAISED" : "acknowledged";
    int x = canvas.text(4, 13, "State: ");
    canvas.text(x, 13, state);
    if (alarmState != Alarm::None) {
        canvas.frameRect(4, 24, 120, 13);
        canvas.text(16, 27, "HIGH TEMPERATURE");
        // Acknowledged inverts the box steadily, Raised blinks it.
        if (alarmState == Alarm::Acknowledged || blinkOn(nowMs))
            canvas.invertRect(5, 25, 118, 11);
    }
    const char* hint = alarmState == Alarm::None     ? "ENT raise"
                       : alarmState == Alarm::Raised ? "ENT acknowledge"
                                                     : "ENT clear";
    canvas.line(0, 53, Canvas::kWidth - 1, 53);
    x = canvas.text(4, 56, hint);
    canvas.text(Canvas::kWidth - 4 * Canvas::kCharWidth - 2, 56, "ESC");
}

void SimDevice::drawInfo(qint64 nowMs)
{
    drawTitle("DEVICE INFO", nowMs);
    auto row = [this](int y, const char* label, const QByteArray& value) {
        canvas.text(4, y, label);
        // Values are right-aligned 4 pixels from the edge whatever their length.
        canvas.text(Canvas::kWidth - 4 - value.size() * Canvas::kCharWidth, y, value);
    };
    row(12, "Model", modelName());
    row(21, "Unit", QByteArray::number(unitAddress));
    row(30, "Firmware", "2.4.1");
    row(39, "Uptime", clock(nowMs));
    row(48, "Requests", QByteArray::number(requests));
    row(57, "Keys", QByteArray::number(keys));
}

void SimDevice::drawService(qint64 nowMs)
{
    drawTitle("SERVICE", nowMs);
    auto row = [this](int y, const char* label, quint64 value) {
        canvas.text(4, y, label);
        const QByteArray text = QByteArray::number(value);
        canvas.text(Canvas::kWidth - 4 - text.size() * Canvas::kCharWidth, y, text);
    };
    row(13, "Requests", requests);
    row(23, "Keys", keys);
    row(33, "Bad key words", badKeys);
    canvas.line(0, 53, Canvas::kWidth - 1, 53);
    canvas.text(4, 56, "P reset   ESC back");
}

// ---- text model

void SimDevice::advanceTemperature(qint64 nowMs)
{
    // A first-order lag towards the setpoint with a 20 s time constant.
    const qint64 dt = std::max<qint64>(0, nowMs - temperatureMs);
    temperatureMs = nowMs;
    // The exact exponential step makes the result independent of how often it is called; e.g. 215
    // towards 750 over dt = 20 s gains 535 * 0.632, reaching about 553. A time earlier than the
    // last one gives dt = 0 and no change.
    temperature += (setpoint - temperature) * (1.0 - std::exp(-double(dt) / 20000.0));
}

void SimDevice::refreshText(qint64 nowMs)
{
    if (fixed || deviceType != 1)
        return;
    advanceTemperature(nowMs);
    // What the sensor shows: the lagging value with a little ripple.
    const double shown = (temperature + 3.0 * wave(nowMs, 9.0) + 0.5 * jitter(nowMs / 500)) / 10.0;
    // E.g. setpoint 750 and temperature 215 give 40 + 267.5, clamped to 100.
    const double output = std::clamp(40.0 + (setpoint - temperature) * 0.5, 0.0, 100.0);

    QByteArray first = showOutput ? QByteArray("OUT=") + format("%5.1f", output) + "%"
                                  : QByteArray("T=") + format("%6.1f", shown) +
                                        "\xBF"
                                        "C";
    QByteArray second;
    if (editing)
        second = QByteArray("SP>") + (editNegative ? "-" : "") + editDigits + "_";
    else
        second = QByteArray("SP=") + format("%6.1f", setpoint / 10.0) +
                 "\xBF"
                 "C";

    // Spaces, not zeros as in fixed content, pad the lines; each line is cut at 16 bytes, the
    // second starting at byte 16.
    textLines.fill(' ');
    std::copy_n(first.constData(), std::min<int>(first.size(), 16), textLines.begin());
    std::copy_n(second.constData(), std::min<int>(second.size(), 16), textLines.begin() + 16);
}
