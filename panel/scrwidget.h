#ifndef PANEL_SCRWIDGET_H
#define PANEL_SCRWIDGET_H

#include <QColor>
#include <QImage>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <cstdint>

#include "panel/accesscode.h"

class QMouseEvent;
class QPaintEvent;

// The front panel of the selected device model: the model's picture as the
// widget's background, the live display drawn into the picture's display window
// (a 128x64 bitmap as 2x3-pixel blocks, or two text lines), the two bi-colour
// lamps of the "Ruvex 3", and the keys: a left-button press on a key emits
// pressKey with that key's code for the current model.
//
// Frames arrive from the poll worker as pointers into the worker's buffers. The
// widget copies each announced frame and lamp byte into its own storage while it
// holds frameBufferLock() (the worker holds the same lock while it fills a
// buffer), and paints only its copy.
class ScrWidget : public QWidget
{
    Q_OBJECT

public:
    // Frame sizes: a 128x64 one-bit bitmap, or two text lines of 16 bytes.
    static constexpr int kBitmapBytes = 1024;
    static constexpr int kTextBytes = 32;

    explicit ScrWidget(QWidget* parent = nullptr);
    ~ScrWidget() override;

signals:
    // A key of the panel was clicked; the result is always 0 and nobody reads it.
    int pressKey(uint16_t key);

public slots:
    // Choose the device model: 0 "Ruvex 3", 1 "KRAVO-KX2", 2 "KRAVO-KX3"; any
    // other value is drawn and hit-tested like 0 but without lamps.
    void getDeviceType(int td);
    // Take a new frame (1024 bitmap bytes, or 32 text bytes on the text model)
    // and, when ledstate is not null, the lamp byte it points at.
    void displayView(uint8_t* scr_data, uint8_t* ledstate);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void installPicture(const QString& path);
    QString pictureForType(int td) const;
    void runServicePrompt();
    void updateDisplayBitmap();

    int deviceType = 0;
    QPalette panelPalette;
    QImage background;
    // Points at frameCopy once the first frame has arrived; null before that.
    uint8_t* screen = nullptr;
    uint8_t led[4] = {0, 0, 0, 0};
    int blinkPhase = 0;
    QColor ledColor1 = Qt::black;
    QColor ledColor2 = Qt::black;
    bool serviceMode = false;

    // The widget's own copy of the last announced frame.
    uint8_t frameCopy[kBitmapBytes] = {};
    // The same frame as a 128x64 one-bit image, one bit per display pixel:
    // colour 0 is transparent (the picture shows), colour 1 black. Painted
    // scaled by 2 x 3, it gives every dark pixel its 2x3 block.
    QImage displayBitmap;
    AccessCode accessCode;
};

// One 16-byte line of a text frame as shown: the bytes up to the first 0 byte
// (all 16 without one), 0xBF shown as the degree sign like 0xB0, decoded as
// Windows-1251.
QString decodeLine(const uint8_t* line);

#endif // PANEL_SCRWIDGET_H
