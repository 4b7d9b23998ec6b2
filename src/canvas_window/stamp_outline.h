// The outline of the next stamp under the pointer: where a press would draw, before it does.
//
// While the pointer rests or moves over the canvas with no button held, the canvas shows the
// rectangle that the next press there would change (the stamp's block after the size limit and
// snapping, and its frame when the frame is on) as an outline painted over the canvas, never into
// it. It comes from the same computation as the press, peeked: the list-order position, the
// generators and Label2 stay as they are, and finding the picture changes nothing but the
// picture cache.
//
// The outline is a help, not a command, so it never reports an error: whatever keeps it from
// being worked out (a limit text that is no number, an empty list, a file that does not load)
// just shows no outline. Finding the picture's size must not hold up the pointer: a picture the
// decoded-picture cache holds is taken at once; any other is loaded only once the pointer has
// rested for a moment, once for each choice of stamp.
#pragma once

#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>

#include "image_loading/picture.h"
#include "raster/bitmap.h"

class TForm2;
class TImage;

class TStampOutline : public QObject {
    Q_OBJECT
public:
    // A file's picture, or null when there is none to give.
    using TPictureLookup = std::function<TPictureRef(const std::string &name)>;
    // The part of the canvas the next press at (x, y) would change, worked out with the given
    // lookup for the picture; nothing when the press would draw nothing.
    using TPeek = std::function<std::optional<TRect>(int x, int y, const TPictureLookup &picture)>;

    // Shows the outline over canvas. kept gives a picture the decoded-picture cache holds,
    // quickly; load loads a file, which may take a while.
    TStampOutline(QObject *parent, TImage &canvas, TPeek peek, TPictureLookup kept, TPictureLookup load);

    // Works the outline out afresh whenever the stamp list or an option the stamps follow changes.
    void WatchStampList(TForm2 *list);

    // How long the pointer rests before a picture the cache does not hold is loaded for its size.
    static constexpr int RestMs = 120;

    // Shown at all: the View menu's switch. Switched off, the outline goes at once.
    void SetEnabled(bool enabled);
    bool Enabled() const { return enabled_; }

    // The pointer is over the canvas at (x, y) with no button held.
    void Follow(int x, int y);
    // The pointer left the canvas, or a button went down: no outline until the next Follow. The
    // next stamp changes with a press, so what was found about it is forgotten too.
    void Hide();
    // The next stamp may have changed without a press (the stamp list, the options or the
    // position changed): works it out afresh where the pointer is, if it is over the canvas.
    void Refresh();

    // Works out now what waits for the pointer to rest, as the rest would. For tests.
    void SettleNow();
    // A load is waiting for the pointer to rest. For tests.
    bool Waiting() const { return rest_.isActive(); }

private:
    // Puts the outline where the next stamp goes for the pointer's place, or takes it away.
    void Show();
    // The picture the next stamp takes from the file, as far as it is known without holding up
    // the pointer; null when it is not known yet or does not load.
    TPictureRef PictureOf(const std::string &name);
    // Loads the file for the outline.
    void LoadNow();
    void Forget();
    // Refresh, but from the event loop.
    void RefreshSoon();

    TImage &canvas_;
    TPeek peek_;
    TPictureLookup kept_;
    TPictureLookup load_;
    QTimer rest_;
    QTimer soon_;
    bool enabled_ = true;
    bool over_ = false;
    int x_ = 0, y_ = 0;

    // What is known of the picture of the stamp chosen next: one file for each choice.
    enum class TState { Unknown, Waiting, Loaded, Failed };
    TState state_ = TState::Unknown;
    std::string name_;
    TPictureRef picture_;
};
