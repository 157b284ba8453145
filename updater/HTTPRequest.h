// One HTTP GET with its parameters in the query string, through libcurl's
// easy interface. The answer is handed back whatever its status; only a
// failure below HTTP (name resolution, connection, transfer, TLS, time-out)
// raises a std::runtime_error, with libcurl's text for it.
#ifndef UPDATER_HTTPREQUEST_H
#define UPDATER_HTTPREQUEST_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class HTTPResponse {
public:
    explicit HTTPResponse(std::string request) : request(std::move(request)) {}

    const std::string& get_request() const { return request; }
    int64_t get_status() const { return status; }
    // The body, for the caller to take apart in place.
    std::string& get_response() { return body; }
    const std::string& get_response() const { return body; }

    void set_status(int64_t code) { status = code; }
    // Appends count bytes to the body.
    void process(const char* bytes, size_t count) { body.append(bytes, count); }
    // Makes room for a body of that many bytes, so that a large answer is
    // received into one allocation.
    void reserve(size_t bytes) { body.reserve(bytes); }

private:
    std::string request; // the full URL, query string included
    int64_t status = 0;  // the HTTP response code; 0 until the request completed
    std::string body;    // every byte received, in order
};

class HTTPRequest {
public:
    // How long a request may take to connect and how slow it may get before
    // it is given up. The defaults come from the environment when set
    // (KESTRANE_HTTP_CONNECT_TIMEOUT and KESTRANE_HTTP_STALL_TIMEOUT, whole
    // seconds), else 30 s to connect and less than 1 byte/s over 60 s.
    struct Limits {
        long connectTimeoutSeconds = 30;
        long lowSpeedBytesPerSecond = 1;
        long lowSpeedSeconds = 60;
    };
    static Limits GetLimits();
    static void SetLimits(const Limits& limits);

    // The full URL: the base, then, when there are parameters, "?" and
    // "key=value&" for each in ascending key order. Nothing is encoded.
    static std::string BuildUrl(const std::string& url,
                                const std::map<std::string, std::string>& parameters);

    static HTTPResponse GET(const std::string& url,
                            const std::map<std::string, std::string>& parameters);
};

#endif
