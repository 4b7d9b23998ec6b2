// The file-name patterns the program offers: its own, then those the loaded plug-ins name.
#pragma once

#include <string>

class TSpiload;

// The patterns of list, written with separator between them (";" for a file list's mask, " "
// for a dialog's filter), followed by the patterns of every module in the loader's list, in
// list order. Each pattern appears once: a later one that equals an earlier one but for
// letter case is dropped, since file names are matched without regard to it.
std::string WithPluginPatterns(const std::string &list, char separator, const TSpiload &loader);
