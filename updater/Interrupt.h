// Ctrl-C while a command runs. The first SIGINT only sets a flag: the
// long-running loops (the download wait, the block transfers, the
// reconnection waits, the recovery writes) look at it between their steps
// and end through their ordinary return paths, so that links are closed,
// threads joined and the store left as it was; main then reports
// "Interrupted" and exits with 1. The handler is installed to fire once: a
// second SIGINT ends the process at once.
#ifndef UPDATER_INTERRUPT_H
#define UPDATER_INTERRUPT_H

// Installs the handler (main, before any command runs).
void Interrupt_Install();

// Whether SIGINT has arrived since Interrupt_Install.
bool Interrupt_Requested();

// The message main shows when a command was cut short.
inline constexpr const char* INTERRUPTED_MESSAGE = "Interrupted";

#endif
