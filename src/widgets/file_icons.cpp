/*
 * Chooses icons and type names from the entry's kind and name suffix only.
 */
#include "widgets/file_icons.h"

#include <QFileInfo>

QIcon TNameOnlyIconProvider::icon(const QFileInfo &info) const
{
    // A root is also a directory, so it is tested before isDir.
    if (info.isRoot())
        return icon(Drive);
    return icon(info.isDir() ? Folder : File);
}

QString TNameOnlyIconProvider::type(const QFileInfo &info) const
{
    if (info.isDir())
        return QStringLiteral("Folder");
    const QString suffix = info.suffix();
    // For example "pic.png" gives "PNG File", and "Makefile" gives "File".
    return suffix.isEmpty() ? QStringLiteral("File") : suffix.toUpper() + QStringLiteral(" File");
}
