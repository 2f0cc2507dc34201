#include "app/wiring.h"

#include "app/mainwindow.h"
#include "panel/netthread.h"

void connectWindowToWorker(MainWindow* window, NetThread* worker)
{
    // start() is the worker's own slot: when a previous run is still ending it
    // starts the new run as soon as that one has returned, so ticking Connect
    // again always starts polling.
    QObject::connect(window, SIGNAL(startConnect()), worker, SLOT(start()));
    QObject::connect(window, SIGNAL(stopConnect()), worker, SLOT(stop()));
    QObject::connect(window, SIGNAL(setDeviceSetting(int, int, int, uint8_t, int, QString, QString, int)), worker,
                     SLOT(DeviceSetting(int, int, int, uint8_t, int, QString, QString, int)));
    QObject::connect(window, SIGNAL(sendkey(uint16_t)), worker, SLOT(presskey(uint16_t)));
    QObject::connect(worker, SIGNAL(redrawscreen(uint8_t*, uint8_t*)), window, SIGNAL(display(uint8_t*, uint8_t*)));
    QObject::connect(worker, SIGNAL(working(bool)), window, SLOT(connectworking(bool)));
    QObject::connect(worker, SIGNAL(ErrMsg(QString)), window, SLOT(conErr(QString)));
}
