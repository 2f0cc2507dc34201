// The real program in a real X server, driven by real mouse clicks: Xvfb, the
// simulated device over TCP, and xdotool. What the user sees is read back from
// screenshots of the X server.

#include "app/mainwindow.h"
#include "devsimprocess.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

const QString kWindowTitle = QStringLiteral("Omnipan v.1.6");

// The test frame: a checkerboard of 16x16 device pixels, dark where the block
// column plus the block row is even. On the panel every device pixel is 2x3
// screen pixels, so a block is 32x48.
bool frameDark(int column, int row)
{
    return (column / 16 + row / 16) % 2 == 0;
}

QByteArray checkerboardFrame()
{
    // Byte k holds column k / 8, rows 8 * (k % 8) + bit, least significant bit on top.
    QByteArray frame(1024, '\0');
    for (int k = 0; k < 1024; ++k) {
        uint8_t byte = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (frameDark(k / 8, 8 * (k % 8) + bit))
                byte |= uint8_t(1u << bit);
        frame[k] = char(byte);
    }
    return frame;
}

// Where things are inside the program's window, in window coordinates. The form
// places its widgets at fixed positions; only the tool bar above the central
// widget takes a height from the style, so the offsets are read from a window of
// the same code built here.
struct WindowLayout
{
    QPoint panel;      // top left of the panel widget
    QPoint connectBox; // centre of the Connect box's indicator
    QPoint quit;       // centre of the Quit button
};

WindowLayout layoutOfWindow()
{
    MainWindow window;
    window.show();
    auto* panel = window.findChild<QWidget*>("wgtScreenDevice");
    auto* connectBox = window.findChild<QCheckBox*>("chbConnect");
    auto* quit = window.findChild<QPushButton*>("pbQuit");
    // The indicator sits at the left of the box, vertically centred.
    const QPoint indicator(8, connectBox->height() / 2);
    return {panel->mapTo(&window, QPoint(0, 0)), connectBox->mapTo(&window, indicator),
            quit->mapTo(&window, quit->rect().center())};
}

// A child process that is killed, by its own id, when the object goes.
class Child
{
public:
    Child() : process(new QProcess) {}
    ~Child()
    {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    QProcess* operator->() const { return process.get(); }
    QProcess* get() const { return process.get(); }

    // Waits up to ms for a whole line of standard output that starts with
    // prefix; returns it (without the line end), or an empty string.
    QString waitForLine(const QString& prefix, int ms)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            while (process->canReadLine()) {
                const QString line = QString::fromLocal8Bit(process->readLine()).trimmed();
                seen << line;
                if (line.startsWith(prefix))
                    return line;
            }
            const int left = ms - int(timer.elapsed());
            if (left <= 0 || process->state() == QProcess::NotRunning)
                return QString();
            process->waitForReadyRead(qMin(left, 200));
        }
    }
    QStringList seen;

private:
    std::unique_ptr<QProcess> process;
};

int luma(QRgb c)
{
    return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000;
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void connectSeeFramePressKeyDisconnectQuit();
    void quitWhilePollingSilentDevice();
    void cleanupTestCase();

private:
    QStringList run(const QString& program, const QStringList& args, int ms = 30000);
    // Starts the program in dir (its settings file there) and finds its window
    // on the screen; *windowOrigin is the window's top left corner.
    void startProgram(Child& program, const QString& dir, QPoint* windowOrigin);
    QImage screenshot();
    // Whether the panel's display area shows the test frame; why not in *why.
    bool showsCheckerboard(const QImage& screen, const QPoint& displayOrigin, QString* why);
    void click(const QPoint& at);

    QString display;
    QProcessEnvironment xEnvironment;
    std::unique_ptr<Child> xServer;
    QTemporaryDir workDir;
};

void TestEndToEnd::initTestCase()
{
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    if (xvfb.isEmpty())
        QSKIP("Xvfb is not installed: no X server to run the program in");
    // Everything else the test needs is installed with Xvfb by scripts/deps.
    for (const char* tool : {"xdotool", "import"})
        QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(), tool);
    QVERIFY(QFile::exists(OMNIPAN_PATH));
    QVERIFY(QFile::exists(DEVSIM_PATH));
    QVERIFY(workDir.isValid());
    // The window built here to learn the layout reads its settings from the
    // working directory: make that an empty one.
    QVERIFY(QDir::setCurrent(workDir.path()));

    // -displayfd: the server picks a free display and writes its number there
    // once it accepts connections.
    xServer.reset(new Child);
    (*xServer)->start(xvfb, {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
    QVERIFY2((*xServer)->waitForStarted(10000), qPrintable((*xServer)->errorString()));
    const QString number = xServer->waitForLine(QString(), 30000);
    QVERIFY2(!number.isEmpty(), "Xvfb did not report its display");
    display = ":" + number;

    xEnvironment = QProcessEnvironment::systemEnvironment();
    xEnvironment.insert("DISPLAY", display);
    xEnvironment.insert("QT_QPA_PLATFORM", "xcb");
    xEnvironment.remove("XAUTHORITY");
    // The X11 platform plugin's keyboard library (libxkbcommon-x11) calls strndup
    // with a length past its buffer, holding the terminating zero inside; the strict
    // string check of an AddressSanitizer build reports that. Everything else stays
    // checked.
    if (xEnvironment.contains("ASAN_OPTIONS")) {
        QStringList options = xEnvironment.value("ASAN_OPTIONS").split(':', Qt::SkipEmptyParts);
        options.erase(std::remove_if(options.begin(), options.end(),
                                     [](const QString& o) { return o.startsWith("strict_string_checks="); }),
                      options.end());
        xEnvironment.insert("ASAN_OPTIONS", options.join(':'));
    }
}

void TestEndToEnd::cleanupTestCase()
{
    xServer.reset();
}

QStringList TestEndToEnd::run(const QString& program, const QStringList& args, int ms)
{
    QProcess p;
    p.setProcessEnvironment(xEnvironment);
    p.start(program, args);
    if (!p.waitForFinished(ms)) {
        p.kill();
        p.waitForFinished(5000);
        return {};
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

void TestEndToEnd::startProgram(Child& program, const QString& dir, QPoint* windowOrigin)
{
    program->setProcessEnvironment(xEnvironment);
    program->setWorkingDirectory(dir);
    program->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program->start(OMNIPAN_PATH, QStringList());
    QVERIFY2(program->waitForStarted(10000), qPrintable(program->errorString()));

    const QStringList windows = run("xdotool", {"search", "--sync", "--onlyvisible", "--name", kWindowTitle});
    QVERIFY2(windows.size() == 1, qPrintable(windows.join(',')));
    for (const QString& line : run("xdotool", {"getwindowgeometry", "--shell", windows.first()})) {
        if (line.startsWith("X="))
            windowOrigin->setX(line.mid(2).toInt());
        if (line.startsWith("Y="))
            windowOrigin->setY(line.mid(2).toInt());
    }
}

QImage TestEndToEnd::screenshot()
{
    QProcess p;
    p.setProcessEnvironment(xEnvironment);
    p.start("import", {"-window", "root", "png:-"});
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
        return QImage();
    }
    return QImage::fromData(p.readAllStandardOutput(), "PNG").convertToFormat(QImage::Format_RGB32);
}

void TestEndToEnd::click(const QPoint& at)
{
    const QStringList done =
        run("xdotool", {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click", "1"});
    Q_UNUSED(done);
}

bool TestEndToEnd::showsCheckerboard(const QImage& screen, const QPoint& displayOrigin, QString* why)
{
    // The centre of each block, and a pixel one block pixel inside each of its
    // corners, must be dark exactly where the frame is.
    for (int blockRow = 0; blockRow < 4; ++blockRow) {
        for (int blockColumn = 0; blockColumn < 8; ++blockColumn) {
            const bool dark = frameDark(blockColumn * 16, blockRow * 16);
            const QPoint block = displayOrigin + QPoint(blockColumn * 32, blockRow * 48);
            for (const QPoint& inside : {QPoint(16, 24), QPoint(1, 1), QPoint(30, 1), QPoint(1, 46), QPoint(30, 46)}) {
                const QPoint p = block + inside;
                if (!screen.rect().contains(p)) {
                    *why = QString("display area off the screen at %1,%2").arg(p.x()).arg(p.y());
                    return false;
                }
                const int l = luma(screen.pixel(p));
                if (dark ? l > 80 : l < 170) {
                    *why = QString("block %1,%2 at %3,%4: luma %5, expected %6")
                               .arg(blockColumn)
                               .arg(blockRow)
                               .arg(p.x())
                               .arg(p.y())
                               .arg(l)
                               .arg(dark ? "dark" : "light");
                    return false;
                }
            }
        }
    }
    return true;
}

void TestEndToEnd::connectSeeFramePressKeyDisconnectQuit()
{
    const WindowLayout layout = layoutOfWindow();

    // The device: "Ruvex 3" on loopback TCP, a free port, a fixed frame.
    const QString framePath = workDir.filePath("frame.bin");
    {
        QFile f(framePath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(checkerboardFrame());
    }
    DevsimProcess device;
    QVERIFY2(device.start({"--type", "0", "--tcp", "127.0.0.1:0", "--frame", framePath}),
             qPrintable(device.errorString()));
    const QByteArray port = QByteArray::number(device.tcpPort());

    // The settings file in the program's working directory points at it.
    const QString programDir = workDir.filePath("program");
    QVERIFY(QDir().mkpath(programDir));
    {
        QFile ini(programDir + "/Omnipan.ini");
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[General]\nTypeDevice=0\nTypeConnect=1\nIPAdr=127.0.0.1\nIP_PORT=" + port + "\n");
    }

    Child program;
    QPoint windowOrigin;
    startProgram(program, programDir, &windowOrigin);
    if (QTest::currentTestFailed())
        return;
    const QPoint panel = windowOrigin + layout.panel;
    const QPoint displayOrigin = panel + QPoint(41, 60);

    // Nothing is polled before Connect: the display window shows no frame.
    QTest::qWait(500);
    QString why;
    QImage screen = screenshot();
    QVERIFY(!screen.isNull());
    QVERIFY2(!showsCheckerboard(screen, displayOrigin, &why), "frame shown before Connect");

    click(windowOrigin + layout.connectBox);
    QElapsedTimer waited;
    waited.start();
    bool shown = false;
    while (!shown && waited.elapsed() < 30000) {
        QTest::qWait(250);
        screen = screenshot();
        shown = showsCheckerboard(screen, displayOrigin, &why);
    }
    if (!shown) {
        // Kept beside the test for a look at what the screen showed.
        const QString kept = QCoreApplication::applicationDirPath() + "/tst_endtoend-screen.png";
        screen.save(kept);
        why += ", screen kept as " + kept;
    }
    QVERIFY2(shown, qPrintable(why));

    // The ENT key of the picture, in the middle of the key diamond.
    click(panel + QPoint(535, 155));
    QVERIFY2(device.waitForLine("key 13", 0, 20000) >= 0, qPrintable(device.lines().join('\n')));

    // Untick Connect, then Quit (usable only once disconnected) closes the window.
    click(windowOrigin + layout.connectBox);
    QTest::qWait(300);
    click(windowOrigin + layout.quit);
    QVERIFY2(program->waitForFinished(30000), "the program did not end after Quit");
    QCOMPARE(program->exitStatus(), QProcess::NormalExit);
    QCOMPARE(program->exitCode(), 0);

    // No key the user did not press reached the device.
    QTest::qWait(200);
    QCOMPARE(device.lines().filter(QRegularExpression("^(key|badkey) ")), QStringList({"key 13"}));
}

// A device that never answers, and a stored time-out of 20 s: the program is
// in the middle of a long wait when the user unticks Connect and quits. It
// ends within about a second, not after the wait (the serial port or the
// socket would stay held by a process that lingers).
void TestEndToEnd::quitWhilePollingSilentDevice()
{
    const WindowLayout layout = layoutOfWindow();
    DevsimProcess device;
    QVERIFY2(device.start({"--type", "0", "--tcp", "127.0.0.1:0", "--fault", "silent:1", "--log"}),
             qPrintable(device.errorString()));
    const QString programDir = workDir.filePath("silent");
    QVERIFY(QDir().mkpath(programDir));
    {
        QFile ini(programDir + "/Omnipan.ini");
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[General]\nTypeDevice=0\nTypeConnect=1\nIPAdr=127.0.0.1\nTimeout=20000\nIP_PORT=" +
                  QByteArray::number(device.tcpPort()) + "\n");
    }

    Child program;
    QPoint windowOrigin;
    startProgram(program, programDir, &windowOrigin);
    if (QTest::currentTestFailed())
        return;

    click(windowOrigin + layout.connectBox);
    QTRY_VERIFY_WITH_TIMEOUT(!device.requests().isEmpty(), 20000);
    QTest::qWait(1000); // well into the first request's wait

    click(windowOrigin + layout.connectBox);
    QElapsedTimer timer;
    timer.start();
    click(windowOrigin + layout.quit);
    QVERIFY2(program->waitForFinished(30000), "the program did not end after Quit");
    const qint64 ms = timer.elapsed();
    QCOMPARE(program->exitStatus(), QProcess::NormalExit);
    QCOMPARE(program->exitCode(), 0);
    // The click itself goes through xdotool; the rest is the program's.
    QVERIFY2(ms < 3000, qPrintable(QString::number(ms)));
    // One request went out, and nothing after the stop.
    QTest::qWait(300);
    QCOMPARE(device.requests().size(), 1);
}

QTEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
