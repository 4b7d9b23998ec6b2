#include "widgets/drops.h"

#include <QByteArray>
#include <QMimeData>
#include <QUrl>

std::vector<std::string> DroppedPaths(const QMimeData *data)
{
    std::vector<std::string> paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl &url : data->urls()) {
        if (!url.isLocalFile())
            continue;
        // The path is decoded from its percent-encoded form as bytes: going through QString
        // would replace a name's bytes that are not UTF-8.
        const QByteArray bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
        if (!bytes.isEmpty())
            paths.emplace_back(bytes.constData(), bytes.size());
    }
    return paths;
}
