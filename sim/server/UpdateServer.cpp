/*
 * Runs an HTTP server with httplib on a thread of its own that answers GET requests on the update
 * path from the catalog. Per-op canned answers and injected faults are layered on top. A
 * pre-routing hook records every request before routing, under the one mutex that also guards the
 * faults, the answers, the stop flag and the refusing flag. The condition variable changed_ wakes
 * both request waiters and throttled or stalled body writers. Start binds and serves, or in
 * refusing mode only binds a raw socket; Stop and SetRefusing tear that down through
 * stopListening. A request flows from handle to answer (unless a canned answer exists), then
 * through the fault rewrite, then into a content provider that may throttle, stall or cut the
 * body.
 */
#include "UpdateServer.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace qbsim::server {

namespace {

// Only GET on this exact path reaches handle; requests to any other path are still recorded by the
// pre-routing hook.
constexpr const char* kPath = "/cgi/u";
constexpr const char* kContentType = "text/plain";
// Slow splits the body into this many pieces and waits value / kSlowPieces ms before each piece
// but the first.
constexpr int kSlowPieces = 10;

// Maps the KIND word of a fault spec to its kind. It is a function-local static, so it is built
// once, on first use.
const std::map<std::string, Fault::Kind>& sFaultNames() {
    static const std::map<std::string, Fault::Kind> names = {
        {"status500", Fault::Kind::Status500}, {"notok", Fault::Kind::NotOk},
        {"slow", Fault::Kind::Slow},           {"stall", Fault::Kind::Stall},
        {"truncate", Fault::Kind::Truncate},   {"notbase64", Fault::Kind::NotBase64},
    };
    return names;
}

// Returns one value of a parameter, or an empty string when the parameter is absent. To answer(),
// an absent parameter and an empty one therefore look the same.
std::string sParam(const RecordedRequest& request, const std::string& key) {
    auto it = request.params.find(key);
    return it == request.params.end() ? std::string() : it->second;
}

// True only if every key is present, even with an empty value; an empty key list gives true.
bool sHas(const RecordedRequest& request, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (request.params.count(key) == 0) {
            return false;
        }
    }
    return true;
}

// Bodies are held as shared immutable strings so that content providers, which run after handle
// returns, keep them alive.
std::shared_ptr<const std::string> sText(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

} // namespace

// Splits at the first ':' for the op, then at the first '=' of the rest for the value. For
// example, "bird:truncate=100" gives op "bird", kind Truncate and value 100, while "slow" gives op
// "" and kind Slow.
Fault ParseFault(const std::string& text) {
    Fault fault;
    std::string rest = text;
    if (size_t colon = rest.find(':'); colon != std::string::npos) {
        fault.op = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
    }
    std::string value;
    if (size_t eq = rest.find('='); eq != std::string::npos) {
        value = rest.substr(eq + 1);
        rest = rest.substr(0, eq);
    }
    auto kind = sFaultNames().find(rest);
    if (kind == sFaultNames().end()) {
        throw std::invalid_argument("unknown fault " + text +
                                    " (status500, notok, slow=MS, stall, truncate[=BYTES], "
                                    "notbase64)");
    }
    fault.kind = kind->second;
    // A value is rejected when strtol overflows (ERANGE), leaves trailing text or is negative.
    // "truncate=" with nothing after the '=' keeps 0.
    if (!value.empty()) {
        char* end = nullptr;
        errno = 0;
        fault.value = strtol(value.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || fault.value < 0) {
            throw std::invalid_argument("fault " + text + ": not a number: " + value);
        }
    }
    // Slow with no value, or with 0, spreads the body over one second.
    if (fault.kind == Fault::Kind::Slow && fault.value == 0) {
        fault.value = 1000;
    }
    return fault;
}

// Status and body chosen for a request, before a fault changes how the body is sent.
struct UpdateServer::Answer {
    int status = 200;
    std::shared_ptr<const std::string> body;
};

UpdateServer::UpdateServer(const std::string& directory) : catalog_(directory) {}

UpdateServer::~UpdateServer() {
    Stop();
}

std::string UpdateServer::Url() const {
    return "http://" + host_ + ":" + std::to_string(port_) + kPath;
}

// An op-less fault is stored under the empty key, which handle uses as the fallback for ops that
// have no fault of their own. A None fault removes the entry for its op.
void UpdateServer::SetFault(const Fault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fault.kind == Fault::Kind::None) {
        faults_.erase(fault.op);
    } else {
        faults_[fault.op] = fault;
    }
}

void UpdateServer::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

void UpdateServer::ClearAnswers() {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.clear();
}

// Replaces any earlier canned answer for the op. The empty op matches only requests with no op
// parameter, because handle looks up answers by exact op.
void UpdateServer::SetAnswer(const std::string& op, int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[op] = {status, body};
}

// Returns a copy, so the caller can read it while the server keeps appending.
std::vector<RecordedRequest> UpdateServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void UpdateServer::ClearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

// Returns false if the timeout passes first. Each recorded request and stopListening wake it, and
// the predicate decides either way.
bool UpdateServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void UpdateServer::SetRequestLog(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    logPath_ = path;
}

// Host and port are stored before listen, which reads them. started_ is rolled back if listen
// throws, so a later Start may try again.
void UpdateServer::Start(const std::string& host, int port) {
    if (started_) {
        throw std::runtime_error("update server already started");
    }
    host_ = host;
    port_ = port;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    started_ = true;
    try {
        listen();
    } catch (...) {
        started_ = false;
        throw;
    }
}

// Binds the port (port_ 0 takes one the kernel picks) and serves it, or,
// while refusing, only holds it.
void UpdateServer::listen() {
    // refusing_ is read once under the mutex; SetRefusing calls listen again after each change.
    bool refusing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refusing = refusing_;
    }
    if (refusing) {
        // A plain socket that is bound but never made to listen: the port stays taken, yet
        // connections to it are refused.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            throw std::runtime_error(std::string("update server: socket: ") + strerror(errno));
        }
        // Connections the server closed first still hold the port for a
        // while.
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        // errno is saved before close can overwrite it.
        if (inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            close(fd);
            throw std::runtime_error("update server: cannot hold " + host_ + ":" +
                                     std::to_string(port_) + ": " + strerror(error));
        }
        // Reads back the bound address so that port_ holds the real port when 0 was asked for, and
        // keeps it for the next switch.
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        holder_ = fd;
        return;
    }

    http_ = std::make_unique<httplib::Server>();
    // Not the library's SO_REUSEPORT, under which a second server could
    // take the same port unnoticed.
    http_->set_socket_options([](int fd) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    // Runs for every request before routing, so requests to other paths and methods are recorded
    // too, in arrival order. The log is reopened per request under the mutex, so lines from
    // concurrent requests do not interleave. Returning Unhandled lets routing go on.
    http_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        RecordedRequest recorded;
        recorded.method = request.method;
        recorded.target = request.target;
        recorded.path = request.path;
        recorded.params.insert(request.params.begin(), request.params.end());
        std::lock_guard<std::mutex> lock(mutex_);
        if (!logPath_.empty()) {
            std::ofstream(logPath_, std::ios::app) << recorded.target << '\n';
        }
        requests_.push_back(std::move(recorded));
        changed_.notify_all();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The header names no httplib types, so handle takes the request and response as untyped
    // pointers and casts them back.
    http_->Get(kPath, [this](const httplib::Request& request, httplib::Response& response) {
        handle(&request, &response);
    });
    bool bound;
    // With port 0, httplib picks a free port and returns it, or a non-positive value on failure.
    if (port_ == 0) {
        const int picked = http_->bind_to_any_port(host_);
        bound = picked > 0;
        if (bound) {
            port_ = picked;
        }
    } else {
        bound = http_->bind_to_port(host_, port_);
    }
    if (!bound) {
        // Dropping the server here leaves http_ empty, so a later stopListening skips stop().
        http_.reset();
        throw std::runtime_error("update server: cannot listen on " + host_ + ":" +
                                 std::to_string(port_));
    }
    // The server cannot be stopped before its loop runs: wait for that.
    httplib::Server* http = http_.get();
    // ended is shared with the thread. If listen_after_bind returns at once, the wait below then
    // ends instead of spinning forever.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([http, ended] {
        http->listen_after_bind();
        *ended = true;
    });
    // Polls every millisecond until the loop runs or has already ended.
    while (!http->is_running() && !*ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Shuts down whichever mode is active and leaves the object ready for another listen.
void UpdateServer::stopListening() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Raised and broadcast first, so that providers blocked in Slow or Stall waits return
        // false and let stop() and join finish. It is lowered again at the end so that a following
        // listen serves normally.
        stopping_ = true;
        changed_.notify_all(); // stalled and slow answers give up
    }
    if (http_) {
        http_->stop();
    }
    // join waits for the serving loop to end; the server object is destroyed only after that.
    if (thread_.joinable()) {
        thread_.join();
    }
    http_.reset();
    if (holder_ >= 0) {
        close(holder_);
        holder_ = -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
}

void UpdateServer::Stop() {
    // A no-op when not started, so the destructor can call Stop unconditionally.
    if (!started_) {
        return;
    }
    stopListening();
    started_ = false;
}

void UpdateServer::SetRefusing(bool refusing) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (refusing_ == refusing) {
            return;
        }
        refusing_ = refusing;
    }
    // While started, the switch rebinds on port_. That already holds any kernel-picked port, so
    // clients keep the same URL.
    if (started_) {
        stopListening();
        listen();
    }
}

// Every outcome here has status 200, and errors are a first line "error WHY". hi and fix are
// handled before the serial is required, since neither takes sn. For example, op=qu for a known
// device with latest "12" and firmware "F" gives "ok\n12\nF\n".
UpdateServer::Answer UpdateServer::answer(const RecordedRequest& request) const {
    const std::string op = sParam(request, "op");
    const std::string serial = sParam(request, "sn");
    auto error = [](const std::string& why) { return Answer{200, sText("error " + why + "\n")}; };

    if (op == "hi") {
        if (sParam(request, "rv") != "2") {
            return error("unsupported revision");
        }
        return Answer{200, sText("ok\n")};
    }
    if (op == "fix") {
        if (!sHas(request, {"fp", "brief"})) {
            return error("missing parameter");
        }
        std::optional<Chip> chip = catalog_.chip(sParam(request, "fp"));
        if (!chip) {
            return error("unknown chip");
        }
        return Answer{200, sText("ok\n" + chip->serial + "\n" + chip->build + "\n")};
    }
    // Only these four ops need a known device. Any other op, including an absent one, is "unknown
    // op".
    if (op != "qu" && op != "bird" && op != "builds" && op != "ent_jwt") {
        return error("unknown op");
    }
    if (serial.empty()) {
        return error("missing parameter");
    }
    const Device device = catalog_.device(serial);
    if (!device.known) {
        return error("unknown device");
    }
    if (op == "qu") {
        if (device.latest.empty()) {
            return error("no builds");
        }
        return Answer{200, sText("ok\n" + device.latest + "\n" + device.firmware + "\n")};
    }
    if (op == "builds") {
        std::string body = "ok\n";
        // Only builds marked listed appear, so a device with none still answers a bare "ok".
        for (const Build& build : device.builds) {
            if (build.listed) {
                body += build.number + ";" + build.version + "\n";
            }
        }
        return Answer{200, sText(std::move(body))};
    }
    if (op == "ent_jwt") {
        if (sParam(request, "json") != "false") {
            return error("unsupported format");
        }
        if (device.token.empty()) {
            return error("no token");
        }
        return Answer{200, sText("ok\n" + device.token + "\n")};
    }
    // op == "bird"
    if (!sHas(request, {"bld", "fw", "no_cal"})) {
        return error("missing parameter");
    }
    const std::string noCal = sParam(request, "no_cal");
    if (noCal != "true" && noCal != "false") {
        return error("bad no_cal");
    }
    // The fw parameter must equal the device's firmware text exactly. It is checked before the
    // build is looked up.
    if (sParam(request, "fw") != device.firmware) {
        return error("wrong firmware");
    }
    const Build* build = device.find(sParam(request, "bld"));
    // A build with no file is treated like an unknown build number.
    if (build == nullptr || build->file.empty()) {
        return error("no such build");
    }
    std::shared_ptr<const std::string> body = catalog_.birdAnswer(build->file);
    // A null body from the catalog means the build file could not be read.
    if (!body) {
        return error("cannot read build");
    }
    return Answer{200, body};
}

// Chooses the answer (canned, or from the catalog), applies the fault that rewrites the answer,
// then installs a content provider that may throttle, stall or cut the body.
void UpdateServer::handle(const void* requestPtr, void* responsePtr) {
    const auto& request = *static_cast<const httplib::Request*>(requestPtr);
    auto& response = *static_cast<httplib::Response*>(responsePtr);

    // Only params are filled, since answer() reads nothing else.
    RecordedRequest recorded;
    recorded.params.insert(request.params.begin(), request.params.end());
    const std::string op = sParam(recorded, "op");

    Fault fault;
    std::optional<std::pair<int, std::string>> canned;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The op-specific fault first, then the op-less fallback stored under the empty key.
        if (auto it = faults_.find(op); it != faults_.end()) {
            fault = it->second;
        } else if (auto all = faults_.find(""); all != faults_.end()) {
            fault = all->second;
        }
        if (auto it = answers_.find(op); it != answers_.end()) {
            canned = it->second;
        }
    }

    Answer answer;
    // A canned answer skips the catalog entirely, but the fault switches below still rewrite or
    // throttle it.
    if (canned) {
        answer = Answer{canned->first, sText(canned->second)};
    } else {
        try {
            answer = this->answer(recorded);
        } catch (const CatalogError& error) {
            // A CatalogError becomes status 500 with its message as the body.
            answer = Answer{500, sText(std::string(error.what()) + "\n")};
        }
    }

    switch (fault.kind) {
    case Fault::Kind::None:
        break;
    case Fault::Kind::Status500:
        answer = Answer{500, sText("Internal Server Error\n")};
        break;
    case Fault::Kind::NotOk:
        answer = Answer{200, sText("error injected\n")};
        break;
    case Fault::Kind::NotBase64:
        // Only an ok bird body longer than 8 bytes is altered. Positions 3 and 6 lie in the
        // payload after "ok\n", and '*' and '-' are outside the base64 alphabet.
        if (op == "bird" && answer.body->rfind("ok\n", 0) == 0 && answer.body->size() > 8) {
            std::string body = *answer.body;
            body[3] = '*'; // the payload's first character
            body[6] = '-';
            answer.body = sText(std::move(body));
        }
        break;
    case Fault::Kind::Slow:
    case Fault::Kind::Stall:
    case Fault::Kind::Truncate:
        break;
    }

    response.status = answer.status;
    std::shared_ptr<const std::string> body = answer.body;
    const size_t size = body->size();
    // An empty body is set directly, without any of the providers below, so no fault delays or
    // cuts it.
    if (size == 0) {
        response.set_content(std::string(), kContentType);
        return;
    }
    switch (fault.kind) {
    case Fault::Kind::Slow: {
        // Example: slow=1000 on a 25-byte body gives 100 ms pauses and 3-byte pieces, that is 9
        // writes with a pause before each but the first.
        const auto pause = std::chrono::milliseconds(fault.value / kSlowPieces);
        const size_t piece = (size + kSlowPieces - 1) / kSlowPieces;
        response.set_content_provider(
            size, kContentType,
            [this, body, pause, piece](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset > 0) {
                    std::unique_lock<std::mutex> lock(mutex_);
                    // Waiting on the condition variable instead of sleeping lets stopListening end
                    // the pause at once; returning false aborts the response.
                    if (changed_.wait_for(lock, pause, [this] { return stopping_; })) {
                        return false;
                    }
                }
                return sink.write(body->data() + offset, std::min(piece, body->size() - offset));
            });
        break;
    }
    case Fault::Kind::Stall: {
        // firstLine counts the first line with its newline. With no newline, npos + 1 wraps to 0
        // and the provider stalls before sending any byte.
        const size_t firstLine = std::min(body->find('\n') + 1, size);
        response.set_content_provider(
            size, kContentType,
            [this, body, firstLine](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset < firstLine) {
                    return sink.write(body->data() + offset, firstLine - offset);
                }
                std::unique_lock<std::mutex> lock(mutex_);
                // Holds this connection's worker until the server stops.
                changed_.wait(lock, [this] { return stopping_; });
                return false;
            });
        break;
    }
    case Fault::Kind::Truncate: {
        // truncate=BYTES sends at most the whole body, while plain truncate sends half: 7 of 15
        // bytes, for example. Content-Length still announces the full size.
        const size_t sent = fault.value > 0 ? std::min<size_t>(fault.value, size) : size / 2;
        response.set_content_provider(
            size, kContentType, [body, sent](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset >= sent) {
                    return false; // the connection goes, the rest never comes
                }
                return sink.write(body->data() + offset, sent - offset);
            });
        break;
    }
    default:
        // Served from the shared text without a copy.
        response.set_content_provider(
            size, kContentType, [body](size_t offset, size_t length, httplib::DataSink& sink) {
                // Writes whatever range httplib asks for, straight from the shared text.
                return sink.write(body->data() + offset, length);
            });
        break;
    }
}

} // namespace qbsim::server
