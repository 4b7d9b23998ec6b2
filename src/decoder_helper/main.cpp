// ketto-decoder: runs the image plug-ins for the program in a process of their own, so that a
// module that crashes, hangs or is attacked through a picture takes only this process with it.
//
// Usage: ketto-decoder FOLDER [NAME...]. The program starts it with its socket as descriptor 3
// and the shared arena as descriptor 4; the names are modules to leave out, because loading
// them ended an earlier helper.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "api/ketto_spi.h"
#include "decoder_helper/confinement.h"
#include "image_loading/decoder_descriptors.h"
#include "image_loading/decoder_protocol.h"
#include "image_loading/module_reading.h"
#include "platform/decoder_process.h"
#include "platform/dynamic_loader.h"
#include "platform/files.h"
#include "platform/memory_blocks.h"

namespace {

using namespace decoder_protocol;

constexpr int kSocket = kHelperSocketFd;
constexpr int kArena = kHelperSharedFd;

struct TModule {
    std::string name;
    HMODULE handle = nullptr;
    TModuleEntries entries;
};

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
        if (!module.entries.Bind(module.handle)) {
            FreeLibrary(module.handle);
            continue;
        }
        const TModuleEntries &entries = module.entries;
        uint32_t exports = kHasIsSupported | kHasPictureInfo | kHasPicture;
        if (entries.GetFilePatterns)
            exports |= kHasPatterns;
        if (entries.GetPictureAlpha)
            exports |= kHasAlpha;
        if (entries.GetSaveFormat)
            exports |= kHasSaveFormat | kHasEncode;
        if (entries.MemoryInput)
            exports |= kHasMemoryInput;
        const std::string patterns = AskModuleList(entries.GetFilePatterns);
        const std::string saveFormat = AskModuleList(entries.GetSaveFormat);
        if (!Announce(kModule, exports, name, patterns, saveFormat))
            std::_Exit(1);
        modules.push_back(module);
    }
    return modules;
}

uint64_t AlignUp(uint64_t value) { return (value + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment; }

// Copies the two blocks into the arena, each once, and frees them; the reply says where they
// went. Blocks the arena cannot hold fail the call as a module out of memory would.
void MoveBlocks(TSharedArena &arena, HGLOBAL info, HGLOBAL bits, TReply &reply)
{
    const size_t infoSize = GlobalSize(info), bitsSize = GlobalSize(bits);
    const void *infoBytes = GlobalLock(info);
    const void *bitsBytes = GlobalLock(bits);
    reply.info = {0, infoSize, infoBytes ? 1u : 0u, 0};
    reply.bits = {AlignUp(infoSize), bitsSize, bitsBytes ? 1u : 0u, 0};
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
}

// Reads the picture the request names through the modules, exactly as the program's own loader
// would read it in its process.
void Load(const std::vector<const TModuleEntries *> &entries, const char *path, int fd, uint32_t flags,
          TFileBytes &fileBytes, TSharedArena &arena, TReply &reply)
{
    TModuleInput input{path, fd, nullptr, 0};
    size_t mappedSize = 0;
    const uint8_t *mapped = nullptr;
    if ((flags & 7) == SPI_INPUT_MEMORY) {
        input.Path = "";
        mapped = fd >= 0 ? MapWholeFile(fd, mappedSize) : nullptr;
        input.Bytes = mapped;
        input.Size = mappedSize;
    }
    const TModuleRead read = ReadThroughModules(entries, input, fileBytes, [&](const SpiPictureInfo &record) {
        if (uint64_t(record.width) * uint64_t(record.height) <= kQuickPicturePixels)
            return;
        TReply decoding;
        decoding.kind = kDecoding;
        TakeRecord(record, decoding);
        if (!SendPacket(kSocket, &decoding, sizeof decoding))
            std::_Exit(0);
    });
    reply.result = read.Result;
    reply.taker = read.Taker;
    reply.infoRead = read.InfoRead;
    reply.alpha = read.Alpha;
    reply.error = read.Error;
    if (read.InfoRead)
        TakeRecord(read.Record, reply);
    if (read.Result == SPI_OK)
        MoveBlocks(arena, read.Info, read.Bits, reply);
    UnmapWholeFile(mapped, mappedSize);
}

void Encode(const TModuleEntries &module, int fd, const TRequest &request, TSharedArena &arena, TReply &reply)
{
    size_t size = 0;
    const uint8_t *picture = fd >= 0 ? MapWholeFile(fd, size) : nullptr;
    const size_t header = sizeof(SpiBitmapInfoHeader);
    if (!module.EncodePicture || !picture || size < header || uint64_t(request.offset) != size - header) {
        reply.result = SPI_INTERNAL_ERROR;
    } else {
        HGLOBAL file = nullptr;
        reply.result = module.EncodePicture(reinterpret_cast<const SpiBitmapInfoHeader *>(picture), picture + header,
                                            size - header, request.flags, &file);
        const bool taken = AdoptBlock(file);
        if (reply.result == SPI_OK && !taken)
            reply.result = SPI_MEMORY_ERROR;
        if (reply.result == SPI_OK)
            MoveBlocks(arena, nullptr, file, reply);
        else if (taken)
            GlobalFree(file);
    }
    UnmapWholeFile(picture, size);
}

void Serve(const std::vector<TModule> &modules, TSharedArena &arena)
{
    std::vector<const TModuleEntries *> entries;
    for (const TModule &module : modules)
        entries.push_back(&module.entries);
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
        if (request.pathLength > length - sizeof request)
            std::_Exit(1);
        char *path = packet.data() + sizeof request;
        path[request.pathLength] = '\0';
        if (!fdCount)
            fd = -1;

        TReply reply;
        if (request.operation == kLoad) {
            Load(entries, path, fd, request.flags, fileBytes, arena, reply);
        } else if (request.operation == kEncodePicture) {
            if (request.module >= entries.size())
                std::_Exit(1);
            Encode(*entries[request.module], fd, request, arena, reply);
        } else {
            reply.result = SPI_NOT_IMPLEMENTED;
        }
        if (!SendPacket(kSocket, &reply, sizeof reply))
            std::_Exit(0);
        // Closed once the answer is on its way, while the program takes the picture.
        if (fd >= 0)
            CloseDescriptor(fd);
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
    const std::vector<TModule> modules = LoadModules(argv[1], leftOut);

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
