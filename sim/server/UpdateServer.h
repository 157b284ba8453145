// A simulated update server: a real HTTP server that answers the six
// questions of the update protocol on /cgi/u from a Catalog (see
// Catalog.h), records every request it receives, and misbehaves on demand.
//
//   op=hi&rv=2                          ok
//   op=qu&sn=SERIAL                     ok, latest build, firmware text
//   op=bird&sn=&bld=&fw=&no_cal=        ok, the BIRD file in base64 on one line
//   op=builds&sn=SERIAL                 ok, then BUILD;VERSION per listed build
//   op=fix&fp=W0 W1 W2 W3&brief=true    ok, serial number, build
//   op=ent_jwt&sn=SERIAL&json=false     ok, the token
//
// Every answer has status 200; a question it cannot answer (an unknown
// device, a build it does not have, a wrong firmware text, a parameter
// missing) gets a first line beginning with "error". Other paths get 404.
//
// Written from the protocol alone: it shares no code with the tool.
#ifndef QBSIM_SERVER_UPDATE_SERVER_H
#define QBSIM_SERVER_UPDATE_SERVER_H

#include "Catalog.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace qbsim::server {

// Ways to misbehave, for one question (`op`, the value of the op parameter)
// or, with an empty op, for every question that has none of its own.
struct Fault {
    enum class Kind {
        None,
        Status500, // status 500 with a short body
        NotOk,     // status 200, first line "error injected"
        Slow,      // the answer in 10 pieces spread over `value` ms
        Stall,     // the first line, then nothing until the server stops
        Truncate,  // the connection closed after `value` bytes of the body
                   // (default half of it), Content-Length promising all
        NotBase64, // op=bird: the payload with characters outside base64
    };
    Kind kind = Kind::None;
    std::string op;
    long value = 0;
};

// "[OP:]KIND[=VALUE]" with KIND one of status500, notok, slow, stall,
// truncate, notbase64; throws std::invalid_argument. "refuse" is not a
// Fault: see UpdateServer::SetRefusing.
Fault ParseFault(const std::string& text);

struct RecordedRequest {
    std::string method;
    std::string target; // as received: path and raw query string
    std::string path;
    std::multimap<std::string, std::string> params; // decoded
};

class UpdateServer {
public:
    explicit UpdateServer(const std::string& directory);
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // Listens on host:port (port 0: one the kernel picks) in the calling
    // thread's network namespace, and serves on a thread of its own. With
    // refusing set, only holds the port. Throws std::runtime_error.
    void Start(const std::string& host = "127.0.0.1", int port = 0);
    void Stop();

    int Port() const { return port_; }
    // http://HOST:PORT/cgi/u
    std::string Url() const;

    void SetFault(const Fault& fault);
    void ClearFaults();

    // Answers every question `op` with exactly this status and body (the
    // faults still apply).
    void SetAnswer(const std::string& op, int status, const std::string& body);
    void ClearAnswers();

    // While refusing, the port stays bound but nobody listens on it, so
    // connections to it are refused. May be switched while running.
    void SetRefusing(bool refusing);

    // Every request received, in order of arrival (recorded when its
    // headers were read, before it is answered).
    std::vector<RecordedRequest> Requests() const;
    void ClearRequests();
    // Waits until at least `count` requests were received.
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

    // Appends the target of every request received to this file, one per
    // line.
    void SetRequestLog(const std::string& path);

    const Catalog& catalog() const { return catalog_; }

private:
    struct Answer;
    void handle(const void* request, void* response);
    Answer answer(const RecordedRequest& request) const;
    void listen();
    void stopListening();

    Catalog catalog_;
    std::string host_ = "127.0.0.1";
    int port_ = 0;
    bool started_ = false;

    std::unique_ptr<httplib::Server> http_;
    std::thread thread_;
    int holder_ = -1; // the bound socket while refusing

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    bool refusing_ = false;
    std::map<std::string, Fault> faults_;
    std::map<std::string, std::pair<int, std::string>> answers_;
    std::vector<RecordedRequest> requests_;
    std::string logPath_;
};

} // namespace qbsim::server

#endif
