// Where the window benchmarks find the programs they start: beside their own executable, so
// that a benchmark always times the program from the same build.
#pragma once

#include <string>

#include <unistd.h>

namespace gui_bench {

// The path of name in this executable's folder, or name itself when the folder is unknown.
inline std::string Beside(const std::string &name)
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return name;
    const std::string path(self, size_t(n));
    return path.substr(0, path.rfind('/') + 1) + name;
}

} // namespace gui_bench
