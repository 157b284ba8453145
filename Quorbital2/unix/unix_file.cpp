/*
 * Implements the aFile handle API on C stdio streams. aFile_Open and aFile_CreateNew allocate an
 * aFileHandle around a FILE* and stamp it with aFILE_CHECK only once the stream is ready.
 * aFile_Close clears the stamp and frees the handle, and every other call checks the handle with
 * aVALIDFILE before touching the stream. The mode stored in the handle gates each call: read and
 * append modes may read, write and append modes may write, and anything else answers aErrMode.
 * Paths longer than aFILE_MAX_PATH are refused.
 */
#include "aFile.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// strnlen stops at aFILE_MAX_PATH + 1, so an overlong or unterminated path is never scanned past
// that bound.
bool pathUsable(const char* path) {
    return path != nullptr && strnlen(path, aFILE_MAX_PATH + 1) <= aFILE_MAX_PATH;
}

bool canRead(const aFileHandle* h) {
    return h->mode == aFileModeRead || h->mode == aFileModeAppend;
}

bool canWrite(const aFileHandle* h) {
    return h->mode == aFileModeWrite || h->mode == aFileModeAppend;
}

} // namespace

bool aFile_Exists(const char* path) {
    if (!pathUsable(path)) {
        return false;
    }
    struct stat st;
    // A directory counts as not existing, so only files and other non-directory nodes answer true.
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

aFileRef aFile_Open(const char* path, uint32_t mode) {
    const char* fmode = nullptr;
    switch (mode) {
    case aFileModeRead:
        fmode = "rb";
        break;
    case aFileModeWrite:
        fmode = "wb";
        break;
    case aFileModeAppend:
        fmode = "a+b";
        break;
    default:
        return nullptr;
    }
    // The mode is checked before the path, so a bad mode returns null even for a good path.
    if (!pathUsable(path) || path[0] == '\0') {
        return nullptr;
    }
    // The check field stays 0 until the stream has been opened, so a half-built handle never
    // passes validation.
    auto* handle = new (std::nothrow) aFileHandle{nullptr, mode, 0};
    if (handle == nullptr) {
        return nullptr;
    }
    handle->stream = fopen(path, fmode);
    if (handle->stream == nullptr) {
        int saved = errno; // callers report the system's reason
        delete handle;
        errno = saved;
        return nullptr;
    }
    // Reading in "a+" starts at the beginning; this mode starts at the end.
    if (mode == aFileModeAppend && fseek(handle->stream, 0, SEEK_END) != 0) {
        int saved = errno;
        fclose(handle->stream);
        delete handle;
        errno = saved;
        return nullptr;
    }
    handle->check = aFILE_CHECK;
    return handle;
}

aFileRef aFile_CreateNew(const char* path) {
    if (!pathUsable(path) || path[0] == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    auto* handle = new (std::nothrow) aFileHandle{nullptr, aFileModeWrite, 0};
    if (handle == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // O_EXCL with O_CREAT fails on any existing name, a link included.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
        handle->stream = fdopen(fd, "wb");
    }
    // If fdopen fails, the file was created just now, so removing it leaves the directory as it
    // was. errno is saved because close and unlink may change it.
    if (handle->stream == nullptr) {
        const int saved = errno;
        if (fd >= 0) {
            close(fd);
            unlink(path);
        }
        delete handle;
        errno = saved;
        return nullptr;
    }
    handle->check = aFILE_CHECK;
    return handle;
}

aErr aFile_Close(aFileRef* handle) {
    if (handle == nullptr) {
        return aErrParam;
    }
    // The caller's reference is cleared before validation, so it comes back null even when the
    // call answers aErrParam.
    aFileRef h = *handle;
    *handle = nullptr;
    if (!aVALIDFILE(h)) {
        return aErrParam;
    }
    int rc = fclose(h->stream);
    // The stamp is zeroed before the delete, so a copy of the pointer no longer validates while
    // the memory still holds the handle.
    h->check = 0;
    h->stream = nullptr;
    delete h;
    return rc == 0 ? aErrNone : aErrIO;
}

aErr aFile_Read(aFileRef handle, void* buffer, size_t length, size_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (!aVALIDFILE(handle)) {
        return aErrParam;
    }
    if (!canRead(handle)) {
        return aErrMode;
    }
    if (buffer == nullptr) {
        return aErrParam;
    }
    size_t n = fread(buffer, 1, length, handle->stream);
    if (count != nullptr) {
        *count = n;
    }
    // A short but non-empty read answers aErrNone, and only the count shows it. aErrEOF means
    // nothing was read at all.
    if (n == 0 && length > 0) {
        return aErrEOF;
    }
    return aErrNone;
}

aErr aFile_Write(aFileRef handle, const void* data, size_t length, size_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (!aVALIDFILE(handle)) {
        return aErrParam;
    }
    if (!canWrite(handle)) {
        return aErrMode;
    }
    if (data == nullptr) {
        return aErrParam;
    }
    size_t n = fwrite(data, 1, length, handle->stream);
    if (count != nullptr) {
        *count = n;
    }
    if (n == 0 && length > 0) {
        return aErrIO;
    }
    return aErrNone;
}

aErr aFile_ReadLine(aFileRef handle, char* buffer, size_t size, size_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    if (buffer != nullptr && size > 0) {
        buffer[0] = '\0';
    }
    if (!aVALIDFILE(handle)) {
        return aErrParam;
    }
    if (!canRead(handle)) {
        return aErrMode;
    }
    // A buffer must hold at least one character and the terminator, or no
    // call could ever make progress through the file.
    if (buffer == nullptr || size < 2) {
        return aErrParam;
    }
    // fgets takes an int size, so the size is clamped to INT32_MAX.
    int want = size > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(size);
    if (fgets(buffer, want, handle->stream) == nullptr) {
        buffer[0] = '\0';
        return ferror(handle->stream) ? aErrIO : aErrEOF;
    }
    size_t n = strlen(buffer);
    if (length != nullptr) {
        *length = n;
    }
    // fgets stores at most want - 1 characters. With size 5, a line "abcdefg\n" yields "abcd",
    // which fills the buffer without a newline, so the call answers aErrOverrun. The rest of that
    // line is returned by the next call.
    if (n == static_cast<size_t>(want) - 1 && buffer[n - 1] != '\n') {
        return aErrOverrun;
    }
    return aErrNone;
}

aErr aFile_Printf(aFileRef handle, const char* format, ...) {
    if (!aVALIDFILE(handle) || format == nullptr) {
        return aErrParam;
    }
    if (!canWrite(handle)) {
        return aErrMode;
    }
    va_list args;
    va_start(args, format);
    int rc = vfprintf(handle->stream, format, args);
    va_end(args);
    return rc < 0 ? aErrIO : aErrNone;
}

aErr aFile_GetSize(aFileRef handle, size_t* size) {
    if (size == nullptr) {
        return aErrParam;
    }
    *size = 0;
    if (!aVALIDFILE(handle)) {
        return aErrParam;
    }
    // The current position is saved, the stream is moved to the end to measure the size, and then
    // the saved position is restored.
    off_t here = ftello(handle->stream);
    if (here < 0 || fseeko(handle->stream, 0, SEEK_END) != 0) {
        return aErrIO;
    }
    off_t end = ftello(handle->stream);
    if (fseeko(handle->stream, here, SEEK_SET) != 0 || end < 0) {
        return aErrIO;
    }
    *size = static_cast<size_t>(end);
    return aErrNone;
}

aErr aFile_Seek(aFileRef handle, uint64_t offset, int origin) {
    if (!aVALIDFILE(handle)) {
        return aErrParam;
    }
    // The end is measured first so the target can be range-checked before the stream moves.
    off_t here = ftello(handle->stream);
    if (here < 0 || fseeko(handle->stream, 0, SEEK_END) != 0) {
        return aErrIO;
    }
    off_t end = ftello(handle->stream);
    if (end < 0 || fseeko(handle->stream, here, SEEK_SET) != 0) {
        return aErrIO;
    }
    uint64_t base = 0;
    switch (origin) {
    case aSeekStart:
        base = 0;
        break;
    case aSeekCurrent:
        base = static_cast<uint64_t>(here);
        break;
    case aSeekEnd:
        base = static_cast<uint64_t>(end);
        break;
    default:
        return aErrParam;
    }
    // The offset is unsigned, but unsigned wrap lets a caller move backward. With aSeekEnd, end
    // 100 and offset (uint64_t)-10, the target is 90. A target before 0 or past the end answers
    // aErrRange, and the position is left unchanged.
    auto target = static_cast<int64_t>(base + offset);
    if (target < 0 || target > static_cast<int64_t>(end)) {
        return aErrRange;
    }
    return fseeko(handle->stream, static_cast<off_t>(target), SEEK_SET) == 0 ? aErrNone : aErrIO;
}

aErr aFile_GetPosition(aFileRef handle, size_t* position) {
    if (!aVALIDFILE(handle)) {
        return aErrParam;
    }
    off_t here = ftello(handle->stream);
    if (here < 0) {
        return aErrIO;
    }
    if (position != nullptr) {
        *position = static_cast<size_t>(here);
    }
    return aErrNone;
}

aErr aFile_SetUnbuffered(aFileRef handle) {
    if (!aVALIDFILE(handle)) {
        return aErrParam;
    }
    if (!canWrite(handle)) {
        return aErrMode;
    }
    // Only writable handles may be switched to unbuffered, and a setvbuf failure is reported as
    // aErrMode.
    return setvbuf(handle->stream, nullptr, _IONBF, 0) == 0 ? aErrNone : aErrMode;
}

aErr aFile_Delete(const char* path) {
    if (path == nullptr) {
        return aErrParam;
    }
    if (strnlen(path, aFILE_MAX_PATH + 1) > aFILE_MAX_PATH) {
        return aErrFileNameLength;
    }
    if (unlink(path) == 0) {
        return aErrNone;
    }
    // Only the missing and permission cases get their own codes; every other unlink failure
    // answers aErrIO.
    switch (errno) {
    case ENOENT:
        return aErrNotFound;
    case EACCES:
    case EPERM:
        return aErrPermission;
    default:
        return aErrIO;
    }
}
