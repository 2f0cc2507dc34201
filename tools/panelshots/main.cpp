// Screenshots of the panel widget with a sample frame for each device model,
// for the README:
//
//   panelshots OUTPUT_DIR
//
// writes panel-ruvex3.png, panel-kravo-kx2.png and panel-kravo-kx3.png.

#include "panel/scrwidget.h"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QTextCodec>
#include <QTextStream>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Packs a 128x64 picture into a display frame: byte k is column k / 8, rows
// 8 * (k % 8) to 8 * (k % 8) + 7, least significant bit on top, a set bit dark.
std::vector<uint8_t> packFrame(const QImage& screen)
{
    // Every byte starts at zero, so any pixel not found dark stays light. The image must be at
    // least 128 by 64 pixels for the pixel reads below.
    std::vector<uint8_t> frame(ScrWidget::kBitmapBytes, 0);
    for (int c = 0; c < 128; ++c) {
        for (int r = 0; r < 64; ++r) {
            // Pixels with a grey value below 128 count as dark: the pixel at column 10, row 19
            // sets bit 3 of byte 82 (10 * 8 + 19 / 8).
            if (qGray(screen.pixel(c, r)) < 128)
                frame[c * 8 + r / 8] |= uint8_t(1u << (r % 8));
        }
    }
    return frame;
}

QFont pixelFont(int pixelSize, bool bold)
{
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    // Without anti-aliasing each glyph pixel is pure black or white, so packFrame's threshold
    // keeps the text exactly as drawn.
    f.setStyleStrategy(QFont::NoAntialias);
    return f;
}

// A measurement screen: title bar, the value, the set point and a bar graph.
std::vector<uint8_t> measurementFrame()
{
    QImage img(128, 64, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, false);
    // Text drawn white on this black bar ends up as clear bits, which gives an inverted title.
    p.fillRect(QRect(0, 0, 128, 11), Qt::black);
    p.setPen(Qt::white);
    p.setFont(pixelFont(9, true));
    p.drawText(QRect(3, 0, 122, 11), Qt::AlignVCenter | Qt::AlignLeft, QString::fromUtf8("ИЗМЕРЕНИЕ"));
    p.drawText(QRect(3, 0, 122, 11), Qt::AlignVCenter | Qt::AlignRight, QStringLiteral("K1"));
    p.setPen(Qt::black);
    p.setFont(pixelFont(24, true));
    p.drawText(QRect(0, 12, 104, 28), Qt::AlignVCenter | Qt::AlignRight, QStringLiteral("23.5"));
    p.setFont(pixelFont(11, true));
    p.drawText(QRect(106, 15, 22, 14), Qt::AlignLeft, QString::fromUtf8("°C"));
    p.setFont(pixelFont(9, false));
    p.drawText(QRect(2, 41, 124, 10), Qt::AlignLeft, QString::fromUtf8("Уставка 25.0"));
    p.drawText(QRect(2, 41, 124, 10), Qt::AlignRight, QString::fromUtf8("Реле: ВКЛ"));
    p.drawRect(QRect(2, 53, 123, 9));
    p.fillRect(QRect(4, 55, 88, 6), Qt::black);
    p.end();
    return packFrame(img);
}

// A menu screen with the chosen line shown inverted.
std::vector<uint8_t> menuFrame()
{
    QImage img(128, 64, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setFont(pixelFont(10, true));
    p.setPen(Qt::black);
    p.drawText(QRect(2, 0, 124, 12), Qt::AlignVCenter | Qt::AlignLeft, QString::fromUtf8("МЕНЮ"));
    p.drawText(QRect(2, 0, 124, 12), Qt::AlignVCenter | Qt::AlignRight, QStringLiteral("2/6"));
    p.drawLine(0, 12, 127, 12);
    const QStringList items = {QString::fromUtf8("Уставки"), QString::fromUtf8("Сетевой адрес"),
                               QString::fromUtf8("Калибровка"), QString::fromUtf8("Архив")};
    p.setFont(pixelFont(10, false));
    for (int i = 0; i < items.size(); ++i) {
        const QRect line(0, 15 + i * 12, 128, 12);
        // The second line is shown as chosen, with a black fill and white text. The pen must be
        // set back to black for the other lines, because it carries over between iterations.
        if (i == 1) {
            p.fillRect(line, Qt::black);
            p.setPen(Qt::white);
        } else {
            p.setPen(Qt::black);
        }
        p.drawText(line.adjusted(4, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft, items[i]);
        if (i == 1)
            p.drawText(line.adjusted(4, 0, -4, 0), Qt::AlignVCenter | Qt::AlignRight, QStringLiteral("17"));
    }
    p.end();
    return packFrame(img);
}

// Two 16-byte lines in Windows-1251; the device sends 0xBF for the degree sign.
std::vector<uint8_t> textFrame()
{
    // Lines longer than 16 bytes are cut at 16 below, and shorter ones leave zero bytes at their
    // ends.
    std::vector<uint8_t> frame(ScrWidget::kTextBytes, 0);
    QTextCodec* codec = QTextCodec::codecForName("CP1251");
    const QByteArray line1 = codec->fromUnicode(QString::fromUtf8("Режим 1  Работа"));
    QByteArray line2 = codec->fromUnicode(QString::fromUtf8("t= 23.5 C  P=1.2"));
    // Byte 7 is the space after 23.5, so the degree sign comes just before the C. Windows-1251
    // uses one byte per character, so character and byte positions agree.
    line2[7] = char(0xBF);
    std::memcpy(frame.data(), line1.constData(), size_t(qMin(16, line1.size())));
    std::memcpy(frame.data() + 16, line2.constData(), size_t(qMin(16, line2.size())));
    return frame;
}

bool save(ScrWidget& panel, const QString& dir, const QString& name)
{
    const QString path = QDir(dir).filePath(name);
    // A failed write is reported and returned as false, and the caller goes on with the other
    // shots.
    if (!panel.grab().save(path, "PNG")) {
        QTextStream(stderr) << "cannot write " << path << '\n';
        return false;
    }
    QTextStream(stdout) << path << '\n';
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The offscreen platform is used unless one is already set, so the tool runs without a
    // display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (app.arguments().size() != 2) {
        QTextStream(stderr) << "usage: panelshots OUTPUT_DIR\n";
        return 2;
    }
    const QString dir = app.arguments().at(1);
    QWidget host; // hidden: only the grabs paint the panel
    ScrWidget panel(&host);
    panel.resize(740, 373);

    bool ok = true;
    std::vector<uint8_t> graphic = measurementFrame();
    uint8_t lamps[2] = {0x09, 0}; // left: green on, red blinking (shown yellow)
    // Models 0 and 2 get graphic frames from packFrame, and model 1 gets the text frame. Each shot
    // sets the model before handing over its frame.
    panel.getDeviceType(0);
    panel.displayView(graphic.data(), lamps);
    // save comes first in each && so that every picture is written even after an earlier failure.
    // The exit code is 1 if any write failed.
    ok = save(panel, dir, QStringLiteral("panel-ruvex3.png")) && ok;

    std::vector<uint8_t> text = textFrame();
    panel.getDeviceType(1);
    // No lamp bytes are given for the two KRAVO shots.
    panel.displayView(text.data(), nullptr);
    ok = save(panel, dir, QStringLiteral("panel-kravo-kx2.png")) && ok;

    std::vector<uint8_t> menu = menuFrame();
    panel.getDeviceType(2);
    panel.displayView(menu.data(), nullptr);
    ok = save(panel, dir, QStringLiteral("panel-kravo-kx3.png")) && ok;
    return ok ? 0 : 1;
}
