/* Preloaded in front of libumockdev-preload into every client of the
 * emulated bus, so that several client processes each get the bus's device
 * events.
 *
 * Under the preload library a client's uevent monitor is a datagram socket
 * bound at "<sandbox>/event<fd>", and the library removes whatever lies at
 * that path before it binds there. Client processes start alike and get the
 * same descriptor number, so each new client took the path of the one
 * before, which then heard no more events: it never saw a module that had
 * left come back (a module restarting into its loader during an update).
 *
 * Here the bound socket is renamed at once to "<sandbox>/event<fd>.<inode>"
 * (the socket's inode: unique among live sockets, whatever PID namespace
 * the client runs in). The bus sends its events to every path beginning
 * with "event" and a digit, and a renamed socket is reached under its new
 * name. Binding, renaming and closing such a socket happen under a lock on
 * "<sandbox>/.event-lock", so that no client ever removes the path of
 * another one that has bound and not yet renamed.
 *
 * Built without sanitizers: it is preloaded into every program a client
 * environment starts (a shell too), instrumented or not. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef AF_NETLINK
#define AF_NETLINK 16
#endif

/* Descriptors whose event socket was renamed; higher ones are not tracked
 * (their close then takes no lock). */
#define QB_TRACKED_FDS 4096
static atomic_char sRenamed[QB_TRACKED_FDS];

typedef int (*bind_fn)(int, const struct sockaddr*, socklen_t);
typedef int (*close_fn)(int);

static bind_fn sNextBind(void) {
    static _Atomic(bind_fn) next;
    bind_fn fn = atomic_load(&next);
    if (fn == NULL) {
        fn = (bind_fn)dlsym(RTLD_NEXT, "bind");
        atomic_store(&next, fn);
    }
    return fn;
}

static close_fn sNextClose(void) {
    static _Atomic(close_fn) next;
    close_fn fn = atomic_load(&next);
    if (fn == NULL) {
        fn = (close_fn)dlsym(RTLD_NEXT, "close");
        atomic_store(&next, fn);
    }
    return fn;
}

/* The sandbox's event lock, held; -1 when there is no sandbox or no lock. */
static int sLock(void) {
    const char* dir = getenv("UMOCKDEV_DIR");
    if (dir == NULL || dir[0] == '\0') {
        return -1;
    }
    char path[4096];
    if (snprintf(path, sizeof path, "%s/.event-lock", dir) >= (int)sizeof path) {
        return -1;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    while (flock(fd, LOCK_EX) != 0) {
        /* interrupted: try again */
    }
    return fd;
}

static void sUnlock(int fd) {
    if (fd >= 0) {
        sNextClose()(fd); /* releases the lock */
    }
}

int bind(int fd, const struct sockaddr* address, socklen_t length) {
    bind_fn next = sNextBind();
    if (next == NULL) {
        return -1;
    }
    if (address == NULL || address->sa_family != AF_NETLINK || getenv("UMOCKDEV_DIR") == NULL) {
        return next(fd, address, length);
    }
    const int lock = sLock();
    const int result = next(fd, address, length);
    if (result == 0) {
        struct sockaddr_un bound;
        socklen_t size = sizeof bound;
        struct stat socketStat;
        memset(&bound, 0, sizeof bound);
        if (getsockname(fd, (struct sockaddr*)&bound, &size) == 0 && bound.sun_family == AF_UNIX &&
            bound.sun_path[0] != '\0' && fstat(fd, &socketStat) == 0) {
            char unique[sizeof bound.sun_path + 32];
            snprintf(unique, sizeof unique, "%.*s.%lu", (int)sizeof bound.sun_path, bound.sun_path,
                     (unsigned long)socketStat.st_ino);
            if (strlen(unique) < sizeof bound.sun_path && rename(bound.sun_path, unique) == 0 &&
                fd >= 0 && fd < QB_TRACKED_FDS) {
                atomic_store(&sRenamed[fd], 1);
            }
        }
    }
    sUnlock(lock);
    return result;
}

int close(int fd) {
    close_fn next = sNextClose();
    if (next == NULL) {
        return -1;
    }
    if (fd < 0 || fd >= QB_TRACKED_FDS || atomic_load(&sRenamed[fd]) == 0) {
        return next(fd);
    }
    /* The preload library removes "event<fd>" as it closes the socket: not
     * while another client has bound there and not yet renamed. */
    const int lock = sLock();
    atomic_store(&sRenamed[fd], 0);
    const int result = next(fd);
    sUnlock(lock);
    return result;
}
