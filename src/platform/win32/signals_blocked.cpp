// signals_blocked.cpp - the Windows signals_blocked: nothing to block.
//
// Ctrl+C, Ctrl+Break and the closing of the console reach the process
// through its console control handler, on a thread the system starts for
// the event; no thread of the run ever takes them, so a helper needs no mask.
#include "platform/signals_blocked.h"

namespace platform {

signals_blocked::signals_blocked() {}

signals_blocked::~signals_blocked() {}

}  // namespace platform
