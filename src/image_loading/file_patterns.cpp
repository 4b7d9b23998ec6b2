#include "image_loading/file_patterns.h"

#include <algorithm>
#include <vector>

#include "image_loading/spi_loader.h"

namespace {

std::string Folded(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

} // namespace

std::string WithPluginPatterns(const std::string &list, char separator, const TSpiload &loader)
{
    std::vector<std::string> patterns;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(separator, start);
        if (end == std::string::npos)
            end = list.size();
        if (end > start)
            patterns.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    for (const TSpi_plugin *plugin = loader.FFirstPlugin; plugin; plugin = plugin->FNext)
        for (std::string &pattern : plugin->FilePatterns())
            patterns.push_back(std::move(pattern));

    std::string joined;
    std::vector<std::string> seen;
    for (const std::string &pattern : patterns) {
        std::string folded = Folded(pattern);
        if (std::find(seen.begin(), seen.end(), folded) != seen.end())
            continue;
        seen.push_back(std::move(folded));
        if (!joined.empty())
            joined += separator;
        joined += pattern;
    }
    return joined;
}
