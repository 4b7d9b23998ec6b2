// The options of the stamp list window that every stamp follows, as one stamp reads them. The
// limit texts are kept as typed: a stamp converts them only while the size limit is on, so a
// text that is no number is reported then and only then.
#pragma once

#include <string>

struct TStampOptions {
    bool SizeLimit = false;       // the size limit is on
    std::string LimitWidth;       // the width limit's text
    std::string LimitHeight;      // the height limit's text
    bool Frame = false;           // a yellow frame around each stamp
    bool SnapToGrid = false;      // stamps snap to the stamp's own grid
    bool NoGifTransparency = false;
    bool ListOrder = false;       // list order instead of random order
};
