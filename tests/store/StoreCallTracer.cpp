/*
 * Runs a program under ptrace, following its threads and children, and records in order of entry
 * each file system call whose path or descriptor lies in a given tree, as "name path [second
 * path]". sKind says how each call names its target. sStoreCall reads the arguments from the
 * stopped thread's memory and from /proc and turns them into absolute paths. TraceStoreCalls
 * drives the fork, the stops and the ends of the run. A run ends on its own, at the N-th recorded
 * call, a set time after the first changing call, or by a guard thread once options.guard has
 * passed; the returned TracedRun tells which.
 */
#include "StoreCallTracer.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qbtest {

namespace {

using Clock = std::chrono::steady_clock;

// How a system call names what it works on.
enum class Target { None, Path, DirPath, Fd, PathPair, DirPathPair };

// Describes how one system call is read: its recorded name, where its path or descriptor sits
// among the arguments, and whether it changes the tree. For DirPath the first number is the
// directory descriptor's argument and the path is in the next one. renameat gives 0 and 2, so its
// two paths are in arguments 1 and 3.
struct CallKind {
    const char* name;
    Target target;
    int first;  // argument of the path (or descriptor, or directory descriptor)
    int second; // second path (rename), or its directory descriptor's argument
    bool changes;
};

// The calls with which a program can touch a file or directory. `changes`
// marks those that change the tree whatever their flags (opening for
// writing is decided by the flags).
bool sKind(long nr, CallKind& kind) {
    // The #ifdef blocks keep out calls that the platform's numbering does not have. Any number not
    // listed is not a file call here and is ignored.
    switch (nr) {
#ifdef SYS_open
    case SYS_open:
        kind = {"open", Target::Path, 0, 0, false};
        return true;
#endif
#ifdef SYS_creat
    case SYS_creat:
        kind = {"creat", Target::Path, 0, 0, true};
        return true;
#endif
    case SYS_openat:
        kind = {"openat", Target::DirPath, 0, 1, false};
        return true;
#ifdef SYS_stat
    case SYS_stat:
        kind = {"stat", Target::Path, 0, 0, false};
        return true;
    case SYS_lstat:
        kind = {"lstat", Target::Path, 0, 0, false};
        return true;
#endif
    case SYS_newfstatat:
        kind = {"newfstatat", Target::DirPath, 0, 1, false};
        return true;
    case SYS_statx:
        kind = {"statx", Target::DirPath, 0, 1, false};
        return true;
#ifdef SYS_access
    case SYS_access:
        kind = {"access", Target::Path, 0, 0, false};
        return true;
#endif
    case SYS_faccessat:
        kind = {"faccessat", Target::DirPath, 0, 1, false};
        return true;
#ifdef SYS_faccessat2
    case SYS_faccessat2:
        kind = {"faccessat2", Target::DirPath, 0, 1, false};
        return true;
#endif
#ifdef SYS_mkdir
    case SYS_mkdir:
        kind = {"mkdir", Target::Path, 0, 0, true};
        return true;
#endif
    case SYS_mkdirat:
        kind = {"mkdirat", Target::DirPath, 0, 1, true};
        return true;
#ifdef SYS_rmdir
    case SYS_rmdir:
        kind = {"rmdir", Target::Path, 0, 0, true};
        return true;
#endif
#ifdef SYS_unlink
    case SYS_unlink:
        kind = {"unlink", Target::Path, 0, 0, true};
        return true;
#endif
    case SYS_unlinkat:
        kind = {"unlinkat", Target::DirPath, 0, 1, true};
        return true;
#ifdef SYS_rename
    case SYS_rename:
        kind = {"rename", Target::PathPair, 0, 1, true};
        return true;
#endif
    case SYS_renameat:
        kind = {"renameat", Target::DirPathPair, 0, 2, true};
        return true;
    case SYS_renameat2:
        kind = {"renameat2", Target::DirPathPair, 0, 2, true};
        return true;
#ifdef SYS_chmod
    case SYS_chmod:
        kind = {"chmod", Target::Path, 0, 0, true};
        return true;
#endif
    case SYS_fchmodat:
        kind = {"fchmodat", Target::DirPath, 0, 1, true};
        return true;
#ifdef SYS_readlink
    case SYS_readlink:
        kind = {"readlink", Target::Path, 0, 0, false};
        return true;
#endif
    case SYS_readlinkat:
        kind = {"readlinkat", Target::DirPath, 0, 1, false};
        return true;
    case SYS_truncate:
        kind = {"truncate", Target::Path, 0, 0, true};
        return true;
    case SYS_utimensat:
        kind = {"utimensat", Target::DirPath, 0, 1, true};
        return true;
    case SYS_read:
        kind = {"read", Target::Fd, 0, 0, false};
        return true;
    case SYS_pread64:
        kind = {"pread64", Target::Fd, 0, 0, false};
        return true;
    case SYS_readv:
        kind = {"readv", Target::Fd, 0, 0, false};
        return true;
    case SYS_write:
        kind = {"write", Target::Fd, 0, 0, true};
        return true;
    case SYS_pwrite64:
        kind = {"pwrite64", Target::Fd, 0, 0, true};
        return true;
    case SYS_writev:
        kind = {"writev", Target::Fd, 0, 0, true};
        return true;
    case SYS_close:
        kind = {"close", Target::Fd, 0, 0, false};
        return true;
    case SYS_fsync:
        kind = {"fsync", Target::Fd, 0, 0, true};
        return true;
    case SYS_fdatasync:
        kind = {"fdatasync", Target::Fd, 0, 0, true};
        return true;
    case SYS_fstat:
        kind = {"fstat", Target::Fd, 0, 0, false};
        return true;
    case SYS_lseek:
        kind = {"lseek", Target::Fd, 0, 0, false};
        return true;
    case SYS_getdents64:
        kind = {"getdents64", Target::Fd, 0, 0, false};
        return true;
    case SYS_fchmod:
        kind = {"fchmod", Target::Fd, 0, 0, true};
        return true;
    case SYS_ftruncate:
        kind = {"ftruncate", Target::Fd, 0, 0, true};
        return true;
    case SYS_fallocate:
        kind = {"fallocate", Target::Fd, 0, 0, true};
        return true;
    default:
        return false;
    }
}

std::string sLink(const std::string& path) {
    char target[PATH_MAX];
    // readlink adds no zero byte, so the string is built from the length it returns. A failure
    // gives "", and one byte of the buffer is kept spare.
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// A text from the traced thread's memory, up to its zero byte.
std::string sPeekText(pid_t tid, uint64_t address) {
    std::string text;
    char chunk[256];
    // Stops at a null address, at PATH_MAX characters or at an unreadable page, returning what it
    // has read so far.
    while (address != 0 && text.size() < PATH_MAX) {
        // Never across a page end: the next page may not be mapped.
        const uint64_t page = 4096;
        // For example, at address 0x1FF0 only 16 bytes remain before the page end, so want is 16.
        // The next read starts on the new page and takes up to 256 bytes.
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(sizeof chunk, page - (address % page)));
        iovec local{chunk, want};
        iovec remote{reinterpret_cast<void*>(address), want};
        // Reads the traced thread's memory directly; a failed or empty read ends the text.
        const ssize_t got = process_vm_readv(tid, &local, 1, &remote, 1, 0);
        if (got <= 0) {
            break;
        }
        const void* zero = memchr(chunk, 0, static_cast<size_t>(got));
        if (zero != nullptr) {
            text.append(chunk, static_cast<size_t>(static_cast<const char*>(zero) - chunk));
            return text;
        }
        text.append(chunk, static_cast<size_t>(got));
        address += static_cast<uint64_t>(got);
    }
    return text;
}

std::string sFdPath(pid_t tid, int64_t fd) {
    // A negative descriptor such as AT_FDCWD names no open file and gives "".
    if (fd < 0) {
        return std::string();
    }
    return sLink("/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd));
}

// A path as the call names it, relative ones resolved against the
// directory descriptor (or the working directory).
std::string sResolve(pid_t tid, int64_t dirfd, const std::string& path) {
    // Absolute paths and the empty path are passed back unchanged; the caller handles the empty
    // path.
    if (path.empty() || path[0] == '/') {
        return path;
    }
    const std::string base =
        dirfd == AT_FDCWD ? sLink("/proc/" + std::to_string(tid) + "/cwd") : sFdPath(tid, dirfd);
    // When the base cannot be read, the relative path comes back unresolved and so will not match
    // the tree.
    return base.empty() ? path : base + "/" + path;
}

bool sUnder(const std::string& path, const std::string& tree) {
    // A path is under the tree when it equals the tree or continues it with '/'. With tree "/s",
    // "/s/a" is under it but "/sa" is not.
    return path == tree || (path.size() > tree.size() && path.compare(0, tree.size(), tree) == 0 &&
                            path[tree.size()] == '/');
}

struct Call {
    std::string text;
    bool changes = false;
};

// The call the thread is entering, when it touches the tree.
bool sStoreCall(pid_t tid, const __ptrace_syscall_info& info, const std::string& tree, Call& call) {
    CallKind kind;
    if (!sKind(static_cast<long>(info.entry.nr), kind)) {
        return false;
    }
    // The arguments are raw register values. Pointer arguments are read from the thread with
    // sPeekText, and descriptor arguments are cast to signed, so AT_FDCWD stays negative.
    const auto* args = info.entry.args;
    auto arg = [&](int i) { return static_cast<int64_t>(args[i]); };
    std::string first;
    std::string second;
    switch (kind.target) {
    case Target::Path:
        first = sPeekText(tid, args[kind.first]);
        break;
    case Target::DirPath: {
        const std::string path = sPeekText(tid, args[kind.first + 1]);
        // fstat as newfstatat(fd, "", AT_EMPTY_PATH).
        first = path.empty() ? sFdPath(tid, arg(kind.first)) : sResolve(tid, arg(kind.first), path);
        break;
    }
    case Target::Fd:
        first = sFdPath(tid, arg(kind.first));
        break;
    case Target::PathPair:
        first = sPeekText(tid, args[kind.first]);
        second = sPeekText(tid, args[kind.second]);
        break;
    case Target::DirPathPair:
        // Resolves each side of a renameat against its own directory descriptor.
        first = sResolve(tid, arg(kind.first), sPeekText(tid, args[kind.first + 1]));
        second = sResolve(tid, arg(kind.second), sPeekText(tid, args[kind.second + 1]));
        break;
    case Target::None:
        return false;
    }
    // A call counts when either path is in the tree, so a rename into or out of it is recorded.
    if (!sUnder(first, tree) && !sUnder(second, tree)) {
        return false;
    }
    call.changes = kind.changes;
    // For open and openat the flags decide: any of write-only, read-write, create or truncate
    // makes the call a change. The flags are argument 1 of open and argument 2 of openat.
    if (std::strcmp(kind.name, "open") == 0 || std::strcmp(kind.name, "openat") == 0) {
        const int flags = static_cast<int>(args[std::strcmp(kind.name, "open") == 0 ? 1 : 2]);
        call.changes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
    }
    // The recorded text is the name and the resolved path, followed by the second path when there
    // is one.
    call.text = std::string(kind.name) + " " + first + (second.empty() ? "" : " " + second);
    return true;
}

} // namespace

// When fork or the first ptrace setup fails, returns a run with started unset. Otherwise returns
// the recorded calls, the exit status or signal, and whether the run was killed or timed out.
TracedRun TraceStoreCalls(const std::vector<std::string>& argv, const std::string& tree,
                          const TraceOptions& options) {
    TracedRun run;
    std::vector<char*> args;
    // execv does not search PATH, so argv[0] must be a path. The pointers refer into argv, which
    // lives until the child has called execv.
    for (const std::string& word : argv) {
        args.push_back(const_cast<char*>(word.c_str()));
    }
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        return run;
    }
    if (pid == 0) {
        // In the child, the standard streams go to /dev/null so the program's output does not mix
        // with the test's.
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        for (const auto& [key, value] : options.environment) {
            setenv(key.c_str(), value.c_str(), 1);
        }
        // Exit code 126 marks a failed PTRACE_TRACEME and 127 a failed execv.
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(126);
        }
        // The child stops itself so the parent can set the trace options before execv runs.
        raise(SIGSTOP);
        execv(args[0], args.data());
        _exit(127);
    }

    int status = 0;
    // __WALL makes waitpid report threads as well as child processes.
    if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, __WALL);
        return run;
    }
    // TRACESYSGOOD marks system-call stops with SIGTRAP|0x80. The clone, fork and vfork options
    // put new threads and children under the trace. EXITKILL ends the program if the tracer goes
    // away.
    const long traceOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
                              PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, traceOptions) != 0 ||
        ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, __WALL);
        return run;
    }
    run.started = true;

    // The guard: whatever the program does, it is ended in time.
    std::atomic<bool> finished{false};
    std::atomic<bool> guardFired{false};
    // Polls every 10 ms until the loop finishes or options.guard has passed, then kills the
    // program.
    std::thread guard([&] {
        const auto until = Clock::now() + options.guard;
        while (!finished && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!finished) {
            guardFired = true;
            kill(pid, SIGKILL);
        }
    });

    // live holds the threads and processes seen stopped and not yet ended. The loop runs until the
    // first process has ended and none remain, or until waitpid has nothing left to wait for.
    std::set<pid_t> live{pid};
    // Cleared after the first change when a kill time is set. From then on the threads are resumed
    // with PTRACE_CONT, so no further system-call stops arrive.
    bool syscallStops = true;
    bool leaderGone = false;
    Clock::time_point firstChange{};
    bool changed = false;
    Clock::time_point killAt = Clock::time_point::max();
    while (!leaderGone || !live.empty()) {
        // While a kill is pending, waitpid must not block so the time can be checked, and the loop
        // polls every 20 µs instead.
        const bool waitingToKill = killAt != Clock::time_point::max() && !run.killed;
        if (waitingToKill && Clock::now() >= killAt) {
            kill(pid, SIGKILL);
            run.killed = true;
            continue;
        }
        const pid_t tid = waitpid(-1, &status, __WALL | (waitingToKill ? WNOHANG : 0));
        if (tid == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            continue;
        }
        if (tid < 0) {
            if (errno == EINTR) {
                continue;
            }
            break; // nothing left to wait for
        }
        // An ended thread leaves live. Only the first process sets the result: its exit code, or
        // -1 with the signal number when a signal ended it. afterFirstChange runs from the first
        // change to that end.
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            live.erase(tid);
            if (tid == pid) {
                leaderGone = true;
                run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                if (changed) {
                    run.afterFirstChange = std::chrono::duration_cast<std::chrono::microseconds>(
                        Clock::now() - firstChange);
                }
            }
            continue;
        }
        if (!WIFSTOPPED(status)) {
            continue;
        }
        // Every stopped thread is added here, which is how new threads and children join the set.
        live.insert(tid);
        const int signal = WSTOPSIG(status);
        int pass = 0;
        if (signal == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            Call call;
            // Only entry stops are read, so a call's exit stop records nothing. Nothing is
            // recorded once the program is being killed.
            if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY && !run.killed &&
                sStoreCall(tid, info, tree, call)) {
                run.calls.push_back(call.text);
                // killAtCall counts recorded calls from one, and zero turns it off. For example,
                // with killAtCall 3 the program is killed while the third recorded call is stopped
                // on entry.
                if (options.killAtCall != 0 && run.calls.size() == options.killAtCall) {
                    // Stopped on entry: the call is never carried out.
                    kill(pid, SIGKILL);
                    run.killed = true;
                    continue;
                }
                if (call.changes && !changed) {
                    changed = true;
                    firstChange = Clock::now();
                    // A negative killAfterFirstChange means no timed kill. A value of zero or more
                    // kills the program that long after the first change.
                    if (options.killAfterFirstChange.count() >= 0) {
                        killAt = firstChange + options.killAfterFirstChange;
                        // From here the program runs at its own pace.
                        syscallStops = false;
                    }
                }
            }
        } else if (signal == SIGTRAP && (status >> 16) != 0) {
            pass = 0; // a clone, fork or exec event
        } else if (signal == SIGSTOP) {
            pass = 0; // a new thread's first stop
        } else {
            // Any other signal is handed on to the thread as it resumes.
            pass = signal;
        }
        // Resumes the thread to its next system call while calls are being watched, and freely
        // after that.
        ptrace(syscallStops ? PTRACE_SYSCALL : PTRACE_CONT, tid, nullptr, pass);
    }
    finished = true;
    guard.join();
    // When the guard fired, killed is cleared, so a timeout and a planned kill are told apart.
    run.timedOut = guardFired;
    if (run.timedOut) {
        run.killed = false;
    }
    return run;
}

} // namespace qbtest
