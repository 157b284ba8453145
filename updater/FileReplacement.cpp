#include "FileReplacement.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How many names Open tries before it gives up (each taken name is
// someone else's file, or a link planted there).
constexpr int sNameTries = 100;

// Twelve hexadecimal digits nobody can guess.
std::string sRandomText() {
    uint8_t bytes[6] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        std::random_device device;
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(device());
        }
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

// "dir/name" gives "dir/.name.<pid>-<random>" (the process that writes it);
// a bare name stays in the working directory.
std::string sTemporaryPath(const std::string& target) {
    size_t slash = target.rfind('/');
    std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    return directory + "." + name + "." + std::to_string(getpid()) + "-" + sRandomText();
}

// A target that is a symbolic link is replaced where the link points, so
// the link itself survives; a link to nowhere is replaced as it stands.
std::string sResolvedTarget(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        return path;
    }
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return path;
    }
    return resolved;
}

// Whether the text is one or more of the characters.
bool sAllOf(const std::string& text, const char* characters) {
    return !text.empty() && text.find_first_not_of(characters) == std::string::npos;
}

// Removes the temporary files of the same target that a process killed in
// the middle of a replacement left behind: names of the form sTemporaryPath
// gives, whose process no longer exists. Those of running processes (this
// one, another one writing the same file) stay.
void sRemoveStaleTemporaries(const std::string& target) {
    size_t slash = target.rfind('/');
    std::string directory = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    std::string prefix =
        "." + (slash == std::string::npos ? target : target.substr(slash + 1)) + ".";
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // "<pid>-<random>": up to 9 digits, a dash, 12 hexadecimal digits.
        const std::string tail = name.substr(prefix.size());
        const size_t dash = tail.find('-');
        if (dash == std::string::npos || dash > 9 || !sAllOf(tail.substr(0, dash), "0123456789") ||
            tail.size() - dash - 1 != 12 || !sAllOf(tail.substr(dash + 1), "0123456789abcdef")) {
            continue;
        }
        const long pid = std::stol(tail.substr(0, dash));
        if (pid <= 0 || pid == getpid() || kill(static_cast<pid_t>(pid), 0) == 0 ||
            errno != ESRCH) {
            continue;
        }
        unlink((directory == "." ? name : directory + name).c_str());
    }
    closedir(listing);
}

// Makes the rename itself lasting. A directory that cannot be opened or
// flushed leaves the replacement done, only less certain to survive a power
// cut, so that is not reported.
void sSyncDirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string directory =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

} // namespace

FileReplacement::FileReplacement(const std::string& path) : target(sResolvedTarget(path)) {}

FileReplacement::~FileReplacement() {
    discard();
}

void FileReplacement::discard() {
    if (handle != nullptr) {
        aFile_Close(&handle);
    }
    if (created) {
        aFile_Delete(temporary.c_str());
        created = false;
    }
}

aFileRef FileReplacement::Open() {
    discard();
    error = 0;
    // What could not be opened in place cannot be replaced either.
    struct stat st;
    if (stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error = EISDIR;
            return nullptr;
        }
        if (access(target.c_str(), W_OK) != 0) {
            error = errno;
            return nullptr;
        }
    }
    sRemoveStaleTemporaries(target);
    // Made afresh beside the target (a rename does not cross file systems),
    // under a name nobody can guess, and never through a link: whatever
    // already has the name is left alone and another name is tried.
    for (int tries = 0; tries < sNameTries; ++tries) {
        temporary = sTemporaryPath(target);
        errno = 0;
        handle = aFile_CreateNew(temporary.c_str());
        if (handle != nullptr) {
            created = true;
            return handle;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    error = errno != 0 ? errno : EINVAL;
    temporary.clear();
    return nullptr;
}

aErr FileReplacement::Commit() {
    if (handle == nullptr) {
        error = EBADF;
        return aErrIO;
    }
    // A full disk often shows only when the buffered rest is written out.
    errno = 0;
    if (aFile_Close(&handle) != aErrNone) {
        error = errno != 0 ? errno : EIO;
        discard();
        return aErrIO;
    }
    // Keep the permission bits of the file being replaced.
    struct stat st;
    if (stat(target.c_str(), &st) == 0) {
        chmod(temporary.c_str(), st.st_mode & 07777);
    }
    int fd = open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        error = errno;
        if (fd >= 0) {
            close(fd);
        }
        discard();
        return aErrIO;
    }
    close(fd);
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        error = errno;
        discard();
        return aErrIO;
    }
    created = false;
    sSyncDirectoryOf(target);
    return aErrNone;
}
