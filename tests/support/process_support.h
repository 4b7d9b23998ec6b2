// What the tests that watch the process itself share: its page faults and its memory as the
// kernel counts them, whether AddressSanitizer is built in (it changes both), and a child
// process that acts as an ordinary user.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// AddressSanitizer keeps a shadow of every byte written, and the shadow's own pages fault at the
// first write to fresh memory, so faults are counted only without it.
inline constexpr bool kFaultsAreOurs = !kAddressSanitizer;

// The minor page faults the calling thread has taken so far.
inline long MinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// A size from /proc/self/status in KiB: the resident set size ("VmRSS") or its peak ("VmHWM");
// -1 when the field is missing.
inline long StatusKiB(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

// The exit code of a child that could not give up root. Tests choose their own codes below it.
inline constexpr int kCannotDropRoot = 125;

// Runs work in a child process, which ends with the code work returns, and gives that code, or
// -1 when the child could not be started or did not end on its own. Root may write any file, so
// when the tests run as root the child becomes the user nobody first; a test that wants a file
// refused needs an ordinary user. work must catch what it throws: an exception that escapes it
// aborts the child.
inline int ExitCodeAsOrdinaryUser(const std::function<int()> &work)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(kCannotDropRoot);
        ::_exit(work());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}
