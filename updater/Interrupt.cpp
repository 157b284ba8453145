#include "Interrupt.h"

#include <atomic>
#include <csignal>

namespace {

// Set by the handler: a lock-free atomic, which a signal handler may store.
std::atomic<bool> sInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void sOnInterrupt(int) {
    sInterrupted.store(true, std::memory_order_relaxed);
}

} // namespace

void Interrupt_Install() {
    struct sigaction action = {};
    action.sa_handler = sOnInterrupt;
    sigemptyset(&action.sa_mask);
    // Once: the next SIGINT finds the default action and ends the process.
    // Calls the signal meets on whichever thread it lands are restarted, so
    // that no library call sees an error of the signal's making; every loop
    // that looks at the flag comes round within about a second.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

bool Interrupt_Requested() {
    return sInterrupted.load(std::memory_order_relaxed);
}
