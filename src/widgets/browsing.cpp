#include "widgets/browsing.h"

#include <QFile>
#include <QItemSelection>
#include <QStorageInfo>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "widgets/application.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPathRole = Qt::UserRole;

// An absolute, lexically clean path without a trailing "/" (except "/" itself).
std::string NormalPath(const std::string &path)
{
    fs::path p(path);
    if (p.is_relative()) {
        std::error_code ignored;
        p = fs::current_path(ignored) / p;
    }
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text.empty() ? std::string("/") : text;
}

[[noreturn]] void RaiseCannotEnter(const std::string &path)
{
    throw EInOutError(FormatMessage(Msg::InOutError, path));
}

// The directory's entries that pass the filter, in byte order of their names. Throws when the
// directory cannot be read.
template <class Keep> std::vector<std::string> ReadDirectory(const std::string &path, Keep keep)
{
    std::error_code error;
    fs::directory_iterator it(path, error);
    if (error)
        RaiseCannotEnter(path);
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            RaiseCannotEnter(path);
        std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.')
            continue;
        if (keep(*it, name))
            names.push_back(std::move(name));
    }
    if (error)
        RaiseCannotEnter(path);
    std::sort(names.begin(), names.end());
    return names;
}

// The directory's subdirectories, or none when it cannot be read: it was readable a moment
// ago, and its path is still worth showing without children.
std::vector<std::string> Subdirectories(const std::string &directory)
{
    try {
        return ReadDirectory(directory, [](const fs::directory_entry &entry, const std::string &) {
            std::error_code ignored;
            return entry.is_directory(ignored);
        });
    } catch (const EInOutError &) {
        return {};
    }
}

QString Shown(const std::string &bytes) { return QString::fromUtf8(bytes); }
std::string Bytes(const QVariant &data) { return data.toByteArray().toStdString(); }

std::string CurrentDirectory()
{
    std::error_code error;
    const fs::path here = fs::current_path(error);
    return error ? std::string("/") : NormalPath(here.string());
}

} // namespace

bool MatchesMask(const std::string &name, const std::string &mask)
{
    const std::vector<std::string_view> patterns = SplitList(mask, ';');
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](std::string_view pattern) { return MatchesWildcard(name, pattern); });
}

TFolderWatch::TFolderWatch(QObject *parent) : QObject(parent)
{
    // The timer is not restarted by later changes, so that a folder that keeps changing is
    // still reported every moment rather than never.
    settle_.setSingleShot(true);
    settle_.setInterval(SettleTime);
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
        if (!settle_.isActive())
            settle_.start();
    });
    connect(&settle_, &QTimer::timeout, this, &TFolderWatch::Changed);
}

void TFolderWatch::Watch(const std::string &path)
{
    const QString wanted = path.empty() ? QString() : QFile::decodeName(QByteArray::fromStdString(path));
    // The watcher forgets a folder that is removed, so what it holds is asked rather than
    // remembered: entering the folder again after it was made anew watches it again.
    const QStringList held = watcher_.directories();
    if (!wanted.isEmpty() && held == QStringList{wanted})
        return;
    if (!held.isEmpty())
        watcher_.removePaths(held);
    settle_.stop();
    // A folder that cannot be watched (the system's limit on watches reached, a name that
    // does not survive the conversion) is still shown; it only is not followed.
    if (!wanted.isEmpty())
        watcher_.addPath(wanted);
}

TFileListBox::TFileListBox(QWidget *parent) : QListWidget(parent), watch_(new TFolderWatch(this))
{
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setUniformItemSizes(true);
    connect(watch_, &TFolderWatch::Changed, this, &TFileListBox::Refresh);
}

void TFileListBox::SetMask(const std::string &mask)
{
    mask_ = mask;
    if (!directory_.empty())
        SetDirectory(directory_);
}

std::vector<std::string> TFileListBox::NamesIn(const std::string &path, std::string &directory) const
{
    directory = NormalPath(path);
    return ReadDirectory(directory, [this](const fs::directory_entry &entry, const std::string &name) {
        std::error_code ignored;
        return entry.is_regular_file(ignored) && MatchesMask(name, mask_);
    });
}

void TFileListBox::SetDirectory(const std::string &path)
{
    std::string directory;
    const auto names = NamesIn(path, directory);
    directory_ = directory;
    Fill(names);
    watch_->Watch(directory_);
}

void TFileListBox::Fill(const std::vector<std::string> &names)
{
    // The selection goes first, unheard: told of it, the list would work out the region of every
    // selected range to repaint it, seconds for a selection of many thousands of ranges, and
    // the whole list is repainted after this anyway.
    {
        const QSignalBlocker quiet(selectionModel());
        selectionModel()->clearSelection();
    }
    clear();
    for (const auto &name : names) {
        auto *item = new QListWidgetItem(Shown(name), this);
        item->setData(kPathRole, QByteArray::fromStdString(name));
    }
}

std::vector<std::string> TFileListBox::Names() const
{
    std::vector<std::string> names;
    names.reserve(size_t(count()));
    for (int i = 0; i < count(); ++i)
        names.push_back(FileName(i));
    return names;
}

void TFileListBox::Refresh()
{
    if (directory_.empty())
        return;
    std::vector<std::string> names;
    try {
        std::string ignored;
        names = NamesIn(directory_, ignored);
    } catch (const EPlatformError &) {
        // The folder went away or can no longer be read: none of its files can be added now.
    }
    const std::vector<std::string> before = Names();
    // Folders and files the mask leaves out change nothing that is shown.
    if (names == before)
        return;

    // What the user had is noted by name. Both lists are in byte order, so each name is found
    // again by a binary search, and the rows kept selected come out in order, to be selected as
    // ranges: selecting row by row would grow with the square of the selection.
    const int n = int(before.size());
    std::vector<bool> selected(size_t(n), false);
    for (const QItemSelectionRange &range : selectionModel()->selection())
        for (int row = std::max(range.top(), 0); row <= std::min(range.bottom(), n - 1); ++row)
            selected[size_t(row)] = true;
    const int current = currentRow();
    const QModelIndex topIndex = indexAt(QPoint(0, 0));
    const std::string currentName = current >= 0 && current < n ? before[size_t(current)] : std::string();
    const std::string topName = topIndex.isValid() ? before[size_t(topIndex.row())] : std::string();

    Fill(names);
    if (names.empty())
        return;
    // The row of the first file at or after this name, the last row when there is none.
    auto rowOf = [&](const std::string &name) {
        const auto at = std::lower_bound(names.begin(), names.end(), name);
        return int(std::min(at - names.begin(), std::ptrdiff_t(names.size()) - 1));
    };
    QItemSelection keep;
    int first = -1, last = -2;
    for (int k = 0; k < n; ++k) {
        if (!selected[size_t(k)])
            continue;
        const auto at = std::lower_bound(names.begin(), names.end(), before[size_t(k)]);
        if (at == names.end() || *at != before[size_t(k)])
            continue;
        const int row = int(at - names.begin());
        if (row != last + 1) {
            if (first >= 0)
                keep.select(model()->index(first, 0), model()->index(last, 0));
            first = row;
        }
        last = row;
    }
    if (first >= 0)
        keep.select(model()->index(first, 0), model()->index(last, 0));
    if (!keep.isEmpty())
        selectionModel()->select(keep, QItemSelectionModel::Select);
    if (current >= 0)
        selectionModel()->setCurrentIndex(model()->index(rowOf(currentName), 0), QItemSelectionModel::NoUpdate);
    if (topIndex.isValid())
        scrollTo(model()->index(rowOf(topName), 0), QAbstractItemView::PositionAtTop);
}

std::string TFileListBox::FileName(int i) const
{
    const QListWidgetItem *it = item(i);
    return it ? Bytes(it->data(kPathRole)) : std::string();
}

bool TFileListBox::Selected(int i) const
{
    const QListWidgetItem *it = item(i);
    return it && it->isSelected();
}

void TFileListBox::SetSelected(int i, bool selected)
{
    if (QListWidgetItem *it = item(i))
        it->setSelected(selected);
}

TDirectoryListBox::TDirectoryListBox(QWidget *parent) : QListWidget(parent), watch_(new TFolderWatch(this))
{
    connect(watch_, &TFolderWatch::Changed, this, &TDirectoryListBox::Refresh);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
    // Double-click and Enter both activate a line.
    connect(this, &QListWidget::itemActivated, this, [this](QListWidgetItem *item) {
        const std::string path = Bytes(item->data(kPathRole));
        Guard([&] { SetDirectory(path); });
    });
}

void TDirectoryListBox::SetDirectory(const std::string &path)
{
    const std::string directory = NormalPath(path);
    // The file list is moved first: when the directory cannot be read, both keep their place.
    if (fileList_)
        fileList_->SetDirectory(directory);
    else
        ReadDirectory(directory, [](const fs::directory_entry &, const std::string &) { return false; });
    directory_ = directory;
    subdirectories_ = Subdirectories(directory_);
    Fill();
    watch_->Watch(directory_);
}

void TDirectoryListBox::Refresh()
{
    if (directory_.empty())
        return;
    std::vector<std::string> subdirectories = Subdirectories(directory_);
    if (subdirectories == subdirectories_)
        return;
    const std::string current = PathOfLine(currentRow());
    subdirectories_ = std::move(subdirectories);
    Fill();
    for (int line = 0; line < count(); ++line) {
        if (PathOfLine(line) == current) {
            setCurrentRow(line);
            break;
        }
    }
}

void TDirectoryListBox::Fill()
{
    const std::vector<std::string> &subdirectories = subdirectories_;
    clear();
    auto add = [this](const std::string &path, const std::string &label, int depth) {
        auto *item = new QListWidgetItem(QString(depth * 2, ' ') + Shown(label), this);
        item->setData(kPathRole, QByteArray::fromStdString(path));
        return item;
    };
    add("/", "/", 0);
    int depth = 0;
    std::string sofar;
    QListWidgetItem *current = item(0);
    for (const auto &part : fs::path(directory_).relative_path()) {
        sofar += "/" + part.string();
        current = add(sofar, part.string(), ++depth);
    }
    for (const auto &name : subdirectories)
        add(directory_ == "/" ? "/" + name : directory_ + "/" + name, name, depth + 1);
    setCurrentItem(current);
}

std::string TDirectoryListBox::PathOfLine(int line) const
{
    const QListWidgetItem *it = item(line);
    return it ? Bytes(it->data(kPathRole)) : std::string();
}

std::vector<std::string> MountedFileSystems()
{
    std::vector<std::string> mounts;
    for (const QStorageInfo &volume : QStorageInfo::mountedVolumes()) {
        if (volume.isValid())
            mounts.push_back(volume.rootPath().toStdString());
    }
    if (std::find(mounts.begin(), mounts.end(), "/") == mounts.end())
        mounts.push_back("/");
    std::sort(mounts.begin(), mounts.end());
    mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
    return mounts;
}

std::string MountPointOf(const std::string &path, const std::vector<std::string> &mounts)
{
    std::string best = "/";
    for (const auto &mount : mounts) {
        const bool inside = mount == "/" || path == mount ||
                            (path.size() > mount.size() && path.compare(0, mount.size(), mount) == 0 &&
                             path[mount.size()] == '/');
        if (inside && mount.size() > best.size())
            best = mount;
    }
    return best;
}

TDriveComboBox::TDriveComboBox(QWidget *parent) : QComboBox(parent)
{
    setEditable(false);
    for (const auto &mount : MountedFileSystems())
        addItem(Shown(mount), QByteArray::fromStdString(mount));
    SelectDriveOf(CurrentDirectory());
    connect(this, &QComboBox::activated, this, [this](int index) { Guard([&] { ChooseDrive(index); }); });
}

void TDriveComboBox::SelectDriveOf(const std::string &path)
{
    std::vector<std::string> mounts;
    for (int i = 0; i < count(); ++i)
        mounts.push_back(Bytes(itemData(i)));
    const int index = findData(QByteArray::fromStdString(MountPointOf(path, mounts)));
    if (index >= 0)
        setCurrentIndex(index);
}

void TDriveComboBox::ChooseDrive(int index)
{
    if (!dirList_ || index < 0 || index >= count())
        return;
    try {
        dirList_->SetDirectory(Bytes(itemData(index)));
    } catch (...) {
        SelectDriveOf(dirList_->Directory());
        throw;
    }
}

std::string TDriveComboBox::Drive() const { return Bytes(currentData()); }
