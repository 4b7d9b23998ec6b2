#include "image_loading/module_reading.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "api/ketto_limits.h"
#include "platform/decoder_process.h"
#include "platform/dynamic_loader.h"
#include "platform/memory_blocks.h"

namespace {

template <typename Proc>
void BindExport(HMODULE module, const char *name, Proc &entry)
{
    entry = reinterpret_cast<Proc>(GetProcAddress(module, name));
}

// Frees a block the module handed over, when it is one; anything else is left untouched.
void FreeHandedOver(HGLOBAL block)
{
    if (AdoptBlock(block))
        GlobalFree(block);
}

// A named file's first bytes are read once for a search whose every module can be asked about
// them in memory; a stamp's file is usually smaller than this, so the same read also holds
// what its module decodes.
constexpr size_t kStartBytes = size_t(256) << 10;

} // namespace

bool TModuleEntries::Bind(HMODULE module)
{
    BindExport(module, "IsSupported", IsSupported);
    BindExport(module, "GetPictureInfo", GetPictureInfo);
    BindExport(module, "GetPicture", GetPicture);
    BindExport(module, "GetPictureAlpha", GetPictureAlpha);
    BindExport(module, "GetFilePatterns", GetFilePatterns);
    BindExport(module, "GetSaveFormat", GetSaveFormat);
    BindExport(module, "EncodePicture", EncodePicture);
    if (!GetSaveFormat || !EncodePicture)
        GetSaveFormat = nullptr, EncodePicture = nullptr;
    SpiGetModuleFeaturesProc features = nullptr;
    BindExport(module, "GetModuleFeatures", features);
    MemoryInput = features && (features() & SPI_FEATURE_MEMORY_INPUT) != 0;
    IsSupportedBytes = nullptr;
    if (MemoryInput)
        BindExport(module, "IsSupportedBytes", IsSupportedBytes);
    return IsSupported && GetPictureInfo && GetPicture;
}

std::string AskModuleList(const std::function<int32_t(char *buffer, int32_t size)> &ask)
{
    if (!ask)
        return {};
    constexpr int32_t kLongest = 1 << 16;
    std::string list(256, '\0');
    int32_t length = ask(list.data(), int32_t(list.size()));
    if (length >= int32_t(list.size())) {
        list.assign(size_t(std::min(length, kLongest)) + 1, '\0');
        length = ask(list.data(), int32_t(list.size()));
    }
    if (length <= 0)
        return {};
    // Whatever the module wrote, only the bytes before the buffer's first zero count.
    list.resize(std::min(std::strlen(list.c_str()), list.size()));
    return list;
}

TModuleRead ReadThroughModules(const std::vector<const TModuleEntries *> &modules, const TModuleInput &input,
                               TFileBytes &fileBytes,
                               const std::function<void(const SpiPictureInfo &record)> &beforePicture)
{
    TModuleRead read;
    // Input that cannot be opened cannot be read by anyone, so no module is asked.
    if (input.Fd < 0 || modules.empty())
        return read;
    const char *path = input.Path ? input.Path : "";
    const bool named = *path != '\0';

    // One descriptor serves every module, each handed it at its start: opening the file afresh
    // for each would cost more than most of them spend looking at it.
    const bool inMemory = named && std::all_of(modules.begin(), modules.end(),
                                               [](const TModuleEntries *m) { return m->IsSupportedBytes; });
    const bool started = inMemory && fileBytes.ReadStart(input.Fd, kStartBytes);
    for (size_t next = 0; next < modules.size() && read.Taker < 0; ++next) {
        if (!started && next > 0 && _llseek(input.Fd, 0, FILE_BEGIN) != 0)
            break;
        const int32_t answer = started ? modules[next]->IsSupportedBytes(path, fileBytes.Data(), fileBytes.Size())
                                       : modules[next]->IsSupported(path, input.Fd);
        if (answer != 0)
            read.Taker = int(next);
    }
    if (read.Taker < 0)
        return read;
    const TModuleEntries &taker = *modules[size_t(read.Taker)];

    // The reading calls get the file by name, or the picture in memory.
    const char *source = path;
    intptr_t offset = 0;
    uint32_t flags = SPI_INPUT_FILE;
    if (!named) {
        source = reinterpret_cast<const char *>(input.Bytes);
        offset = static_cast<intptr_t>(input.Size);
        flags = SPI_INPUT_MEMORY;
        if (!input.Bytes) {
            read.Result = SPI_READ_ERROR;
            return read;
        }
    } else if (taker.MemoryInput) {
        // Both calls get the same bytes, so a file that changes meanwhile cannot give a record
        // of one picture and the pixels of another.
        const TFileBytes::TResult got = started && fileBytes.Whole()
                                            ? TFileBytes::Read
                                            : fileBytes.ReadFrom(input.Fd, MostFileBytesInMemory(), started);
        if (got != TFileBytes::Read) {
            read.Result = got == TFileBytes::TooLarge ? SPI_NO_MEMORY : SPI_READ_ERROR;
            read.Error = GetLastError();
            return read;
        }
        source = reinterpret_cast<const char *>(fileBytes.Data());
        offset = static_cast<intptr_t>(fileBytes.Size());
        flags = SPI_INPUT_MEMORY;
    }

    SpiPictureInfo record{};
    read.Result = taker.GetPictureInfo(source, offset, flags, &record);
    // The text information is never read; a module that failed may still have made it.
    FreeHandedOver(record.hInfo);
    record.hInfo = nullptr;
    if (read.Result != SPI_OK)
        return read;
    read.InfoRead = true;
    read.Record = record;
    // The record's size is checked before the picture is asked for, so that a lying module
    // cannot make anyone allocate beyond the program's limits.
    if (!KettoSizeAllowed(record.width, record.height)) {
        read.Result = SPI_NO_MEMORY;
        return read;
    }
    if (beforePicture)
        beforePicture(record);

    // A module that can hand over transparency is asked for it; only its answer is read for
    // alpha, since the fourth byte of a 32-bit picture from GetPicture is to be ignored.
    read.Alpha = taker.GetPictureAlpha != nullptr;
    HGLOBAL info = nullptr, bits = nullptr;
    read.Result = read.Alpha ? taker.GetPictureAlpha(source, offset, flags, &info, &bits, nullptr, 0)
                             : taker.GetPicture(source, offset, flags, &info, &bits, nullptr, 0);
    // Only what is taken as a block is ever freed: a handle that is no block of the module's,
    // or the same block handed over twice, is left as it is and fails the read.
    const bool infoTaken = AdoptBlock(info);
    const bool bitsTaken = AdoptBlock(bits);
    if (read.Result == SPI_OK && infoTaken && bitsTaken) {
        read.Info = info;
        read.Bits = bits;
        return read;
    }
    if (infoTaken)
        GlobalFree(info);
    if (bitsTaken)
        GlobalFree(bits);
    if (read.Result == SPI_OK) {
        read.Result = SPI_MEMORY_ERROR;
        read.Error = EINVAL;
    }
    return read;
}
