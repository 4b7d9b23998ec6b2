#include "canvas_window/stamp_outline.h"

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>

#include <cstring>
#include <memory>
#include <new>

#include "canvas_window/canvas_window.h"
#include "canvas_window/stamping.h"
#include "image_loading/picture_cache.h"
#include "image_loading/spi_loader.h"
#include "platform/errors.h"
#include "stamp_list_window/stamp_list_window.h"

namespace {

// Sets the loader's current file and picture aside for the outline's own load and puts them
// back afterwards, however that load ends, so that the loader holds what the last press (or
// Open, or Paste) left in it.
class TLoaderSetAside {
public:
    explicit TLoaderSetAside(TSpiload &loader)
        : loader_(loader), fileName_(loader.FFileName), plugin_(loader.FPlugin),
          byContent_(loader.FBitmapByContent), bitmap_(std::move(loader.FBitmap)),
          colorDepth_(loader.FColorDepth), lastError_(loader.FLastError)
    {
        std::memcpy(ext_, loader.FExt, sizeof ext_);
    }
    ~TLoaderSetAside()
    {
        loader_.FFileName = std::move(fileName_);
        std::memcpy(loader_.FExt, ext_, sizeof ext_);
        loader_.FPlugin = plugin_;
        loader_.FBitmapByContent = byContent_;
        loader_.FBitmap = std::move(bitmap_);
        loader_.FColorDepth = colorDepth_;
        loader_.FLastError = lastError_;
    }
    TLoaderSetAside(const TLoaderSetAside &) = delete;
    TLoaderSetAside &operator=(const TLoaderSetAside &) = delete;

private:
    TSpiload &loader_;
    std::string fileName_;
    char ext_[sizeof TSpiload::FExt];
    TSpi_plugin *plugin_;
    bool byContent_;
    std::unique_ptr<TBitmap> bitmap_;
    int32_t colorDepth_;
    uint32_t lastError_;
};

} // namespace

TStampOutline::TStampOutline(TForm1 &form) : QObject(&form), form_(form)
{
    rest_.setSingleShot(true);
    rest_.setInterval(RestMs);
    connect(&rest_, &QTimer::timeout, this, [this] { SettleNow(); });
    soon_.setSingleShot(true);
    soon_.setInterval(0);
    connect(&soon_, &QTimer::timeout, this, [this] { Show(); });
}

void TStampOutline::WatchStampList(TForm2 *list)
{
    // Every option a stamp follows, and every change of the list's entries, may change the next
    // stamp.
    for (QCheckBox *box : {list->CheckBox1, list->CheckBox2, list->CheckBox3, list->CheckBox4, list->CheckBox5})
        connect(box, &QCheckBox::toggled, this, &TStampOutline::Refresh);
    for (QLineEdit *edit : {list->Edit1, list->Edit2})
        connect(edit, &QLineEdit::textChanged, this, &TStampOutline::Refresh);
    // The list's model also reports its entries going while the list window is taken down, when
    // the window can no longer be asked about anything; so a change of entries only forgets what
    // was found and works the outline out again from the event loop.
    const QAbstractItemModel *entries = list->ListBox1->model();
    connect(entries, &QAbstractItemModel::rowsInserted, this, &TStampOutline::RefreshSoon);
    connect(entries, &QAbstractItemModel::rowsRemoved, this, &TStampOutline::RefreshSoon);
    connect(entries, &QAbstractItemModel::rowsMoved, this, &TStampOutline::RefreshSoon);
    connect(entries, &QAbstractItemModel::modelReset, this, &TStampOutline::RefreshSoon);
    // Only a change of an entry's file counts: the list may change how an entry looks (its text,
    // a picture beside it) as often as it likes without the outline being worked out again.
    connect(entries, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &, const QModelIndex &, const QList<int> &roles) {
                if (roles.isEmpty() || roles.contains(TForm2::EntryBytesRole))
                    RefreshSoon();
            });
}

void TStampOutline::RefreshSoon()
{
    Forget();
    soon_.start();
}

void TStampOutline::SetEnabled(bool enabled)
{
    enabled_ = enabled;
    Refresh();
}

void TStampOutline::Follow(int x, int y)
{
    // A release outside the canvas still reaches it (the press grabbed the mouse), but the
    // pointer is then elsewhere.
    if (x < 0 || y < 0 || x >= form_.Image1->Width() || y >= form_.Image1->Height()) {
        Hide();
        return;
    }
    over_ = true;
    x_ = x;
    y_ = y;
    Show();
}

void TStampOutline::Hide()
{
    over_ = false;
    Forget();
    form_.Image1->SetOutline({});
}

void TStampOutline::Refresh()
{
    Forget();
    Show();
}

void TStampOutline::Forget()
{
    rest_.stop();
    state_ = TState::Unknown;
    name_.clear();
    picture_ = TBitmap();
}

void TStampOutline::Show()
{
    TRect rect{};
    if (enabled_ && over_ && Form2) {
        try {
            const auto next = NextStamp(form_, x_, y_, true, [this](const std::string &name) { return PictureOf(name); });
            if (next)
                rect = next->At.Changed();
        } catch (const EPlatformError &) {
            // What a press would report, the outline only leaves out.
        } catch (const std::bad_alloc &) {
        }
    }
    form_.Image1->SetOutline(rect);
}

const TBitmap *TStampOutline::PictureOf(const std::string &name)
{
    if (name != name_) {
        Forget();
        name_ = name;
    }
    switch (state_) {
    case TState::Loaded:
        return &picture_;
    case TState::Failed:
        return nullptr;
    case TState::Waiting:
        // The pointer moved on: the load waits for it to rest again.
        rest_.start();
        return nullptr;
    case TState::Unknown:
        break;
    }
    // A kept picture costs only a look at the file's identity, which is quick enough for every
    // choice; anything else waits.
    {
        TForm1::NeedPlugins();
        const TLoaderSetAside aside(SpiLoader);
        TPictureCache::TTicket ticket;
        if (PictureCache.Recall(SpiLoader, name, ticket) && SpiLoader.FBitmap) {
            picture_ = *SpiLoader.FBitmap;
            state_ = TState::Loaded;
            return &picture_;
        }
    }
    state_ = TState::Waiting;
    rest_.start();
    return nullptr;
}

void TStampOutline::SettleNow()
{
    if (state_ != TState::Waiting)
        return;
    rest_.stop();
    LoadNow();
    Show();
}

void TStampOutline::LoadNow()
{
    state_ = TState::Failed;
    try {
        TForm1::NeedPlugins();
        const TLoaderSetAside aside(SpiLoader);
        // Loaded as LoadGra loads, through the cache, so that the press that follows finds the
        // picture kept rather than decoding it a second time.
        TPictureCache::TTicket ticket;
        bool loaded = PictureCache.Recall(SpiLoader, name_, ticket);
        if (!loaded && SpiLoader.SetFile(name_.c_str()) && SpiLoader.LoadBitmap()) {
            PictureCache.Keep(SpiLoader, name_, ticket);
            loaded = true;
        }
        if (loaded && SpiLoader.FBitmap) {
            picture_ = *SpiLoader.FBitmap;
            state_ = TState::Loaded;
        }
    } catch (const EPlatformError &) {
        // A file that does not load shows no outline; the press that tries it says why.
    } catch (const std::bad_alloc &) {
    }
}
