// The main window joined to a real poll worker exactly as the program joins
// them, polling the simulated device over TCP, UDP and RTU.

#include "app/mainwindow.h"
#include "app/wiring.h"
#include "devsimprocess.h"
#include "panel/netthread.h"
#include "panel/scrwidget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QStatusBar>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <mutex>

namespace {

// A frame with a recognisable picture: column c is dark in rows 0 to c / 2.
QByteArray testFrame()
{
    QByteArray frame(1024, '\0');
    for (int k = 0; k < 1024; ++k) {
        const int column = k / 8;
        uint8_t byte = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (8 * (k % 8) + bit <= column / 2)
                byte |= uint8_t(1u << bit);
        frame[k] = char(byte);
    }
    return frame;
}

QImage panelImage(QWidget* panel)
{
    return panel->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

QImage referencePanel(QByteArray frame)
{
    ScrWidget panel;
    panel.resize(740, 373);
    panel.getDeviceType(0);
    uint8_t lamps = 0;
    panel.displayView(reinterpret_cast<uint8_t*>(frame.data()), &lamps);
    return panelImage(&panel);
}

} // namespace

class TestAppWiring : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void framesAndKeysReachTheDevice();
    void connectAgainWhileTheRunEnds();
    void closeWhileConnected();
    void quitDuringLongWait_data();
    void quitDuringLongWait();
    void errorsReachTheStatusBar();

private:
    // Settings pointing at a TCP device on this machine, then the window and the
    // worker joined as in the program.
    void startProgram(quint16 port);
    // The same with the settings file's own lines after [General].
    void startProgramWith(const QByteArray& settings);
    // Waits until the worker's thread has finished.
    bool workerEnds(int ms = 20000);
    QCheckBox* connectBox() const { return window->findChild<QCheckBox*>("chbConnect"); }

    std::unique_ptr<QTemporaryDir> workDir;
    QString savedDir;
    std::unique_ptr<NetThread> worker;
    std::unique_ptr<MainWindow> window;
    // The worker's thread takes this as it reports that it has finished, after
    // its last look at the worker object; cleanup takes it before destroying the
    // object. QThread::wait orders the two as well, but inside Qt, out of
    // ThreadSanitizer's sight.
    std::mutex finishLock;
};

void TestAppWiring::init()
{
    savedDir = QDir::currentPath();
    workDir.reset(new QTemporaryDir);
    QVERIFY(workDir->isValid());
    QVERIFY(QDir::setCurrent(workDir->path()));
}

void TestAppWiring::cleanup()
{
    // As the program ends: stop, wait without limit, then destroy.
    if (window && connectBox()->isChecked())
        connectBox()->click();
    if (worker) {
        worker->wait();
        std::lock_guard<std::mutex> finished(finishLock);
    }
    window.reset();
    worker.reset();
    QDir::setCurrent(savedDir);
    workDir.reset();
}

void TestAppWiring::startProgram(quint16 port)
{
    startProgramWith("TypeDevice=0\nTypeConnect=1\nIPAdr=127.0.0.1\nIP_PORT=" + QByteArray::number(port) + "\n");
}

void TestAppWiring::startProgramWith(const QByteArray& settings)
{
    QFile ini(workDir->filePath("Omnipan.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[General]\n" + settings);
    ini.close();

    worker.reset(new NetThread);
    connect(
        worker.get(), &QThread::finished, this, [this] { std::lock_guard<std::mutex> finished(finishLock); },
        Qt::DirectConnection);
    window.reset(new MainWindow);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    connectWindowToWorker(window.get(), worker.get());
}

bool TestAppWiring::workerEnds(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!worker->isFinished() && worker->isRunning()) {
        if (timer.elapsed() > ms)
            return false;
        QTest::qWait(20);
    }
    return true;
}

void TestAppWiring::framesAndKeysReachTheDevice()
{
    QTemporaryDir frameDir;
    const QString framePath = frameDir.filePath("frame.bin");
    QFile f(framePath);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(testFrame());
    f.close();
    DevsimProcess device;
    QVERIFY2(device.start({"--type", "0", "--tcp", "127.0.0.1:0", "--frame", framePath}),
             qPrintable(device.errorString()));
    startProgram(device.tcpPort());
    auto* panel = window->findChild<ScrWidget*>("wgtScreenDevice");
    const QImage before = panelImage(panel);

    QSignalSpy frames(window.get(), &MainWindow::display);
    connectBox()->click();
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() > 0, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(panelImage(panel), referencePanel(testFrame()), 10000);
    QVERIFY(panelImage(panel) != before);

    // A key clicked on the panel: ENT, in the middle of the key diamond.
    QTest::mouseClick(panel, Qt::LeftButton, Qt::NoModifier, QPoint(535, 155));
    QVERIFY2(device.waitForLine("key 13", 0, 20000) >= 0, qPrintable(device.lines().join('\n')));

    connectBox()->click();
    QVERIFY(workerEnds());
}

// Unticking and at once ticking again, while the run is still ending: polling
// starts again, and frames come once more.
void TestAppWiring::connectAgainWhileTheRunEnds()
{
    DevsimProcess device;
    QVERIFY2(device.start({"--type", "0", "--tcp", "127.0.0.1:0"}), qPrintable(device.errorString()));
    startProgram(device.tcpPort());

    // The run states as this thread receives them (the worker reports from its
    // own thread); the receiver goes with the test, and the connection with it.
    QList<bool> states;
    QObject receiver;
    connect(worker.get(), &NetThread::working, &receiver, [&states](bool running) { states << running; });
    QSignalSpy frames(window.get(), &MainWindow::display);
    connectBox()->click();
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() > 0, 20000);

    // Both clicks in one go: the run ends only after its current poll step and
    // pause, so it is still ending when the second click asks for a start.
    connectBox()->click();
    connectBox()->click();
    QVERIFY(connectBox()->isChecked());

    QTRY_VERIFY_WITH_TIMEOUT(states.size() >= 3, 20000);
    QCOMPARE(states.mid(0, 3), QList<bool>({true, false, true}));
    frames.clear();
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() > 0, 20000);
    QVERIFY(worker->isRunning());

    connectBox()->click();
    QVERIFY(workerEnds());
    // The run's last report is queued to this thread.
    QTRY_COMPARE_WITH_TIMEOUT(states.size(), 4, 10000);
    QCOMPARE(states, QList<bool>({true, false, true, false}));
}

// Closing the window by its close button while polling: the worker is asked to
// stop once and its run returns; the wait of the program's end then returns.
void TestAppWiring::closeWhileConnected()
{
    DevsimProcess device;
    QVERIFY2(device.start({"--type", "0", "--tcp", "127.0.0.1:0"}), qPrintable(device.errorString()));
    startProgram(device.tcpPort());
    QSignalSpy frames(window.get(), &MainWindow::display);
    QSignalSpy stops(window.get(), &MainWindow::stopConnect);
    connectBox()->click();
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() > 0, 20000);

    QVERIFY(window->close());
    QCOMPARE(stops.count(), 1);
    QVERIFY(!window->isVisible());
    QVERIFY(worker->wait(20000));
}

void TestAppWiring::quitDuringLongWait_data()
{
    QTest::addColumn<int>("link"); // the stored connection type
    QTest::addColumn<bool>("byCloseButton");

    QTest::newRow("tcp, unticked then Quit") << 1 << false;
    QTest::newRow("udp, unticked then Quit") << 2 << false;
    QTest::newRow("com port, unticked then Quit") << 0 << false;
    QTest::newRow("tcp, closed while connected") << 1 << true;
    QTest::newRow("com port, closed while connected") << 0 << true;
}

// A silent device and a stored time-out of 20 s: every request waits that long.
// Quitting in the middle of such a wait ends the worker's run, and with it the
// program's wait for it, within about a second.
void TestAppWiring::quitDuringLongWait()
{
    QFETCH(int, link);
    QFETCH(bool, byCloseButton);

    DevsimProcess device;
    QStringList args{"--type", "0", "--fault", "silent:1", "--log"};
    if (link == 0)
        args << "--pty";
    else
        args << (link == 1 ? "--tcp" : "--udp") << "127.0.0.1:0";
    QVERIFY2(device.start(args), qPrintable(device.errorString()));
    const quint16 port = link == 1 ? device.tcpPort() : device.udpPort();
    startProgramWith("TypeDevice=0\nTypeConnect=" + QByteArray::number(link) +
                     "\nIPAdr=127.0.0.1\nTimeout=20000\nIP_PORT=" + QByteArray::number(link == 0 ? 502 : port) + "\n");
    if (link == 0) {
        // The pseudo-terminal is no port the platform lists: put it in the
        // list as the user's choice.
        auto* ports = window->findChild<QComboBox*>("cbxCOM");
        const QString name = device.ptyName();
        ports->addItem(name);
        ports->setCurrentText(name);
    }
    connectBox()->click();
    QTRY_VERIFY_WITH_TIMEOUT(!device.requests().isEmpty(), 20000);
    QTest::qWait(700); // well into the request's wait

    QElapsedTimer timer;
    timer.start();
    if (byCloseButton) {
        QVERIFY(window->close());
    } else {
        connectBox()->click();
        window->findChild<QPushButton*>("pbQuit")->click();
    }
    QVERIFY(!window->isVisible());
    // As the program does once its event loop has ended: wait for the run.
    QVERIFY(worker->wait(20000));
    const qint64 ms = timer.elapsed();
    QVERIFY2(ms < 1500, qPrintable(QString::number(ms)));
}

// A device nobody answers for: the worker's errors reach the status bar.
void TestAppWiring::errorsReachTheStatusBar()
{
    // A port that was free a moment ago and has nothing listening now.
    quint16 port;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    startProgram(port);
    auto* bar = window->findChild<QStatusBar*>("statusBar");
    // What the status bar shows right after each message (the bar is connected
    // first, so it has taken the message by then).
    QStringList shown;
    connect(window.get(), &MainWindow::setErr, this, [&](const QString&, int) { shown << bar->currentMessage(); });
    QSignalSpy errors(window.get(), &MainWindow::setErr);
    connectBox()->click();
    QTRY_VERIFY_WITH_TIMEOUT(errors.count() > 0, 20000);
    QCOMPARE(errors.first().at(1).toInt(), 1000);
    QVERIFY(!errors.first().at(0).toString().isEmpty());
    QCOMPARE(shown.first(), errors.first().at(0).toString());
    // The window stays connected until the user unticks.
    QVERIFY(connectBox()->isChecked());
    QVERIFY(!window->findChild<QWidget*>("pbQuit")->isEnabled());
}

QTEST_MAIN(TestAppWiring)
#include "tst_appwiring.moc"
