#include "panel/scrwidget.h"

#include "panel/framelock.h"
#include "panel/keymap.h"

#include <QBrush>
#include <QFont>
#include <QInputDialog>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QPointF>
#include <QRectF>
#include <QTextCodec>

#include <cmath>
#include <cstring>
#include <mutex>

namespace {

const char kPictureRuvex[] = ":/images/ScreenR3.png";
const char kPictureRuvexService[] = ":/images/ScreenR3s.png";
// "ScreenКХ2.png" with the Cyrillic capitals Ka and Ha.
const char kPictureKx2[] = ":/images/Screen\u041a\u04252.png";
const char kPictureKx3[] = ":/images/ScreenKX3.PNG";

// The graphic display, 128x64 pixels, fills a field of 256x192 widget pixels:
// each display pixel is a block 2 wide and 3 high.
constexpr int kDisplayColumns = 128;
constexpr int kDisplayRows = 64;
constexpr int kFieldWidth = 2 * kDisplayColumns;
constexpr int kFieldHeight = 3 * kDisplayRows;
// Display field origins of the graphic models.
const QPoint kOriginRuvex(41, 60);
const QPoint kOriginKx3(84, 54);

// Lamp spots of the "Ruvex 3".
const QRectF kLeftLamp(457, 22, 8, 8);
const QRectF kRightLamp(550, 22, 8, 8);

// States 1 and 3 are on, 2 blinks with the phase, 0 is off.
bool lit(uint8_t state, int phase)
{
    return state == 1 || state == 3 || (state == 2 && phase == 1);
}

QColor lampColor(uint8_t green, uint8_t red, int phase)
{
    const bool g = lit(green, phase);
    const bool r = lit(red, phase);
    if (g && r)
        return QColor(255, 255, 0);
    if (g)
        return QColor(0, 255, 0);
    if (r)
        return QColor(255, 0, 0);
    return QColor(0, 0, 0);
}

} // namespace

QString decodeLine(const uint8_t* line)
{
    char bytes[16];
    int length = 16;
    for (int i = 0; i < 16; ++i) {
        if (line[i] == 0) {
            length = i;
            break;
        }
        // The device sends 0xBF for the degree sign, which is 0xB0 in Windows-1251.
        bytes[i] = static_cast<char>(line[i] == 0xBF ? 0xB0 : line[i]);
    }
    static QTextCodec* const codec = QTextCodec::codecForName("CP1251");
    if (!codec)
        return QString::fromLatin1(bytes, length);
    return codec->toUnicode(bytes, length);
}

ScrWidget::ScrWidget(QWidget* parent)
    : QWidget(parent), displayBitmap(kDisplayColumns, kDisplayRows, QImage::Format_MonoLSB),
      accessCode(AccessCode::fromSettings())
{
    displayBitmap.setColorTable({qRgba(0, 0, 0, 0), qRgb(0, 0, 0)});
    displayBitmap.fill(0);
    installPicture(QString::fromUtf8(kPictureRuvex));
    show();
}

ScrWidget::~ScrWidget() = default;

QString ScrWidget::pictureForType(int td) const
{
    switch (td) {
    case 1:
        return QString::fromUtf8(kPictureKx2);
    case 2:
        return QString::fromUtf8(kPictureKx3);
    default:
        return QString::fromUtf8(serviceMode ? kPictureRuvexService : kPictureRuvex);
    }
}

void ScrWidget::installPicture(const QString& path)
{
    // A failed load leaves a null image: the panel then shows no picture.
    background.load(path);
    panelPalette.setBrush(QPalette::All, backgroundRole(), QBrush(background));
    setPalette(panelPalette);
    setAutoFillBackground(true);
}

void ScrWidget::getDeviceType(int td)
{
    deviceType = td;
    installPicture(pictureForType(td));
}

void ScrWidget::displayView(uint8_t* scr_data, uint8_t* ledstate)
{
    {
        // The worker fills its buffers under this lock; copy under it too, so a
        // frame is never read while the worker writes the next one.
        std::lock_guard<std::mutex> lock(frameBufferLock());
        if (ledstate) {
            const uint8_t b = *ledstate;
            led[0] = b & 0x03;
            led[1] = (b >> 2) & 0x03;
            led[2] = (b >> 4) & 0x03;
            led[3] = (b >> 6) & 0x03;
        }
        if (scr_data) {
            // The text model announces only its 32 bytes.
            const size_t n = deviceType == 1 ? kTextBytes : kBitmapBytes;
            std::memcpy(frameCopy, scr_data, n);
            std::memset(frameCopy + n, 0, sizeof frameCopy - n);
            screen = frameCopy;
        } else {
            screen = nullptr;
        }
    }
    if (screen)
        updateDisplayBitmap();
    update();
}

void ScrWidget::updateDisplayBitmap()
{
    // Frame byte k holds column k / 8, rows 8 * (k % 8) to 8 * (k % 8) + 7,
    // least significant bit on top. In the image (least significant bit first)
    // column c is bit c % 8 of byte c / 8 of each row.
    displayBitmap.fill(0);
    uchar* const bits = displayBitmap.bits();
    const int stride = displayBitmap.bytesPerLine();
    const uint8_t* byte = frameCopy;
    for (int c = 0; c < kDisplayColumns; ++c) {
        const uchar columnBit = uchar(1u << (c % 8));
        uchar* const column = bits + c / 8;
        for (int group = 0; group < kDisplayRows / 8; ++group, ++byte) {
            unsigned bitsLeft = *byte;
            for (int r = 8 * group; bitsLeft; bitsLeft >>= 1, ++r) {
                if (bitsLeft & 1)
                    column[r * stride] |= columnBit;
            }
        }
    }
}

void ScrWidget::paintEvent(QPaintEvent*)
{
    // The picture is already filled in behind the widget (automatic background).
    QPainter painter(this);
    if (!screen)
        return;

    if (deviceType == 1) {
        painter.setFont(QFont(QStringLiteral("Courier New"), 16, QFont::Bold, false));
        painter.drawText(QPointF(472.0, 80.0), decodeLine(screen));
        painter.drawText(QPointF(472.0, 105.0), decodeLine(screen + 16));
        return;
    }

    // The picture is already behind the field (automatic background); the
    // image's clear pixels let it show, its dark pixels are drawn black.
    const QPoint origin = deviceType == 2 ? kOriginKx3 : kOriginRuvex;
    painter.drawImage(QRect(origin, QSize(kFieldWidth, kFieldHeight)), displayBitmap);

    if (deviceType != 0)
        return;
    // The lamp discs are outlined by a black pen 1 pixel wide.
    painter.setPen(QPen(QBrush(Qt::black, Qt::SolidPattern), 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    blinkPhase = 1 - blinkPhase;
    ledColor1 = lampColor(led[0], led[1], blinkPhase);
    ledColor2 = lampColor(led[2], led[3], blinkPhase);
    painter.setBrush(QBrush(ledColor1, Qt::SolidPattern));
    painter.drawEllipse(kLeftLamp);
    painter.setBrush(QBrush(ledColor2, Qt::SolidPattern));
    painter.drawEllipse(kRightLamp);
}

void ScrWidget::mousePressEvent(QMouseEvent* event)
{
    // The press stays here whatever its position.
    event->accept();
    if (!(event->buttons() & Qt::LeftButton))
        return;

    // Nearest pixel, halves rounded up.
    const int x = static_cast<int>(std::floor(event->localPos().x() + 0.5));
    const int y = static_cast<int>(std::floor(event->localPos().y() + 0.5));

    const int cell = keyCellAt(keyMapFor(deviceType), x, y);
    if (cell == kNoKey)
        return;
    if (cell == kPromptKey) {
        runServicePrompt();
        return;
    }
    if (cell & kServiceKeyFlag) {
        if (serviceMode)
            emit pressKey(static_cast<uint16_t>(cell & ~kServiceKeyFlag));
        return;
    }
    emit pressKey(static_cast<uint16_t>(cell));
}

void ScrWidget::runServicePrompt()
{
    bool ok = false;
    const QString entry = QInputDialog::getText(this, QString(), QStringLiteral(":"), QLineEdit::Password, QString(),
                                                &ok, Qt::WindowFlags(), Qt::ImhNone);
    // The whole entry as typed, case significant; a rejected entry changes
    // nothing and is not reported.
    if (!ok || !accessCode.matches(entry))
        return;
    serviceMode = true;
    installPicture(QString::fromUtf8(kPictureRuvexService));
}
