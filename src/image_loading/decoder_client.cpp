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

// As much as the helper reserves: the largest picture a module may hand over, with room for
// its padding and colour table.
constexpr size_t kArenaReserve = size_t(5) << 30;
// Enough for a 512 x 512 picture of four bytes a pixel, so that ordinary stamps never make the
// arena grow.
constexpr size_t kArenaStart = size_t(2) << 20;
// A start whose every module loading kills the helper gives up after this many modules.
constexpr size_t kMostLeftOut = 64;

bool IsMemoryInput(uint32_t flags) { return (flags & 7) == SPI_INPUT_MEMORY; }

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

void TDecoderClient::SetTimeLimits(int baseMs, int perMegapixelMs)
{
    FBaseMs = std::max(1, baseMs);
    FPerMegapixelMs = std::max(0, perMegapixelMs);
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

bool TDecoderClient::KnownBad(const char *path, uint32_t flags)
{
    if (FBadFiles.empty() || IsMemoryInput(flags) || !path || !*path)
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
    FAhead = {};
    FProbe = {};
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

bool TDecoderClient::TakeAhead(void *reply, size_t replySize)
{
    const std::string path = FAhead.Path;
    const uint64_t pixels = uint64_t(std::max(FAhead.Record.width, 0)) * uint64_t(std::max(FAhead.Record.height, 0));
    FAhead.PicturePending = false;
    const TProcessorShare share(FPid, FHelperProcessor);
    return Await(reply, replySize, LimitFor(pixels), path);
}

bool TDecoderClient::Exchange(const void *request, size_t size, const std::string &path, int fd,
                              void *reply, size_t replySize, int limitMs, bool blame)
{
    // A picture decoded ahead that nobody asked for is collected first, so that replies stay
    // in step with requests.
    if (FAhead.PicturePending) {
        TReply unused;
        TakeAhead(&unused, sizeof unused);
    }
    FAhead = {};
    if (FPid <= 0 && !Launch())
        return false;
    std::string packet(static_cast<const char *>(request), size);
    packet += path;
    const int fds[1] = {fd};
    const TProcessorShare share(FPid, FHelperProcessor);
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
    return Await(reply, replySize, limitMs, blame ? path : std::string());
}

int32_t TDecoderClient::IsSupported(uint32_t module, const char *path, intptr_t fd)
{
    if (module >= FModules.size() || KnownBad(path, SPI_INPUT_FILE))
        return 0;
    const std::string name = path ? path : "";
    // Within one search the loader asks later modules only; asking the first module again, or
    // about another file, starts a new search.
    const int64_t index = FPid > 0 ? FHelperIndex[module] : -1;
    if (index >= 0 && FProbe.Fd == fd && FProbe.Path == name && index > FProbe.LastAsked &&
        index < FProbe.First + int64_t(FProbe.Answers.size())) {
        FProbe.LastAsked = index;
        return FProbe.Answers[size_t(index - FProbe.First)];
    }
    FProbe = {};
    if (FPid <= 0 && !Launch())
        return 0;
    if (FHelperIndex[module] < 0)
        return 0;
    // The loader sets no position for modules in the helper; a search that starts past the first
    // module (after a helper was replaced midway, say) hands the descriptor over at the start,
    // as a freshly opened one is for the first.
    if (module > 0 && fd >= 0 && _llseek(HFILE(fd), 0, FILE_BEGIN) != 0)
        return 0;
    TRequest request;
    request.operation = kIsSupported;
    request.module = uint32_t(FHelperIndex[module]);
    request.flags = name.empty() ? SPI_INPUT_MEMORY : SPI_INPUT_FILE;
    request.pathLength = uint32_t(std::min<size_t>(name.size(), kLongestText));
    TReply reply;
    if (!Exchange(&request, sizeof request, name.substr(0, request.pathLength), int(fd), &reply,
                  sizeof reply, LimitFor(0), true))
        return 0;
    const uint32_t answered = std::min(reply.answered, kMostProbed);
    if (answered == 0)
        return 0;
    FProbe.Path = name;
    FProbe.Fd = fd;
    FProbe.First = FProbe.LastAsked = request.module;
    FProbe.Answers.assign(reply.supported, reply.supported + answered);
    if (reply.answeredAhead & kInfoIncluded) {
        FAhead.Path = name;
        FAhead.Module = int64_t(request.module) + answered - 1;
        FAhead.InfoUnread = true;
        FAhead.PicturePending = (reply.answeredAhead & kPictureFollows) != 0;
        if (reply.answeredAhead & kPictureIncluded) {
            TReply picture = reply;
            picture.result = reply.pictureResult;
            FAhead.PictureReady = true;
            FAhead.Picture.assign(reinterpret_cast<const uint8_t *>(&picture),
                                  reinterpret_cast<const uint8_t *>(&picture) + sizeof picture);
        }
        FAhead.InfoResult = reply.infoResult;
        FAhead.Record.left = reply.left;
        FAhead.Record.top = reply.top;
        FAhead.Record.width = reply.width;
        FAhead.Record.height = reply.height;
        FAhead.Record.x_density = reply.xDensity;
        FAhead.Record.y_density = reply.yDensity;
        FAhead.Record.colorDepth = reply.colorDepth;
        FAnnouncedPixels = reply.width > 0 && reply.height > 0 ? uint64_t(reply.width) * uint64_t(reply.height) : 0;
    }
    return FProbe.Answers[0];
}

bool TDecoderClient::RoundTrip()
{
    FProbe = {};
    if (FPid <= 0 && !Launch())
        return false;
    // An IsSupported search without a descriptor asks no module and decodes nothing ahead.
    TRequest request;
    request.operation = kIsSupported;
    request.flags = SPI_INPUT_FILE;
    TReply reply;
    return Exchange(&request, sizeof request, std::string(), -1, &reply, sizeof reply, LimitFor(0), false) &&
           reply.answered == 0;
}

namespace {

// What a reading request sends beside itself: a file's name, or a picture in memory as a sealed
// in-memory file the helper maps read-only. False when the input cannot cross at all.
bool InputFor(const char *path, intptr_t offset, uint32_t flags, std::string &name, int &fd)
{
    if (IsMemoryInput(flags)) {
        fd = offset > 0 && path ? MemoryFile(path, size_t(offset)) : -1;
        return fd >= 0;
    }
    name = path ? path : "";
    return name.size() <= kLongestText;
}

} // namespace

int32_t TDecoderClient::GetPictureInfo(uint32_t module, const char *path, intptr_t offset,
                                       uint32_t flags, SpiPictureInfo *info)
{
    FProbe = {};
    if (FAhead.InfoUnread && module < FModules.size() && FHelperIndex[module] == FAhead.Module &&
        flags == SPI_INPUT_FILE && offset == 0 && path && FAhead.Path == path) {
        FAhead.InfoUnread = false;
        if (info)
            *info = FAhead.Record;
        return FAhead.InfoResult;
    }
    FAnnouncedPixels = 0;
    if (module >= FModules.size() || KnownBad(path, flags))
        return SPI_READ_ERROR;
    if (FPid <= 0 && !Launch())
        return SPI_READ_ERROR;
    if (FHelperIndex[module] < 0)
        return SPI_READ_ERROR;
    TRequest request;
    request.operation = kGetPictureInfo;
    request.module = uint32_t(FHelperIndex[module]);
    request.offset = offset;
    request.flags = flags;
    std::string name;
    int fd = -1;
    if (!InputFor(path, offset, flags, name, fd))
        return SPI_READ_ERROR;
    request.pathLength = uint32_t(name.size());
    TReply reply;
    const bool answered = Exchange(&request, sizeof request, name, fd, &reply, sizeof reply, LimitFor(0), true);
    CloseDescriptor(fd);
    if (!answered)
        return SPI_READ_ERROR;
    if (info) {
        *info = {};
        info->left = reply.left;
        info->top = reply.top;
        info->width = reply.width;
        info->height = reply.height;
        info->x_density = reply.xDensity;
        info->y_density = reply.yDensity;
        info->colorDepth = reply.colorDepth;
    }
    if (reply.width > 0 && reply.height > 0)
        FAnnouncedPixels = uint64_t(reply.width) * uint64_t(reply.height);
    return reply.result;
}

int32_t TDecoderClient::GetPicture(uint32_t module, bool alpha, const char *path, intptr_t offset,
                                   uint32_t flags, SpiHandle *info, SpiHandle *bits)
{
    if (info)
        *info = nullptr;
    if (bits)
        *bits = nullptr;
    FProbe = {};
    const bool hasAlpha = module < FModules.size() && (FModules[module].Exports & kHasAlpha) != 0;
    if ((FAhead.PicturePending || FAhead.PictureReady) && !FAhead.InfoUnread && module < FModules.size() &&
        FHelperIndex[module] == FAhead.Module && alpha == hasAlpha && flags == SPI_INPUT_FILE &&
        offset == 0 && path && FAhead.Path == path) {
        if (FAhead.PictureReady) {
            const std::vector<uint8_t> ready = std::move(FAhead.Picture);
            FAhead = {};
            return TakePicture(ready.data(), info, bits);
        }
        TReply reply;
        const bool answered = TakeAhead(&reply, sizeof reply);
        FAhead = {};
        return answered ? TakePicture(&reply, info, bits) : SPI_READ_ERROR;
    }
    if (module >= FModules.size() || KnownBad(path, flags))
        return SPI_READ_ERROR;
    if (FPid <= 0 && !Launch())
        return SPI_READ_ERROR;
    if (FHelperIndex[module] < 0)
        return SPI_READ_ERROR;
    TRequest request;
    request.operation = alpha ? kGetPictureAlpha : kGetPicture;
    request.module = uint32_t(FHelperIndex[module]);
    request.offset = offset;
    request.flags = flags;
    std::string name;
    int fd = -1;
    if (!InputFor(path, offset, flags, name, fd))
        return SPI_READ_ERROR;
    request.pathLength = uint32_t(name.size());
    TReply reply;
    const bool answered = Exchange(&request, sizeof request, name, fd, &reply, sizeof reply,
                                   LimitFor(FAnnouncedPixels), true);
    CloseDescriptor(fd);
    if (!answered)
        return SPI_READ_ERROR;
    return TakePicture(&reply, info, bits);
}

int32_t TDecoderClient::TakePicture(const void *answer, SpiHandle *info, SpiHandle *bits)
{
    TReply reply;
    std::memcpy(&reply, answer, sizeof reply);
    if (reply.result != SPI_OK)
        return reply.result;

    // The helper is trusted no further than the arena reaches: every place it names must lie
    // inside what is mapped, behind room for a header, the pixels after the BITMAPINFO.
    if (reply.arenaSize > FArena.Mapped && !GrowSharedArena(FArena, reply.arenaSize, false))
        return SPI_NO_MEMORY;
    const auto inside = [this](const TBlockPlace &place) {
        return !place.present ||
               (place.offset >= kBlockAlignment && place.offset <= FArena.Mapped &&
                place.size <= FArena.Mapped - place.offset);
    };
    if (!inside(reply.info) || !inside(reply.bits) ||
        (reply.info.present && reply.bits.present &&
         reply.bits.offset < reply.info.offset + reply.info.size + kBlockAlignment))
        return SPI_INTERNAL_ERROR;
    // The BITMAPINFO is small and read several times, so the program keeps a copy of its own
    // that the helper cannot change while it is being read; the pixels are read where they lie.
    // The copy lies in memory this client keeps for the next picture, under a handle of the
    // program's own making, as the pixels' does: nothing is allocated for it, and taking it
    // needs no check of memory a module could have handed over.
    HGLOBAL infoBlock = nullptr;
    if (reply.info.present) {
        if (reply.info.size > SIZE_MAX - kBlockAlignment)
            return SPI_NO_MEMORY;
        FInfoCopy.resize(kBlockAlignment + reply.info.size);
        std::memcpy(FInfoCopy.data() + kBlockAlignment, FArena.Base + reply.info.offset, reply.info.size);
        infoBlock = GlobalBorrow(FInfoCopy.data() + kBlockAlignment, kBlockAlignment, reply.info.size);
    }
    HGLOBAL bitsBlock = nullptr;
    if (reply.bits.present)
        bitsBlock = GlobalBorrow(FArena.Base + reply.bits.offset, kBlockAlignment, reply.bits.size);
    if (info)
        *info = infoBlock;
    else
        GlobalFree(infoBlock);
    if (bits)
        *bits = bitsBlock;
    else
        GlobalFree(bitsBlock);
    return SPI_OK;
}

int32_t TDecoderClient::EncodePicture(uint32_t module, const SpiBitmapInfoHeader *info, const void *bits,
                                      size_t bitsSize, uint32_t flags, SpiHandle *file)
{
    if (file)
        *file = nullptr;
    FProbe = {};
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
    // A writer that dies fails the save; no file is to blame for it.
    const bool answered = Exchange(&request, sizeof request, std::string(), fd, &reply, sizeof reply,
                                   LimitFor(pixels), false);
    CloseDescriptor(fd);
    if (!answered)
        return SPI_INTERNAL_ERROR;
    reply.info = {};
    return TakePicture(&reply, nullptr, file);
}
