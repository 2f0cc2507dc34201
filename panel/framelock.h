#ifndef PANEL_FRAMELOCK_H
#define PANEL_FRAMELOCK_H

#include <mutex>

// Display frames and lamp bytes cross from the poll worker's thread to the GUI
// thread as plain pointers into the worker's own buffers. The contract between
// the two sides:
//  - the worker holds this lock whenever it writes bytes into a screen buffer or
//    into its lamp bytes (for the copy only, never across a request);
//  - the panel widget holds it while it copies an announced frame and lamp byte
//    into its own storage, and then paints only its copy.
// So the panel never reads a buffer while the worker writes it.
// A standard mutex, so that ThreadSanitizer sees the contract kept.
std::mutex& frameBufferLock();

#endif // PANEL_FRAMELOCK_H
