#include "app/mainwindow.h"

#include "ui_mainwindow.h"

#include <QCloseEvent>
#include <QDir>
#include <QSerialPortInfo>
#include <QSettings>
#include <QSignalBlocker>

namespace {

const char kSettingsFile[] = "/Omnipan.ini";

const char kKeyTypeDevice[] = "TypeDevice";
const char kKeyTypeConnect[] = "TypeConnect";
const char kKeyNetAdr[] = "NetAdr";
const char kKeyIpAdr[] = "IPAdr";
const char kKeyTimeout[] = "Timeout";
const char kKeyRateIndex[] = "RateIndex";
const char kKeyIpPort[] = "IP_PORT";

// Device types 0 "Ruvex 3", 1 "KRAVO-KX2", 2 "KRAVO-KX3"; link types 0 COM port,
// 1 TCP/IP, 2 UDP/IP. Each has its radio button, in this order.
const int kDeviceTypes = 3;
const int kConnectionTypes = 3;

const int kDefaultDeviceType = 0;
const int kDefaultConnectionType = 0;
const int kDefaultNetAddress = 1;
const char kDefaultIpAddress[] = "192.168.1.1";
const int kDefaultTimeout = 300;
const int kDefaultRateIndex = 5; // 115200 baud
const int kDefaultIpPort = 502;

// Modbus unit addresses a device can own: 0 is broadcast (no reply comes back),
// 248 to 255 are reserved.
const int kMinUnitAddress = 1;
const int kMaxUnitAddress = 247;

// The IP links refuse any port outside 1 to 65535 rather than truncate it to
// 16 bits, so the port box offers only those.
const int kMinIpPort = 1;
const int kMaxIpPort = 65535;

const int kBaudRates[] = {4800, 9600, 19200, 38400, 57600, 115200};

// No device needs a minute to answer: a larger stored response time-out is a
// damaged value, and with it every request to a silent device would hang as long.
const int kMaxTimeout = 60000;

// Status bar messages stay this long unless a newer one replaces them.
const int kErrorShowMs = 1000;

QStringList platformPortNames()
{
    QStringList names;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : ports)
        names << info.portName();
    return names;
}

} // namespace

QStringList (*MainWindow::availablePortNames)() = platformPortNames;

QString normaliseIpAddress(const QString& text)
{
    int octets[4];
    int pos = 0;
    for (int& octet : octets) {
        QString digits;
        while (pos < text.size()) {
            const QChar c = text.at(pos++);
            if (c == QLatin1Char('.'))
                break;
            if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                digits.append(c);
        }
        bool ok = false;
        const int value = digits.toInt(&ok, 10); // fails when empty or above 2147483647
        octet = ok ? qMin(value, 255) : 1;
    }
    return QStringLiteral("%1.%2.%3.%4").arg(octets[0]).arg(octets[1]).arg(octets[2]).arg(octets[3]);
}

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), deviceType(kDefaultDeviceType), timeout(kDefaultTimeout), netAddress(kDefaultNetAddress),
      connectionType(kDefaultConnectionType), ipPort(kDefaultIpPort), ui(new Ui_MainWindow)
{
    ui->setupUi(this);
    ui->spbIpPort->setRange(kMinIpPort, kMaxIpPort); // holds 502 from the form: no change, no slot

    updateAvaiblePorts();
    fillBaudRates();

    settingsDir = QDir::currentPath();

    // Read only: a QSettings object that was given no value writes nothing, so the
    // file first appears with the first save.
    int rateIndex;
    {
        QSettings settings(settingsDir + kSettingsFile, QSettings::IniFormat);
        deviceType = settings.value(kKeyTypeDevice, kDefaultDeviceType).toInt();
        connectionType = settings.value(kKeyTypeConnect, kDefaultConnectionType).toInt();
        const int storedAddress = settings.value(kKeyNetAdr, kDefaultNetAddress).toInt() & 0xFF;
        ipAddress = settings.value(kKeyIpAdr, QString::fromLatin1(kDefaultIpAddress)).toString();
        timeout = settings.value(kKeyTimeout, kDefaultTimeout).toInt();
        rateIndex = settings.value(kKeyRateIndex, kDefaultRateIndex).toInt();
        const int storedPort = settings.value(kKeyIpPort, kDefaultIpPort).toInt();

        // Stored values that the buttons, the address box or the baud list cannot
        // show, or that the links cannot use, fall back to the key's default: the
        // selected buttons and the controls always show what connect hands over,
        // and connect never hands over a value that the worker or a link would
        // have to refuse, mangle or take for another one.
        if (deviceType < 0 || deviceType >= kDeviceTypes)
            deviceType = kDefaultDeviceType;
        if (connectionType < 0 || connectionType >= kConnectionTypes)
            connectionType = kDefaultConnectionType;
        if (timeout > kMaxTimeout)
            timeout = kDefaultTimeout;
        netAddress = (storedAddress >= kMinUnitAddress && storedAddress <= kMaxUnitAddress)
                         ? uint8_t(storedAddress)
                         : uint8_t(kDefaultNetAddress);
        if (rateIndex < 0 || rateIndex >= ui->cbxBaudRate->count())
            rateIndex = kDefaultRateIndex;
        ipPort = (storedPort >= kMinIpPort && storedPort <= kMaxIpPort) ? storedPort : kDefaultIpPort;
    }

    showConnectionControls();

    QRadioButton* const linkButtons[kConnectionTypes] = {ui->rbtCOMport, ui->rbtTCP_IP, ui->rbtUDP_IP};
    linkButtons[connectionType]->setChecked(true);

    ui->cbxBaudRate->setCurrentIndex(rateIndex);
    ui->spbNetAdr->setValue(netAddress);
    ui->leIPAddr->setText(ipAddress);
    {
        // Loading a stored port is not a change by the user: it must not save.
        const QSignalBlocker blocker(ui->spbIpPort);
        ui->spbIpPort->setValue(ipPort);
    }

    QRadioButton* const deviceButtons[kDeviceTypes] = {ui->rbtRuvex3, ui->rbtKX2, ui->rbtKX3};
    deviceButtons[deviceType]->setChecked(true);

    lockSettings(false);

    connect(ui->pbUpdatePorts, SIGNAL(clicked()), this, SLOT(updateAvaiblePorts()));
    connect(this, SIGNAL(setErr(QString, int)), ui->statusBar, SLOT(showMessage(QString, int)));
    connect(this, SIGNAL(setDeviceType(int)), ui->wgtScreenDevice, SLOT(getDeviceType(int)));
    connect(ui->wgtScreenDevice, SIGNAL(pressKey(uint16_t)), this, SIGNAL(sendkey(uint16_t)));
    connect(this, SIGNAL(display(uint8_t*, uint8_t*)), ui->wgtScreenDevice, SLOT(displayView(uint8_t*, uint8_t*)));
    connect(ui->spbNetAdr, SIGNAL(valueChanged(int)), this, SLOT(SetNetAdr(int)));

    emit setDeviceType(deviceType);
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::connectworking(bool done)
{
    Q_UNUSED(done); // the window follows the Connect box, not the worker's state
}

void MainWindow::conErr(QString msg)
{
    emit setErr(msg, kErrorShowMs);
}

void MainWindow::on_pbQuit_clicked()
{
    close();
}

void MainWindow::on_rbtRuvex3_clicked(bool checked)
{
    if (!checked)
        return;
    deviceType = 0;
    emit setDeviceType(deviceType);
    SaveIni();
}

void MainWindow::on_rbtKX2_clicked(bool checked)
{
    if (!checked)
        return;
    deviceType = 1;
    emit setDeviceType(deviceType);
    SaveIni();
}

void MainWindow::on_rbtKX3_clicked(bool checked)
{
    if (!checked)
        return;
    deviceType = 2;
    emit setDeviceType(deviceType);
    SaveIni();
}

void MainWindow::on_chbConnect_toggled(bool checked)
{
    if (checked) {
        lockSettings(true);
        const int baud = ui->cbxBaudRate->currentData().toInt(); // 0 without a current item
        // The worker's slots run in this thread, so it holds these settings before
        // startConnect starts its run.
        emit setDeviceSetting(deviceType, baud, timeout, netAddress, connectionType, ipAddress,
                              ui->cbxCOM->currentText(), ipPort);
        emit startConnect();
    } else {
        emit stopConnect();
        lockSettings(false);
    }
}

void MainWindow::updateAvaiblePorts()
{
    const QString chosen = ui->cbxCOM->currentText();
    ui->cbxCOM->clear();
    // The first item added to an empty list becomes current, so a port that has
    // gone leaves the first listed one chosen.
    const QStringList ports = availablePortNames();
    for (const QString& name : ports) {
        ui->cbxCOM->addItem(name);
        if (name == chosen)
            ui->cbxCOM->setCurrentIndex(ui->cbxCOM->count() - 1);
    }
}

void MainWindow::SetNetAdr(int val)
{
    netAddress = uint8_t(val & 0xFF);
}

void MainWindow::SaveIni()
{
    QSettings settings(settingsDir + kSettingsFile, QSettings::IniFormat);
    settings.setValue(kKeyTypeDevice, deviceType);
    settings.setValue(kKeyTypeConnect, connectionType);
    settings.setValue(kKeyNetAdr, int(netAddress));
    settings.setValue(kKeyIpAdr, ipAddress);
    settings.setValue(kKeyRateIndex, ui->cbxBaudRate->currentIndex());
    settings.setValue(kKeyTimeout, timeout);
    settings.setValue(kKeyIpPort, ipPort);
    // The file is written when the settings object goes.
}

void MainWindow::on_rbtCOMport_clicked(bool checked)
{
    if (!checked)
        return;
    connectionType = 0;
    showConnectionControls();
    SaveIni();
}

void MainWindow::on_rbtTCP_IP_clicked(bool checked)
{
    if (checked)
        selectIpLink(1);
}

void MainWindow::on_rbtUDP_IP_clicked(bool checked)
{
    if (checked)
        selectIpLink(2);
}

// "KRAVO-KX2" is not offered over an IP link at the moment one is chosen; the
// device falls back to "Ruvex 3", and one save holds both changes.
void MainWindow::selectIpLink(int type)
{
    connectionType = type;
    showConnectionControls();
    if (ui->rbtKX2->isChecked()) {
        ui->rbtRuvex3->setChecked(true);
        deviceType = 0;
        emit setDeviceType(deviceType);
    }
    SaveIni();
}

void MainWindow::on_leIPAddr_editingFinished()
{
    ipAddress = normaliseIpAddress(ui->leIPAddr->text());
    ui->leIPAddr->setText(ipAddress);
    SaveIni();
}

void MainWindow::on_spbIpPort_valueChanged(int arg1)
{
    ipPort = arg1;
    SaveIni();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (ui->chbConnect->isChecked())
        emit stopConnect();
    QMainWindow::closeEvent(event);
}

void MainWindow::showConnectionControls()
{
    const bool ip = connectionType != 0;
    ui->leIPAddr->setEnabled(ip);
    ui->leIPAddr->setVisible(ip);
    ui->spbIpPort->setEnabled(ip);
    ui->spbIpPort->setVisible(ip);
    ui->cbxCOM->setEnabled(!ip);
    ui->cbxCOM->setVisible(!ip);
    ui->pbUpdatePorts->setEnabled(!ip);
    ui->pbUpdatePorts->setVisible(!ip);
    ui->lblBaudrate->setEnabled(!ip);
    ui->lblBaudrate->setVisible(!ip);
    ui->cbxBaudRate->setEnabled(!ip);
    ui->cbxBaudRate->setVisible(!ip);
    if (!ip)
        ui->lblBaudrate->setText(QStringLiteral("Baudrate:")); // plain text, never translated
}

// Enables or disables the settings controls; visibility is left alone, so the
// hidden controls of the other link type stay hidden. The Connect box, the group
// boxes and the panel stay usable: the panel's keys work while connected.
void MainWindow::lockSettings(bool lock)
{
    QWidget* const widgets[] = {ui->cbxCOM,   ui->pbUpdatePorts, ui->lblBaudrate, ui->cbxBaudRate, ui->spbIpPort,
                                ui->leIPAddr, ui->rbtCOMport,    ui->rbtTCP_IP,   ui->rbtUDP_IP,   ui->rbtRuvex3,
                                ui->rbtKX2,   ui->rbtKX3,        ui->spbNetAdr,   ui->lblNetAdr,   ui->pbQuit};
    for (QWidget* w : widgets)
        w->setEnabled(!lock);
}

void MainWindow::fillBaudRates()
{
    for (int rate : kBaudRates)
        ui->cbxBaudRate->addItem(QString::number(rate), rate);
}
