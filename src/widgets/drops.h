// Files dragged onto a window from a file manager.
#pragma once

#include <string>
#include <vector>

class QMimeData;

// The local files and folders a drag carries as a URI list, as byte paths in the order given.
// Names keep their exact bytes, also bytes that are not UTF-8; URLs that do not name a local
// file are left out.
std::vector<std::string> DroppedPaths(const QMimeData *data);
