/*
 * Copies each NAME=VALUE entry of the session's child environment into the options, replacing
 * same-named entries, then runs the program with the calling thread in the session's host network
 * namespace. SessionVariable matches entries by their "name=" prefix. SessionUnavailable reports
 * the first unmet requirement.
 */
#include "SessionProgram.h"

#include "Netns.h"
#include "SimHost.h"
#include "UsbPreload.h"

namespace qbtest {

ProgramResult RunInSession(const qbsim::host::Session& session,
                           const std::vector<std::string>& argv, ProgramOptions options) {
    for (const auto& variable : session.childEnvironment()) {
        const auto eq = variable.find('=');
        // An entry without '=' leaves eq at npos, so the whole entry becomes both the name and the
        // value.
        options.environment[variable.substr(0, eq)] = variable.substr(eq + 1);
    }
    qbsim::netns::Enter inHost(session.hostNamespace());
    return RunProgram(argv, options);
}

std::string SessionVariable(const qbsim::host::Session& session, const std::string& name) {
    for (const auto& entry : session.childEnvironment()) {
        if (entry.rfind(name + "=", 0) == 0) {
            return entry.substr(name.size() + 1);
        }
    }
    return "";
}

std::string SessionUnavailable() {
    if (!qbsim::netns::available()) {
        return "needs root for network namespaces";
    }
    if (!qbsim::usb::preloadInstalled()) {
        return "umockdev is not installed";
    }
    return "";
}

} // namespace qbtest
