// Runs a parsed command to its end and gives the exit status.
//
// The runner owns everything a run needs: a SerialTaskScheduler whose thread
// is the reader's owner thread (the facade, its events and every command
// coroutine run there), and the signal handling. SIGINT and SIGTERM are
// blocked in every thread and read through a signalfd by the calling thread,
// which only waits: a first signal asks the command to end (an inventory
// stops the reader, then the summary is printed), a second one ends the
// process at once. Call Run once, from main, before any other thread exists.
#pragma once

#include "cli/Arguments.h"

namespace Varendal::Rfid::Cli {

int Run(const Arguments& arguments);

}  // namespace Varendal::Rfid::Cli
