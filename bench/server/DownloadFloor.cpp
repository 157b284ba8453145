// The floor of the download benchmark: one plain libcurl GET of a URL,
// written to a file as it arrives; with --sync the file is flushed to the
// disk before it is closed, as the tool's store does with what it writes.
//
//   bench_download_floor [--sync] URL FILE
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

size_t sWrite(char* data, size_t size, size_t count, void* file) {
    return fwrite(data, size, count, static_cast<FILE*>(file));
}

} // namespace

int main(int argc, char** argv) {
    bool sync = false;
    if (argc > 1 && std::strcmp(argv[1], "--sync") == 0) {
        sync = true;
        --argc;
        ++argv;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_download_floor [--sync] URL FILE\n");
        return 2;
    }
    FILE* file = std::fopen(argv[2], "wb");
    if (file == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, sWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    bool flushed = true;
    if (sync) {
        flushed = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    }
    if (std::fclose(file) != 0 || !flushed || code != CURLE_OK || status != 200) {
        std::fprintf(stderr, "bench_download_floor: %s, status %ld\n", curl_easy_strerror(code),
                     status);
        return 1;
    }
    return 0;
}
