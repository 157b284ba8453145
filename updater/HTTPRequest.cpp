#include "HTTPRequest.h"

#include "Interrupt.h"
#include "Log.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

namespace {

// A body larger than this is still received, only not reserved in advance
// on the word of the server's Content-Length.
constexpr curl_off_t kLargestReservation = curl_off_t(1) << 30;

constexpr long kReceiveBuffer = 512 * 1024;

// Whole seconds from the environment; the default when unset or not a
// positive number.
long sSecondsFromEnvironment(const char* name, long def) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') {
        return def;
    }
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0) {
        return def;
    }
    return value;
}

struct LimitValues {
    std::atomic<long> connect;
    std::atomic<long> lowSpeedBytes;
    std::atomic<long> lowSpeedTime;
};

LimitValues& sLimits() {
    static LimitValues limits{sSecondsFromEnvironment("KESTRANE_HTTP_CONNECT_TIMEOUT",
                                                      HTTPRequest::Limits{}.connectTimeoutSeconds),
                              HTTPRequest::Limits{}.lowSpeedBytesPerSecond,
                              sSecondsFromEnvironment("KESTRANE_HTTP_STALL_TIMEOUT",
                                                      HTTPRequest::Limits{}.lowSpeedSeconds)};
    return limits;
}

// libcurl's process-wide set-up is not safe to run from two threads at once.
void sGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// What the receive callback works on.
struct Receiver {
    HTTPResponse* response;
    CURL* handle;
    bool reserved;
};

// libcurl's write callback: appends the chunk to the body. Returning less
// than the chunk's size makes libcurl give the transfer up, which is what
// happens when memory runs out.
size_t sReceive(char* data, size_t size, size_t count, void* context) {
    auto* receiver = static_cast<Receiver*>(context);
    HTTPResponse* response = receiver->response;
    const size_t bytes = size * count;
    const int shown = static_cast<int>(std::min<size_t>(bytes, 100));
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n",
             static_cast<int>(size), static_cast<int>(count),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(response)), shown, data);
    try {
        if (!receiver->reserved) {
            receiver->reserved = true;
            curl_off_t length = -1;
            if (curl_easy_getinfo(receiver->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                    CURLE_OK &&
                length > 0 && length <= kLargestReservation) {
                response->reserve(static_cast<size_t>(length));
            }
        }
        response->process(data, bytes);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(bytes));
    return bytes;
}

// libcurl's progress callback, called about once a second even while
// nothing arrives: a non-zero answer gives the transfer up, which a Ctrl-C
// asks for.
int sProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return Interrupt_Requested() ? 1 : 0;
}

} // namespace

HTTPRequest::Limits HTTPRequest::GetLimits() {
    LimitValues& values = sLimits();
    return Limits{values.connect.load(), values.lowSpeedBytes.load(), values.lowSpeedTime.load()};
}

void HTTPRequest::SetLimits(const Limits& limits) {
    LimitValues& values = sLimits();
    values.connect = limits.connectTimeoutSeconds;
    values.lowSpeedBytes = limits.lowSpeedBytesPerSecond;
    values.lowSpeedTime = limits.lowSpeedSeconds;
}

std::string HTTPRequest::BuildUrl(const std::string& url,
                                  const std::map<std::string, std::string>& parameters) {
    std::string full = url;
    if (!parameters.empty()) {
        full += '?';
        for (const auto& [key, value] : parameters) {
            full += key;
            full += '=';
            full += value;
            full += '&';
        }
    }
    return full;
}

HTTPResponse HTTPRequest::GET(const std::string& url,
                              const std::map<std::string, std::string>& parameters) {
    sGlobalInit();
    Easy handle(curl_easy_init());
    HTTPResponse response(BuildUrl(url, parameters));
    if (!handle) {
        throw std::runtime_error("Could not create curl instance");
    }
    CURL* curl = handle.get();
    Receiver receiver{&response, curl, false};
    const Limits limits = GetLimits();

    // Peer verification stays on: the answers carry firmware that is
    // written into the modules. A server that goes quiet is given up after
    // the low-speed period, one that does not answer the connection after
    // the connect time-out. No signals: requests run on worker threads.
    CURLcode code = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, sReceive);
    if (code == CURLE_OK) {
        code = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &receiver);
    }
    if (code == CURLE_OK) {
        code = curl_easy_setopt(curl, CURLOPT_URL, response.get_request().c_str());
    }
    if (code == CURLE_OK) {
        code = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    if (code == CURLE_OK) {
        code = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    }
    if (code == CURLE_OK) {
        // Not every TLS back end can check the certificate status; asking
        // for it where it cannot is a failure of its own.
        CURLcode status = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYSTATUS, 0L);
        if (status != CURLE_OK && status != CURLE_NOT_BUILT_IN) {
            code = status;
        }
    }
    if (code == CURLE_OK) {
        code = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    }
    if (code == CURLE_OK) {
        code = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
    }
    if (code == CURLE_OK) {
        code = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
    }
    if (code == CURLE_OK) {
        code = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
    }
    if (code == CURLE_OK) {
        // Larger reads than libcurl's 16 KiB: a BIRD file arrives in far
        // fewer pieces.
        code = curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    }
    if (code == CURLE_OK) {
        code = curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, sProgress);
    }
    if (code == CURLE_OK) {
        code = curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    if (code == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", response.get_request().c_str());
        code = curl_easy_perform(curl);
    }
    long status = 0;
    if (code == CURLE_OK) {
        code = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    }
    if (code != CURLE_OK) {
        throw std::runtime_error(curl_easy_strerror(code));
    }
    response.set_status(status);
    return response;
}
