/*
 * Drives the main window and its generated form through Qt Test, checking layout, start-up from a
 * stored settings file, what goes to the worker at connect, locking, closing, when the settings
 * file is saved, address normalising, status messages, relaying between worker and panel, and port
 * refresh. Each test runs in a fresh temporary directory that init makes current, so the settings
 * file the window reads and writes lands there; writeIni seeds it, and readIni and iniString read
 * it back. SaveCounter watches that directory through inotify to count saves, and WorkerProbe
 * records the signals the window sends toward the worker together with the lock state at each.
 * FormHost carries the form alone, so the form tests run without the window's own start-up.
 */
#include "app/mainwindow.h"
#include "panel/scrwidget.h"
#include "ui_mainwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSerialPortInfo>
#include <QSettings>
#include <QSpinBox>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QToolBar>
#include <QTranslator>
#include <QtTest>

#include <sys/inotify.h>
#include <unistd.h>

#include <memory>

namespace {

// Name of the settings file, used both to build paths in the working directory and to match the
// names in SaveCounter's inotify events.
const QString kIniName = QStringLiteral("Omnipan.ini");

// The fifteen settings controls that are locked while connected.
const QStringList kLockedWidgets = {"cbxCOM",   "pbUpdatePorts", "lblBaudrate", "cbxBaudRate", "spbIpPort",
                                    "leIPAddr", "rbtCOMport",    "rbtTCP_IP",   "rbtUDP_IP",   "rbtRuvex3",
                                    "rbtKX2",   "rbtKX3",        "spbNetAdr",   "lblNetAdr",   "pbQuit"};

// Counts the times the settings file is written in a directory. QSettings writes
// a new file and links it into place, or renames it over the old one, so each
// save shows as one creation of, or one rename to, the file's name. (It also
// opens the file for writing just to see that it could, so closing writes are no
// measure.) The lock file it creates and deletes around each save keeps two
// saves from being merged into one event.
class SaveCounter
{
public:
    // Watches the directory rather than the file: creations and renames of entries are reported
    // there by name, and take() filters them down to the settings file.
    explicit SaveCounter(const QString& dir)
    {
        // IN_NONBLOCK lets take() drain the queue and stop when read finds nothing, instead of
        // waiting for an event; IN_CLOEXEC keeps the descriptor out of child processes. On failure
        // fd stays negative, no watch is added, and valid() reports false.
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0)
            inotify_add_watch(fd, QFile::encodeName(dir).constData(), IN_CREATE | IN_MOVED_TO | IN_DELETE);
    }
    ~SaveCounter()
    {
        // Closing the inotify descriptor also drops its watch.
        if (fd >= 0)
            ::close(fd);
    }
    // Tests that depend on the count, such as storedSettings, check this before relying on take().
    bool valid() const { return fd >= 0; }
    // Saves since the last call.
    int take()
    {
        // Reads every queued event, so each call starts the count afresh for the next step of a
        // test.
        int saves = 0;
        // Aligned so each record can be read as an inotify_event in place; records after the first
        // stay aligned because the kernel pads each name.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            // With IN_NONBLOCK an empty queue makes read fail instead of blocking, and n <= 0 ends
            // the drain; a full buffer just takes another pass.
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            // Walks the variable-length records, each a fixed header followed by len bytes of
            // name.
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Deletions and events without a name are skipped, so the lock file and any
                // temporary names around a save never count; only an event naming kIniName does.
                if ((event->mask & (IN_CREATE | IN_MOVED_TO)) && event->len > 0 &&
                    QString::fromLocal8Bit(event->name) == kIniName)
                    ++saves;
                // Example: a 16-byte header followed by a name padded to 16 bytes moves at on by
                // 32.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return saves;
    }

private:
    // -1 marks a counter that could not be set up.
    int fd = -1;
};

// The arguments of one setDeviceSetting emission.
struct Handover
{
    // The field order matches setDeviceSetting's parameters, so the brace initialisers here and in
    // the data rows line up; every -1 default differs from each expected value in those rows.
    int td = -1;
    int baud = -1;
    int timeout = -1;
    int addr = -1;
    int typeConn = -1;
    // Empty by default; storedSettings leaves portName empty in its rows and checks it against the
    // port box instead.
    QString ip;
    QString portName;
    int port = -1;
};

// Records what the window hands to the worker, in order.
class WorkerProbe : public QObject
{
    Q_OBJECT
public:
    // probe is the widget whose enabled state stands for the whole lock; sender and receiver live
    // in one thread, so the connections are direct and each record sees the state at the moment of
    // emission.
    explicit WorkerProbe(MainWindow* window, QWidget* lockedWidget) : probe(lockedWidget)
    {
        connect(window, &MainWindow::setDeviceSetting, this, &WorkerProbe::deviceSetting);
        // The lambdas take this as context, so they are disconnected when the probe goes away
        // before the window.
        connect(window, &MainWindow::startConnect, this, [this] { record("start"); });
        connect(window, &MainWindow::stopConnect, this, [this] { record("stop"); });
    }
    // Each event with whether the settings were locked when it came.
    QStringList events;
    // One entry per setDeviceSetting emission; tests compare its size to count handovers.
    QList<Handover> handovers;

private:
    // Example: a settings emission while the probe is disabled adds "settings locked".
    void record(const QString& what) { events << what + (probe->isEnabled() ? " unlocked" : " locked"); }
    // addr arrives as uint8_t and widens into the int field, so 44 stays 44.
    void deviceSetting(int td, int baud, int timeout, uint8_t addr, int typeConn, QString ip, QString portName,
                       int port)
    {
        handovers << Handover{td, baud, timeout, addr, typeConn, ip, portName, port};
        record("settings");
    }
    // Not owned; every test declares the probe after its window, so the probe is destroyed first
    // and the widget outlives it.
    QWidget* probe;
};

// A bare main window carrying the form's slots, to see which run while the form
// is built and which signal reaches which slot.
class FormHost : public QMainWindow
{
    Q_OBJECT
public:
    // Filled by slots that setupUi connects by name, in the order their signals arrive.
    QStringList calls;
private slots:
    void on_pbQuit_clicked() { calls << "pbQuit"; }
    // clicked(bool) carries the checked state, which arg prints as 1 or 0.
    void on_rbtRuvex3_clicked(bool c) { calls << QString("rbtRuvex3 %1").arg(c); }
    void on_rbtKX2_clicked(bool c) { calls << QString("rbtKX2 %1").arg(c); }
    void on_rbtKX3_clicked(bool c) { calls << QString("rbtKX3 %1").arg(c); }
    void on_rbtCOMport_clicked(bool c) { calls << QString("rbtCOMport %1").arg(c); }
    void on_rbtTCP_IP_clicked(bool c) { calls << QString("rbtTCP_IP %1").arg(c); }
    void on_rbtUDP_IP_clicked(bool c) { calls << QString("rbtUDP_IP %1").arg(c); }
    // Hooked to toggled rather than clicked, so a checked change made from code would also be
    // recorded.
    void on_chbConnect_toggled(bool c) { calls << QString("chbConnect %1").arg(c); }
    void on_leIPAddr_editingFinished() { calls << "leIPAddr"; }
    // Records the new value, as in formSlotsByName's setValue(1502).
    void on_spbIpPort_valueChanged(int v) { calls << QString("spbIpPort %1").arg(v); }
};

template <typename T> T* child(QObject* window, const char* name)
{
    // Searches all descendants by object name, since the form's controls sit inside group boxes.
    T* w = window->findChild<T*>(QString::fromLatin1(name));
    // qFatal ends the whole test run, not just the current test, so a missing widget stops
    // everything before any null pointer is used.
    if (!w)
        qFatal("no widget %s", name);
    return w;
}

QImage panelImage(QWidget* panel)
{
    // grab renders the widget even when it is not shown; converting both sides of a comparison to
    // one format lets a window's panel be compared with a reference panel.
    return panel->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// What a panel widget of its own shows for a device type and, optionally, a frame.
QImage referencePanel(int deviceType, uint8_t* frame = nullptr, uint8_t* lamps = nullptr)
{
    // A panel of its own, outside any window, so the result depends only on the type and frame
    // passed here.
    ScrWidget panel;
    // The size the form fixes for wgtScreenDevice, so both images match in size.
    panel.resize(740, 373);
    panel.getDeviceType(deviceType);
    // Without a frame the panel shows what the device type alone draws, as the window's panel does
    // right after start-up.
    if (frame)
        panel.displayView(frame, lamps);
    return panelImage(&panel);
}

QString iniString(const char* key)
{
    // Opened afresh on each call, relative to the current directory that init points at the test's
    // temporary directory, so it reads what is on disk now.
    QSettings settings(QDir::currentPath() + "/" + kIniName, QSettings::IniFormat);
    // A missing key gives an empty string, which toInt turns into 0.
    return settings.value(key).toString();
}

} // namespace

// Lets Handover be a data column and be fetched with QFETCH.
Q_DECLARE_METATYPE(Handover)

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // init and cleanup run around each test function and each of its data rows, so every row gets
    // its own empty directory.
    void init();
    void cleanup();

    void formWidgets_data();
    void formWidgets();
    void formInitialState();
    void formSlotsByName();
    void formTranslated();

    void storedSettings_data();
    void storedSettings();
    void connectLocksAndHandsOver_data();
    void connectLocksAndHandsOver();
    void closeWindow_data();
    void closeWindow();
    void ipLinkFallback_data();
    void ipLinkFallback();
    void whatIsSaved_data();
    void whatIsSaved();
    void settingsFileKeys();
    void normaliseAddress_data();
    void normaliseAddress();
    void addressReturnThenFocusOut();
    void errorMessages();
    void relaysBetweenWorkerAndPanel();
    void refreshPorts_data();
    void refreshPorts();

private:
    void writeIni(const QByteArray& content);
    QByteArray readIni() const;
    bool iniExists() const;

    // Replaced for each test; destroying it deletes the directory and the settings file in it.
    std::unique_ptr<QTemporaryDir> workDir;
    // Working directory before init, restored by cleanup.
    QString savedDir;
    // Set only by formTranslated; cleanup uninstalls it so later tests build their forms with the
    // source texts.
    std::unique_ptr<QTranslator> translator;
};

void TestMainWindow::initTestCase()
{
    // As the worker does for its queued signals.
    qRegisterMetaType<uint16_t>("uint16_t");
    // Registered before any window exists; relaysBetweenWorkerAndPanel reads a key back with
    // value<uint16_t>(), which needs the type known to the meta-type system.
    qRegisterMetaType<uint8_t*>("uint8_t*");
}

void TestMainWindow::init()
{
    // Saved so cleanup can restore it; the window's settings file is found relative to the current
    // directory.
    savedDir = QDir::currentPath();
    // A new, empty directory for each test or data row.
    workDir.reset(new QTemporaryDir);
    QVERIFY(workDir->isValid());
    // From here on, relative paths, the settings file's included, resolve inside the temporary
    // directory.
    QVERIFY(QDir::setCurrent(workDir->path()));
}

void TestMainWindow::cleanup()
{
    if (translator) {
        // Uninstalled before it is deleted, so no later test builds its form translated.
        QCoreApplication::removeTranslator(translator.get());
        translator.reset();
    }
    // The old directory comes back before the temporary one is deleted, so the process never works
    // inside a removed directory.
    QDir::setCurrent(savedDir);
    workDir.reset();
}

void TestMainWindow::writeIni(const QByteArray& content)
{
    // Written straight into the test's directory; the QFile closes and flushes when it goes out of
    // scope, before the window under test reads it.
    QFile f(workDir->filePath(kIniName));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
}

QByteArray TestMainWindow::readIni() const
{
    QFile f(workDir->filePath(kIniName));
    // Gives an empty array when the file cannot be opened, for example when nothing was ever
    // written.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool TestMainWindow::iniExists() const
{
    // Used to show that actions which must not save left no file behind.
    return QFile::exists(workDir->filePath(kIniName));
}

// ---- the form -------------------------------------------------------------

void TestMainWindow::formWidgets_data()
{
    // Each row's tag is the widget's object name, which formWidgets uses to look the widget up.
    QTest::addColumn<QString>("cls");
    QTest::addColumn<QString>("parentName");
    // Geometry is relative to the parent widget; cbxCOM and leIPAddr share the spot at (10, 60),
    // and spbIpPort and cbxBaudRate the one at (210, 60).
    QTest::addColumn<QRect>("geometry");

    QTest::newRow("groupBox") << "QGroupBox"
                              << "centralWidget" << QRect(10, 10, 301, 101);
    QTest::newRow("cbxBaudRate") << "QComboBox"
                                 << "groupBox" << QRect(210, 60, 81, 22);
    QTest::newRow("lblBaudrate") << "QLabel"
                                 << "groupBox" << QRect(210, 40, 61, 16);
    QTest::newRow("pbUpdatePorts") << "QPushButton"
                                   << "groupBox" << QRect(140, 60, 22, 22);
    QTest::newRow("rbtCOMport") << "QRadioButton"
                                << "groupBox" << QRect(10, 20, 82, 17);
    QTest::newRow("rbtTCP_IP") << "QRadioButton"
                               << "groupBox" << QRect(100, 20, 82, 17);
    QTest::newRow("leIPAddr") << "QLineEdit"
                              << "groupBox" << QRect(10, 60, 121, 20);
    QTest::newRow("cbxCOM") << "QComboBox"
                            << "groupBox" << QRect(10, 60, 121, 22);
    QTest::newRow("rbtUDP_IP") << "QRadioButton"
                               << "groupBox" << QRect(200, 20, 82, 17);
    QTest::newRow("spbIpPort") << "QSpinBox"
                               << "groupBox" << QRect(210, 60, 81, 22);
    QTest::newRow("groupBox_2") << "QGroupBox"
                                << "centralWidget" << QRect(320, 10, 231, 101);
    QTest::newRow("rbtKX2") << "QRadioButton"
                            << "groupBox_2" << QRect(10, 50, 82, 17);
    QTest::newRow("rbtKX3") << "QRadioButton"
                            << "groupBox_2" << QRect(10, 70, 82, 17);
    QTest::newRow("lblNetAdr") << "QLabel"
                               << "groupBox_2" << QRect(120, 40, 101, 16);
    QTest::newRow("rbtRuvex3") << "QRadioButton"
                               << "groupBox_2" << QRect(10, 30, 82, 17);
    QTest::newRow("spbNetAdr") << "QSpinBox"
                               << "groupBox_2" << QRect(120, 60, 91, 22);
    QTest::newRow("groupBox_3") << "QGroupBox"
                                << "centralWidget" << QRect(560, 10, 191, 101);
    QTest::newRow("chbConnect") << "QCheckBox"
                                << "groupBox_3" << QRect(10, 20, 101, 17);
    QTest::newRow("pbQuit") << "QPushButton"
                            << "groupBox_3" << QRect(90, 60, 91, 22);
    // The panel has the fixed 740 by 373 size that referencePanel also uses.
    QTest::newRow("wgtScreenDevice") << "ScrWidget"
                                     << "centralWidget" << QRect(10, 115, 740, 373);
}

void TestMainWindow::formWidgets()
{
    QFETCH(QString, cls);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);

    // A FormHost rather than a MainWindow, so only what setupUi builds is checked, with nothing
    // the window does at start-up.
    FormHost window;
    Ui_MainWindow ui;
    ui.setupUi(&window);
    // currentDataTag is the row name, which doubles as the object name.
    QWidget* w = window.findChild<QWidget*>(QTest::currentDataTag());
    QVERIFY(w);
    // Compares the exact class name, so a subclass or a promoted widget of another name fails.
    QCOMPARE(w->metaObject()->className(), qPrintable(cls));
    // parentWidget rather than the QObject parent, so the row tells which group box holds the
    // control.
    QCOMPARE(w->parentWidget()->objectName(), parentName);
    QCOMPARE(w->geometry(), geometry);
}

void TestMainWindow::formInitialState()
{
    FormHost window;
    Ui_MainWindow ui;
    ui.setupUi(&window);

    // Every pointer of the structure names its widget.
    const QList<QPair<QWidget*, QString>> fields = {{ui.centralWidget, "centralWidget"},
                                                    {ui.groupBox, "groupBox"},
                                                    {ui.cbxBaudRate, "cbxBaudRate"},
                                                    {ui.lblBaudrate, "lblBaudrate"},
                                                    {ui.pbUpdatePorts, "pbUpdatePorts"},
                                                    {ui.rbtCOMport, "rbtCOMport"},
                                                    {ui.rbtTCP_IP, "rbtTCP_IP"},
                                                    {ui.leIPAddr, "leIPAddr"},
                                                    {ui.cbxCOM, "cbxCOM"},
                                                    {ui.rbtUDP_IP, "rbtUDP_IP"},
                                                    {ui.spbIpPort, "spbIpPort"},
                                                    {ui.groupBox_2, "groupBox_2"},
                                                    {ui.rbtKX2, "rbtKX2"},
                                                    {ui.rbtKX3, "rbtKX3"},
                                                    {ui.lblNetAdr, "lblNetAdr"},
                                                    {ui.rbtRuvex3, "rbtRuvex3"},
                                                    {ui.spbNetAdr, "spbNetAdr"},
                                                    {ui.groupBox_3, "groupBox_3"},
                                                    {ui.chbConnect, "chbConnect"},
                                                    {ui.pbQuit, "pbQuit"},
                                                    {ui.wgtScreenDevice, "wgtScreenDevice"},
                                                    {ui.mainToolBar, "mainToolBar"},
                                                    {ui.statusBar, "statusBar"}};
    for (const auto& field : fields) {
        QVERIFY2(field.first, qPrintable(field.second));
        QCOMPARE(field.first->objectName(), field.second);
    }

    // A fixed window and a fixed panel.
    QCOMPARE(window.objectName(), QString("MainWindow"));
    // Minimum and maximum equal to the size keep the window from being resized.
    QCOMPARE(window.size(), QSize(760, 525));
    QCOMPARE(window.minimumSize(), QSize(760, 525));
    QCOMPARE(window.maximumSize(), QSize(760, 525));
    QCOMPARE(window.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(window.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(ui.wgtScreenDevice->minimumSize(), QSize(740, 373));
    QCOMPARE(ui.wgtScreenDevice->maximumSize(), QSize(740, 373));
    QCOMPARE(ui.wgtScreenDevice->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(ui.wgtScreenDevice->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);

    // Central widget, empty tool bar on top, status bar.
    QCOMPARE(window.centralWidget(), ui.centralWidget);
    QCOMPARE(window.statusBar(), ui.statusBar);
    QCOMPARE(window.toolBarArea(ui.mainToolBar), Qt::TopToolBarArea);
    QVERIFY(ui.mainToolBar->actions().isEmpty());

    // Initial values.
    QVERIFY(ui.rbtCOMport->isChecked());
    for (QRadioButton* b : {ui.rbtTCP_IP, ui.rbtUDP_IP, ui.rbtRuvex3, ui.rbtKX2, ui.rbtKX3})
        QVERIFY2(!b->isChecked(), qPrintable(b->objectName()));
    QVERIFY(!ui.chbConnect->isChecked());
    // The baud box starts empty in the form; storedSettings shows that the window fills it with
    // six rates.
    QCOMPARE(ui.cbxBaudRate->count(), 0);
    QCOMPARE(ui.cbxBaudRate->currentIndex(), -1);
    QCOMPARE(ui.cbxCOM->count(), 0);
    // The form's own port range; the window narrows it to 1 through 65535, as storedSettings
    // checks.
    QCOMPARE(ui.spbIpPort->minimum(), 0);
    QCOMPARE(ui.spbIpPort->maximum(), 999999);
    QCOMPARE(ui.spbIpPort->value(), 502);
    QCOMPARE(ui.spbNetAdr->minimum(), 1);
    QCOMPARE(ui.spbNetAdr->maximum(), 247);
    QCOMPARE(ui.spbNetAdr->value(), 1);
    QCOMPARE(ui.leIPAddr->text(), QString("192.168.1.1"));
    // No validator, mask or length limit (32767 is the line edit's default maximum), so any text
    // can be typed and only the normaliser shapes it.
    QVERIFY(!ui.leIPAddr->validator());
    QVERIFY(ui.leIPAddr->inputMask().isEmpty());
    QCOMPARE(ui.leIPAddr->maxLength(), 32767);
    QVERIFY(ui.pbUpdatePorts->text().isEmpty());
    QVERIFY(!ui.pbUpdatePorts->icon().isNull());
    // Checks that the icon actually renders at button size, not just that an icon object is set.
    QVERIFY(!ui.pbUpdatePorts->icon().pixmap(24, 24).isNull());

    // English source texts when no translation is installed.
    QCOMPARE(window.windowTitle(), QString("Omnipan v.1.6"));
    QCOMPARE(ui.groupBox->title(), QString("Communication"));
    QCOMPARE(ui.lblBaudrate->text(), QString("Baudrate:"));
    QCOMPARE(ui.rbtCOMport->text(), QString("COM port"));
    QCOMPARE(ui.rbtTCP_IP->text(), QString("TCP / IP"));
    QCOMPARE(ui.rbtUDP_IP->text(), QString("UDP / IP"));
    QCOMPARE(ui.groupBox_2->title(), QString("Device"));
    QCOMPARE(ui.rbtKX2->text(), QString("KRAVO-KX2"));
    QCOMPARE(ui.rbtKX3->text(), QString("KRAVO-KX3"));
    QCOMPARE(ui.lblNetAdr->text(), QString("Net address:"));
    QCOMPARE(ui.rbtRuvex3->text(), QString("Ruvex 3"));
    QCOMPARE(ui.groupBox_3->title(), QString("Work"));
    QCOMPARE(ui.chbConnect->text(), QString("Connect"));
    QCOMPARE(ui.pbQuit->text(), QString("Quit"));

    // The two pairs that share a place: the one created later lies above.
    QVERIFY(ui.groupBox->children().indexOf(ui.cbxCOM) > ui.groupBox->children().indexOf(ui.leIPAddr));
    QVERIFY(ui.groupBox->children().indexOf(ui.spbIpPort) > ui.groupBox->children().indexOf(ui.cbxBaudRate));

    // Building the form ran no slot and wrote nothing.
    QVERIFY2(window.calls.isEmpty(), qPrintable(window.calls.join(", ")));
    // The form alone creates nothing in the working directory, the settings file included.
    QVERIFY(QDir(workDir->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

void TestMainWindow::formSlotsByName()
{
    FormHost window;
    Ui_MainWindow ui;
    ui.setupUi(&window);
    // Shown and exposed so mouse clicks are delivered as real events.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // Each radio click checks a button that was not checked, so every clicked carries true.
    QTest::mouseClick(ui.rbtTCP_IP, Qt::LeftButton);
    QTest::mouseClick(ui.rbtUDP_IP, Qt::LeftButton);
    QTest::mouseClick(ui.rbtCOMport, Qt::LeftButton);
    QTest::mouseClick(ui.rbtKX2, Qt::LeftButton);
    QTest::mouseClick(ui.rbtKX3, Qt::LeftButton);
    QTest::mouseClick(ui.rbtRuvex3, Qt::LeftButton);
    // Two clicks toggle chbConnect on and off, giving "chbConnect 1" then "chbConnect 0".
    QTest::mouseClick(ui.chbConnect, Qt::LeftButton);
    QTest::mouseClick(ui.chbConnect, Qt::LeftButton);
    // setValue from code still emits valueChanged, so the slot sees 1502.
    ui.spbIpPort->setValue(1502);
    // Emitted by hand, since the field never had focus to lose.
    emit ui.leIPAddr->editingFinished();
    QTest::mouseClick(ui.pbQuit, Qt::LeftButton);

    QCOMPARE(window.calls,
             QStringList({"rbtTCP_IP 1", "rbtUDP_IP 1", "rbtCOMport 1", "rbtKX2 1", "rbtKX3 1", "rbtRuvex3 1",
                          "chbConnect 1", "chbConnect 0", "spbIpPort 1502", "leIPAddr", "pbQuit"}));
    // The link and the device buttons are two separate exclusive groups.
    QVERIFY(ui.rbtCOMport->isChecked());
    QVERIFY(ui.rbtRuvex3->isChecked());
}

void TestMainWindow::formTranslated()
{
    // Kept in the fixture so cleanup uninstalls it even when a comparison below fails and returns
    // early.
    translator.reset(new QTranslator);
    // Loaded from the program's resources; if it cannot be loaded the test stops here.
    QVERIFY(translator->load(":/omp_ru.qm"));
    QVERIFY(QCoreApplication::installTranslator(translator.get()));

    FormHost form;
    Ui_MainWindow ui;
    // Built after installing the translator, so setupUi applies the translated texts.
    ui.setupUi(&form);
    QCOMPARE(ui.groupBox->title(), QString::fromUtf8("Соединение"));
    QCOMPARE(ui.lblBaudrate->text(), QString::fromUtf8("Скорость:"));
    QCOMPARE(ui.rbtCOMport->text(), QString::fromUtf8("COM порт"));
    QCOMPARE(ui.groupBox_2->title(), QString::fromUtf8("Прибор"));
    QCOMPARE(ui.rbtKX2->text(), QString::fromUtf8("КРАВО-КХ2"));
    QCOMPARE(ui.rbtKX3->text(), QString::fromUtf8("КРАВО-КХ3"));
    QCOMPARE(ui.lblNetAdr->text(), QString::fromUtf8("Сетевой адрес:"));
    QCOMPARE(ui.rbtRuvex3->text(), QString::fromUtf8("РУВЕКС 3"));
    QCOMPARE(ui.groupBox_3->title(), QString::fromUtf8("Работа"));
    QCOMPARE(ui.chbConnect->text(), QString::fromUtf8("Связь"));
    QCOMPARE(ui.pbQuit->text(), QString::fromUtf8("Выход"));
    // No Russian form: kept as written.
    QCOMPARE(form.windowTitle(), QString("Omnipan v.1.6"));
    QCOMPARE(ui.rbtTCP_IP->text(), QString("TCP / IP"));
    QCOMPARE(ui.rbtUDP_IP->text(), QString("UDP / IP"));
    QCOMPARE(ui.leIPAddr->text(), QString("192.168.1.1"));

    // The window itself puts the plain English label back in COM mode; its own
    // texts (baud rates) are never translated.
    MainWindow window;
    // In COM mode the window sets this label to the untranslated "Baudrate:", although the form
    // alone showed the translated text.
    QCOMPARE(child<QLabel>(&window, "lblBaudrate")->text(), QString("Baudrate:"));
    QCOMPARE(child<QCheckBox>(&window, "chbConnect")->text(), QString::fromUtf8("Связь"));
    // Item 5 is the last of the six rates and the default, 115200.
    QCOMPARE(child<QComboBox>(&window, "cbxBaudRate")->itemText(5), QString("115200"));
}

// ---- the controller -------------------------------------------------------

void TestMainWindow::storedSettings_data()
{
    // ini is the settings file's content; a null array means no file is written.
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("linkButton");
    QTest::addColumn<QString>("deviceButton");
    // ipMode says whether the IP address and port controls show in place of the COM controls.
    QTest::addColumn<bool>("ipMode");
    // expected is what the window must hand over at connect; its portName stays empty because
    // storedSettings checks it against the port box instead.
    QTest::addColumn<Handover>("expected");

    // The address the form shows, kept unless IPAdr is stored.
    const QString ip = "192.168.1.1";
    // Handover: td, baud, timeout, addr, link, ip, (port name filled in), port.
    QTest::newRow("no file") << QByteArray() << "rbtCOMport"
                             << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 502};
    QTest::newRow("IP_PORT 1502") << QByteArray("[General]\nIP_PORT=1502\n") << "rbtCOMport"
                                  << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 1502};
    QTest::newRow("TypeDevice 1") << QByteArray("[General]\nTypeDevice=1\n") << "rbtCOMport"
                                  << "rbtKX2" << false << Handover{1, 115200, 300, 1, 0, ip, {}, 502};
    // At start the stored device 1 over link 1 is kept, while clicking an IP link later makes the
    // window fall back from device 1, as ipLinkFallback shows.
    QTest::newRow("KX2 over TCP kept at start") << QByteArray("[General]\nTypeConnect=1\nTypeDevice=1\n") << "rbtTCP_IP"
                                                << "rbtKX2" << true << Handover{1, 115200, 300, 1, 1, ip, {}, 502};
    // RateIndex 1 picks the second rate, 9600; every other stored key is taken as it is.
    QTest::newRow("everything stored")
        << QByteArray("[General]\nTypeDevice=2\nTypeConnect=2\nNetAdr=17\nIPAdr=10.0.0.5\nTimeout=750\n"
                      "RateIndex=1\nIP_PORT=5020\n")
        << "rbtUDP_IP"
        << "rbtKX3" << true << Handover{2, 9600, 750, 17, 2, "10.0.0.5", {}, 5020};
    // IPAdr is not normalised at start: a host name goes to the field and to the handover
    // unchanged.
    QTest::newRow("IPAdr taken as stored")
        << QByteArray("[General]\nTypeConnect=1\nIPAdr=plc-7.local\n") << "rbtTCP_IP"
        << "rbtRuvex3" << true << Handover{0, 115200, 300, 1, 1, "plc-7.local", {}, 502};
    // Text that is not a whole number reads as 0: TypeDevice 0 is a valid device and Timeout 0 is
    // kept, while NetAdr 0 lies outside 1 through 247 and becomes 1.
    QTest::newRow("not whole numbers") << QByteArray("[General]\nTypeDevice=abc\nTimeout=1.5\nNetAdr=x\n")
                                       << "rbtCOMport"
                                       << "rbtRuvex3" << false << Handover{0, 115200, 0, 1, 0, ip, {}, 502};

    // Unit address: the low 8 bits; one the box cannot show falls back to 1.
    QTest::newRow("NetAdr 300") << QByteArray("[General]\nNetAdr=300\n") << "rbtCOMport"
                                << "rbtRuvex3" << false << Handover{0, 115200, 300, 44, 0, ip, {}, 502};
    // 247 is the top of the address box's range and stays.
    QTest::newRow("NetAdr 247") << QByteArray("[General]\nNetAdr=247\n") << "rbtCOMport"
                                << "rbtRuvex3" << false << Handover{0, 115200, 300, 247, 0, ip, {}, 502};
    QTest::newRow("NetAdr 0") << QByteArray("[General]\nNetAdr=0\n") << "rbtCOMport"
                              << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 502};
    // 248 keeps its low byte 248, which is above 247, so it becomes 1.
    QTest::newRow("NetAdr 248") << QByteArray("[General]\nNetAdr=248\n") << "rbtCOMport"
                                << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 502};
    // 256 has low byte 0, below the range, so it becomes 1.
    QTest::newRow("NetAdr 256") << QByteArray("[General]\nNetAdr=256\n") << "rbtCOMport"
                                << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 502};
    // -1 has low byte 255, above the range, so it becomes 1.
    QTest::newRow("NetAdr -1") << QByteArray("[General]\nNetAdr=-1\n") << "rbtCOMport"
                               << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 502};

    // Baud rate index: outside the list falls back to 115200, never baud 0.
    QTest::newRow("RateIndex 0") << QByteArray("[General]\nRateIndex=0\n") << "rbtCOMport"
                                 << "rbtRuvex3" << false << Handover{0, 4800, 300, 1, 0, ip, {}, 502};
    // Six rates means indices 0 through 5; 6 is one past the end.
    QTest::newRow("RateIndex 6") << QByteArray("[General]\nRateIndex=6\n") << "rbtCOMport"
                                 << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 502};
    QTest::newRow("RateIndex -1") << QByteArray("[General]\nRateIndex=-1\n") << "rbtCOMport"
                                  << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 502};

    // Link and device types: one that no button shows falls back to 0, so the
    // selected buttons show what the worker is handed.
    QTest::newRow("TypeConnect 2") << QByteArray("[General]\nTypeConnect=2\n") << "rbtUDP_IP"
                                   << "rbtRuvex3" << true << Handover{0, 115200, 300, 1, 2, ip, {}, 502};
    // Links 0 to 2 have buttons; 3 has none.
    QTest::newRow("TypeConnect 3") << QByteArray("[General]\nTypeConnect=3\n") << "rbtCOMport"
                                   << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 502};
    QTest::newRow("TypeConnect 5") << QByteArray("[General]\nTypeConnect=5\n") << "rbtCOMport"
                                   << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 502};
    QTest::newRow("TypeConnect -1") << QByteArray("[General]\nTypeConnect=-1\n") << "rbtCOMport"
                                    << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 502};
    // TypeDevice 2 is rbtKX3's type.
    QTest::newRow("TypeDevice 2") << QByteArray("[General]\nTypeDevice=2\n") << "rbtCOMport"
                                  << "rbtKX3" << false << Handover{2, 115200, 300, 1, 0, ip, {}, 502};
    QTest::newRow("TypeDevice 3") << QByteArray("[General]\nTypeDevice=3\n") << "rbtCOMport"
                                  << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 502};
    // The link is kept while the device alone falls back, so each key is checked on its own.
    QTest::newRow("TypeDevice 7 over UDP") << QByteArray("[General]\nTypeDevice=7\nTypeConnect=2\n") << "rbtUDP_IP"
                                           << "rbtRuvex3" << true << Handover{0, 115200, 300, 1, 2, ip, {}, 502};
    QTest::newRow("TypeDevice -1") << QByteArray("[General]\nTypeDevice=-1\n") << "rbtCOMport"
                                   << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 502};

    // Response time-out: up to a minute as stored, beyond that 300 ms.
    QTest::newRow("Timeout 60000") << QByteArray("[General]\nTimeout=60000\n") << "rbtCOMport"
                                   << "rbtRuvex3" << false << Handover{0, 115200, 60000, 1, 0, ip, {}, 502};
    // One past 60000 already falls back, to 300 and not to 60000.
    QTest::newRow("Timeout 60001") << QByteArray("[General]\nTimeout=60001\n") << "rbtCOMport"
                                   << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 502};
    // The largest int falls back as well.
    QTest::newRow("Timeout 2147483647") << QByteArray("[General]\nTimeout=2147483647\n") << "rbtCOMport"
                                        << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 502};

    // IP port: one the links cannot use falls back to 502.
    QTest::newRow("IP_PORT 65535") << QByteArray("[General]\nIP_PORT=65535\n") << "rbtCOMport"
                                   << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 65535};
    QTest::newRow("IP_PORT 1") << QByteArray("[General]\nIP_PORT=1\n") << "rbtCOMport"
                               << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 1};
    // 0 is below the window's 1 to 65535 range, so 502.
    QTest::newRow("IP_PORT 0") << QByteArray("[General]\nIP_PORT=0\n") << "rbtCOMport"
                               << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 502};
    QTest::newRow("IP_PORT 65536") << QByteArray("[General]\nIP_PORT=65536\n") << "rbtCOMport"
                                   << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 502};
    // 999999 is the form's own maximum, still outside what the window accepts.
    QTest::newRow("IP_PORT 999999") << QByteArray("[General]\nIP_PORT=999999\n") << "rbtCOMport"
                                    << "rbtRuvex3" << false << Handover{0, 115200, 300, 1, 0, ip, {}, 502};
}

// The stored settings reach the form and, unchanged by start-up, go out at connect;
// start-up, connect and disconnect never write the file.
void TestMainWindow::storedSettings()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, linkButton);
    QFETCH(QString, deviceButton);
    QFETCH(bool, ipMode);
    QFETCH(Handover, expected);

    // For the "no file" row nothing is written, so start-up runs with no settings file at all.
    if (!ini.isNull())
        writeIni(ini);
    // Started after the seeding write, so only writes by the window are counted.
    SaveCounter saves(workDir->path());
    QVERIFY(saves.valid());

    MainWindow window;
    const QStringList links = {"rbtCOMport", "rbtTCP_IP", "rbtUDP_IP"};
    const QStringList devices = {"rbtRuvex3", "rbtKX2", "rbtKX3"};
    for (const QString& name : links + devices) {
        // Exactly the stored link button and device button must be checked, one in each group.
        const bool checked = child<QRadioButton>(&window, qPrintable(name))->isChecked();
        QVERIFY2(checked == (name == linkButton || name == deviceButton), qPrintable(name));
    }

    // One control of each shared place, by the link type.
    for (const char* name : {"leIPAddr", "spbIpPort"})
        QVERIFY2(!child<QWidget>(&window, name)->isHidden() == ipMode, name);
    for (const char* name : {"cbxCOM", "pbUpdatePorts", "lblBaudrate", "cbxBaudRate"})
        QVERIFY2(!child<QWidget>(&window, name)->isHidden() == !ipMode, name);
    // Checked in IP mode too, where the label is hidden.
    QCOMPARE(child<QLabel>(&window, "lblBaudrate")->text(), QString("Baudrate:"));

    // Each field and its control agree.
    auto* baudBox = child<QComboBox>(&window, "cbxBaudRate");
    QCOMPARE(baudBox->count(), 6);
    // currentData is the rate stored with each item, so the check holds whatever the item texts
    // are.
    QCOMPARE(baudBox->currentData().toInt(), expected.baud);
    QCOMPARE(child<QSpinBox>(&window, "spbNetAdr")->value(), expected.addr);
    QCOMPARE(child<QSpinBox>(&window, "spbIpPort")->value(), expected.port);
    // Narrowed from the form's 0 to 999999.
    QCOMPARE(child<QSpinBox>(&window, "spbIpPort")->minimum(), 1);
    QCOMPARE(child<QSpinBox>(&window, "spbIpPort")->maximum(), 65535);
    QCOMPARE(child<QLineEdit>(&window, "leIPAddr")->text(), expected.ip);

    // The panel shows the stored model from the start.
    QCOMPARE(panelImage(child<QWidget>(&window, "wgtScreenDevice")), referencePanel(expected.td));

    // rbtCOMport serves only as the lock probe; this test checks the handover, not the events.
    WorkerProbe worker(&window, child<QWidget>(&window, "rbtCOMport"));
    auto* connectBox = child<QCheckBox>(&window, "chbConnect");
    // Connect, then disconnect: one settings handover, and neither step may write the file.
    connectBox->click();
    connectBox->click();
    QCOMPARE(worker.handovers.size(), 1);
    const Handover got = worker.handovers.first();
    QCOMPARE(got.td, expected.td);
    QCOMPARE(got.baud, expected.baud);
    QCOMPARE(got.timeout, expected.timeout);
    QCOMPARE(got.addr, expected.addr);
    QCOMPARE(got.typeConn, expected.typeConn);
    QCOMPARE(got.ip, expected.ip);
    // The port name is whatever the machine lists first, so it is compared with the box rather
    // than fixed in the row.
    QCOMPARE(got.portName, child<QComboBox>(&window, "cbxCOM")->currentText());
    QCOMPARE(got.port, expected.port);

    // Start-up, connect and disconnect must not have saved even once.
    QCOMPARE(saves.take(), 0);
    QCOMPARE(iniExists(), !ini.isNull());
    if (!ini.isNull())
        QCOMPARE(readIni(), ini);
}

void TestMainWindow::connectLocksAndHandsOver_data()
{
    QTest::addColumn<QByteArray>("ini");
    // The COM link shows the COM controls and the TCP link the IP controls, so both visibility
    // states of the locked controls are covered.
    QTest::newRow("COM link") << QByteArray();
    QTest::newRow("TCP link") << QByteArray("[General]\nTypeConnect=1\n");
}

// Settings go out before the start; stop goes out before the unlock; the lock
// changes only the enabled state of the fifteen settings controls.
void TestMainWindow::connectLocksAndHandsOver()
{
    QFETCH(QByteArray, ini);
    if (!ini.isNull())
        writeIni(ini);

    MainWindow window;
    // Remembered per control, since locking must not show or hide anything.
    QHash<QString, bool> hiddenBefore;
    for (const QString& name : kLockedWidgets) {
        auto* w = child<QWidget>(&window, qPrintable(name));
        QVERIFY2(w->isEnabled(), qPrintable(name));
        hiddenBefore[name] = w->isHidden();
    }
    // Containers, the connect box and the panel must stay enabled while connected; chbConnect
    // must, for the next click to disconnect.
    const QStringList alwaysUsable = {"chbConnect", "groupBox", "groupBox_2", "groupBox_3", "wgtScreenDevice"};

    // spbNetAdr is one of the locked controls, so its enabled state tells whether the lock was on
    // at each emission.
    WorkerProbe worker(&window, child<QWidget>(&window, "spbNetAdr"));
    child<QCheckBox>(&window, "chbConnect")->click();
    // Both events read "locked": the window locks first, then hands the settings over, then
    // starts.
    QCOMPARE(worker.events, QStringList({"settings locked", "start locked"}));
    for (const QString& name : kLockedWidgets) {
        auto* w = child<QWidget>(&window, qPrintable(name));
        QVERIFY2(!w->isEnabled(), qPrintable(name));
        QVERIFY2(w->isHidden() == hiddenBefore[name], qPrintable(name));
    }
    for (const QString& name : alwaysUsable)
        QVERIFY2(child<QWidget>(&window, qPrintable(name))->isEnabled(), qPrintable(name));

    worker.events.clear();
    child<QCheckBox>(&window, "chbConnect")->click();
    // Stop comes while still locked, so the controls unlock only after the worker has been told to
    // stop.
    QCOMPARE(worker.events, QStringList({"stop locked"}));
    // Unlocking enables the other link's controls too; they stay hidden.
    for (const QString& name : kLockedWidgets) {
        auto* w = child<QWidget>(&window, qPrintable(name));
        QVERIFY2(w->isEnabled(), qPrintable(name));
        QVERIFY2(w->isHidden() == hiddenBefore[name], qPrintable(name));
    }

    // A second run hands the settings over again, as they are now.
    child<QSpinBox>(&window, "spbNetAdr")->setValue(99);
    worker.events.clear();
    child<QCheckBox>(&window, "chbConnect")->click();
    QCOMPARE(worker.events, QStringList({"settings locked", "start locked"}));
    QCOMPARE(worker.handovers.size(), 2);
    // 99 reaches the worker although nothing saved it.
    QCOMPARE(worker.handovers.last().addr, 99);
}

void TestMainWindow::closeWindow_data()
{
    // connected clicks chbConnect before closing; byQuit closes through pbQuit instead of close().
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("byQuit");
    QTest::addColumn<int>("stops");
    QTest::addColumn<bool>("closes");

    QTest::newRow("close button, not connected") << false << false << 0 << true;
    QTest::newRow("close button, connected") << true << false << 1 << true;
    QTest::newRow("Quit, not connected") << false << true << 0 << true;
    // pbQuit is among the locked controls, so while connected the click does nothing: no stop, and
    // the window stays open.
    QTest::newRow("Quit, connected: disabled") << true << true << 0 << false;
}

void TestMainWindow::closeWindow()
{
    QFETCH(bool, connected);
    QFETCH(bool, byQuit);
    QFETCH(int, stops);
    QFETCH(bool, closes);

    MainWindow window;
    // Shown so the mouse click reaches pbQuit and isVisible reflects closing.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    if (connected)
        child<QCheckBox>(&window, "chbConnect")->click();
    // Created after connecting, so it counts only stops sent while closing.
    QSignalSpy stopSpy(&window, &MainWindow::stopConnect);

    if (byQuit)
        QTest::mouseClick(child<QPushButton>(&window, "pbQuit"), Qt::LeftButton);
    else
        QVERIFY(window.close() == closes);

    QCOMPARE(stopSpy.count(), stops);
    QCOMPARE(window.isVisible(), !closes);
    // Neither closing nor connecting writes the settings file.
    QVERIFY(!iniExists());
}

void TestMainWindow::ipLinkFallback_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("click");
    QTest::addColumn<QString>("deviceAfter");
    // panelTold lists the device types sent through setDeviceType during the click; empty when the
    // device stays.
    QTest::addColumn<QList<int>>("panelTold");
    // storedLink and storedDevice are what the single save writes.
    QTest::addColumn<int>("storedLink");
    QTest::addColumn<int>("storedDevice");

    // Device 1 over a TCP link falls back to device 0, and the panel is told 0.
    QTest::newRow("KX2, TCP chosen") << QByteArray("[General]\nTypeDevice=1\n") << "rbtTCP_IP"
                                     << "rbtRuvex3" << QList<int>{0} << 1 << 0;
    QTest::newRow("KX2, UDP chosen") << QByteArray("[General]\nTypeDevice=1\n") << "rbtUDP_IP"
                                     << "rbtRuvex3" << QList<int>{0} << 2 << 0;
    // Device 1 over TCP is kept at start, yet clicking TCP again still falls back.
    QTest::newRow("KX2 over TCP, TCP clicked again")
        << QByteArray("[General]\nTypeDevice=1\nTypeConnect=1\n") << "rbtTCP_IP"
        << "rbtRuvex3" << QList<int>{0} << 1 << 0;
    // Device 2 has no fallback: it stays, nothing goes to the panel, yet the link change is still
    // saved.
    QTest::newRow("KX3, TCP chosen") << QByteArray("[General]\nTypeDevice=2\n") << "rbtTCP_IP"
                                     << "rbtKX3" << QList<int>{} << 1 << 2;
    // No file: device 0 is already the fallback, so only the link changes.
    QTest::newRow("Ruvex 3, UDP chosen") << QByteArray() << "rbtUDP_IP"
                                         << "rbtRuvex3" << QList<int>{} << 2 << 0;
    // Choosing COM leaves the device alone.
    QTest::newRow("KX2 over UDP, COM chosen") << QByteArray("[General]\nTypeDevice=1\nTypeConnect=2\n") << "rbtCOMport"
                                              << "rbtKX2" << QList<int>{} << 0 << 1;
}

// Choosing an IP link while "KRAVO-KX2" is selected falls back to "Ruvex 3" in one
// save; afterwards "KRAVO-KX2" can be chosen again over that link.
void TestMainWindow::ipLinkFallback()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, click);
    QFETCH(QString, deviceAfter);
    QFETCH(QList<int>, panelTold);
    QFETCH(int, storedLink);
    QFETCH(int, storedDevice);

    if (!ini.isNull())
        writeIni(ini);
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Started after start-up, so only the click's saves are counted.
    SaveCounter saves(workDir->path());
    // Collects every setDeviceType argument from the click on.
    QSignalSpy typeSpy(&window, &MainWindow::setDeviceType);

    QTest::mouseClick(child<QRadioButton>(&window, qPrintable(click)), Qt::LeftButton);
    QVERIFY(child<QRadioButton>(&window, qPrintable(click))->isChecked());
    QVERIFY(child<QRadioButton>(&window, qPrintable(deviceAfter))->isChecked());
    QList<int> told;
    for (const auto& args : typeSpy)
        told << args.at(0).toInt();
    QCOMPARE(told, panelTold);
    // The window's panel shows storedDevice whether or not setDeviceType was emitted during the
    // click.
    QCOMPARE(panelImage(child<QWidget>(&window, "wgtScreenDevice")), referencePanel(storedDevice));
    // One save carries both the new link and the fallen-back device.
    QCOMPARE(saves.take(), 1);
    QCOMPARE(iniString("TypeConnect").toInt(), storedLink);
    QCOMPARE(iniString("TypeDevice").toInt(), storedDevice);

    // The device chosen now stays, whatever the link.
    QTest::mouseClick(child<QRadioButton>(&window, "rbtKX2"), Qt::LeftButton);
    QVERIFY(child<QRadioButton>(&window, "rbtKX2")->isChecked());
    QVERIFY(child<QRadioButton>(&window, qPrintable(click))->isChecked());
    QCOMPARE(saves.take(), 1);
    QCOMPARE(iniString("TypeDevice").toInt(), 1);
    QCOMPARE(iniString("TypeConnect").toInt(), storedLink);
    // The panel is told device 1 last.
    QCOMPARE(typeSpy.last().at(0).toInt(), 1);
}

// Each value names one user action that whatIsSaved performs before counting saves.
enum class Action {
    NetAddress,
    BaudRate,
    ConnectDisconnect,
    Close,
    DeviceClicked,
    SameDeviceAgain,
    ComClicked,
    PortChanged,
    PortTyped,
    AddressEdited,
    // Net address and baud changes, then a device click that saves them along with the device.
    PendingRideAlong,
};
// Lets Action be a data column.
Q_DECLARE_METATYPE(Action)

void TestMainWindow::whatIsSaved_data()
{
    QTest::addColumn<Action>("action");
    QTest::addColumn<int>("saves");
    // stored maps keys to the values they must hold after the action; empty when nothing is saved.
    QTest::addColumn<QVariantMap>("stored");

    // Net address and baud rate alone never save.
    QTest::newRow("net address changed") << Action::NetAddress << 0 << QVariantMap();
    QTest::newRow("baud rate changed") << Action::BaudRate << 0 << QVariantMap();
    QTest::newRow("connect and disconnect") << Action::ConnectDisconnect << 0 << QVariantMap();
    QTest::newRow("window closed") << Action::Close << 0 << QVariantMap();
    QTest::newRow("device clicked") << Action::DeviceClicked << 1 << QVariantMap{{"TypeDevice", 2}};
    // Clicking the checked device again saves again: two saves, and two setDeviceType emissions.
    QTest::newRow("same device clicked again") << Action::SameDeviceAgain << 2 << QVariantMap{{"TypeDevice", 0}};
    // The file starts on link 1, so clicking COM is a real change.
    QTest::newRow("COM link clicked") << Action::ComClicked << 1 << QVariantMap{{"TypeConnect", 0}};
    QTest::newRow("IP port changed") << Action::PortChanged << 1 << QVariantMap{{"IP_PORT", 1502}};
    // Select all, then type 5020: 5, 50, 502, 5020 are four changes.
    QTest::newRow("IP port typed") << Action::PortTyped << 4 << QVariantMap{{"IP_PORT", 5020}};
    QTest::newRow("IP address edited") << Action::AddressEdited << 1 << QVariantMap{{"IPAdr", "10.0.1.1"}};
    // RateIndex stores the index 2, not the rate.
    QTest::newRow("address and baud ride along")
        << Action::PendingRideAlong << 1 << QVariantMap{{"NetAdr", 17}, {"RateIndex", 2}, {"TypeDevice", 1}};
}

void TestMainWindow::whatIsSaved()
{
    QFETCH(Action, action);
    QFETCH(int, saves);
    QFETCH(QVariantMap, stored);

    // Starting on the TCP link shows the IP port and address controls that some actions use.
    writeIni("[General]\nTypeConnect=1\n");
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // After show, so start-up is not counted.
    SaveCounter counter(workDir->path());
    QSignalSpy typeSpy(&window, &MainWindow::setDeviceType);

    switch (action) {
    case Action::NetAddress:
        child<QSpinBox>(&window, "spbNetAdr")->setValue(17);
        break;
    case Action::BaudRate:
        child<QComboBox>(&window, "cbxBaudRate")->setCurrentIndex(2);
        break;
    case Action::ConnectDisconnect:
        QTest::mouseClick(child<QCheckBox>(&window, "chbConnect"), Qt::LeftButton);
        QTest::mouseClick(child<QCheckBox>(&window, "chbConnect"), Qt::LeftButton);
        break;
    case Action::Close:
        // pbQuit while not connected closes the window.
        QTest::mouseClick(child<QPushButton>(&window, "pbQuit"), Qt::LeftButton);
        QVERIFY(!window.isVisible());
        break;
    case Action::DeviceClicked:
        QTest::mouseClick(child<QRadioButton>(&window, "rbtKX3"), Qt::LeftButton);
        break;
    case Action::SameDeviceAgain:
        QTest::mouseClick(child<QRadioButton>(&window, "rbtRuvex3"), Qt::LeftButton);
        QTest::mouseClick(child<QRadioButton>(&window, "rbtRuvex3"), Qt::LeftButton);
        // Each click emits setDeviceType, even the one that changes nothing.
        QCOMPARE(typeSpy.count(), 2);
        break;
    case Action::ComClicked:
        QTest::mouseClick(child<QRadioButton>(&window, "rbtCOMport"), Qt::LeftButton);
        break;
    case Action::PortChanged:
        child<QSpinBox>(&window, "spbIpPort")->setValue(1502);
        break;
    case Action::PortTyped: {
        auto* box = child<QSpinBox>(&window, "spbIpPort");
        // Focus and selection make the typed keys replace the port, which is 502 at start.
        box->setFocus();
        box->selectAll();
        QTest::keyClicks(box, "5020");
        QCOMPARE(box->value(), 5020);
        break;
    }
    case Action::AddressEdited: {
        auto* field = child<QLineEdit>(&window, "leIPAddr");
        field->setText("10.0");
        emit field->editingFinished();
        break;
    }
    case Action::PendingRideAlong:
        child<QSpinBox>(&window, "spbNetAdr")->setValue(17);
        child<QComboBox>(&window, "cbxBaudRate")->setCurrentIndex(2);
        // Nothing saved yet: these two changes wait for a later save.
        QCOMPARE(counter.take(), 0);
        // Over TCP, device 1 chosen by a click stays, as ipLinkFallback shows.
        QTest::mouseClick(child<QRadioButton>(&window, "rbtKX2"), Qt::LeftButton);
        break;
    }

    // One read counts every save of the action, since take drains the queue.
    QCOMPARE(counter.take(), saves);
    if (saves == 0) {
        // With no save, the seeded content must be unchanged.
        QCOMPARE(readIni(), QByteArray("[General]\nTypeConnect=1\n"));
        return;
    }
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        QCOMPARE(iniString(qPrintable(it.key())), it.value().toString());
}

// Every save writes the seven keys and nothing else of its own; the panel's
// service-code key, which the window never writes, survives.
void TestMainWindow::settingsFileKeys()
{
    // The seeded key is one the window does not write; its value only has to survive.
    writeIni("[General]\nServiceCodeHash=00:00\n");
    {
        MainWindow window;
        // click() works on a window that is not shown and emits clicked, which saves.
        child<QRadioButton>(&window, "rbtKX3")->click();
    }
    QSettings settings(workDir->filePath(kIniName), QSettings::IniFormat);
    // allKeys leaves out the group for [General], so plain key names come back.
    QStringList keys = settings.allKeys();
    keys.sort();
    QCOMPARE(keys, QStringList({"IPAdr", "IP_PORT", "NetAdr", "RateIndex", "ServiceCodeHash", "Timeout", "TypeConnect",
                                "TypeDevice"}));
    QCOMPARE(settings.value("ServiceCodeHash").toString(), QString("00:00"));
    QCOMPARE(settings.value("TypeDevice").toInt(), 2);
    QCOMPARE(settings.value("TypeConnect").toInt(), 0);
    QCOMPARE(settings.value("NetAdr").toInt(), 1);
    QCOMPARE(settings.value("IPAdr").toString(), QString("192.168.1.1"));
    // The baud setting is stored as an index; 5 is the index of the default 115200.
    QCOMPARE(settings.value("RateIndex").toInt(), 5);
    QCOMPARE(settings.value("Timeout").toInt(), 300);
    QCOMPARE(settings.value("IP_PORT").toInt(), 502);
}

void TestMainWindow::normaliseAddress_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("result");

    QTest::newRow("already normal") << "192.168.1.1"
                                    << "192.168.1.1";
    // Missing octets are filled with 1: "10.0" gains ".1.1".
    QTest::newRow("two octets") << "10.0"
                                << "10.0.1.1";
    // Octets above 255 are clamped to 255.
    QTest::newRow("octet above 255") << "300.1.2.3"
                                     << "255.1.2.3";
    // Non-digits are dropped inside an octet, so "1a2" reads 12; the fifth octet is dropped.
    QTest::newRow("letter in octet") << "1a2.3.4.5"
                                     << "12.3.4.5";
    QTest::newRow("five octets") << "1.2.3.4.5"
                                 << "1.2.3.4";
    // Read as numbers, so leading zeros go: "001" is 1 and "000" is 0.
    QTest::newRow("leading zeros") << "010.001.000.255"
                                   << "10.1.0.255";
    // An empty octet becomes 1, and so does the missing fourth: 1, 1, 2, 1.
    QTest::newRow("empty octet") << "1..2"
                                 << "1.1.2.1";
    QTest::newRow("letter in last octet") << "1.2.3.4x9"
                                          << "1.2.3.49";
    QTest::newRow("blanks around dots") << "10 . 20 . 30 . 40"
                                        << "10.20.30.40";
    // Commas are not separators but dropped characters, so "1,2,3" is one octet, 123, followed by
    // three 1s.
    QTest::newRow("commas") << "1,2,3"
                            << "123.1.1.1";
    // No digits at all gives four 1s.
    QTest::newRow("empty") << ""
                           << "1.1.1.1";
    QTest::newRow("letters only") << "localhost"
                                  << "1.1.1.1";
    // 2147483647 still reads as a number and clamps to 255.
    QTest::newRow("largest int") << "2147483647.0.0.1"
                                 << "255.0.0.1";
    // One more no longer fits an int and is treated like an empty octet, giving 1.
    QTest::newRow("above int") << "2147483648.0.0.1"
                               << "1.0.0.1";
    // Zero is kept; only empty octets become 1.
    QTest::newRow("zeros") << "0.0.0.0"
                           << "0.0.0.0";
    // Only ASCII digits count: the Cyrillic letter drops, leaving 10, and the full-width digit
    // drops, leaving an empty octet that becomes 1.
    QTest::newRow("Cyrillic and full-width digits dropped") << QString::fromUtf8("1а0.２.3.4") << "10.1.3.4";
}

// The field, the address handed over at connect and the stored address all get
// the normalised text, and normalising again changes nothing.
void TestMainWindow::normaliseAddress()
{
    QFETCH(QString, typed);
    QFETCH(QString, result);

    // normaliseIpAddress is a free function, so it is tested directly as well as through the
    // field.
    QCOMPARE(normaliseIpAddress(typed), result);
    // A second pass returns its input.
    QCOMPARE(normaliseIpAddress(result), result);

    writeIni("[General]\nTypeConnect=1\n");
    MainWindow window;
    // Counting starts after start-up.
    SaveCounter saves(workDir->path());
    auto* field = child<QLineEdit>(&window, "leIPAddr");
    field->setText(typed);
    // Runs the normaliser as the field does when an edit ends.
    emit field->editingFinished();
    QCOMPARE(field->text(), result);
    QCOMPARE(saves.take(), 1);
    QCOMPARE(iniString("IPAdr"), result);

    // Ending the edit again with the normalised text still saves once more.
    emit field->editingFinished();
    QCOMPARE(field->text(), result);
    QCOMPARE(saves.take(), 1);
    QCOMPARE(iniString("IPAdr"), result);

    // The field only serves as the lock probe; the handover must carry the normalised address.
    WorkerProbe worker(&window, field);
    child<QCheckBox>(&window, "chbConnect")->click();
    QCOMPARE(worker.handovers.size(), 1);
    QCOMPARE(worker.handovers.first().ip, result);
}

// Return, then leaving the field: the normaliser runs twice, each run saving the
// same address.
void TestMainWindow::addressReturnThenFocusOut()
{
    writeIni("[General]\nTypeConnect=1\n");
    MainWindow window;
    window.show();
    // Active, not just exposed, so the field can take real keyboard focus.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto* field = child<QLineEdit>(&window, "leIPAddr");
    field->setFocus();
    // Focus may arrive through the event loop, hence the retry.
    QTRY_VERIFY(field->hasFocus());
    field->selectAll();
    SaveCounter saves(workDir->path());

    QTest::keyClicks(field, "10.0");
    // Typing alone saves nothing.
    QCOMPARE(saves.take(), 0);
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(field->text(), QString("10.0.1.1"));
    QCOMPARE(saves.take(), 1);

    // Moving focus away ends the edit a second time; the already normal text is saved again and
    // stays the same.
    child<QSpinBox>(&window, "spbIpPort")->setFocus();
    QTRY_VERIFY(!field->hasFocus());
    QCOMPARE(saves.take(), 1);
    QCOMPARE(field->text(), QString("10.0.1.1"));
    QCOMPARE(iniString("IPAdr"), QString("10.0.1.1"));
}

// A message shows for 1000 ms; a newer one replaces it at once.
void TestMainWindow::errorMessages()
{
    MainWindow window;
    auto* bar = child<QStatusBar>(&window, "statusBar");
    // setErr carries the text and its display time in milliseconds.
    QSignalSpy errSpy(&window, &MainWindow::setErr);

    // Called directly, as the worker's error report would arrive.
    window.conErr("Could not open port");
    QCOMPARE(bar->currentMessage(), QString("Could not open port"));
    // Waits through part of the first message's time, so what follows is a replacement, not an
    // expiry.
    QTest::qWait(300);
    window.conErr("Response timeout");
    // Timed from the second message, whose own 1000 ms decide when the bar clears.
    QElapsedTimer shown;
    shown.start();
    QCOMPARE(bar->currentMessage(), QString("Response timeout"));
    QCOMPARE(errSpy.count(), 2);
    // Example: the second emission carries "Response timeout" and 1000.
    QCOMPARE(errSpy.at(1), QVariantList({"Response timeout", 1000}));

    // Waits up to 10 s for the bar to clear.
    QTRY_VERIFY_WITH_TIMEOUT(bar->currentMessage().isEmpty(), 10000);
    // At least 900 ms: had the first message's timer cleared the bar, it would have done so about
    // 700 ms after the second message, since 1000 - 300 = 700.
    QVERIFY2(shown.elapsed() >= 900, qPrintable(QString::number(shown.elapsed())));

    // The worker's state reports change nothing.
    window.connectworking(true);
    window.connectworking(false);
    QVERIFY(child<QWidget>(&window, "pbQuit")->isEnabled());
    QVERIFY(bar->currentMessage().isEmpty());
}

// Frames go on to the panel unchanged; keys from the panel go on to the worker.
void TestMainWindow::relaysBetweenWorkerAndPanel()
{
    MainWindow window;
    auto* panel = child<ScrWidget>(&window, "wgtScreenDevice");

    // The spy's uint16_t arguments read back because initTestCase registered the type.
    QSignalSpy keySpy(&window, &MainWindow::sendkey);
    // The panel's signal is emitted by hand; the window must forward each key, in order.
    emit panel->pressKey(13);
    emit panel->pressKey(27);
    QCOMPARE(keySpy.count(), 2);
    QCOMPARE(keySpy.at(0).at(0).value<uint16_t>(), uint16_t(13));
    QCOMPARE(keySpy.at(1).at(0).value<uint16_t>(), uint16_t(27));

    // A frame with its left half dark.
    uint8_t frame[1024];
    // Bytes 0 to 511 are 0xFF, since k / 8 < 64 holds exactly for k < 512.
    for (int k = 0; k < 1024; ++k)
        frame[k] = (k / 8) < 64 ? 0xFF : 0x00;
    uint8_t lamps = 0x05; // both elements of the left lamp on, none blinking
    const QImage before = panelImage(panel);
    // display is the window's own signal; the next grab must already show the frame, without
    // running the event loop.
    emit window.display(frame, &lamps);
    const QImage after = panelImage(panel);
    // The frame must visibly change the panel, so the match below is not with an unchanged panel.
    QVERIFY(after != before);
    // The same frame and lamps on a panel of its own for device 0, the default with no settings
    // file.
    QCOMPARE(after, referencePanel(0, frame, &lamps));
}

void TestMainWindow::refreshPorts_data()
{
    QTest::addColumn<QStringList>("atStart");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QStringList>("atRefresh");
    QTest::addColumn<QString>("expected");

    // The chosen port moves from index 2 to index 1 and stays chosen.
    QTest::newRow("chosen port listed at another place")
        << QStringList{"COM1", "COM3", "COM4"} << "COM4" << QStringList{"COM3", "COM4", "COM1"} << "COM4";
    QTest::newRow("chosen port listed among new ones")
        << QStringList{"COM1", "COM3"} << "COM3" << QStringList{"COM1", "COM2", "COM3", "COM9"} << "COM3";
    QTest::newRow("first port still chosen, the list reordered")
        << QStringList{"ttyS0", "ttyUSB0"} << "ttyS0" << QStringList{"ttyUSB0", "ttyS0"} << "ttyS0";
    // COM3 is gone, so the first of the new list, COM4, is chosen.
    QTest::newRow("chosen port gone") << QStringList{"COM1", "COM3"} << "COM3" << QStringList{"COM4", "COM1"} << "COM4";
    // Exact comparison: a name that differs in case is another port.
    QTest::newRow("chosen port back in other case")
        << QStringList{"COM1", "com3"} << "com3" << QStringList{"COM1", "COM3"} << "COM1";
    // An empty list leaves no current text and index -1, which is also what indexOf gives for the
    // empty string.
    QTest::newRow("no port left") << QStringList{"COM1", "COM3"} << "COM3" << QStringList() << "";
    // The platform's order is kept, not sorted: COM5 comes first.
    QTest::newRow("ports appear") << QStringList() << "" << QStringList{"COM5", "COM2"} << "COM5";
}

// The refresh button rebuilds the port list from the platform's, in its order,
// keeping the chosen port wherever it is still listed and taking the first one
// otherwise; connect hands over the port chosen then. The platform's list comes
// from the test, so that every case runs whatever ports the machine has.
void TestMainWindow::refreshPorts()
{
    QFETCH(QStringList, atStart);
    QFETCH(QString, chosen);
    QFETCH(QStringList, atRefresh);
    QFETCH(QString, expected);

    // Unless told otherwise, the window asks the platform.
    QStringList platform;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        platform << info.portName();
    // availablePortNames is a function pointer that, untouched, lists the platform's ports.
    QCOMPARE(MainWindow::availablePortNames(), platform);

    // Static so a captureless lambda can read it; only such a lambda converts to the plain
    // function pointer the window stores.
    static QStringList listed;
    // Swaps the test's source in and restores the old one in the destructor, even when a
    // comparison returns early, so later tests ask the platform again.
    struct PortSource
    {
        PortSource() : saved(MainWindow::availablePortNames)
        {
            MainWindow::availablePortNames = [] { return listed; };
        }
        ~PortSource() { MainWindow::availablePortNames = saved; }
        QStringList (*saved)();
    } source;

    // The window lists the ports when it is built, so the start list must be set first.
    listed = atStart;
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* ports = child<QComboBox>(&window, "cbxCOM");
    // The box's items in order, for comparison with the given lists.
    auto names = [ports] {
        QStringList n;
        for (int i = 0; i < ports->count(); ++i)
            n << ports->itemText(i);
        return n;
    };
    QCOMPARE(names(), atStart);
    // At start the first listed port is current; value(0) gives an empty string when none are
    // listed.
    QCOMPARE(ports->currentText(), atStart.value(0));

    // Exact, case-sensitive search, so "com3" is never matched by "COM3".
    ports->setCurrentIndex(ports->findText(chosen, Qt::MatchFixedString | Qt::MatchCaseSensitive));
    QCOMPARE(ports->currentText(), chosen);
    // Changed only now, so the new list reaches the window solely through the refresh button.
    listed = atRefresh;
    QTest::mouseClick(child<QPushButton>(&window, "pbUpdatePorts"), Qt::LeftButton);
    QCOMPARE(names(), atRefresh);
    QCOMPARE(ports->currentText(), expected);
    // The index agrees with the text; -1 when nothing is listed.
    QCOMPARE(ports->currentIndex(), atRefresh.indexOf(expected));

    WorkerProbe worker(&window, ports);
    child<QCheckBox>(&window, "chbConnect")->click();
    // Connect hands over the port chosen after the refresh.
    QCOMPARE(worker.handovers.first().portName, expected);
    // Refreshing ports and connecting never create the settings file.
    QVERIFY(!iniExists());
}

// Builds a widgets application, which the windows need, and runs every test slot in declaration
// order.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
