// What the simulated update server knows, read from a directory:
//
//   DIR/<SERIAL>/<BUILD>.bird   the builds offered for a device (SERIAL as
//                               8 upper-case hexadecimal digits); each is
//                               listed with the version its information
//                               block names
//   DIR/table.txt               optional, one entry per line, "#" comments:
//     device SERIAL [firmware=TEXT] [latest=BUILD]
//         the firmware text the latest-build answer names (default: the
//         model name of the latest build, else "firmware") and the latest
//         build (default: the highest-numbered listed build with a file)
//     build SERIAL BUILD [VERSION]
//         a list entry, or another version for one (a build without a file
//         is listed but cannot be fetched); VERSION may be any text without
//         white space, or "" for an empty one
//     unlisted SERIAL BUILD
//         a build left off the list (still fetched when it has a file)
//     token SERIAL TEXT
//         the device's feature token
//     fingerprint W0 W1 W2 W3 SERIAL BUILD
//         the device and build text answered for a chip in recovery
//
// The directory is read again for every question, so a test may change it
// while the server runs; file contents are cached by path, size and time.
#ifndef QBSIM_SERVER_CATALOG_H
#define QBSIM_SERVER_CATALOG_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qbsim::server {

// What the information block of a BIRD file names (fields trimmed).
struct BirdInfo {
    std::string build;
    std::string version;
    std::string serial;
    std::string model;
};

// Reads the information block of a BIRD file; nothing when the file is not
// one or has none.
std::optional<BirdInfo> ReadBirdInfo(const std::string& path);

// RFC 4648 base64 without line breaks.
std::string Base64(const std::string& bytes);

struct Build {
    std::string number;  // the build number text
    std::string version; // what the list shows
    std::string file;    // empty when there is none
    bool listed = true;
};

struct Device {
    std::string serial;
    std::string firmware;
    std::string latest;        // empty when there is no build to offer
    std::vector<Build> builds; // in ascending build number order
    std::string token;         // empty when none
    bool known = false;        // a directory or a table entry names it
    const Build* find(const std::string& number) const;
};

struct Chip {
    std::string serial;
    std::string build;
};

class CatalogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Catalog {
public:
    explicit Catalog(std::string directory);

    const std::string& directory() const { return directory_; }

    // Throws CatalogError for a table line it cannot read.
    Device device(const std::string& serial) const;
    std::optional<Chip> chip(const std::string& fingerprint) const; // "W0 W1 W2 W3"

    // The whole op=bird answer for a file ("ok\n" + base64 + "\n"), built
    // once per file content and shared.
    std::shared_ptr<const std::string> birdAnswer(const std::string& file) const;

private:
    struct Table;
    Table readTable() const;
    std::optional<BirdInfo> info(const std::string& file) const;

    std::string directory_;

    struct Cached {
        int64_t size = -1;
        int64_t mtime = 0;
        std::optional<BirdInfo> info;
        std::shared_ptr<const std::string> answer;
    };
    mutable std::mutex mutex_;
    mutable std::map<std::string, Cached> cache_;
};

} // namespace qbsim::server

#endif
