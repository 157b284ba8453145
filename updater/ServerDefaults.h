// Where the update server is looked for unless -u names another one. The host
// lies under the reserved .example domain, so a run without -u never reaches
// any real machine.
#ifndef UPDATER_SERVER_DEFAULTS_H
#define UPDATER_SERVER_DEFAULTS_H

#include <string>

constexpr const char* kDefaultServerHost = "updates.kestrane.example";
constexpr int kDefaultServerPort = 80;
constexpr const char* kDefaultServerUrl = "http://updates.kestrane.example:80/cgi/u";
// The path of the server's requests on its host.
constexpr const char* kServerPath = "/cgi/u";

// The server's URL from the -u argument, which the usage names <host:port>:
// "host:port" (or "host") is the server's requests on that host over HTTP,
// "host:port/path" names the path too, and a URL with a scheme ("://") is
// taken as it is.
inline std::string _server_url(const std::string& argument) {
    if (argument.empty() || argument.find("://") != std::string::npos) {
        return argument;
    }
    if (argument.find('/') != std::string::npos) {
        return "http://" + argument;
    }
    return "http://" + argument + kServerPath;
}

#endif
