#ifndef TOOLS_DEVSIM_SIMDEVICE_H
#define TOOLS_DEVSIM_SIMDEVICE_H

#include "tools/devsim/canvas.h"

#include <QByteArray>

#include <array>
#include <cstdint>

// The instrument behind the registers: its display memory (a 128x64 bitmap on
// the graphic models 0 and 2, two 16-byte text lines on the text model 1), its
// lamp byte and what it does with a key.
//
// By default it is a living instrument. The graphic models show a menu (Process
// values, Trend, Alarm, Device info) whose cursor the up and down keys move; ENT
// opens the chosen page, ESC goes back; the process page shows changing values
// with a bar graph (left and right pick the quantity). On "Ruvex 3" the left lamp
// shows the link (green on while requests come in, blinking for a while after a
// key, red after a key word with a bad check byte) and the right lamp the alarm
// (green: none, red blinking: raised, red steady: acknowledged); ENT on the alarm
// page raises, acknowledges and clears it. The text model shows a temperature
// that follows a setpoint; the digit keys enter a new setpoint, ENT takes it, E
// drops it, up and down step it, the dash key changes its sign, # switches the
// first line between temperature and output.
//
// With fixed content it serves exactly the bytes it was given and never changes
// them; keys are still accepted (and reported by the slave).
//
// Time is passed in by the caller as milliseconds since the device started, so
// the behaviour is a function of the calls alone.
class SimDevice
{
public:
    static constexpr int kDisplayBytes = Canvas::kBytes;
    static constexpr int kTextBytes = 32;

    // Key codes of the arrow-key models.
    enum ArrowKey : int { KeyLeft = 1, KeyDown = 2, KeyRight = 3, KeyUp = 4, KeyEnt = 13, KeyEsc = 27 };
    // Key codes of the keypad model (digits are 0 to 9).
    enum PadKey : int { PadE = 10, PadDash = 11, PadUp = 12, PadDown = 13, PadEnt = 14, PadHash = 15 };

    enum class Page { Menu, Process, Trend, Alarm, Info, Service };
    enum class Alarm { None, Raised, Acknowledged };

    SimDevice(int type, int unit);

    int type() const { return deviceType; }

    // Fixed content: frame (1024 bytes) and text (32 bytes) may be empty, which
    // stands for all zero.
    void setFixedContent(const QByteArray& frame, const QByteArray& text, uint8_t lamps);
    bool isFixed() const { return fixed; }

    // Bring the display memory or the text lines up to date for time nowMs.
    void refreshDisplay(qint64 nowMs);
    void refreshText(qint64 nowMs);
    const uint8_t* display() const { return canvas.bytes(); }
    const uint8_t* text() const { return textLines.data(); }

    // The lamp byte: bits 0-1 and 2-3 the green and red element of the left
    // lamp, bits 4-5 and 6-7 those of the right lamp; 0 off, 1 on, 2 blinking,
    // 3 on. Always 0 on the models without lamps.
    uint8_t lampByte(qint64 nowMs) const;

    void keyPressed(int key, qint64 nowMs);
    void badKeyReceived(qint64 nowMs);
    void requestReceived(qint64 nowMs);

    // For tests.
    Page page() const { return currentPage; }
    int menuCursor() const { return cursor; }
    Alarm alarm() const { return alarmState; }
    int setpointTenths() const { return setpoint; }

private:
    void graphicKey(int key);
    void textKey(int key);
    void drawTitle(const QByteArray& title, qint64 nowMs);
    void drawMenu(qint64 nowMs);
    void drawProcess(qint64 nowMs);
    void drawTrend(qint64 nowMs);
    void drawAlarm(qint64 nowMs);
    void drawInfo(qint64 nowMs);
    void drawService(qint64 nowMs);
    void advanceTemperature(qint64 nowMs);
    QByteArray modelName() const;

    int deviceType;
    int unitAddress;
    bool fixed = false;
    uint8_t fixedLamps = 0;
    Canvas canvas;
    std::array<uint8_t, kTextBytes> textLines{};

    Page currentPage = Page::Menu;
    int cursor = 0;
    int barQuantity = 0;
    Alarm alarmState = Alarm::None;
    quint64 requests = 0;
    quint64 keys = 0;
    quint64 badKeys = 0;
    qint64 lastRequestMs = -1;
    qint64 lastKeyMs = -1;
    qint64 lastBadKeyMs = -1;

    // Text model: setpoint and temperature in tenths of a degree.
    int setpoint = 750;
    double temperature = 215.0;
    qint64 temperatureMs = 0;
    bool editing = false;
    bool editNegative = false;
    QByteArray editDigits;
    bool showOutput = false;
};

#endif // TOOLS_DEVSIM_SIMDEVICE_H
