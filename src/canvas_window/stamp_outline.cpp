#include "canvas_window/stamp_outline.h"

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>

#include <new>
#include <utility>

#include "platform/errors.h"
#include "stamp_list_window/stamp_list_window.h"
#include "widgets/image_control.h"

TStampOutline::TStampOutline(QObject *parent, TImage &canvas, TPeek peek, TPictureLookup kept, TPictureLookup load)
    : QObject(parent), canvas_(canvas), peek_(std::move(peek)), kept_(std::move(kept)), load_(std::move(load))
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
    if (x < 0 || y < 0 || x >= canvas_.Width() || y >= canvas_.Height()) {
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
    canvas_.SetOutline({});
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
    picture_ = nullptr;
}

void TStampOutline::Show()
{
    TRect rect{};
    if (enabled_ && over_) {
        try {
            if (const auto changed = peek_(x_, y_, [this](const std::string &name) { return PictureOf(name); }))
                rect = *changed;
        } catch (const EPlatformError &) {
            // What a press would report, the outline only leaves out.
        } catch (const std::bad_alloc &) {
        }
    }
    canvas_.SetOutline(rect);
}

TPictureRef TStampOutline::PictureOf(const std::string &name)
{
    if (name != name_) {
        Forget();
        name_ = name;
    }
    switch (state_) {
    case TState::Loaded:
        return picture_;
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
    if ((picture_ = kept_(name))) {
        state_ = TState::Loaded;
        return picture_;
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
        // Loaded through the cache, so that the press that follows finds the picture kept
        // rather than decoding it a second time.
        if ((picture_ = load_(name_)))
            state_ = TState::Loaded;
    } catch (const EPlatformError &) {
        // A file that does not load shows no outline; the press that tries it says why.
    } catch (const std::bad_alloc &) {
    }
}
