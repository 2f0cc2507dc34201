/*
 * Tests ScrWidget, the panel that shows a device picture chosen by model type, draws either a
 * 128x64 bitmap frame or two text lines, paints two blinking lamps for type 0, turns presses into
 * pressKey codes and opens a password prompt for service mode; AccessCode, which checks that
 * prompt's entry against a salted setting, is tested too. Each display test builds a Panel, picks
 * a model with getDeviceType, hands over a frame with displayView, then grabs the widget with shot
 * and compares it pixel by pixel with an expected image from tiledPicture or pointByPointPaint.
 * PromptDriver answers the modal prompt that a press can open. initTestCase must run first: it
 * moves into a temporary directory and writes the settings file that gives the panel kTestCode.
 */
#include "panel/accesscode.h"
#include "panel/framelock.h"
#include "panel/scrwidget.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QImage>
#include <QInputDialog>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// These types travel through QTest data columns and QFETCH, which need them known to the meta-type
// system.
Q_DECLARE_METATYPE(Qt::MouseButton)
Q_DECLARE_METATYPE(Qt::MouseButtons)
Q_DECLARE_METATYPE(std::vector<uint8_t>)

namespace {

const QString kPictureRuvex = QStringLiteral(":/images/ScreenR3.png");
const QString kPictureRuvexService = QStringLiteral(":/images/ScreenR3s.png");
// Built with fromUtf8 because the resource name holds non-ASCII letters; picturesOpen checks that
// the resource still loads under that name.
const QString kPictureKx2 = QString::fromUtf8(":/images/Screen\u041a\u04252.png");
// The upper-case extension is kept as it is; picturesOpen shows that QImage still loads the file.
const QString kPictureKx3 = QStringLiteral(":/images/ScreenKX3.PNG");

// The code the tests configure in their own settings file.
const QString kTestCode = QStringLiteral("Kx7q");

// Both markers are negative, so they never clash with a real key code; keys compares the signal
// only when the expected key is 0 or more.
constexpr int kNone = -1;   // the press sends nothing
constexpr int kPrompt = -2; // the press opens the service prompt

// The lamp areas are 9x9 squares around each lamp centre, e.g. the left one spans x 457 to 465 and
// y 22 to 30, holding kLeftLamp at (461, 26). Type 0 comparisons skip them because that model
// paints its lamps over the picture.
const QRect kLeftLampArea(457, 22, 9, 9);
const QRect kRightLampArea(550, 22, 9, 9);
const QPoint kLeftLamp(461, 26);
const QPoint kRightLamp(554, 26);

// Top-left corner of the 256x192 display field in widget pixels: type 2 has its own, and every
// other type, including 3 and unknown ones, uses the type 0 corner.
QPoint originOf(int type)
{
    // For example, type 2's byte 0 bit 0 block starts at (84, 54), type 0's at (41, 60).
    return type == 2 ? QPoint(84, 54) : QPoint(41, 60);
}

// What the widget shows with no frame: the picture tiled from the top-left
// corner over the 740x373 widget.
QImage tiledPicture(const QString& path)
{
    // A picture smaller than the widget repeats: a 740x370 picture fills rows 370 to 372 with its
    // rows 0 to 2 again.
    QImage pic(path);
    QImage out(740, 373, QImage::Format_RGB32);
    // Magenta first, so any pixel the brush failed to cover would stand out as a difference.
    out.fill(Qt::magenta);
    QPainter p(&out);
    // A texture brush tiles the image starting at the painter's origin, which is the top-left
    // corner here.
    p.fillRect(out.rect(), QBrush(pic));
    return out;
}

QImage shot(QWidget* w)
{
    // Converting to RGB32 puts the grab in the same format as tiledPicture, so pixel() values
    // compare directly.
    return w->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Pixels where a and b differ, outside the skipped rectangles.
QVector<QPoint> differences(const QImage& a, const QImage& b, const QVector<QRect>& skip = {})
{
    // Walks a's size and reads b at the same places, so both images must be at least that large;
    // the skip list is checked for every differing pixel.
    QVector<QPoint> out;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixel(x, y) == b.pixel(x, y))
                continue;
            bool skipped = false;
            for (const QRect& r : skip)
                skipped = skipped || r.contains(x, y);
            if (!skipped)
                out << QPoint(x, y);
        }
    }
    return out;
}

QString describe(const QVector<QPoint>& points)
{
    // Used only in failure messages: a count and the bounding box of the differing pixels, e.g. "3
    // pixels in (41,60)-(42,62)".
    if (points.isEmpty())
        return QStringLiteral("none");
    // Starting the box at the first point keeps the union from ever including an empty rectangle.
    QRect box(points.first(), QSize(1, 1));
    for (const QPoint& p : points)
        box |= QRect(p, QSize(1, 1));
    return QStringLiteral("%1 pixels in (%2,%3)-(%4,%5)")
        .arg(points.size())
        .arg(box.left())
        .arg(box.top())
        .arg(box.right())
        .arg(box.bottom());
}

QColor rgb(const QImage& img, const QPoint& p)
{
    return QColor(img.pixel(p));
}

// Per-channel test: each of red, green and blue may differ by at most tolerance; alpha is ignored.
// Tolerance 0 means an exact colour match.
bool near(const QColor& a, const QColor& b, int tolerance)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance;
}

QString colorText(const QColor& c)
{
    return QStringLiteral("(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

// A hidden parent: the panel shows itself, but inside a hidden parent it gets
// no paint from the window system, so only the test's grabs paint it (and so
// only they move the blink phase). It also counts presses that reach it.
class Host : public QWidget
{
public:
    // Counts presses that the panel passed up; keys and buttons expect 0, showing the panel
    // accepts every press it receives.
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        ++presses;
        // Hands the event on after counting, so the parent's normal press handling still runs.
        QWidget::mousePressEvent(e);
    }
};

// The host owns the panel as its child and deletes it when the Panel goes out of scope; members
// are destroyed in reverse order, but w is a raw pointer and needs no cleanup of its own.
struct Panel
{
    Host host;
    ScrWidget* w;
    // 740x373 matches the size tiledPicture produces, so grabs and expected images line up pixel
    // for pixel.
    Panel() : w(new ScrWidget(&host)) { w->resize(740, 373); }
};

// sendEvent delivers synchronously: the panel's handler, including any modal prompt loop it opens,
// has finished when press returns.
void press(QWidget* w, const QPointF& pos, Qt::MouseButton button = Qt::LeftButton,
           Qt::MouseButtons buttons = Qt::LeftButton, QEvent::Type type = QEvent::MouseButtonPress)
{
    // The global position is derived from the local one rounded to whole pixels; the local
    // position keeps its fraction, which the keys rows on rounding rely on.
    QMouseEvent e(type, pos, w->mapToGlobal(pos.toPoint()), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

void release(QWidget* w, const QPointF& pos)
{
    // A release with no buttons still held, used to pair the presses of the double-click test.
    QMouseEvent e(QEvent::MouseButtonRelease, pos, w->mapToGlobal(pos.toPoint()), Qt::LeftButton, Qt::NoButton,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// Watches for the service prompt while a press runs its modal loop, and
// answers it: types the entry and confirms or cancels. Without an answer set,
// it cancels every prompt. A watchdog closes a prompt that is still open after
// a generous time, so a fault cannot hang the test.
class PromptDriver : public QObject
{
public:
    // Typed into the prompt's line edit; an empty entry types nothing.
    QString entry;
    bool confirm = false;
    // Number of distinct prompts seen since this driver was built.
    int opened = 0;
    // What the last prompt looked like.
    QString title;
    QString label;
    QLineEdit::EchoMode echo = QLineEdit::Normal;
    QString initialText;
    // Parent of the last prompt; servicePrompt expects the panel itself.
    QWidget* parent = nullptr;
    bool watchdogFired = false;

    PromptDriver()
    {
        // A 5 ms timer keeps firing inside the prompt's own modal event loop, which is what lets
        // the driver answer while press is still blocked.
        timer.setInterval(5);
        connect(&timer, &QTimer::timeout, this, [this] { poll(); });
        timer.start();
    }

private:
    void poll()
    {
        // Only visible QInputDialog windows not yet handled count; a prompt is answered once and
        // then left to close.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QInputDialog*>(top);
            if (!dialog || !dialog->isVisible() || handled.contains(dialog))
                continue;
            // Recorded before answering, so a prompt that later stays open is never typed into
            // twice.
            handled << dialog;
            ++opened;
            title = dialog->windowTitle();
            label = dialog->labelText();
            echo = dialog->textEchoMode();
            initialText = dialog->textValue();
            parent = dialog->parentWidget();
            auto* edit = dialog->findChild<QLineEdit*>();
            auto* box = dialog->findChild<QDialogButtonBox*>();
            // Without its line edit or button box the prompt cannot be answered normally;
            // rejecting it ends the modal loop instead of leaving the test waiting.
            if (!edit || !box) {
                dialog->reject();
                return;
            }
            QTest::keyClicks(edit, entry);
            // Clicking OK or Cancel ends the modal loop, so press returns and the test carries on.
            box->button(confirm ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
            // The guard turns null if the dialog is deleted, so the watchdog below never touches a
            // dead dialog.
            QPointer<QInputDialog> guard(dialog);
            // Five seconds after the answer, a prompt still open is rejected and watchdogFired
            // set; tests check that flag to catch a prompt that ignored the click.
            QTimer::singleShot(5000, this, [this, guard] {
                if (guard && guard->isVisible()) {
                    watchdogFired = true;
                    guard->reject();
                }
            });
            // At most one prompt is handled per tick.
            return;
        }
    }

    QTimer timer;
    // QPointer entries turn null once their dialog is deleted, so a new dialog created at a reused
    // address is not mistaken for one already handled.
    QList<QPointer<QInputDialog>> handled;
};

// A graphic frame with the given bytes set.
std::vector<uint8_t> bitmap(std::initializer_list<std::pair<int, uint8_t>> bytes)
{
    // Starts all zero (every pixel light); each pair is a byte index and its value, and a later
    // pair for the same index overwrites an earlier one.
    std::vector<uint8_t> f(ScrWidget::kBitmapBytes, 0);
    for (const auto& b : bytes)
        f[b.first] = b.second;
    return f;
}

std::vector<uint8_t> textFrame(const QByteArray& line1, const QByteArray& line2)
{
    std::vector<uint8_t> f(ScrWidget::kTextBytes, 0);
    std::memcpy(f.data(), line1.constData(), qMin(16, line1.size()));
    std::memcpy(f.data() + 16, line2.constData(), qMin(16, line2.size()));
    return f;
}

QRect changedBox(const QVector<QPoint>& points)
{
    // Starts as a null rectangle; uniting a null rectangle with another gives the other, so no
    // point is lost and an empty input stays empty.
    QRect box;
    for (const QPoint& p : points)
        box |= QRect(p, QSize(1, 1));
    return box;
}

// The display as the widget used to paint it, point by point: over the bare
// picture, six single points of a black 1-pixel pen for each dark display
// pixel, column by column. The widget now draws the display as one scaled
// image and must give exactly these pixels.
QImage pointByPointPaint(const QString& picture, const QPoint& origin, const std::vector<uint8_t>& frame)
{
    // Column-major layout: column c has 8 bytes, and bit r%8 of byte 8c + r/8 is row r. Example:
    // byte 517 = 8*64 + 5 holds column 64, rows 40 to 47, so 0xFF there is a block at x 128, y 120
    // to 143 from the origin.
    QImage out = tiledPicture(picture);
    QPainter painter(&out);
    // A 1-pixel square-capped pen, so each drawn point covers exactly one pixel.
    painter.setPen(QPen(QBrush(Qt::black, Qt::SolidPattern), 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    const uint8_t* cursor = frame.data();
    // Holds the current byte across rows: a new byte is read at rows 0, 8, 16 and so on, so the
    // cursor moves 8 bytes per column and 1024 in all.
    uint8_t byte = 0;
    for (int c = 0; c < 128; ++c) {
        for (int r = 0; r < 64; ++r) {
            if (r % 8 == 0)
                byte = *cursor++;
            if ((byte >> (r % 8)) & 1) {
                // Each display pixel is 2 pixels wide and 3 high, so the field spans 256x192 from
                // the origin.
                const int x = origin.x() + 2 * c;
                const int y = origin.y() + 3 * r;
                // The six points of one 2x3 block, drawn one at a time.
                const QPoint block[] = {{x, y}, {x, y + 1}, {x, y + 2}, {x + 1, y}, {x + 1, y + 1}, {x + 1, y + 2}};
                for (const QPoint& p : block)
                    painter.drawPoints(&p, 1);
            }
        }
    }
    return out;
}

} // namespace

class TestScrWidget : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before every other test; the panel reads its access code from the current
    // directory, so the directory change must come first.
    void initTestCase();

    void metaObject_data();
    void metaObject();
    void construction();

    void picturesOpen_data();
    void picturesOpen();
    void pictureGeometry_data();
    void pictureGeometry();

    void bareWidgetShowsPicture_data();
    void bareWidgetShowsPicture();
    void bitmapBlocks_data();
    void bitmapBlocks();
    void zeroFrameShowsPicture_data();
    void zeroFrameShowsPicture();
    void paintMatchesPointByPoint_data();
    void paintMatchesPointByPoint();
    void frameIsCopiedAndRepaintsAlike();
    void frameCopyHoldsTheLock();
    void nullFrameShowsPictureOnly();

    void decodeLine_data();
    void decodeLine();
    void textLines();
    void textFrameCopiesOnly32Bytes();

    void lamps_data();
    void lamps();
    void noLampsBeforeFirstFrame();
    void noLampsOnOtherModels_data();
    void noLampsOnOtherModels();
    void lampStatesKeptAcrossTextFrame();
    void blinkPhaseMovesOnlyOnLampPaints_data();
    void blinkPhaseMovesOnlyOnLampPaints();

    void keys_data();
    void keys();
    void buttons_data();
    void buttons();
    void doubleClickSendsTwice();

    void servicePrompt_data();
    void servicePrompt();
    void serviceModeSurvivesModelChange();

    void accessCodeSetting_data();
    void accessCodeSetting();
    void accessCodeFromSettingsFile();

private:
    // A member, so the directory stays for the whole run and holds the settings file that
    // initTestCase writes.
    QTemporaryDir workDir;
};

namespace {

// Set in initTestCase before the filter can run; the filter forwards every message it does not
// drop to it.
QtMessageHandler previousHandler = nullptr;

// The offscreen platform says this for every dialog it shows; it is noise.
void dropPlatformNoise(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Only messages holding this text are dropped; all others reach the previous handler
    // unchanged.
    if (message.contains(QLatin1String("does not support propagateSizeHints")))
        return;
    previousHandler(type, context, message);
}

} // namespace

void TestScrWidget::initTestCase()
{
    // Installed first, so even the dialogs of the first prompt test print no platform noise.
    previousHandler = qInstallMessageHandler(dropPlatformNoise);
    // QSignalSpy and QVariant::value need uint16_t registered under the name that appears in the
    // pressKey signature.
    qRegisterMetaType<uint16_t>("uint16_t");
    // The panel reads its access code from the settings file in the current
    // directory: give it one with the tests' own code.
    QVERIFY(workDir.isValid());
    // The panel opens "Omnipan.ini" by a relative path, so the working directory decides which
    // file it reads.
    QVERIFY(QDir::setCurrent(workDir.path()));
    QSettings ini(QStringLiteral("Omnipan.ini"), QSettings::IniFormat);
    // Stores the value settingValue derives from a salt and the code rather than the code itself;
    // accessCodeFromSettingsFile checks that the clear code never reaches the file.
    ini.setValue(QLatin1String(AccessCode::kSettingKey), AccessCode::settingValue("tst-salt", kTestCode));
    // Written to disk before any panel is built, and the status check catches a failed write
    // early.
    ini.sync();
    QCOMPARE(ini.status(), QSettings::NoError);
}

// ---------------------------------------------------------------- the class

// The main window connects these by signature strings: their order, signatures
// and parameter names are the interface.
void TestScrWidget::metaObject_data()
{
    // Index counts from the class's own first method (methodOffset), so inherited QWidget methods
    // do not shift it.
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QByteArray>("returnType");
    QTest::addColumn<QList<QByteArray>>("parameterNames");
    QTest::newRow("signal pressKey") << 0 << int(QMetaMethod::Signal) << QByteArray("pressKey(uint16_t)")
                                     << QByteArray("int") << QList<QByteArray>{"key"};
    QTest::newRow("slot getDeviceType") << 1 << int(QMetaMethod::Slot) << QByteArray("getDeviceType(int)")
                                        << QByteArray("void") << QList<QByteArray>{"td"};
    QTest::newRow("slot displayView") << 2 << int(QMetaMethod::Slot) << QByteArray("displayView(uint8_t*,uint8_t*)")
                                      << QByteArray("void") << QList<QByteArray>{"scr_data", "ledstate"};
}

void TestScrWidget::metaObject()
{
    QFETCH(int, index);
    QFETCH(int, kind);
    QFETCH(QByteArray, signature);
    QFETCH(QByteArray, returnType);
    QFETCH(QList<QByteArray>, parameterNames);
    const QMetaObject& mo = ScrWidget::staticMetaObject;
    QCOMPARE(QByteArray(mo.className()), QByteArray("ScrWidget"));
    // Exactly three own methods: an added signal or slot shifts these indexes and fails every row.
    QCOMPARE(mo.methodCount() - mo.methodOffset(), 3);
    // Rows give the methods in declaration order: the signal at 0, then the two slots.
    const QMetaMethod m = mo.method(mo.methodOffset() + index);
    QCOMPARE(int(m.methodType()), kind);
    QCOMPARE(m.access(), QMetaMethod::Public);
    QCOMPARE(m.methodSignature(), signature);
    QCOMPARE(QByteArray(m.typeName()), returnType);
    QCOMPARE(m.parameterNames(), parameterNames);
}

// The panel shows itself even when its parent is already on screen, and its
// picture is the background in every colour group: an inactive window (the
// service prompt is open) or a disabled panel still shows it.
void TestScrWidget::construction()
{
    // The host is shown before the panel exists: a child added to a visible parent stays hidden
    // unless shown, so isVisible proves the constructor shows itself.
    QWidget host;
    host.resize(740, 373);
    host.show();
    auto* w = new ScrWidget(&host);
    QVERIFY(w->isVisible());
    QCOMPARE(w->windowType(), Qt::Widget);
    // The picture reaches the screen through the palette background, which autoFillBackground
    // paints before anything else.
    QVERIFY(w->autoFillBackground());
    w->resize(740, 373);
    const QImage picture = tiledPicture(kPictureRuvex);
    // A disabled panel uses the disabled colour group; the same grab must match in both states.
    for (bool enabled : {true, false}) {
        w->setEnabled(enabled);
        const QVector<QPoint> diff = differences(shot(w), picture);
        QVERIFY2(diff.isEmpty(), qPrintable(QStringLiteral("enabled %1: %2").arg(enabled).arg(describe(diff))));
    }
}

// ---------------------------------------------------------------- pictures

void TestScrWidget::picturesOpen_data()
{
    // The expected sizes also explain the tiling: 370 rows and 739 columns are one short of the
    // 740x373 widget in one direction.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::newRow("Ruvex 3") << kPictureRuvex << QSize(740, 370);
    QTest::newRow("Ruvex 3 service") << kPictureRuvexService << QSize(740, 370);
    QTest::newRow("KX2, Cyrillic name") << kPictureKx2 << QSize(739, 373);
    QTest::newRow("KX3, capital extension") << kPictureKx3 << QSize(739, 373);
    QTest::newRow("refresh icon") << QStringLiteral(":/images/refresh.png") << QSize(24, 24);
}

void TestScrWidget::picturesOpen()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    QImage img;
    QVERIFY2(img.load(path), qPrintable(path));
    QCOMPARE(img.size(), size);
}

// The places the program draws into and clicks on, in each picture: a redraw
// of a picture must keep them.
void TestScrWidget::pictureGeometry_data()
{
    // Tolerance 0 asks for the exact colour; larger values allow per-channel drift where the rows
    // name a ring, outline or key.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<QColor>("color");
    QTest::addColumn<int>("tolerance");

    const QColor navy(0, 21, 46);
    const QColor grey(176, 176, 176);
    const QColor field0(240, 240, 238);
    const QColor white(255, 255, 255);
    const QColor black(0, 0, 0);
    // Both type 0 pictures must agree on every point in this loop; the tag prefix keeps their row
    // names apart.
    for (const QString& path : {kPictureRuvex, kPictureRuvexService}) {
        const QByteArray tag = path == kPictureRuvex ? "R3 " : "R3s ";
        QTest::newRow(tag + "top edge") << path << QPoint(300, 5) << grey << 8;
        QTest::newRow(tag + "top band") << path << QPoint(400, 25) << navy << 0;
        QTest::newRow(tag + "body") << path << QPoint(380, 200) << navy << 0;
        QTest::newRow(tag + "grey band") << path << QPoint(300, 308) << grey << 0;
        QTest::newRow(tag + "rating plate") << path << QPoint(300, 330) << navy << 0;
        // The field corners bracket the display: (41, 60) is originOf(0), and the display area's
        // bottom right (296, 251) is 41 + 255 and 60 + 191, the last pixel of a 256x192 field.
        QTest::newRow(tag + "field top left") << path << QPoint(41, 60) << field0 << 0;
        QTest::newRow(tag + "field top right") << path << QPoint(311, 60) << field0 << 0;
        QTest::newRow(tag + "field bottom left") << path << QPoint(41, 252) << field0 << 0;
        QTest::newRow(tag + "field bottom right") << path << QPoint(311, 252) << field0 << 0;
        QTest::newRow(tag + "display area bottom right") << path << QPoint(296, 251) << field0 << 0;
        QTest::newRow(tag + "frame outer edge") << path << QPoint(33, 52) << black << 0;
        QTest::newRow(tag + "frame outer edge bottom right") << path << QPoint(319, 261) << black << 0;
        QTest::newRow(tag + "frame inner ring") << path << QPoint(39, 150) << black << 0;
        // The same point as kLeftLamp; the lamp spot must be white in the picture so that
        // noLampsBeforeFirstFrame can tell a bare lamp from a painted one.
        QTest::newRow(tag + "left lamp spot") << path << QPoint(461, 26) << white << 0;
        // A corner of kLeftLampArea; the white spot fills the skipped square.
        QTest::newRow(tag + "left lamp spot corner") << path << QPoint(458, 22) << white << 0;
        QTest::newRow(tag + "right lamp spot") << path << QPoint(554, 26) << white << 0;
        QTest::newRow(tag + "right lamp spot corner") << path << QPoint(557, 30) << white << 0;
        QTest::newRow(tag + "left lamp ring") << path << QPoint(452, 26) << black << 40;
        QTest::newRow(tag + "right lamp ring") << path << QPoint(563, 26) << black << 40;
        QTest::newRow(tag + "up arrow") << path << QPoint(532, 95) << white << 0;
        QTest::newRow(tag + "down arrow") << path << QPoint(532, 218) << white << 0;
        QTest::newRow(tag + "left arrow") << path << QPoint(470, 156) << white << 0;
        QTest::newRow(tag + "right arrow") << path << QPoint(595, 156) << white << 0;
        QTest::newRow(tag + "diamond outline left") << path << QPoint(428, 156) << QColor(237, 133, 44) << 24;
        QTest::newRow(tag + "diamond outline top") << path << QPoint(532, 52) << QColor(237, 133, 44) << 24;
        QTest::newRow(tag + "ESC ring") << path << QPoint(686, 123) << white << 0;
        QTest::newRow(tag + "ESC field") << path << QPoint(700, 80) << QColor(34, 76, 109) << 0;
    }
    // The same point differs between the two type 0 pictures: only the service picture has the
    // ring.
    QTest::newRow("R3 no service key") << kPictureRuvex << QPoint(671, 308) << grey << 0;
    QTest::newRow("R3s service ring") << kPictureRuvexService << QPoint(671, 308) << QColor(255, 0, 0) << 0;
    QTest::newRow("R3s service ring top") << kPictureRuvexService << QPoint(685, 294) << QColor(255, 0, 0) << 0;

    const QColor mid(150, 150, 155);
    const QColor dark(87, 87, 89);
    const QColor window2(223, 226, 236);
    const QColor teal(19, 139, 132);
    QTest::newRow("KX2 left part") << kPictureKx2 << QPoint(440, 150) << mid << 0;
    QTest::newRow("KX2 right part") << kPictureKx2 << QPoint(466, 140) << dark << 0;
    QTest::newRow("KX2 right edge") << kPictureKx2 << QPoint(718, 180) << mid << 0;
    // The four window corners span x 472 to 683 and y 60 to 111, the same bounds textLines expects
    // the two text lines to stay inside.
    QTest::newRow("KX2 window top left") << kPictureKx2 << QPoint(472, 60) << window2 << 0;
    QTest::newRow("KX2 window top right") << kPictureKx2 << QPoint(683, 60) << window2 << 0;
    QTest::newRow("KX2 window bottom left") << kPictureKx2 << QPoint(472, 111) << window2 << 0;
    QTest::newRow("KX2 window bottom right") << kPictureKx2 << QPoint(683, 111) << window2 << 0;
    QTest::newRow("KX2 modes heading") << kPictureKx2 << QPoint(420, 172) << teal << 0;
    QTest::newRow("KX2 card") << kPictureKx2 << QPoint(420, 356) << QColor(222, 222, 230) << 0;
    // Keys: a point inside each kind of key, clear of its label.
    QTest::newRow("KX2 digit 1") << kPictureKx2 << QPoint(495, 197) << QColor(208, 208, 214) << 30;
    QTest::newRow("KX2 E") << kPictureKx2 << QPoint(657, 197) << QColor(128, 128, 134) << 30;
    QTest::newRow("KX2 up") << kPictureKx2 << QPoint(657, 297) << teal << 30;
    QTest::newRow("KX2 ENT") << kPictureKx2 << QPoint(495, 347) << teal << 30;
    QTest::newRow("KX2 between keys") << kPictureKx2 << QPoint(522, 209) << dark << 0;

    const QColor edge3(166, 174, 186);
    const QColor field3(230, 231, 240);
    const QColor teal3(55, 170, 140);
    QTest::newRow("KX3 edge") << kPictureKx3 << QPoint(370, 5) << edge3 << 0;
    QTest::newRow("KX3 block") << kPictureKx3 << QPoint(20, 150) << QColor(100, 100, 103) << 0;
    QTest::newRow("KX3 field top left") << kPictureKx3 << QPoint(75, 54) << field3 << 0;
    QTest::newRow("KX3 field top right") << kPictureKx3 << QPoint(350, 54) << field3 << 0;
    QTest::newRow("KX3 field bottom left") << kPictureKx3 << QPoint(75, 247) << field3 << 0;
    QTest::newRow("KX3 field bottom right") << kPictureKx3 << QPoint(350, 247) << field3 << 0;
    // Same rule as type 0: (339, 245) is 84 + 255 and 54 + 191 from originOf(2).
    QTest::newRow("KX3 display area bottom right") << kPictureKx3 << QPoint(339, 245) << field3 << 0;
    QTest::newRow("KX3 white frame") << kPictureKx3 << QPoint(64, 45) << white << 0;
    QTest::newRow("KX3 white frame bottom right") << kPictureKx3 << QPoint(358, 255) << white << 0;
    QTest::newRow("KX3 key field") << kPictureKx3 << QPoint(720, 120) << QColor(198, 207, 209) << 0;
    QTest::newRow("KX3 teal band") << kPictureKx3 << QPoint(715, 200) << teal3 << 0;
    QTest::newRow("KX3 pad") << kPictureKx3 << QPoint(470, 150) << QColor(70, 72, 78) << 30;
    QTest::newRow("KX3 pad rim") << kPictureKx3 << QPoint(514, 111) << white << 40;
    QTest::newRow("KX3 ENT") << kPictureKx3 << QPoint(513, 222) << teal3 << 30;
    QTest::newRow("KX3 ESC face") << kPictureKx3 << QPoint(668, 218) << white << 30;
    QTest::newRow("KX3 ESC ring") << kPictureKx3 << QPoint(642, 203) << black << 30;
}

void TestScrWidget::pictureGeometry()
{
    QFETCH(QString, path);
    QFETCH(QPoint, at);
    QFETCH(QColor, color);
    QFETCH(int, tolerance);
    // Loaded straight from the resource, not through the widget, so these rows check the pictures
    // alone.
    const QImage img(path);
    QVERIFY(!img.isNull());
    const QColor got = rgb(img, at);
    QVERIFY2(near(got, color, tolerance), qPrintable(QStringLiteral("at (%1,%2): %3, expected %4")
                                                         .arg(at.x())
                                                         .arg(at.y())
                                                         .arg(colorText(got), colorText(color))));
}

// ---------------------------------------------------------------- display

void TestScrWidget::bareWidgetShowsPicture_data()
{
    // Type -1 marks the row that never calls getDeviceType, showing the default picture.
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("picture");
    QTest::newRow("at construction") << -1 << kPictureRuvex;
    QTest::newRow("type 0") << 0 << kPictureRuvex;
    QTest::newRow("type 1") << 1 << kPictureKx2;
    QTest::newRow("type 2") << 2 << kPictureKx3;
    // Types 3 and -5 must show the type 0 picture, as any type other than 1 and 2 does.
    QTest::newRow("type 3 like 0") << 3 << kPictureRuvex;
    QTest::newRow("type -5 like 0") << -5 << kPictureRuvex;
}

// The picture fills the whole widget, tiled from the top-left corner (the
// widget is taller and wider than some pictures).
void TestScrWidget::bareWidgetShowsPicture()
{
    QFETCH(int, type);
    QFETCH(QString, picture);
    Panel panel;
    // getDeviceType is skipped only for the construction row.
    if (type != -1)
        panel.w->getDeviceType(type);
    const QVector<QPoint> diff = differences(shot(panel.w), tiledPicture(picture));
    QVERIFY2(diff.isEmpty(), qPrintable(describe(diff)));
}

void TestScrWidget::bitmapBlocks_data()
{
    // Blocks are given relative to the display origin and moved by originOf in the test.
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("byteIndex");
    QTest::addColumn<int>("value");
    QTest::addColumn<QVector<QRect>>("blocks"); // relative to the display origin

    // Type 3 shares the type 0 origin and picture, so its rows expect the same blocks.
    for (int type : {0, 2, 3}) {
        const QByteArray t = "type " + QByteArray::number(type) + ": ";
        // Bit 0 of byte 0 is column 0, row 0: one 2x3 block at the origin.
        QTest::newRow(t + "byte 0 bit 0, top left") << type << 0 << 0x01 << QVector<QRect>{QRect(0, 0, 2, 3)};
        // Bit 7 of byte 7 is row 63 of column 0, at y = 3 * 63 = 189.
        QTest::newRow(t + "byte 7 bit 7, column 0 row 63") << type << 7 << 0x80 << QVector<QRect>{QRect(0, 189, 2, 3)};
        // Byte 8 starts column 1, at x = 2 * 1 = 2.
        QTest::newRow(t + "byte 8 bit 0, column 1 row 0") << type << 8 << 0x01 << QVector<QRect>{QRect(2, 0, 2, 3)};
        // Byte 1023 bit 7 is column 127 row 63, at x = 2 * 127 = 254 and y = 189.
        QTest::newRow(t + "byte 1023 bit 7, bottom right")
            << type << 1023 << 0x80 << QVector<QRect>{QRect(254, 189, 2, 3)};
    }
    // Byte 1 holds rows 8 to 15 of column 0: bits 0 and 2 are rows 8 and 10.
    QTest::newRow("type 0: byte 1 = 0x05, rows 8 and 10")
        << 0 << 1 << 0x05 << QVector<QRect>{QRect(0, 24, 2, 3), QRect(0, 30, 2, 3)};
    // 0xFF at byte 517: column 64, rows 40 to 47, one bar 2 wide and 24 high.
    QTest::newRow("type 2: byte 517 = 0xFF") << 2 << 517 << 0xFF << QVector<QRect>{QRect(128, 120, 2, 24)};
}

// A set bit is a black 2x3 block at its place; everything else is the picture.
void TestScrWidget::bitmapBlocks()
{
    QFETCH(int, type);
    QFETCH(int, byteIndex);
    QFETCH(int, value);
    QFETCH(QVector<QRect>, blocks);
    Panel panel;
    panel.w->getDeviceType(type);
    // Every other byte is zero, so only the listed blocks may be dark.
    std::vector<uint8_t> frame = bitmap({{byteIndex, uint8_t(value)}});
    // Lamp byte 0 keeps both type 0 lamps black; their areas are skipped below anyway.
    uint8_t lamps[2] = {0, 0};
    panel.w->displayView(frame.data(), lamps);
    const QImage img = shot(panel.w);

    // Type 2 shows its own picture; types 0 and 3 share the type 0 picture.
    QImage expected = tiledPicture(type == 2 ? kPictureKx3 : kPictureRuvex);
    {
        QPainter p(&expected);
        for (const QRect& b : blocks)
            p.fillRect(b.translated(originOf(type)), Qt::black);
    }
    // Type 0 draws its (black) lamps too.
    const QVector<QRect> skip = type == 0 ? QVector<QRect>{kLeftLampArea, kRightLampArea} : QVector<QRect>{};
    const QVector<QPoint> diff = differences(img, expected, skip);
    QVERIFY2(diff.isEmpty(), qPrintable(describe(diff)));
}

void TestScrWidget::zeroFrameShowsPicture_data()
{
    QTest::addColumn<int>("type");
    QTest::newRow("type 0") << 0;
    QTest::newRow("type 2") << 2;
}

void TestScrWidget::zeroFrameShowsPicture()
{
    QFETCH(int, type);
    Panel panel;
    panel.w->getDeviceType(type);
    // First a full frame, then an all-zero one: the field must go back to the picture.
    std::vector<uint8_t> full(ScrWidget::kBitmapBytes, 0xFF);
    // A null lamp pointer is passed, so this test depends on the frame alone.
    panel.w->displayView(full.data(), nullptr);
    shot(panel.w);
    std::vector<uint8_t> zero(ScrWidget::kBitmapBytes, 0);
    panel.w->displayView(zero.data(), nullptr);
    const QImage img = shot(panel.w);
    const QVector<QRect> skip = type == 0 ? QVector<QRect>{kLeftLampArea, kRightLampArea} : QVector<QRect>{};
    const QVector<QPoint> diff = differences(img, tiledPicture(type == 2 ? kPictureKx3 : kPictureRuvex), skip);
    QVERIFY2(diff.isEmpty(), qPrintable(describe(diff)));
}

void TestScrWidget::paintMatchesPointByPoint_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<std::vector<uint8_t>>("frame");

    // A fixed seed makes the random rows the same on every run, so a failure can be repeated.
    QRandomGenerator random(20240611);
    // Each bit is set independently with probability darkPercent in 100.
    auto randomFrame = [&random](int darkPercent) {
        std::vector<uint8_t> f(ScrWidget::kBitmapBytes, 0);
        for (uint8_t& byte : f) {
            for (int bit = 0; bit < 8; ++bit) {
                if (int(random.bounded(100)) < darkPercent)
                    byte |= uint8_t(1u << bit);
            }
        }
        return f;
    };
    // The top and bottom byte of every column (rows 0 and 63 in the outer bits),
    // the first and last columns whole, and the four corner bytes.
    std::vector<uint8_t> edges(ScrWidget::kBitmapBytes, 0);
    for (int c = 0; c < 128; ++c) {
        // 0x01 at byte 8c is row 0 of column c, and 0x80 at byte 8c + 7 is row 63.
        edges[size_t(8 * c)] = 0x01;
        edges[size_t(8 * c + 7)] = 0x80;
    }
    // The first and last 8 bytes are the whole of columns 0 and 127.
    std::fill(edges.begin(), edges.begin() + 8, 0xFF);
    std::fill(edges.end() - 8, edges.end(), 0xFF);
    // Alternate pixels in both directions: every block stands alone.
    std::vector<uint8_t> checker(ScrWidget::kBitmapBytes, 0);
    // k / 8 is the column: even columns get 0x55 (rows 0, 2, 4, ...) and odd ones 0xAA (rows 1, 3,
    // 5, ...), so no two dark pixels touch sideways or vertically.
    for (size_t k = 0; k < checker.size(); ++k)
        checker[k] = (k / 8) % 2 ? 0xAA : 0x55;

    for (int type : {0, 2}) {
        const QByteArray t = "type " + QByteArray::number(type) + ": ";
        QTest::newRow(t + "empty") << type << std::vector<uint8_t>(ScrWidget::kBitmapBytes, 0);
        QTest::newRow(t + "full") << type << std::vector<uint8_t>(ScrWidget::kBitmapBytes, 0xFF);
        QTest::newRow(t + "random, 5% dark") << type << randomFrame(5);
        QTest::newRow(t + "random, 50% dark") << type << randomFrame(50);
        QTest::newRow(t + "random, 95% dark") << type << randomFrame(95);
        QTest::newRow(t + "edge bytes") << type << edges;
        QTest::newRow(t + "checkerboard") << type << checker;
    }
}

void TestScrWidget::paintMatchesPointByPoint()
{
    QFETCH(int, type);
    QFETCH(std::vector<uint8_t>, frame);
    Panel panel;
    panel.w->getDeviceType(type);
    panel.w->displayView(frame.data(), nullptr);
    // The expected image comes from the reference drawing, not from the widget, so any change in
    // scaling or placement shows up here.
    const QImage expected = pointByPointPaint(type == 2 ? kPictureKx3 : kPictureRuvex, originOf(type), frame);
    const QVector<QRect> skip = type == 0 ? QVector<QRect>{kLeftLampArea, kRightLampArea} : QVector<QRect>{};
    // Twice: a repaint without a new frame gives the same pixels.
    for (int paint = 0; paint < 2; ++paint) {
        const QVector<QPoint> diff = differences(shot(panel.w), expected, skip);
        QVERIFY2(diff.isEmpty(), qPrintable(describe(diff)));
    }
}

// The widget paints its own copy of the announced frame: changing the worker's
// buffer afterwards changes nothing until the next announcement, and repaints
// without a new frame draw the same.
void TestScrWidget::frameIsCopiedAndRepaintsAlike()
{
    Panel panel;
    // Byte 0 darkens column 0 rows 0 to 7; byte 600 sets a few rows of column 75.
    std::vector<uint8_t> buffer = bitmap({{0, 0xFF}, {600, 0x3C}});
    panel.w->displayView(buffer.data(), nullptr);
    const QImage first = shot(panel.w);

    // Changes the caller's buffer after the announcement: the next grab must still show the first
    // frame.
    std::fill(buffer.begin(), buffer.end(), 0);
    buffer[1023] = 0xFF;
    const QImage second = shot(panel.w);
    const QVector<QPoint> diff = differences(first, second);
    QVERIFY2(diff.isEmpty(), qPrintable(describe(diff)));
    // (41, 60) is column 0 row 0, still black from the copied frame.
    QCOMPARE(rgb(second, QPoint(41, 60)), QColor(Qt::black));
    // (295, 249) is column 127 row 63, at 41 + 254 and 60 + 189; it stays the field colour until a
    // new announcement.
    QCOMPARE(rgb(second, QPoint(41 + 254, 60 + 189)), QColor(240, 240, 238));

    // Announcing the same buffer again takes its new contents.
    panel.w->displayView(buffer.data(), nullptr);
    const QImage third = shot(panel.w);
    QCOMPARE(rgb(third, QPoint(41, 60)), QColor(240, 240, 238));
    QCOMPARE(rgb(third, QPoint(41 + 254, 60 + 189)), QColor(Qt::black));
}

// A worker thread fills one buffer over and over under the frame lock, every
// byte of a fill the same (0x00 or 0xFF), while the GUI thread takes frames
// from it. Each painted frame must be one whole fill, never a mix of two.
void TestScrWidget::frameCopyHoldsTheLock()
{
    Panel panel;
    std::vector<uint8_t> buffer(ScrWidget::kBitmapBytes, 0);
    uint8_t lampByte = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> fills{0};
    // The worker writes the frame and lamp byte only while holding frameBufferLock(), the mutex
    // the widget's copy must also take; a copy made without it could catch a half-written fill.
    std::thread worker([&] {
        uint8_t v = 0;
        while (!stop.load()) {
            // Toggles between 0x00 and 0xFF, so a frame mixing two fills has both light and dark
            // probe points.
            v = v ? 0 : 0xFF;
            {
                std::lock_guard<std::mutex> lock(frameBufferLock());
                std::memset(buffer.data(), v, buffer.size());
                lampByte = v;
            }
            fills.fetch_add(1);
            // Yields between fills so the GUI thread gets the lock often.
            std::this_thread::yield();
        }
    });
    const QPoint origin = originOf(0);
    // Probes spread over the field: the corners, the centre and the bottom-left of column 1; in
    // one whole fill all share one colour.
    const QPoint probes[] = {origin, origin + QPoint(254, 189), origin + QPoint(128, 96), origin + QPoint(2, 189),
                             origin + QPoint(254, 0)};
    int mixed = 0;
    int frames = 0;
    for (; frames < 40; ++frames) {
        // The buffer is passed while the worker keeps writing; only the lock keeps the copy whole.
        panel.w->displayView(buffer.data(), &lampByte);
        const QImage img = shot(panel.w);
        const QRgb first = img.pixel(probes[0]);
        for (const QPoint& p : probes)
            mixed += img.pixel(p) != first;
    }
    stop.store(true);
    worker.join();
    // At least one fill must have happened, or the test proved nothing about concurrent writes.
    QVERIFY(fills.load() > 0);
    QCOMPARE(mixed, 0);
}

// A null frame pointer is "no frame": nothing is read from it, only the
// picture shows (no blocks, no lamps), and the lamp byte that came with it is
// still taken.
void TestScrWidget::nullFrameShowsPictureOnly()
{
    Panel panel;
    std::vector<uint8_t> frame = bitmap({{0, 0xFF}});
    // A lamp byte of 0 keeps both lamps dark after the first frame.
    uint8_t lamps[2] = {0x00, 0};
    panel.w->displayView(frame.data(), lamps);
    // The frame's byte 0 is drawn: the origin pixel is black.
    QCOMPARE(rgb(shot(panel.w), originOf(0)), QColor(Qt::black));

    lamps[0] = 0xC3; // left green, right red
    // With a null frame the widget shows the bare picture only, even for type 0, yet still takes
    // the 0xC3 lamp byte.
    panel.w->displayView(nullptr, lamps);
    const QVector<QPoint> diff = differences(shot(panel.w), tiledPicture(kPictureRuvex));
    QVERIFY2(diff.isEmpty(), qPrintable(describe(diff)));

    std::vector<uint8_t> zero = bitmap({});
    // A zero frame with a null lamp pointer keeps the lamp states from the earlier call, so the
    // lamps taken with the null frame now show.
    panel.w->displayView(zero.data(), nullptr);
    const QImage img = shot(panel.w);
    QCOMPARE(rgb(img, kLeftLamp), QColor(0, 255, 0));
    QCOMPARE(rgb(img, kRightLamp), QColor(255, 0, 0));
}

// ---------------------------------------------------------------- text model

void TestScrWidget::decodeLine_data()
{
    // Each row gives the raw bytes of one line and the text they must decode to.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("line");
    // Decoding stops at the first zero byte: "DEF" after it never shows.
    QTest::newRow("ABC, then a 0 byte") << QByteArray("ABC\0DEF", 7) << QStringLiteral("ABC");
    // Both 0xBF and 0xB0 must decode to the degree sign.
    QTest::newRow("0xBF is the degree sign") << QByteArray("25\xBF"
                                                           "C")
                                             << QString::fromUtf8("25\u00b0C");
    QTest::newRow("0xB0 is the degree sign") << QByteArray("25\xB0"
                                                           "C")
                                             << QString::fromUtf8("25\u00b0C");
    // Sixteen non-zero bytes give a full 16-character line with no terminator needed.
    QTest::newRow("16 non-zero bytes") << QByteArray("0123456789ABCDEF") << QStringLiteral("0123456789ABCDEF");
    QTest::newRow("first byte 0: empty") << QByteArray("\0ABC", 4) << QString();
    // Bytes 0x80 and above are read in Windows-1251, as the row name says.
    QTest::newRow("Windows-1251 Cyrillic") << QByteArray("\xD0\xE5\xE6\xE8\xEC 1") << QString::fromUtf8("Режим 1");
    QTest::newRow("blanks kept") << QByteArray("  t= -5 ") << QStringLiteral("  t= -5 ");
}

void TestScrWidget::decodeLine()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, line);
    // Sixteen bytes, padded with a byte that must never show (past the line's end).
    QByteArray raw = bytes.leftJustified(16, '\0');
    // For a short line, a 'Z' is placed one byte past its terminating zero, e.g. "ABC" gets zero
    // at index 3 and 'Z' at index 4; a decoder that skipped the zero would show the Z.
    if (bytes.size() < 16)
        raw[qMin(15, bytes.size() + 1)] = 'Z';
    // The leading :: picks the free function from the panel's header rather than this test slot of
    // the same name.
    const QString got = ::decodeLine(reinterpret_cast<const uint8_t*>(raw.constData()));
    QCOMPARE(got, line);
    // A line never exceeds the 16 bytes it came from.
    QVERIFY(got.size() <= 16);
}

// The two lines are drawn with their baselines starting at (472, 80) and
// (472, 105), nothing outside the text window's rows, and 0xBF exactly like 0xB0.
void TestScrWidget::textLines()
{
    Panel panel;
    // Type 1 is the model whose frames are read as two text lines.
    panel.w->getDeviceType(1);
    const QImage bare = tiledPicture(kPictureKx2);

    std::vector<uint8_t> first = textFrame("ABC", "");
    panel.w->displayView(first.data(), nullptr);
    const QRect box1 = changedBox(differences(shot(panel.w), bare));
    QVERIFY(!box1.isEmpty());
    // The first change may start up to 4 pixels right of 472, allowing for the glyph's left
    // bearing.
    QVERIFY2(box1.left() >= 472 && box1.left() <= 476, qPrintable(QString::number(box1.left())));
    QVERIFY2(box1.bottom() <= 82 && box1.top() >= 80 - 20, qPrintable(QString::number(box1.top())));

    std::vector<uint8_t> second = textFrame("", "XYZ");
    panel.w->displayView(second.data(), nullptr);
    const QRect box2 = changedBox(differences(shot(panel.w), bare));
    QVERIFY(!box2.isEmpty());
    QVERIFY(box2.left() >= 472 && box2.left() <= 476);
    QVERIFY2(box2.bottom() <= 107 && box2.top() >= 105 - 20 && box2.top() > 82,
             qPrintable(QString::number(box2.top())));

    // A full line of 16 characters stays inside the window (x 472 to 683).
    std::vector<uint8_t> full = textFrame("WWWWWWWWWWWWWWWW", "8888888888888888");
    panel.w->displayView(full.data(), nullptr);
    const QRect box3 = changedBox(differences(shot(panel.w), bare));
    // Wide glyphs in a full line must still end by x 683, the window's right edge in
    // pictureGeometry.
    QVERIFY2(box3.right() <= 683, qPrintable(QString::number(box3.right())));
    // Both lines together stay within the window's rows 60 to 111.
    QVERIFY(box3.top() >= 60 && box3.bottom() <= 111);

    std::vector<uint8_t> bf = textFrame("t=25\xBF", "");
    panel.w->displayView(bf.data(), nullptr);
    const QImage withBf = shot(panel.w);
    std::vector<uint8_t> b0 = textFrame("t=25\xB0", "");
    panel.w->displayView(b0.data(), nullptr);
    // 0xBF and 0xB0 must give identical images, not only the same decoded string.
    QCOMPARE(shot(panel.w), withBf);
}

// The text model's frames are 32 bytes: the widget copies those and clears the
// rest of its copy. Bytes past them never show, whatever the buffer holds there
// and whatever frame came before; drawn as a bitmap once a graphic model is
// chosen, the copy is the 32 text bytes (columns 0 to 3) and nothing else.
void TestScrWidget::textFrameCopiesOnly32Bytes()
{
    Panel panel;
    // A dark bitmap first: a copy that is not cleared would keep it.
    std::vector<uint8_t> dark(ScrWidget::kBitmapBytes, 0xFF);
    // The earlier bitmap frame fills the widget's copy with 0xFF; a copy not cleared past 32 bytes
    // would keep these dark bytes.
    panel.w->displayView(dark.data(), nullptr);
    shot(panel.w);

    panel.w->getDeviceType(1);
    const char text[] = "0123456789abcdefGHIJKLMNOPQRSTUV";
    // In a buffer of exactly 32 bytes (AddressSanitizer also sees a read past it).
    std::unique_ptr<uint8_t[]> exact(new uint8_t[ScrWidget::kTextBytes]);
    std::memcpy(exact.get(), text, ScrWidget::kTextBytes);
    panel.w->displayView(exact.get(), nullptr);
    const QImage shown = shot(panel.w);
    // The text must actually draw, or the comparison below would prove nothing.
    QVERIFY(!differences(shown, tiledPicture(kPictureKx2)).isEmpty());
    // In a bitmap-sized buffer whose bytes past the 32 are all dark.
    std::vector<uint8_t> buffer(ScrWidget::kBitmapBytes, 0xFF);
    std::memcpy(buffer.data(), text, ScrWidget::kTextBytes);
    panel.w->displayView(buffer.data(), nullptr);
    // Dark bytes past the first 32 must leave the image unchanged.
    QCOMPARE(shot(panel.w), shown);

    // Switching to type 0 redraws the stored copy as a bitmap: the 32 text bytes fill columns 0 to
    // 3, 8 bytes each, and the rest must be light.
    panel.w->getDeviceType(0);
    std::vector<uint8_t> copy(ScrWidget::kBitmapBytes, 0);
    std::memcpy(copy.data(), text, ScrWidget::kTextBytes);
    const QVector<QPoint> diff = differences(shot(panel.w), pointByPointPaint(kPictureRuvex, originOf(0), copy),
                                             {kLeftLampArea, kRightLampArea});
    QVERIFY2(diff.isEmpty(), qPrintable(describe(diff)));
}

// ---------------------------------------------------------------- lamps

void TestScrWidget::lamps_data()
{
    // Each row's name tells how the byte reads; the colour lists show a blinking lamp lit on
    // paints 1 and 3 and dark on paint 2.
    QTest::addColumn<int>("lampByte");
    QTest::addColumn<QVector<QColor>>("left");  // over three paints
    QTest::addColumn<QVector<QColor>>("right"); // over three paints
    const QColor yellow(255, 255, 0), green(0, 255, 0), red(255, 0, 0), black(0, 0, 0);
    // Yellow is green and red lit together: a steady green with a blinking red gives yellow,
    // green, yellow.
    QTest::newRow("0x09: green on, red blinking")
        << 0x09 << QVector<QColor>{yellow, green, yellow} << QVector<QColor>{black, black, black};
    QTest::newRow("0xC0: right red (state 3)")
        << 0xC0 << QVector<QColor>{black, black, black} << QVector<QColor>{red, red, red};
    QTest::newRow("0x00: both off") << 0x00 << QVector<QColor>{black, black, black}
                                    << QVector<QColor>{black, black, black};
    QTest::newRow("0x28: left red blinks, right green blinks")
        << 0x28 << QVector<QColor>{red, black, red} << QVector<QColor>{green, black, green};
    QTest::newRow("0xF5: all on") << 0xF5 << QVector<QColor>{yellow, yellow, yellow}
                                  << QVector<QColor>{yellow, yellow, yellow};
    QTest::newRow("0x1A: left blinks both, right green")
        << 0x1A << QVector<QColor>{yellow, black, yellow} << QVector<QColor>{green, green, green};
}

void TestScrWidget::lamps()
{
    QFETCH(int, lampByte);
    QFETCH(QVector<QColor>, left);
    QFETCH(QVector<QColor>, right);
    Panel panel;
    std::vector<uint8_t> frame = bitmap({});
    // The second lamp byte stays 0; only the first is set per row.
    uint8_t lamps[2] = {uint8_t(lampByte), 0};
    panel.w->displayView(frame.data(), lamps);
    // Clearing the byte after the call shows the widget took the value when the frame arrived, not
    // on each paint.
    lamps[0] = 0; // read once, when the frame arrives
    for (int i = 0; i < 3; ++i) {
        const QImage img = shot(panel.w);
        QCOMPARE(rgb(img, kLeftLamp), left[i]);
        QCOMPARE(rgb(img, kRightLamp), right[i]);
        // The disc is outlined in black.
        QCOMPARE(rgb(img, QPoint(457, 26)), QColor(Qt::black));
    }
}

// Before the first frame only the picture shows, and those paints do not move
// the blink phase: the first frame's first paint is still the lit phase.
void TestScrWidget::noLampsBeforeFirstFrame()
{
    // No frame yet: three paints must leave the lamp spot as the picture shows it.
    Panel panel;
    const QImage bare = tiledPicture(kPictureRuvex);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(rgb(shot(panel.w), kLeftLamp), rgb(bare, kLeftLamp));
    std::vector<uint8_t> frame = bitmap({});
    uint8_t lamps[2] = {0x02, 0}; // left green blinking
    panel.w->displayView(frame.data(), lamps);
    // The first lamp paint after the first frame is the lit phase, then the next one is dark.
    QCOMPARE(rgb(shot(panel.w), kLeftLamp), QColor(0, 255, 0));
    QCOMPARE(rgb(shot(panel.w), kLeftLamp), QColor(0, 0, 0));
}

void TestScrWidget::noLampsOnOtherModels_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("picture");
    QTest::newRow("type 1") << 1 << kPictureKx2;
    QTest::newRow("type 2") << 2 << kPictureKx3;
    QTest::newRow("type 3") << 3 << kPictureRuvex;
}

void TestScrWidget::noLampsOnOtherModels()
{
    QFETCH(int, type);
    QFETCH(QString, picture);
    Panel panel;
    panel.w->getDeviceType(type);
    std::vector<uint8_t> frame = bitmap({});
    // All bits set in both lamp bytes; these models must still show only the picture, with no skip
    // areas.
    uint8_t lamps[2] = {0xFF, 0xFF};
    panel.w->displayView(frame.data(), lamps);
    const QVector<QPoint> diff = differences(shot(panel.w), tiledPicture(picture));
    QVERIFY2(diff.isEmpty(), qPrintable(describe(diff)));
}

void TestScrWidget::lampStatesKeptAcrossTextFrame()
{
    Panel panel;
    std::vector<uint8_t> frame = bitmap({});
    uint8_t lamps[2] = {0xC3, 0}; // left green, right red
    panel.w->displayView(frame.data(), lamps);
    // Switching to the text model and passing a null lamp pointer must not reset the stored lamp
    // states.
    panel.w->getDeviceType(1);
    std::vector<uint8_t> text = textFrame("12.5", "");
    panel.w->displayView(text.data(), nullptr);
    // The text frame is painted before switching back, so its paint cannot be what restores the
    // lamps.
    shot(panel.w);
    panel.w->getDeviceType(0);
    const QImage img = shot(panel.w);
    QCOMPARE(rgb(img, kLeftLamp), QColor(0, 255, 0));
    QCOMPARE(rgb(img, kRightLamp), QColor(255, 0, 0));
}

// Only a paint that draws the lamps (type 0, with a frame) moves the blink
// phase; paints of the other models and a model change leave it where it is.
// Lamp byte 0x02 (left green blinking) shows the phase: green when the paint
// moved it to 1, black when to 0.
void TestScrWidget::blinkPhaseMovesOnlyOnLampPaints_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("paints");
    QTest::addColumn<QColor>("next");
    const QColor green(0, 255, 0), black(0, 0, 0);
    // Paints of other models draw no lamps and leave the phase at its start, so the first type 0
    // paint is lit.
    QTest::newRow("type 1 paints") << 1 << 3 << green;
    QTest::newRow("type 2 paints") << 2 << 3 << green;
    QTest::newRow("type 3 paints") << 3 << 3 << green;
    // The phase toggles on each lamp paint: one type 0 paint leaves it lit, so the next paint
    // after the model change is dark; two paints leave it dark, so the next is green.
    QTest::newRow("one type 0 paint, type 0 chosen again") << 0 << 1 << black;
    QTest::newRow("two type 0 paints, type 0 chosen again") << 0 << 2 << green;
}

void TestScrWidget::blinkPhaseMovesOnlyOnLampPaints()
{
    QFETCH(int, type);
    QFETCH(int, paints);
    QFETCH(QColor, next);
    Panel panel;
    panel.w->getDeviceType(type);
    std::vector<uint8_t> frame = bitmap({});
    uint8_t lamps[2] = {0x02, 0};
    panel.w->displayView(frame.data(), lamps);
    for (int i = 0; i < paints; ++i)
        shot(panel.w);
    // The model change itself must not move the phase either.
    panel.w->getDeviceType(0);
    QCOMPARE(rgb(shot(panel.w), kLeftLamp), next);
}

// ---------------------------------------------------------------- keys

void TestScrWidget::keys_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QPointF>("pos");
    QTest::addColumn<int>("key");

    // "Ruvex 3": the arrow diamond, ESC, the service keys (off) and the prompt spot.
    const struct
    {
        const char* name;
        QPointF pos;
        int key;
    } ruvex[] = {
        {"up, top left corner", {506, 56}, 4},
        {"left of up", {505, 56}, kNone},
        {"right of up", {565, 56}, kNone},
        {"up, bottom right corner", {564, 114}, 4},
        {"up arrow drawn", {532, 95}, 4},
        {"left", {436, 126}, 1},
        {"left arrow drawn", {470, 156}, 1},
        {"ENT", {532, 156}, 13},
        {"right", {629, 184}, 3},
        {"right arrow drawn", {595, 156}, 3},
        {"down", {506, 254}, 2},
        {"down arrow drawn", {532, 220}, 2},
        {"between rows", {532, 190}, kNone},
        {"below the keys", {532, 260}, kNone},
        {"ESC, top left corner", {656, 126}, 27},
        {"ESC, bottom right corner", {714, 184}, 27},
        {"ESC drawn centre", {686, 157}, 27},
        {"right of ESC", {715, 150}, kNone},
        {"empty corner cell", {465, 85}, kNone},
        {"key 28 without service mode", {530, 300}, kNone},
        {"key 29 without service mode", {690, 310}, kNone},
        {"prompt, top left", {216, 21}, kPrompt},
        {"prompt, bottom right", {224, 29}, kPrompt},
        {"right of prompt", {225, 25}, kNone},
        {"below prompt", {220, 30}, kNone},
        {"prompt column, key row", {220, 150}, kNone},
        {"prompt row, key column", {532, 25}, kNone},
        {"display", {150, 150}, kNone},
        {"x 505.5 counts as 506", {505.5, 56}, 4},
        {"x 505.4 counts as 505", {505.4, 56}, kNone},
        {"y 55.5 counts as 56", {532, 55.5}, 4},
        {"y 114.49 counts as 114", {532, 114.49}, 4},
        {"y 114.5 counts as 115", {532, 114.5}, kNone},
    };
    for (const auto& r : ruvex)
        QTest::newRow(QByteArray("Ruvex 3: ") + r.name) << 0 << r.pos << r.key;
    // Type 3 uses the type 0 keys, prompt spot included.
    QTest::newRow("type 3 like Ruvex 3: up") << 3 << QPointF(532, 95) << 4;
    QTest::newRow("type 3 like Ruvex 3: prompt") << 3 << QPointF(220, 25) << kPrompt;

    // "KRAVO-KX2": the bounds of the keypad, and the centre of every drawn key.
    const struct
    {
        const char* name;
        QPointF pos;
        int key;
    } kx2[] = {
        {"1, top left corner", {474, 164}, 1},
        {"1, bottom right corner", {515, 203}, 1},
        {"right of 1", {516, 164}, kNone},
        {"above 1", {474, 163}, kNone},
        {"down, top left corner", {636, 314}, 13},
        {"down, bottom right corner", {677, 353}, 13},
        {"0", {550, 330}, 0},
        {"between keys", {520, 230}, kNone},
        {"text window", {500, 80}, kNone},
        {"no prompt spot", {220, 25}, kNone},
        {"no key 29", {690, 310}, kNone},
    };
    for (const auto& r : kx2)
        QTest::newRow(QByteArray("KX2: ") + r.name) << 1 << r.pos << r.key;
    // Keypad codes by row and column; the key at row r, column c is centred at (cx[c], cy[r]),
    // e.g. code 5 at (550, 236), the point doubleClickSendsTwice presses.
    const int keypad[4][4] = {{1, 2, 3, 10}, {4, 5, 6, 11}, {7, 8, 9, 12}, {14, 0, 15, 13}};
    // Centres are 54 pixels apart across and 50 down.
    const int cx[4] = {496, 550, 604, 658};
    const int cy[4] = {186, 236, 286, 336};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            QTest::newRow(
                qPrintable(QStringLiteral("KX2: drawn key %1 at (%2,%3)").arg(keypad[r][c]).arg(cx[c]).arg(cy[r])))
                << 1 << QPointF(cx[c], cy[r]) << keypad[r][c];
        }
    }

    // "KRAVO-KX3".
    const struct
    {
        const char* name;
        QPointF pos;
        int key;
    } kx3[] = {
        {"left, top left corner", {421, 177}, 1},
        {"left of left", {420, 177}, kNone},
        {"up, top left corner", {487, 115}, 4},
        {"above up", {487, 114}, kNone},
        {"ESC, bottom right corner", {694, 228}, 27},
        {"empty corner cell", {450, 140}, kNone},
        {"up chevron", {513, 135}, 4},
        {"ENT drawn centre", {513, 204}, 13},
        {"down chevron", {513, 272}, 2},
        {"left chevron", {441, 204}, 1},
        {"right chevron", {585, 204}, 3},
        {"ESC drawn centre", {669, 205}, 27},
        {"no prompt spot", {220, 25}, kNone},
        {"no key 29", {690, 310}, kNone},
    };
    for (const auto& r : kx3)
        QTest::newRow(QByteArray("KX3: ") + r.name) << 2 << r.pos << r.key;
}

void TestScrWidget::keys()
{
    QFETCH(int, type);
    QFETCH(QPointF, pos);
    QFETCH(int, key);
    Panel panel;
    // Types without a prompt spot send nothing there; the rows "no prompt spot" check it.
    panel.w->getDeviceType(type);
    // Built before the press so its timer runs inside any prompt's modal loop; with no entry and
    // confirm false it cancels.
    PromptDriver prompt; // cancels any prompt
    // The signature string must match the signal exactly; isValid fails if it does not.
    QSignalSpy spy(panel.w, SIGNAL(pressKey(uint16_t)));
    QVERIFY(spy.isValid());
    press(panel.w, pos);
    QVERIFY(!prompt.watchdogFired);
    // A prompt must open exactly for kPrompt rows, and never elsewhere.
    QCOMPARE(prompt.opened, key == kPrompt ? 1 : 0);
    // Negative keys mean no signal at all, whatever the reason.
    if (key >= 0) {
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).value<uint16_t>(), uint16_t(key));
    } else {
        QCOMPARE(spy.count(), 0);
    }
    // The press is never handed on to the parent.
    QCOMPARE(panel.host.presses, 0);
}

void TestScrWidget::buttons_data()
{
    // Rows expect a key exactly when the held buttons include the left one, whichever button
    // triggered the event.
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<Qt::MouseButtons>("buttons");
    QTest::addColumn<bool>("sends");
    QTest::newRow("left") << Qt::LeftButton << Qt::MouseButtons(Qt::LeftButton) << true;
    QTest::newRow("right alone") << Qt::RightButton << Qt::MouseButtons(Qt::RightButton) << false;
    QTest::newRow("middle alone") << Qt::MiddleButton << Qt::MouseButtons(Qt::MiddleButton) << false;
    QTest::newRow("right while left held")
        << Qt::RightButton << Qt::MouseButtons(Qt::LeftButton | Qt::RightButton) << true;
    QTest::newRow("left while right held")
        << Qt::LeftButton << Qt::MouseButtons(Qt::LeftButton | Qt::RightButton) << true;
}

void TestScrWidget::buttons()
{
    QFETCH(Qt::MouseButton, button);
    QFETCH(Qt::MouseButtons, buttons);
    QFETCH(bool, sends);
    Panel panel;
    QSignalSpy spy(panel.w, SIGNAL(pressKey(uint16_t)));
    // (686, 157) is the ESC centre of the default type 0 layout, which sends 27.
    press(panel.w, QPointF(686, 157), button, buttons);
    QCOMPARE(spy.count(), sends ? 1 : 0);
    if (sends)
        QCOMPARE(spy.at(0).at(0).value<uint16_t>(), uint16_t(27));
    QCOMPARE(panel.host.presses, 0);
}

// Qt delivers the second press of a double click as a double-click event,
// which must send the key again.
void TestScrWidget::doubleClickSendsTwice()
{
    Panel panel;
    // Type 1 keypad: (550, 236) is the centre of key 5.
    panel.w->getDeviceType(1);
    QSignalSpy spy(panel.w, SIGNAL(pressKey(uint16_t)));
    const QPointF at(550, 236);
    press(panel.w, at);
    release(panel.w, at);
    // The second press arrives as a double-click event, which Qt sends in place of the second
    // press event.
    press(panel.w, at, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonDblClick);
    release(panel.w, at);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(0).at(0).value<uint16_t>(), uint16_t(5));
    QCOMPARE(spy.at(1).at(0).value<uint16_t>(), uint16_t(5));
}

// ---------------------------------------------------------------- service mode

namespace {

// Service mode shows: the service picture, and the keys 28 and 29 work.
void checkServiceMode(Panel& panel, bool on)
{
    // On a failure QVERIFY returns from this helper only; QTest still records the failure for the
    // calling test.
    const QVector<QPoint> diff = differences(shot(panel.w), tiledPicture(on ? kPictureRuvexService : kPictureRuvex));
    QVERIFY2(diff.isEmpty(), qPrintable(describe(diff)));
    QSignalSpy spy(panel.w, SIGNAL(pressKey(uint16_t)));
    // These two points are keys 28 and 29, which send only in service mode.
    press(panel.w, QPointF(530, 300));
    press(panel.w, QPointF(690, 310));
    if (on) {
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(0).at(0).value<uint16_t>(), uint16_t(28));
        QCOMPARE(spy.at(1).at(0).value<uint16_t>(), uint16_t(29));
    } else {
        QCOMPARE(spy.count(), 0);
    }
}

} // namespace

void TestScrWidget::servicePrompt_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("right code, OK") << kTestCode << true << true;
    // Only the exact code opens service mode: case, blanks, prefixes and longer entries all fail.
    QTest::newRow("one letter's case changed") << QStringLiteral("kx7q") << true << false;
    QTest::newRow("trailing blank") << kTestCode + QLatin1Char(' ') << true << false;
    QTest::newRow("leading blank") << QLatin1Char(' ') + kTestCode << true << false;
    QTest::newRow("empty") << QString() << true << false;
    QTest::newRow("prefix of the code") << kTestCode.left(3) << true << false;
    QTest::newRow("code and more") << kTestCode + QLatin1Char('q') << true << false;
    // The right code followed by Cancel must not open service mode.
    QTest::newRow("right code, Cancel") << kTestCode << false << false;
}

void TestScrWidget::servicePrompt()
{
    QFETCH(QString, entry);
    QFETCH(bool, confirm);
    QFETCH(bool, accepted);
    Panel panel;
    // Answers the prompt with this row's entry and button when the press opens it.
    PromptDriver prompt;
    prompt.entry = entry;
    prompt.confirm = confirm;
    QSignalSpy spy(panel.w, SIGNAL(pressKey(uint16_t)));
    press(panel.w, QPointF(220, 25));
    QVERIFY(!prompt.watchdogFired);
    // Exactly one prompt, and the press itself sends no key.
    QCOMPARE(prompt.opened, 1);
    QCOMPARE(spy.count(), 0);
    // The prompt itself: a password entry labelled ":", no title, empty, on the panel.
    QCOMPARE(prompt.title, QString());
    QCOMPARE(prompt.label, QStringLiteral(":"));
    QCOMPARE(prompt.echo, QLineEdit::Password);
    QCOMPARE(prompt.initialText, QString());
    // The prompt's parent must be the panel, not its host or a new window.
    QCOMPARE(prompt.parent, static_cast<QWidget*>(panel.w));
    checkServiceMode(panel, accepted);
}

// Tries are not counted; the mode, once on, survives model changes and a
// second prompt.
void TestScrWidget::serviceModeSurvivesModelChange()
{
    Panel panel;
    PromptDriver prompt;
    // A wrong entry leaves service mode off and does not stop a later try.
    prompt.entry = QStringLiteral("wrong");
    prompt.confirm = true;
    press(panel.w, QPointF(220, 25));
    checkServiceMode(panel, false);

    prompt.entry = kTestCode;
    press(panel.w, QPointF(220, 25));
    // The second press opened a second prompt; tries are not limited.
    QCOMPARE(prompt.opened, 2);
    checkServiceMode(panel, true);

    panel.w->getDeviceType(1);
    // Types 1 and 2 show their own pictures while service mode is on.
    QVERIFY(differences(shot(panel.w), tiledPicture(kPictureKx2)).isEmpty());
    panel.w->getDeviceType(2);
    QVERIFY(differences(shot(panel.w), tiledPicture(kPictureKx3)).isEmpty());
    panel.w->getDeviceType(0);
    // Back on type 0, and then on type 3, the service picture and keys 28 and 29 return.
    checkServiceMode(panel, true);
    panel.w->getDeviceType(3);
    checkServiceMode(panel, true);

    // Open, it stays open whatever the next prompt brings.
    prompt.entry = QStringLiteral("wrong");
    // A wrong entry in a later prompt does not turn service mode off.
    press(panel.w, QPointF(220, 25));
    QCOMPARE(prompt.opened, 3);
    checkServiceMode(panel, true);
    QVERIFY(!prompt.watchdogFired);
}

// ---------------------------------------------------------------- access code

void TestScrWidget::accessCodeSetting_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("matches");
    // The setting reads as salt, a colon, then the hash: section(':', 1) keeps only the part after
    // the colon.
    const QString good = AccessCode::settingValue("pepper", QStringLiteral("Abcd"));
    const QString hashOnly = good.section(QLatin1Char(':'), 1);
    QTest::newRow("right code") << good << QStringLiteral("Abcd") << true;
    QTest::newRow("wrong case") << good << QStringLiteral("abcd") << false;
    QTest::newRow("trailing blank") << good << QStringLiteral("Abcd ") << false;
    QTest::newRow("empty entry") << good << QString() << false;
    // toUpper changes both parts, and the value still matches, so both are read without regard to
    // case.
    QTest::newRow("hex in capitals") << good.toUpper() << QStringLiteral("Abcd") << true;
    // Blanks around the whole value are trimmed before parsing.
    QTest::newRow("blanks around the value")
        << QStringLiteral(" ") + good + QStringLiteral(" ") << QStringLiteral("Abcd") << true;
    // Non-ASCII codes are hashed and compared like any other.
    QTest::newRow("non-ASCII code") << AccessCode::settingValue("s", QString::fromUtf8("Ключ"))
                                    << QString::fromUtf8("Ключ") << true;
    // An empty code is never accepted, even when configured.
    QTest::newRow("configured empty code") << AccessCode::settingValue("s", QString()) << QString() << false;
    // A malformed value accepts nothing, not even what it seems to hold.
    QTest::newRow("malformed: empty") << QString() << QStringLiteral("Abcd") << false;
    QTest::newRow("malformed: no salt") << hashOnly << QStringLiteral("Abcd") << false;
    QTest::newRow("malformed: empty salt") << QLatin1Char(':') + hashOnly << QStringLiteral("Abcd") << false;
    // Dropping the last two hex digits gives a hash of the wrong length.
    QTest::newRow("malformed: short hash") << good.left(good.size() - 2) << QStringLiteral("Abcd") << false;
    // Non-hex letters before the colon are rejected, so the salt is read as hex too.
    QTest::newRow("malformed: not hex") << QStringLiteral("zz:") + hashOnly << QStringLiteral("Abcd") << false;
    // A third part after another colon makes the whole value invalid.
    QTest::newRow("malformed: three parts") << good + QStringLiteral(":00") << QStringLiteral("Abcd") << false;
    QTest::newRow("malformed: the code in the clear") << QStringLiteral("Abcd") << QStringLiteral("Abcd") << false;
}

void TestScrWidget::accessCodeSetting()
{
    QFETCH(QString, setting);
    QFETCH(QString, entry);
    QFETCH(bool, matches);
    // Each row builds its AccessCode straight from the setting string, with no file involved.
    QCOMPARE(AccessCode(setting).matches(entry), matches);
}

void TestScrWidget::accessCodeFromSettingsFile()
{
    // A directory of its own, so the settings file in the working directory stays as initTestCase
    // wrote it.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Omnipan.ini"));
    // No file: the built-in default, which is not the tests' code.
    QVERIFY(!AccessCode::fromSettings(path).matches(kTestCode));
    {
        QSettings ini(path, QSettings::IniFormat);
        // A file holding only an unrelated key still yields the default.
        ini.setValue(QStringLiteral("TypeDevice"), 0);
        ini.sync();
    }
    QVERIFY(!AccessCode::fromSettings(path).matches(kTestCode));
    {
        QSettings ini(path, QSettings::IniFormat);
        // Writing the key with a value derived from a new salt makes the file's code match.
        ini.setValue(QLatin1String(AccessCode::kSettingKey), AccessCode::settingValue("x1", kTestCode));
        ini.sync();
    }
    QVERIFY(AccessCode::fromSettings(path).matches(kTestCode));
    // The file holds no trace of the code in the clear.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The raw file bytes must not contain the clear code anywhere.
    QVERIFY(!file.readAll().contains(kTestCode.toUtf8()));
}

// QTEST_MAIN builds a full QApplication, which the widgets, grabs and dialogs here need.
QTEST_MAIN(TestScrWidget)
#include "tst_scrwidget.moc"
