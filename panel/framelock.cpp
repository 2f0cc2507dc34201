/*
 * Supplies the single mutex shared by the poll worker and panel widget.
 */
#include "panel/framelock.h"

std::mutex& frameBufferLock()
{
    // Built on first call; C++ makes that initialisation thread-safe.
    static std::mutex lock;
    return lock;
}
