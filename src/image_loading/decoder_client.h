// The program's side of ketto-decoder, the helper process that runs the image plug-ins.
//
// The client starts the helper, learns from it which modules it loaded, and makes each plug-in
// call as one request and one reply over their socket. It watches every call: a helper that
// dies (a crash, an abort, an exit in a module) or that runs past the call's time limit is
// ended and reaped, the call fails as a failed load would, and the next call starts a fresh
// helper. A file whose call ended a helper fails at once from then on, until the file changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/ketto_spi.h"
#include "platform/decoder_process.h"
#include "platform/file_identity.h"

class TDecoderClient {
public:
    struct TModule {
        std::string Name;
        uint32_t Exports = 0; // decoder_protocol::TExports bits
        std::string Patterns;
        std::string SaveFormat;
    };

    TDecoderClient();
    ~TDecoderClient();
    TDecoderClient(const TDecoderClient &) = delete;
    TDecoderClient &operator=(const TDecoderClient &) = delete;

    // Starts the helper program for the modules in folder. False only when it cannot be started
    // at all (missing, not executable, no memory to share with it); GetLastError then says why.
    bool Start(const std::string &helper, const std::string &folder);
    // The usable modules of the first start, in the order the helper found them.
    const std::vector<TModule> &Modules() const { return FModules; }

    // The plug-in calls, for the module at index of Modules(), with the plug-in interface's
    // arguments and results. A call the helper did not live through gives what a module that
    // could not read the file gives: 0 from IsSupported, SPI_READ_ERROR from the others.
    int32_t IsSupported(uint32_t module, const char *path, intptr_t fd);
    int32_t GetPictureInfo(uint32_t module, const char *path, intptr_t offset, uint32_t flags,
                           SpiPictureInfo *info);
    // The blocks handed back are the program's own handles (see GlobalBorrow), valid until the
    // next call of this client: the BITMAPINFO over a copy this client keeps, the pixels over
    // the shared arena.
    int32_t GetPicture(uint32_t module, bool alpha, const char *path, intptr_t offset,
                       uint32_t flags, SpiHandle *info, SpiHandle *bits);

    // EncodePicture in the helper; the file block handed back is a handle over the shared
    // arena, valid until the next call of this client.
    int32_t EncodePicture(uint32_t module, const SpiBitmapInfoHeader *info, const void *bits,
                          size_t bitsSize, uint32_t flags, SpiHandle *file);

    // One request that asks the helper for nothing and is answered at once: what any call
    // through the helper costs beyond the module's own work, which the benchmarks compare with.
    bool RoundTrip();

    // Time limits: every call may take baseMs, and a picture perMegapixelMs more for each
    // million pixels its information record announced. KETTO_DECODER_TIME_LIMIT_MS in the
    // environment sets baseMs, for tests of a module that hangs.
    void SetTimeLimits(int baseMs, int perMegapixelMs);

    // The helper now running, or -1; and how many helpers were started so far.
    int HelperPid() const { return FPid; }
    int Starts() const { return FStarts; }

private:
    bool Launch();
    void Stop();
    bool Exchange(const void *request, size_t size, const std::string &path, int fd, void *reply,
                  size_t replySize, int limitMs, bool blame);
    // Waits for a reply the helper sends without being asked again; false, with the helper
    // ended and the file remembered, when it does not come.
    bool Await(void *reply, size_t replySize, int limitMs, const std::string &blamed);
    void Lost(const std::string &blamed);
    // Takes (or, with discard, drops) the picture the helper decoded ahead of being asked.
    bool TakeAhead(void *reply, size_t replySize);
    int32_t TakePicture(const void *reply, SpiHandle *info, SpiHandle *bits);
    bool KnownBad(const char *path, uint32_t flags);
    void RememberBad(const std::string &path);
    int LimitFor(uint64_t pixels) const;

    std::string FHelper, FFolder;
    std::vector<TModule> FModules;
    // The helper's index of each of FModules in the helper now running, or -1 when it is not
    // among the modules it loaded.
    std::vector<int64_t> FHelperIndex;
    std::vector<std::string> FLeftOut;
    TSharedArena FArena;
    // The last picture's BITMAPINFO, behind room for a block header.
    std::vector<uint8_t> FInfoCopy;
    int FPid = -1;
    int FSocket = -1;
    // The time limit FSocket holds for receiving, or -1 when not known.
    int FSocketLimitMs = -1;
    // The one processor the helper is kept to, or -1 (see TProcessorShare).
    int FHelperProcessor = -1;
    int FStarts = 0;
    int FBaseMs = 10000;
    int FPerMegapixelMs = 1000;
    uint64_t FAnnouncedPixels = 0;
    // The answers of the last IsSupported search, for the modules after the one asked: the
    // loader asks them one by one, and the helper already asked them in the same order.
    struct TProbe {
        std::string Path;
        intptr_t Fd = -1;
        int64_t First = 0;     // helper index of the first answer
        int64_t LastAsked = 0; // helper index of the module last answered from here
        std::vector<int32_t> Answers;
    } FProbe;
    // What the helper answered ahead for the file whose module it found last.
    struct TAhead {
        std::string Path;
        int64_t Module = -1; // helper index
        bool InfoUnread = false;
        bool PicturePending = false;
        bool PictureReady = false;
        std::vector<uint8_t> Picture; // the TReply that holds it, when ready
        int32_t InfoResult = 0;
        SpiPictureInfo Record{};
    } FAhead;
    struct TBadFile {
        std::string Path;
        TFileIdentity Identity;
    };
    std::vector<TBadFile> FBadFiles;
};
