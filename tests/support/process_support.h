// What the tests that watch the process itself share: its page faults and its memory as the
// kernel counts them, and whether AddressSanitizer is built in (it changes both).
#pragma once

#include <sys/resource.h>

#include <fstream>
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
