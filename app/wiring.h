#ifndef APP_WIRING_H
#define APP_WIRING_H

class MainWindow;
class NetThread;

// Joins the main window and the poll worker, both living in the GUI thread:
// the window's start, stop, settings and key signals to the worker's slots, and
// the worker's frame, state and error signals (emitted from its run, so queued)
// back to the window. All seven are string-based, with automatic connection type,
// in this order; their results are not looked at.
void connectWindowToWorker(MainWindow* window, NetThread* worker);

#endif // APP_WIRING_H
