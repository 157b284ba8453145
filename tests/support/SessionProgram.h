// Runs the real program on the host side of a kestrane-sim session a test
// holds: in the session's host network namespace, with the environment that
// shows it the session's modules, ROMs and server.
#ifndef QB_TEST_SESSION_PROGRAM_H
#define QB_TEST_SESSION_PROGRAM_H

#include "RunProgram.h"

#include <string>
#include <vector>

namespace qbsim::host {
class Session;
}

namespace qbtest {

// argv[0] is the program's path. Runs on the calling thread, which enters
// the host namespace for the run and leaves it again.
ProgramResult RunInSession(const qbsim::host::Session& session,
                           const std::vector<std::string>& argv, ProgramOptions options = {});

// Why a kestrane-sim session with emulated USB cannot run here (network
// namespaces need root; the USB emulation needs umockdev); empty when it can.
std::string SessionUnavailable();

// A variable of the session's environment (a ROM's port, the server's URL);
// empty when the session has none of that name.
std::string SessionVariable(const qbsim::host::Session& session, const std::string& name);

} // namespace qbtest

// In a fixture's SetUp: skips the test where a session cannot run.
#define QBTEST_SKIP_WITHOUT_SESSION()                                                              \
    do {                                                                                           \
        const std::string qbtestWhy = qbtest::SessionUnavailable();                                \
        if (!qbtestWhy.empty()) {                                                                  \
            GTEST_SKIP() << qbtestWhy;                                                             \
        }                                                                                          \
    } while (0)

#endif
