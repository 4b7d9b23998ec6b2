// ketto-decoder: runs the image plug-ins for the program in a process of their own, so that a
// module that crashes, hangs or is attacked through a picture takes only this process with it.
//
// Usage: ketto-decoder FOLDER [NAME...]. The program starts it with its socket as descriptor 3
// and the shared arena as descriptor 4; the names are modules to leave out, because loading
// them ended an earlier helper.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "api/ketto_limits.h"
#include "api/ketto_spi.h"
#include "decoder_helper/confinement.h"
#include "image_loading/decoder_descriptors.h"
#include "image_loading/decoder_protocol.h"
#include "platform/decoder_process.h"
#include "platform/files.h"

namespace {

using namespace decoder_protocol;

constexpr int kSocket = kHelperSocketFd;
constexpr int kArena = kHelperSharedFd;
// The largest picture a module may hand over is 2^28 pixels of four bytes; the reservation
// leaves room for its row padding and colour table.
constexpr size_t kArenaReserve = size_t(5) << 30;

struct TModule {
    std::string name;
    HMODULE handle = nullptr;
    SpiIsSupportedProc isSupported = nullptr;
    SpiGetPictureInfoProc getPictureInfo = nullptr;
    SpiGetPictureProc getPicture = nullptr;
    SpiGetPictureAlphaProc getPictureAlpha = nullptr;
    SpiGetFilePatternsProc getFilePatterns = nullptr;
    SpiGetSaveFormatProc getSaveFormat = nullptr;
    SpiEncodePictureProc encodePicture = nullptr;
    // Only for a module that promised memory input.
    SpiIsSupportedBytesProc isSupportedBytes = nullptr;
    bool memoryInput = false;
};

template <typename Proc>
void Bind(HMODULE module, const char *name, Proc &entry)
{
    entry = reinterpret_cast<Proc>(GetProcAddress(module, name));
}

// A list as GetFilePatterns and GetSaveFormat write it: one retry with the length the module
// names, cut at a length no sensible list reaches.
template <typename Proc>
std::string AskList(Proc proc)
{
    if (!proc)
        return {};
    std::string list(256, '\0');
    int32_t length = proc(list.data(), int32_t(list.size()));
    if (length >= int32_t(list.size())) {
        list.assign(size_t(std::min<int32_t>(length, 1 << 16)) + 1, '\0');
        length = proc(list.data(), int32_t(list.size()));
    }
    if (length <= 0)
        return {};
    list.resize(std::min(std::strlen(list.c_str()), list.size()));
    return list;
}

bool Announce(TAnnounceKind kind, uint32_t exports, const std::string &name,
              const std::string &patterns = {}, const std::string &saveFormat = {})
{
    TAnnounce announce;
    announce.kind = kind;
    announce.exports = exports;
    announce.nameLength = uint32_t(name.size());
    announce.patternsLength = uint32_t(patterns.size());
    announce.saveFormatLength = uint32_t(saveFormat.size());
    std::string packet(reinterpret_cast<const char *>(&announce), sizeof announce);
    packet += name;
    packet += patterns;
    packet += saveFormat;
    return SendPacket(kSocket, packet.data(), packet.size());
}

std::vector<TModule> LoadModules(const std::string &folder, const std::set<std::string> &leftOut)
{
    std::vector<TModule> modules;
    for (const std::string &name : FindFiles(folder, "*.spi")) {
        if (leftOut.count(name))
            continue;
        // Said before loading, so that the program knows whom to blame if this is the last
        // thing it hears.
        if (!Announce(kLoading, 0, name))
            std::_Exit(1);
        const std::string path = folder.back() == '/' ? folder + name : folder + "/" + name;
        TModule module;
        module.name = name;
        module.handle = LoadLibraryA(path.c_str());
        if (!module.handle)
            continue;
        Bind(module.handle, "IsSupported", module.isSupported);
        Bind(module.handle, "GetPictureInfo", module.getPictureInfo);
        Bind(module.handle, "GetPicture", module.getPicture);
        Bind(module.handle, "GetPictureAlpha", module.getPictureAlpha);
        Bind(module.handle, "GetFilePatterns", module.getFilePatterns);
        Bind(module.handle, "GetSaveFormat", module.getSaveFormat);
        Bind(module.handle, "EncodePicture", module.encodePicture);
        SpiGetModuleFeaturesProc features = nullptr;
        Bind(module.handle, "GetModuleFeatures", features);
        module.memoryInput = features && (features() & SPI_FEATURE_MEMORY_INPUT) != 0;
        if (module.memoryInput)
            Bind(module.handle, "IsSupportedBytes", module.isSupportedBytes);
        // The same rule as the program's own loader: a module that cannot be asked for the
        // picture information first could accept files it never delivers.
        if (!module.isSupported || !module.getPictureInfo || !module.getPicture) {
            FreeLibrary(module.handle);
            continue;
        }
        uint32_t exports = kHasIsSupported | kHasPictureInfo | kHasPicture;
        if (module.getFilePatterns)
            exports |= kHasPatterns;
        if (module.getPictureAlpha)
            exports |= kHasAlpha;
        if (module.getSaveFormat)
            exports |= kHasSaveFormat;
        if (module.encodePicture)
            exports |= kHasEncode;
        if (module.memoryInput)
            exports |= kHasMemoryInput;
        const std::string patterns = AskList(module.getFilePatterns);
        const std::string saveFormat = AskList(module.getSaveFormat);
        if (!Announce(kModule, exports, name, patterns, saveFormat))
            std::_Exit(1);
        modules.push_back(module);
    }
    return modules;
}

// Takes a handle a module handed over as a block of this process's, or null when it is no block
// the module made (a static buffer that merely begins with the marker, say), which is then left
// untouched: only blocks so taken are ever locked, read or freed.
HGLOBAL TakeBlock(HGLOBAL handle) { return AdoptBlock(handle) ? handle : nullptr; }

uint64_t AlignUp(uint64_t value) { return (value + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment; }

// Copies the two blocks into the arena, each once, and frees them; the reply says where they
// went. A block the arena cannot hold fails the call as a module out of memory would.
void MoveBlocks(TSharedArena &arena, HGLOBAL info, HGLOBAL bits, TReply &reply)
{
    const size_t infoSize = GlobalSize(info), bitsSize = GlobalSize(bits);
    const void *infoBytes = GlobalLock(info);
    const void *bitsBytes = GlobalLock(bits);
    // Each block leaves room before it for the header the program writes there.
    reply.info = {kBlockAlignment, infoSize, infoBytes ? 1u : 0u, 0};
    reply.bits = {AlignUp(kBlockAlignment + infoSize) + kBlockAlignment, bitsSize, bitsBytes ? 1u : 0u, 0};
    const uint64_t needed = reply.bits.offset + bitsSize;
    if (needed > arena.Reserved || !GrowSharedArena(arena, needed, true)) {
        reply.result = SPI_NO_MEMORY;
        reply.info = reply.bits = {};
    } else {
        if (infoBytes)
            std::memcpy(arena.Base + reply.info.offset, infoBytes, infoSize);
        if (bitsBytes)
            std::memcpy(arena.Base + reply.bits.offset, bitsBytes, bitsSize);
    }
    GlobalUnlock(info);
    GlobalUnlock(bits);
    GlobalFree(info);
    GlobalFree(bits);
    reply.arenaSize = arena.Mapped;
}

void TakeRecord(const SpiPictureInfo &info, TReply &reply)
{
    reply.left = info.left;
    reply.top = info.top;
    reply.width = info.width;
    reply.height = info.height;
    reply.xDensity = info.x_density;
    reply.yDensity = info.y_density;
    reply.colorDepth = info.colorDepth;
    reply.hadText = info.hInfo != nullptr;
    GlobalFree(TakeBlock(info.hInfo));
}

void DecodePicture(const TModule &module, bool alpha, const char *input, intptr_t offset,
                   uint32_t flags, TSharedArena &arena, TReply &reply)
{
    HGLOBAL info = nullptr, bits = nullptr;
    alpha = alpha && module.getPictureAlpha;
    reply.result = alpha ? module.getPictureAlpha(input, offset, flags, &info, &bits, nullptr, 0)
                         : module.getPicture(input, offset, flags, &info, &bits, nullptr, 0);
    const HGLOBAL takenInfo = TakeBlock(info), takenBits = TakeBlock(bits);
    // A handle that is no block fails the load, as it does in the program's own process.
    if (reply.result == SPI_OK && (takenInfo != info || takenBits != bits))
        reply.result = SPI_MEMORY_ERROR;
    info = takenInfo;
    bits = takenBits;
    // On failure nothing crosses, as the interface's rule for the module has it.
    if (reply.result == SPI_OK) {
        MoveBlocks(arena, info, bits, reply);
    } else {
        GlobalFree(info);
        GlobalFree(bits);
    }
}

// The file a search found its module for, as that module's reading calls are to get it: by name,
// or, for a module that promised memory input, as the bytes read once from the descriptor the
// search was given. Input that could not be had is refusal, given as GetPictureInfo's answer.
struct TAheadInput {
    const char *Input = nullptr;
    intptr_t Offset = 0;
    uint32_t Flags = SPI_INPUT_FILE;
    int32_t Refusal = SPI_OK;
};

TAheadInput InputAhead(const TModule &taker, const char *path, int fd, TFileBytes &bytes, bool started)
{
    if (!taker.memoryInput)
        return {path, 0, SPI_INPUT_FILE, SPI_OK};
    // The search may have read the whole file already.
    if (started && bytes.Whole())
        return {reinterpret_cast<const char *>(bytes.Data()), static_cast<intptr_t>(bytes.Size()),
                SPI_INPUT_MEMORY, SPI_OK};
    switch (bytes.ReadFrom(fd, MostFileBytesInMemory(), started)) {
    case TFileBytes::Read:
        return {reinterpret_cast<const char *>(bytes.Data()), static_cast<intptr_t>(bytes.Size()),
                SPI_INPUT_MEMORY, SPI_OK};
    case TFileBytes::TooLarge:
        return {nullptr, 0, SPI_INPUT_MEMORY, SPI_NO_MEMORY};
    case TFileBytes::Unreadable:
        break;
    }
    return {nullptr, 0, SPI_INPUT_MEMORY, SPI_READ_ERROR};
}

// Whether every module a search from first on may ask can be asked about the file's first bytes
// in memory, so that the search reads the file once instead of once a module.
bool SearchInMemory(const std::vector<TModule> &modules, size_t first)
{
    const size_t end = std::min<size_t>(modules.size(), first + kMostProbed);
    for (size_t next = first; next < end; ++next)
        if (!modules[next].isSupportedBytes)
            return false;
    return first < end;
}

void Serve(std::vector<TModule> &modules, TSharedArena &arena)
{
    std::vector<char> packet(sizeof(TRequest) + kLongestText + 1);
    // Kept from one file to the next, up to the size of a large photograph's file.
    TFileBytes fileBytes;
    constexpr size_t kFileBytesKept = size_t(32) << 20;
    for (;;) {
        size_t length = 0, fdCount = 0;
        int fd = -1;
        const TPacketResult got = ReceivePacket(kSocket, packet.data(), packet.size() - 1, length, &fd, 1, &fdCount);
        if (got != TPacketResult::Received)
            std::_Exit(0); // the program has gone or closed the socket
        TRequest request;
        if (length < sizeof request)
            std::_Exit(1);
        std::memcpy(&request, packet.data(), sizeof request);
        if (request.module >= modules.size() || request.pathLength > length - sizeof request)
            std::_Exit(1);
        char *path = packet.data() + sizeof request;
        path[request.pathLength] = '\0';
        const TModule &module = modules[request.module];

        TReply reply;
        const TModule *taker = nullptr;
        TAheadInput ahead;
        intptr_t offset = static_cast<intptr_t>(request.offset);
        const uint8_t *memory = nullptr;
        size_t memorySize = 0;
        const char *input = path;
        if ((request.flags & 7) == SPI_INPUT_MEMORY && request.operation != kIsSupported) {
            memory = fdCount ? MapWholeFile(fd, memorySize) : nullptr;
            input = reinterpret_cast<const char *>(memory);
            offset = static_cast<intptr_t>(std::min<uint64_t>(memorySize, uint64_t(std::max<int64_t>(request.offset, 0))));
        }
        if ((request.flags & 7) == SPI_INPUT_MEMORY && request.operation != kIsSupported && !memory) {
            reply.result = SPI_READ_ERROR;
        } else if (request.operation == kIsSupported) {
            // A stamp's file is usually smaller than this, so the one read that serves the search
            // also holds what its module decodes.
            constexpr size_t kStartBytes = size_t(256) << 10;
            const bool named = *path && (request.flags & 7) == SPI_INPUT_FILE;
            const bool started = named && fdCount && SearchInMemory(modules, request.module) &&
                                 fileBytes.ReadStart(fd, kStartBytes);
            for (size_t next = request.module; fdCount && next < modules.size() && reply.answered < kMostProbed; ++next) {
                if (!started && next != request.module && _llseek(fd, 0, FILE_BEGIN) != 0)
                    break;
                const int32_t answer = started ? modules[next].isSupportedBytes(path, fileBytes.Data(), fileBytes.Size())
                                               : modules[next].isSupported(path, fd);
                reply.supported[reply.answered++] = answer;
                if (answer != 0)
                    break;
            }
            reply.result = reply.answered ? reply.supported[0] : 0;
            if (reply.answered && reply.supported[reply.answered - 1] != 0 && named) {
                taker = &modules[request.module + reply.answered - 1];
                ahead = InputAhead(*taker, path, fd, fileBytes, started);
                SpiPictureInfo info{};
                reply.infoResult = ahead.Refusal != SPI_OK
                                       ? ahead.Refusal
                                       : taker->getPictureInfo(ahead.Input, ahead.Offset, ahead.Flags, &info);
                TakeRecord(info, reply);
                reply.answeredAhead = kInfoIncluded;
                if (reply.infoResult == SPI_OK && KettoSizeAllowed(info.width, info.height)) {
                    if (uint64_t(info.width) * uint64_t(info.height) <= kPictureInlinePixels) {
                        TReply picture;
                        DecodePicture(*taker, true, ahead.Input, ahead.Offset, ahead.Flags, arena, picture);
                        reply.pictureResult = picture.result;
                        reply.info = picture.info;
                        reply.bits = picture.bits;
                        reply.arenaSize = picture.arenaSize;
                        reply.answeredAhead |= kPictureIncluded;
                    } else {
                        reply.answeredAhead |= kPictureFollows;
                    }
                }
            }
        } else if (request.operation == kGetPictureInfo) {
            SpiPictureInfo info{};
            reply.result = module.getPictureInfo(input, offset, request.flags, &info);
            TakeRecord(info, reply);
        } else if (request.operation == kGetPicture || request.operation == kGetPictureAlpha) {
            DecodePicture(module, request.operation == kGetPictureAlpha, input, offset, request.flags, arena, reply);
        } else if (request.operation == kEncodePicture) {
            size_t size = 0;
            const uint8_t *picture = fdCount ? MapWholeFile(fd, size) : nullptr;
            const size_t header = sizeof(SpiBitmapInfoHeader);
            if (!module.encodePicture || !picture || size < header ||
                uint64_t(request.offset) != size - header) {
                reply.result = SPI_INTERNAL_ERROR;
            } else {
                HGLOBAL file = nullptr;
                reply.result = module.encodePicture(reinterpret_cast<const SpiBitmapInfoHeader *>(picture),
                                                    picture + header, size - header, request.flags, &file);
                const HGLOBAL taken = TakeBlock(file);
                if (reply.result == SPI_OK && taken != file)
                    reply.result = SPI_MEMORY_ERROR;
                file = taken;
                if (reply.result == SPI_OK)
                    MoveBlocks(arena, nullptr, file, reply);
                else
                    GlobalFree(file);
            }
            UnmapWholeFile(picture, size);
        } else {
            reply.result = SPI_NOT_IMPLEMENTED;
        }
        if (!SendPacket(kSocket, &reply, sizeof reply))
            std::_Exit(0);
        // Released once the answer is on its way, while the program takes the picture: each is
        // a system call the answer need not wait for.
        UnmapWholeFile(memory, memorySize);
        if (fdCount)
            CloseDescriptor(fd);
        if (reply.answeredAhead & kPictureFollows) {
            TReply picture;
            DecodePicture(*taker, true, ahead.Input, ahead.Offset, ahead.Flags, arena, picture);
            if (!SendPacket(kSocket, &picture, sizeof picture))
                std::_Exit(0);
        }
        fileBytes.Trim(kFileBytesKept);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    CloseDescriptorsAbove(kArena);
    KeepFreedHeapMemory();
    // Blocks are taken between module calls on this one thread, so the heap cannot shrink under
    // the check of a handle.
    ReadHeapDirectly();
    const std::set<std::string> leftOut(argv + 2, argv + argc);
    std::vector<TModule> modules = LoadModules(argv[1], leftOut);

    TSharedArena arena;
    if (!AttachSharedArena(arena, kArena, kArenaReserve))
        std::_Exit(1);
    // Learnt while the helper may still ask the system how much memory there is.
    MostFileBytesInMemory();
    // Every module is loaded and its constructors have run; from here on nothing needs more
    // than reading pictures and answering over the socket.
    if (!ConfineDecoderProcess(kSocket, kArena))
        std::fprintf(stderr, "ketto-decoder: the system refused the confinement (error %u); "
                             "decoding runs unconfined\n", GetLastError());
    if (!Announce(kReady, 0, {}))
        std::_Exit(1);
    Serve(modules, arena);
}
