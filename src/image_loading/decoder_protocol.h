// The messages between the program and ketto-decoder, the helper process that runs the image
// plug-ins. Both are built from this tree, so the layout only has to agree with itself; each
// message is one packet of a SOCK_SEQPACKET socket.
//
// At start the helper announces, for each module in byte order of the names, kLoading with the
// name before it loads the module (so that a module whose constructor kills the helper can be
// named and left out of the next start), then kModule with the name, the entry points and the
// pattern lists of each module that is usable, and kReady once every module is loaded and the
// helper has confined itself. After that it answers each TRequest with one TReply of kind
// kAnswer, which a kDecoding reply may come before.
#pragma once

#include <cstddef>
#include <cstdint>

namespace decoder_protocol {

inline constexpr uint32_t kVersion = 2;

enum TAnnounceKind : uint32_t { kLoading = 1, kModule = 2, kReady = 3 };

enum TExports : uint32_t {
    kHasIsSupported = 1,
    kHasPictureInfo = 2,
    kHasPicture = 4,
    kHasPatterns = 8,
    kHasAlpha = 16,
    kHasSaveFormat = 32,
    kHasEncode = 64,
    // GetModuleFeatures promised SPI_FEATURE_MEMORY_INPUT.
    kHasMemoryInput = 128,
};

// Followed by nameLength bytes of the module's file name and patternsLength bytes of the list
// GetFilePatterns gave, then saveFormatLength bytes of GetSaveFormat's answer.
struct TAnnounce {
    uint32_t version = kVersion;
    TAnnounceKind kind = kLoading;
    uint32_t exports = 0;
    uint32_t nameLength = 0;
    uint32_t patternsLength = 0;
    uint32_t saveFormatLength = 0;
};

enum TOperation : uint32_t {
    // Reads one picture: the modules are asked in turn, and the one that accepts it is asked
    // for its information record and then its picture, as the program's own loader asks them
    // (module_reading.h). The request comes with a named file's descriptor, or with a picture
    // in memory as a sealed in-memory file (flags SPI_INPUT_MEMORY). A request without a
    // descriptor asks no module and is answered at once.
    kLoad = 1,
    // EncodePicture: the 40-byte header and the rows come as one sealed in-memory file, offset
    // holds the rows' length; the file the module made comes back as the bits block.
    kEncodePicture = 2,
};

// Followed by pathLength bytes of the path.
struct TRequest {
    TOperation operation = kLoad;
    uint32_t flags = 0;
    int64_t offset = 0;
    uint32_t pathLength = 0;
    // The module that writes, for kEncodePicture.
    uint32_t module = 0;
};

// Where a block the module handed over now lies in the shared arena, copied there once by the
// helper: its bytes start at offset and are size long. size 0 with present set is an empty
// block; present clear is no block.
struct TBlockPlace {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t present = 0;
    uint32_t reserved = 0;
};

// Each request gets one kAnswer. A picture of more than kQuickPicturePixels is announced by a
// kDecoding reply with its record just before the module is asked for it, so that the program
// can give its decoding the time its size needs; a smaller one is decoded within the time any
// request may take.
enum TReplyKind : uint32_t { kAnswer = 1, kDecoding = 2 };
inline constexpr uint64_t kQuickPicturePixels = uint64_t(1) << 20;

struct TReply {
    TReplyKind kind = kAnswer;
    // The result of the last module call made, as module_reading.h's TModuleRead has it.
    int32_t result = 0;
    // The helper's index of the module that accepted the input, or -1.
    int32_t taker = -1;
    // GetPictureInfo answered SPI_OK, so the record below holds its answer.
    uint32_t infoRead = 0;
    // The picture came from GetPictureAlpha.
    uint32_t alpha = 0;
    // The read's own error code, as TModuleRead has it.
    uint32_t error = 0;
    uint32_t reserved2 = 0;
    // GetPictureInfo's record, without its text handle, which never crosses.
    int32_t left = 0, top = 0, width = 0, height = 0;
    int16_t xDensity = 0, yDensity = 0, colorDepth = 0, reserved = 0;
    TBlockPlace info;
    TBlockPlace bits;
    // The arena's size after the helper enlarged it for these blocks.
    uint64_t arenaSize = 0;
};

// The address range both processes reserve for the arena: the largest picture a module may
// hand over is 2^28 pixels of four bytes, and this leaves room for its row padding and colour
// table.
inline constexpr size_t kArenaReserve = size_t(5) << 30;

// The longest path or module name a message carries.
inline constexpr uint32_t kLongestText = 1 << 16;
// Blocks in the arena begin at multiples of this, so that the pixels the program reads from it
// are as well aligned as its own.
inline constexpr uint64_t kBlockAlignment = 64;

} // namespace decoder_protocol
