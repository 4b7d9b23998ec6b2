// The program's side of ketto-decoder, the helper process that runs the image plug-ins.
//
// The client starts the helper, learns from it which modules it loaded, and has each picture
// read there with one request and one reply over their socket. It watches every call: a helper that
// dies (a crash, an abort, an exit in a module) or that runs past the call's time limit is
// ended and reaped, the call fails as a failed load would, and the next call starts a fresh
// helper. A file whose call ended a helper fails at once from then on, until the file changes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "api/ketto_spi.h"
#include "image_loading/decoder_protocol.h"
#include "image_loading/module_reading.h"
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

    // What the helper answered for one picture: how far the read got, with the accepting
    // module's index in Modules(), and with SPI_OK the picture's BITMAPINFO in a copy this client
    // keeps, where the helper cannot change it while it is read, and its pixels where they lie in
    // the shared arena; both valid until the next call of this client.
    struct TAnswer : TReadProgress {
        const uint8_t *Info = nullptr;
        size_t InfoSize = 0;
        uint8_t *Bits = nullptr;
        size_t BitsSize = 0;
    };
    // Reads a picture through the modules in the helper: the file path names, open at fd, or,
    // with an empty path, the picture in bytes. False when the helper could not be reached or
    // did not live through the read, and for a file whose read ended a helper before and that
    // has not changed since; GetLastError then says EIO.
    bool Load(const std::string &path, int fd, std::span<const uint8_t> bytes, TAnswer &answer);

    // EncodePicture in the helper, with the plug-in interface's arguments and results, for the
    // module at index of Modules(); the file block handed back is the caller's to free.
    int32_t EncodePicture(uint32_t module, const SpiBitmapInfoHeader *info, const void *bits,
                          size_t bitsSize, uint32_t flags, SpiHandle *file);

    // One request that asks the helper for nothing and is answered at once: what any call
    // through the helper costs beyond the module's own work, which the benchmarks compare with.
    bool RoundTrip();

    // Sets the time any call may take (KETTO_DECODER_TIME_LIMIT_MS's), so that a test can cut a
    // hang off quickly and then give the loads after it the time a busy machine needs.
    void SetBaseTimeLimit(int ms) { FBaseMs = std::max(1, ms); }

    // The helper now running, or -1; and how many helpers were started so far.
    int HelperPid() const { return FPid; }
    int Starts() const { return FStarts; }

private:
    bool Launch();
    void Stop();
    // Sends the request with the path after it and fd beside it, and waits up to limitMs for the
    // reply; false, with the helper ended and the blamed file remembered, when none comes.
    bool Exchange(const void *request, size_t size, const std::string &path, int fd, void *reply,
                  size_t replySize, int limitMs, const std::string &blamed);
    // Waits for the helper's next reply; false, with the helper ended and the file remembered,
    // when it does not come.
    bool Await(void *reply, size_t replySize, int limitMs, const std::string &blamed);
    void Lost(const std::string &blamed);
    // Finds the place of a block the reply names in the mapped arena; false when the reply
    // names a place outside it.
    bool Place(const decoder_protocol::TBlockPlace &place, uint8_t *&bytes, size_t &size);
    bool KnownBad(const std::string &path);
    void RememberBad(const std::string &path);
    int LimitFor(uint64_t pixels) const;

    std::string FHelper, FFolder;
    std::vector<TModule> FModules;
    // The helper's index of each of FModules in the helper now running, or -1 when it is not
    // among the modules it loaded.
    std::vector<int64_t> FHelperIndex;
    std::vector<std::string> FLeftOut;
    TSharedArena FArena;
    // The last picture's BITMAPINFO.
    std::vector<uint8_t> FInfoCopy;
    int FPid = -1;
    int FSocket = -1;
    // The time limit FSocket holds for receiving, or -1 when not known.
    int FSocketLimitMs = -1;
    // The one processor the helper is kept to, or -1 (see TProcessorShare).
    int FHelperProcessor = -1;
    int FStarts = 0;
    // Every call may take FBaseMs, and a picture FPerMegapixelMs more for each million pixels
    // its information record announced. KETTO_DECODER_TIME_LIMIT_MS in the environment sets
    // FBaseMs, for tests of a module that hangs.
    int FBaseMs = 10000;
    int FPerMegapixelMs = 1000;
    struct TBadFile {
        std::string Path;
        TFileIdentity Identity;
    };
    std::vector<TBadFile> FBadFiles;
};
