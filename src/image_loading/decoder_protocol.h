// The messages between the program and ketto-decoder, the helper process that runs the image
// plug-ins. Both are built from this tree, so the layout only has to agree with itself; each
// message is one packet of a SOCK_SEQPACKET socket.
//
// At start the helper announces, for each module in byte order of the names, kLoading with the
// name before it loads the module (so that a module whose constructor kills the helper can be
// named and left out of the next start), then kModule with the name, the entry points and the
// pattern lists of each module that is usable, and kReady once every module is loaded and the
// helper has confined itself. After that it answers each TRequest with one TReply.
#pragma once

#include <cstdint>

namespace decoder_protocol {

inline constexpr uint32_t kVersion = 1;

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
    kIsSupported = 1,
    kGetPictureInfo = 2,
    kGetPicture = 3,
    kGetPictureAlpha = 4,
    // EncodePicture: the 40-byte header and the rows come as one sealed in-memory file, offset
    // holds the rows' length; the file the module made comes back as the bits block.
    kEncodePicture = 5,
};

// IsSupported asks the module named and, while they refuse, the modules after it in order,
// with the descriptor's position set back to the start before each, as the program's loader
// asks them; the reply holds each answer in turn. One round trip then serves a whole search.
inline constexpr uint32_t kMostProbed = 32;

// A file that a module takes is nearly always decoded next, so once IsSupported found the
// module for a named file, the helper goes on at once: its reply carries that module's
// GetPictureInfo answer too (kInfoIncluded), and when the record announces a picture the
// program may hold, a second reply with GetPicture's (or GetPictureAlpha's, for a module that
// has it) follows (kPictureFollows). A load then costs one wake-up of each process instead of
// three, which on a busy machine is most of what the helper adds.
// For a module that promised memory input the helper reads the file once, whole, from the
// descriptor IsSupported was given, and hands the same bytes to both calls; a file it cannot
// read, or one larger than memory allows, is GetPictureInfo's answer (SPI_READ_ERROR,
// SPI_NO_MEMORY) without the module being asked by name.
// A picture of up to kPictureInlinePixels comes in the same reply (kPictureIncluded), which
// saves the program one more wake-up; the search's time limit covers decoding one that small.
enum TSpeculated : uint32_t { kInfoIncluded = 1, kPictureFollows = 2, kPictureIncluded = 4 };
inline constexpr uint64_t kPictureInlinePixels = uint64_t(1) << 20;

// Followed by pathLength bytes of the path. IsSupported's descriptor, and the picture of a
// memory-mode call (flags SPI_INPUT_MEMORY) as a sealed in-memory file, come with the packet.
struct TRequest {
    TOperation operation = kIsSupported;
    uint32_t module = 0;
    int64_t offset = 0;
    uint32_t flags = 0;
    uint32_t pathLength = 0;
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

struct TReply {
    int32_t result = 0;
    // GetPictureInfo's record, without its text handle, which never crosses.
    int32_t left = 0, top = 0, width = 0, height = 0;
    int16_t xDensity = 0, yDensity = 0, colorDepth = 0, hadText = 0;
    TBlockPlace info;
    TBlockPlace bits;
    // The arena's size after the helper enlarged it for these blocks.
    uint64_t arenaSize = 0;
    // IsSupported's answers, from the module asked on.
    uint32_t answered = 0;
    int32_t supported[kMostProbed] = {};
    // TSpeculated bits, and GetPictureInfo's result when kInfoIncluded is set (the record is in
    // the fields above).
    uint32_t answeredAhead = 0;
    int32_t infoResult = 0;
    // GetPicture's result when kPictureIncluded is set (its blocks are in info and bits).
    int32_t pictureResult = 0;
    int32_t reserved = 0;
};

// The longest path or module name a message carries.
inline constexpr uint32_t kLongestText = 1 << 16;
// Blocks in the arena begin at multiples of this, with room for a block header before each.
inline constexpr uint64_t kBlockAlignment = 64;

} // namespace decoder_protocol
