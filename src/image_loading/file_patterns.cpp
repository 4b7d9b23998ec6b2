/*
 * Splits the given list, appends each loaded plug-in's patterns in the loader's list order, then
 * joins them with the separator, keeping only the first of any patterns that differ only in letter
 * case.
 */
#include "image_loading/file_patterns.h"

#include <algorithm>
#include <vector>

#include "image_loading/spi_loader.h"
#include "platform/text.h"

std::string WithPluginPatterns(const std::string &list, char separator, const TSpiload &loader)
{
    std::vector<std::string> patterns;
    for (std::string_view pattern : SplitList(list, separator))
        patterns.emplace_back(pattern);
    for (const TSpi_plugin *plugin = loader.FFirstPlugin; plugin; plugin = plugin->FNext)
        for (std::string &pattern : plugin->FilePatterns())
            patterns.push_back(std::move(pattern));

    std::string joined;
    std::vector<std::string> seen;
    for (const std::string &pattern : patterns) {
        std::string folded = UpperCase(pattern);
        // Compared on the upper-cased form, so "*.png" followed by "*.PNG" keeps only "*.png", as
        // first written.
        if (std::find(seen.begin(), seen.end(), folded) != seen.end())
            continue;
        seen.push_back(std::move(folded));
        // The separator goes only between kept patterns, so the result never starts or ends with
        // one.
        if (!joined.empty())
            joined += separator;
        joined += pattern;
    }
    return joined;
}
