#include "app/mainwindow.h"
#include "app/wiring.h"
#include "panel/netthread.h"

#include <QApplication>
#include <QTranslator>

int main(int argc, char* argv[])
{
    // The arguments reach only the application object, which takes Qt's own
    // options; the program has none of its own.
    auto* app = new QApplication(argc, argv);
    auto* worker = new NetThread; // started when Connect is ticked

    // Installed before the window builds its form, so the form comes up in Russian.
    // A translation that does not load leaves the English texts.
    auto* translator = new QTranslator;
    static_cast<void>(translator->load(QStringLiteral(":/omp_ru.qm")));
    QCoreApplication::installTranslator(translator);

    auto* window = new MainWindow;
    window->show();
    connectWindowToWorker(window, worker);

    const int result = app->exec();

    // Closing the window asked a running worker to stop. Its sleeps end on
    // that at once, and the waits of a request after the link read or the
    // pause's step under way (100 ms at most, a read on UDP), whatever comes
    // on the line; a TCP connect under way (1 s at most), a TCP write that
    // the network will not take (30 s at most) or a serial write that the
    // port's driver will not take (no limit; see NetThread) runs its course
    // first. The worker object must outlive its thread.
    worker->wait();

    delete window;
    delete translator;
    delete worker;
    delete app;
    return result;
}
