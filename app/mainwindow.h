#ifndef APP_MAINWINDOW_H
#define APP_MAINWINDOW_H

#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <cstdint>

class QCloseEvent;
class Ui_MainWindow;

// The program's only top-level window and the controller behind its form.
//
// It keeps the chosen link, device model and unit address, loads them from
// "Omnipan.ini" in the working directory of the moment it is built and writes
// them back whenever the device, the link type, the IP address or the IP port
// changes. Ticking Connect hands the settings to the poll worker and starts it;
// unticking stops it. Frames from the worker go on to the panel widget, keys from
// the panel widget go on to the worker, and the worker's errors go to the status
// bar. Everything here runs in the GUI thread.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The names of the serial ports the platform lists, in the platform's order:
    // updateAvaiblePorts() takes the list from here. It asks QSerialPortInfo;
    // tests put a list of their own in its place.
    static QStringList (*availablePortNames)();

signals:
    void startConnect();
    void stopConnect();
    void sendkey(uint16_t key);
    void setDeviceSetting(int td, int baud, int timeout, uint8_t addr, int TypeConn, QString strIPAddr,
                          QString portname, int port);
    void setErr(QString msg, int timeout);
    void setDeviceType(int td);
    void display(uint8_t* scr_data, uint8_t* ledstate);

public slots:
    void connectworking(bool done);
    void conErr(QString msg);

private slots:
    void on_pbQuit_clicked();
    void on_rbtKX2_clicked(bool checked);
    void on_rbtKX3_clicked(bool checked);
    void on_chbConnect_toggled(bool checked);
    void updateAvaiblePorts();
    void SetNetAdr(int val);
    void SaveIni();
    void on_rbtCOMport_clicked(bool checked);
    void on_rbtTCP_IP_clicked(bool checked);
    void on_leIPAddr_editingFinished();
    void on_rbtRuvex3_clicked(bool checked);
    void on_rbtUDP_IP_clicked(bool checked);
    void on_spbIpPort_valueChanged(int arg1);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void showConnectionControls();
    void lockSettings(bool lock);
    void fillBaudRates();
    void selectIpLink(int type);

    int deviceType;
    int timeout;
    uint8_t netAddress;
    int connectionType;
    QString ipAddress;
    QString settingsDir;
    int ipPort;
    Ui_MainWindow* ui;
};

// Brings a typed IP address into dotted form: four octets of at most 255, each
// from the digits before its dot (other characters dropped), 1 for an octet with
// no digits or with more than fits in a 32-bit int; whatever follows the fourth
// dot is ignored. "10.0" gives "10.0.1.1", "300.1.2.3" gives "255.1.2.3".
QString normaliseIpAddress(const QString& text);

#endif // APP_MAINWINDOW_H
