#include "image_loading/decoder_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "image_loading/decoder_descriptors.h"
#include "image_loading/decoder_protocol.h"
#include "platform/files.h"

using namespace decoder_protocol;

namespace {

// Enough for a 512 x 512 picture of four bytes a pixel, so that ordinary stamps never make the
// arena grow.
constexpr size_t kArenaStart = size_t(2) << 20;
// A start whose every module loading kills the helper gives up after this many modules.
constexpr size_t kMostLeftOut = 64;

} // namespace

TDecoderClient::TDecoderClient()
{
    if (const char *limit = std::getenv("KETTO_DECODER_TIME_LIMIT_MS"); limit && *limit)
        FBaseMs = std::max(1, std::atoi(limit));
}

TDecoderClient::~TDecoderClient()
{
    Stop();
    ReleaseSharedArena(FArena);
}

int TDecoderClient::LimitFor(uint64_t pixels) const
{
    const uint64_t limit = uint64_t(FBaseMs) + uint64_t(FPerMegapixelMs) * pixels / 1000000;
    return int(std::min<uint64_t>(limit, INT32_MAX));
}

bool TDecoderClient::Start(const std::string &helper, const std::string &folder)
{
    FHelper = helper;
    FFolder = folder;
    if (!FArena.Base && !CreateSharedArena(FArena, kArenaReserve, kArenaStart))
        return false;
    return Launch();
}

void TDecoderClient::Stop()
{
    if (FPid <= 0)
        return;
    // Closing the socket tells the helper to end; one that does not is killed.
    CloseDescriptor(FSocket);
    EndProcess(FPid, 200);
    FSocket = FPid = -1;
}

bool TDecoderClient::Launch()
{
    for (;;) {
        std::vector<std::string> args{"ketto-decoder", FFolder};
        args.insert(args.end(), FLeftOut.begin(), FLeftOut.end());
        FHelperProcessor = -1;
        if (!StartHelperProcess(FHelper, args, kHelperSocketFd, FArena.Fd, kHelperSharedFd, FPid, FSocket)) {
            FPid = FSocket = -1;
            return false;
        }
        FSocketLimitMs = -1;
        ++FStarts;
        std::vector<TModule> modules;
        std::string loading;
        bool ready = false;
        std::vector<char> packet(sizeof(TAnnounce) + 3 * size_t(kLongestText));
        for (;;) {
            size_t length = 0;
            if (ReceivePacket(FSocket, packet.data(), packet.size(), length, nullptr, 0, nullptr, FBaseMs) !=
                TPacketResult::Received)
                break;
            TAnnounce announce;
            if (length < sizeof announce)
                break;
            std::memcpy(&announce, packet.data(), sizeof announce);
            const uint64_t texts = uint64_t(announce.nameLength) + announce.patternsLength + announce.saveFormatLength;
            if (announce.version != kVersion || texts > length - sizeof announce)
                break;
            const char *text = packet.data() + sizeof announce;
            TModule module{std::string(text, announce.nameLength), announce.exports,
                           std::string(text + announce.nameLength, announce.patternsLength),
                           std::string(text + announce.nameLength + announce.patternsLength,
                                       announce.saveFormatLength)};
            if (announce.kind == kLoading) {
                loading = module.Name;
            } else if (announce.kind == kModule) {
                loading.clear();
                modules.push_back(std::move(module));
            } else if (announce.kind == kReady) {
                ready = true;
                break;
            }
        }
        if (ready) {
            if (FStarts == 1 || FModules.empty())
                FModules = modules;
            // A fresh helper may find a module gone or new; calls are routed by name.
            FHelperIndex.assign(FModules.size(), -1);
            for (size_t i = 0; i < FModules.size(); ++i)
                for (size_t j = 0; j < modules.size(); ++j)
                    if (modules[j].Name == FModules[i].Name)
                        FHelperIndex[i] = int64_t(j);
            return true;
        }
        KillProcess(FPid);
        CloseDescriptor(FSocket);
        FPid = FSocket = -1;
        // A module whose loading ended the helper is left out of every later start, here and
        // in the program's own process alike.
        if (loading.empty() || FLeftOut.size() >= kMostLeftOut) {
            SetLastError(ECHILD);
            return false;
        }
        FLeftOut.push_back(loading);
    }
}

bool TDecoderClient::KnownBad(const std::string &path)
{
    if (FBadFiles.empty() || path.empty())
        return false;
    TFileIdentity identity;
    if (!GetFileIdentity(path, identity))
        return false;
    for (auto bad = FBadFiles.begin(); bad != FBadFiles.end(); ++bad) {
        if (bad->Path != path)
            continue;
        if (bad->Identity == identity)
            return true;
        // Changed since: it gets another chance.
        FBadFiles.erase(bad);
        return false;
    }
    return false;
}

void TDecoderClient::RememberBad(const std::string &path)
{
    TFileIdentity identity;
    if (path.empty() || !GetFileIdentity(path, identity))
        return;
    FBadFiles.push_back({path, identity});
}

void TDecoderClient::Lost(const std::string &blamed)
{
    // Crashed, exited, hung or answered nonsense: this helper is done for, and the file that
    // did it is not handed to a module again until it changes.
    KillProcess(FPid);
    CloseDescriptor(FSocket);
    FPid = FSocket = -1;
    RememberBad(blamed);
    SetLastError(EIO);
}

bool TDecoderClient::Await(void *reply, size_t replySize, int limitMs, const std::string &blamed)
{
    size_t length = 0;
    if (FPid > 0 && ReceivePacketWithin(FSocket, reply, replySize, length, limitMs, FSocketLimitMs) ==
                        TPacketResult::Received &&
        length == replySize)
        return true;
    Lost(blamed);
    return false;
}

bool TDecoderClient::Exchange(const void *request, size_t size, const std::string &path, int fd,
                              void *reply, size_t replySize, int limitMs, const std::string &blamed)
{
    if (FPid <= 0 && !Launch())
        return false;
    std::string packet(static_cast<const char *>(request), size);
    packet += path;
    const int fds[1] = {fd};
    // A helper that ended while idle (killed from outside, say) is no fault of this file: its end
    // of the socket is closed, so the request cannot go out, and it is replaced and the request
    // sent again. Asking after the process before every request would cost each load a system
    // call for what the send finds out anyway.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (SendPacket(FSocket, packet.data(), packet.size(), fds, fd >= 0 ? 1 : 0))
            break;
        KillProcess(FPid);
        CloseDescriptor(FSocket);
        FPid = FSocket = -1;
        if (attempt == 1 || !Launch())
            return false;
    }
    return Await(reply, replySize, limitMs, blamed);
}

bool TDecoderClient::Place(const TBlockPlace &place, uint8_t *&bytes, size_t &size)
{
    // The helper is trusted no further than the arena reaches: every place it names must lie
    // inside what is mapped.
    if (!place.present || place.offset > FArena.Mapped || place.size > FArena.Mapped - place.offset)
        return false;
    bytes = FArena.Base + place.offset;
    size = size_t(place.size);
    return true;
}

bool TDecoderClient::Load(const std::string &path, int fd, std::span<const uint8_t> bytes, TAnswer &answer)
{
    answer = {};
    const bool inMemory = path.empty();
    if (KnownBad(path) || (!inMemory && path.size() > kLongestText)) {
        SetLastError(EIO);
        return false;
    }
    if (FPid <= 0 && !Launch())
        return false;
    TRequest request;
    request.operation = kLoad;
    request.flags = inMemory ? SPI_INPUT_MEMORY : SPI_INPUT_FILE;
    request.pathLength = uint32_t(path.size());
    // A picture in memory crosses as a sealed in-memory file that the helper maps read-only.
    const int sent = !inMemory ? fd : bytes.empty() ? -1 : MemoryFile(bytes.data(), bytes.size());
    if (inMemory && !bytes.empty() && sent < 0)
        return false;
    TReply reply;
    bool answered;
    {
        const TProcessorShare share(FPid, FHelperProcessor);
        answered = Exchange(&request, sizeof request, path, sent, &reply, sizeof reply, LimitFor(0), path);
        // A large picture is announced before it is decoded, and may take longer.
        if (answered && reply.kind == kDecoding) {
            const uint64_t pixels = uint64_t(std::max(reply.width, 0)) * uint64_t(std::max(reply.height, 0));
            answered = Await(&reply, sizeof reply, LimitFor(pixels), path);
        }
    }
    if (inMemory)
        CloseDescriptor(sent);
    if (!answered)
        return false;
    if (reply.kind != kAnswer) {
        Lost(path);
        return false;
    }

    answer.Result = reply.result;
    answer.InfoRead = reply.infoRead != 0;
    answer.Alpha = reply.alpha != 0;
    answer.Error = reply.error;
    if (answer.InfoRead) {
        answer.Record.left = reply.left;
        answer.Record.top = reply.top;
        answer.Record.width = reply.width;
        answer.Record.height = reply.height;
        answer.Record.x_density = reply.xDensity;
        answer.Record.y_density = reply.yDensity;
        answer.Record.colorDepth = reply.colorDepth;
    }
    // The helper names its module by its own list, which a module left out since the first
    // start may have shortened.
    for (size_t i = 0; reply.taker >= 0 && i < FHelperIndex.size(); ++i)
        if (FHelperIndex[i] == reply.taker)
            answer.Taker = int(i);
    if (reply.result != SPI_OK)
        return true;
    if (reply.arenaSize > FArena.Mapped && !GrowSharedArena(FArena, reply.arenaSize, false)) {
        answer.Result = SPI_NO_MEMORY;
        return true;
    }
    uint8_t *info = nullptr;
    size_t infoSize = 0;
    if (!Place(reply.info, info, infoSize) || !Place(reply.bits, answer.Bits, answer.BitsSize)) {
        answer.Result = SPI_INTERNAL_ERROR;
        answer.Error = EINVAL;
        answer.Bits = nullptr;
        answer.BitsSize = 0;
        return true;
    }
    // The BITMAPINFO is small and read several times, so the program keeps a copy of its own;
    // the pixels are read where they lie.
    FInfoCopy.assign(info, info + infoSize);
    answer.Info = FInfoCopy.data();
    answer.InfoSize = infoSize;
    return true;
}

bool TDecoderClient::RoundTrip()
{
    // A request without a descriptor asks no module and decodes nothing. It shares a processor
    // with the helper as every other request does, so that it costs what their exchange costs.
    if (FPid <= 0 && !Launch())
        return false;
    TRequest request;
    TReply reply;
    const TProcessorShare share(FPid, FHelperProcessor);
    return Exchange(&request, sizeof request, std::string(), -1, &reply, sizeof reply, LimitFor(0), std::string()) &&
           reply.kind == kAnswer && reply.taker < 0;
}

int32_t TDecoderClient::EncodePicture(uint32_t module, const SpiBitmapInfoHeader *info, const void *bits,
                                      size_t bitsSize, uint32_t flags, SpiHandle *file)
{
    if (file)
        *file = nullptr;
    if (module >= FModules.size() || !info || (!bits && bitsSize > 0))
        return SPI_INTERNAL_ERROR;
    if (FPid <= 0 && !Launch())
        return SPI_INTERNAL_ERROR;
    if (FHelperIndex[module] < 0)
        return SPI_INTERNAL_ERROR;
    std::vector<uint8_t> picture(sizeof *info + bitsSize);
    std::memcpy(picture.data(), info, sizeof *info);
    if (bitsSize > 0)
        std::memcpy(picture.data() + sizeof *info, bits, bitsSize);
    const int fd = MemoryFile(picture.data(), picture.size());
    picture = {};
    if (fd < 0)
        return SPI_NO_MEMORY;
    TRequest request;
    request.operation = kEncodePicture;
    request.module = uint32_t(FHelperIndex[module]);
    request.offset = int64_t(bitsSize);
    request.flags = flags;
    const uint64_t pixels = uint64_t(std::max(info->biWidth, 0)) * uint64_t(std::max(info->biHeight, 0));
    TReply reply;
    bool answered;
    {
        const TProcessorShare share(FPid, FHelperProcessor);
        // A writer that dies fails the save; no file is to blame for it.
        answered = Exchange(&request, sizeof request, std::string(), fd, &reply, sizeof reply, LimitFor(pixels),
                            std::string());
    }
    CloseDescriptor(fd);
    if (!answered)
        return SPI_INTERNAL_ERROR;
    if (reply.kind != kAnswer) {
        Lost(std::string());
        return SPI_INTERNAL_ERROR;
    }
    if (reply.result != SPI_OK)
        return reply.result;
    if (reply.arenaSize > FArena.Mapped && !GrowSharedArena(FArena, reply.arenaSize, false))
        return SPI_NO_MEMORY;
    uint8_t *bytes = nullptr;
    size_t size = 0;
    if (!Place(reply.bits, bytes, size))
        return SPI_INTERNAL_ERROR;
    // The file is handed back as a block of the program's own, as a module in this process
    // would hand it over; the copy costs little beside the encoding.
    const SpiHandle block = SpiBlockAlloc(size);
    if (!block)
        return SPI_NO_MEMORY;
    if (size > 0)
        std::memcpy(SpiBlockLock(block), bytes, size);
    SpiBlockUnlock(block);
    if (file)
        *file = block;
    else
        SpiBlockFree(block);
    return SPI_OK;
}
