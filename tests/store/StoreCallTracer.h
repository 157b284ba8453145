// Runs a program under ptrace and watches the system calls with which it
// touches one directory tree (a path below it, or a descriptor open on a
// file below it), to end the program with SIGKILL at a chosen one of them or
// a chosen time after the first that changes something. The program itself
// runs unchanged; only its system calls are observed, on entry, before the
// kernel carries them out.
#ifndef QB_TEST_STORE_CALL_TRACER_H
#define QB_TEST_STORE_CALL_TRACER_H

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace qbtest {

struct TracedRun {
    bool started = false;  // the program could be started and traced
    int status = -1;       // exit status; -1 when it did not exit normally
    int signal = 0;        // the signal that ended it
    bool killed = false;   // ended by the tracer
    bool timedOut = false; // outlived the guard and was ended
    // The calls that touched the tree, in order, as "name path", up to the
    // one at which the program was killed (included).
    std::vector<std::string> calls;
    // From the first call that changed the tree to the end of the program.
    std::chrono::microseconds afterFirstChange{0};
};

struct TraceOptions {
    // Kill at the entry of this call (1 is the first) that touches the tree;
    // 0: never.
    size_t killAtCall = 0;
    // Kill this long after the first call that changes the tree (creates,
    // writes, renames, removes, changes modes or flushes), while the program
    // runs untraced from there (its later calls are not listed); negative:
    // never, and every call is listed.
    std::chrono::microseconds killAfterFirstChange{-1};
    std::map<std::string, std::string> environment;
    std::chrono::milliseconds guard{120000};
};

// argv[0] is the program's path; its output goes to /dev/null. Must be
// called from the thread that is to trace (it forks and waits itself).
TracedRun TraceStoreCalls(const std::vector<std::string>& argv, const std::string& tree,
                          const TraceOptions& options);

} // namespace qbtest

#endif
