#define _GNU_SOURCE
#include "kill_hooks.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int moment = KILL_NEVER;
static char folder[PATH_MAX];
static char target[PATH_MAX];

void ArmKill(int when, const char *dir, const char *file)
{
    snprintf(folder, sizeof folder, "%s/", dir);
    snprintf(target, sizeof target, "%s", file);
    moment = when;
}

static void *Next(const char *name)
{
    void *next = dlsym(RTLD_NEXT, name);
    if (!next)
        abort();
    return next;
}

/* True when the descriptor is open on a file of the folder, named or not yet named (an unnamed
 * file shows as "folder/#number (deleted)"). */
static int InFolder(int fd)
{
    char self[64], path[PATH_MAX];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(self, path, sizeof path - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    return strncmp(path, folder, strlen(folder)) == 0;
}

ssize_t write(int fd, const void *buffer, size_t size)
{
    static ssize_t (*next)(int, const void *, size_t);
    if (!next)
        next = (ssize_t(*)(int, const void *, size_t))Next("write");
    if (moment == KILL_IN_WRITE && size > 1 && InFolder(fd)) {
        (void)next(fd, buffer, size / 2);
        raise(SIGKILL);
    }
    return next(fd, buffer, size);
}

int fsync(int fd)
{
    static int (*next)(int);
    if (!next)
        next = (int (*)(int))Next("fsync");
    if (moment == KILL_AT_FSYNC && InFolder(fd))
        raise(SIGKILL);
    return next(fd);
}

int rename(const char *from, const char *to)
{
    static int (*next)(const char *, const char *);
    if (!next)
        next = (int (*)(const char *, const char *))Next("rename");
    const int aimed = strcmp(to, target) == 0;
    if (moment == KILL_AT_RENAME && aimed)
        raise(SIGKILL);
    const int result = next(from, to);
    if (moment == KILL_AFTER_RENAME && aimed && result == 0)
        raise(SIGKILL);
    return result;
}

/* A first save puts its unnamed file in the target's place with linkat instead of rename. */
int linkat(int fromDir, const char *from, int toDir, const char *to, int flags)
{
    static int (*next)(int, const char *, int, const char *, int);
    if (!next)
        next = (int (*)(int, const char *, int, const char *, int))Next("linkat");
    const int aimed = strcmp(to, target) == 0;
    /* Over an old file this link fails and a rename follows, which is the moment aimed at. */
    if (moment == KILL_AT_RENAME && aimed && access(target, F_OK) != 0)
        raise(SIGKILL);
    const int result = next(fromDir, from, toDir, to, flags);
    if (moment == KILL_AFTER_RENAME && aimed && result == 0)
        raise(SIGKILL);
    return result;
}
