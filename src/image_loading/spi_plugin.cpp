#include "image_loading/spi_plugin.h"

#include <algorithm>
#include <cstring>

#include "image_loading/decoder_client.h"
#include "image_loading/decoder_protocol.h"
#include "platform/text.h"

namespace {

template <typename Proc>
void Bind(HMODULE module, const char *name, TSpiEntry<Proc> &entry)
{
    entry = reinterpret_cast<Proc>(GetProcAddress(module, name));
}

// Asks a list export (GetFilePatterns or GetSaveFormat) for its whole answer. The module says
// how long its list is, so one retry with a buffer of that size gets all of it; a list longer
// than any sensible one is cut rather than trusted.
std::string AskForList(const std::function<int32_t(char *buffer, int32_t size)> &ask)
{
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

// The patterns of a ";"-separated list that a file list or a dialog filter can hold: those
// that are empty or have spaces, "/" or parentheses are left out.
std::vector<std::string> UsablePatterns(std::string_view list)
{
    std::vector<std::string> patterns;
    for (std::string_view pattern : SplitList(list, ';')) {
        const bool usable = std::none_of(pattern.begin(), pattern.end(), [](unsigned char c) {
            return c <= ' ' || c == '/' || c == '(' || c == ')' || c == 0x7F;
        });
        if (usable)
            patterns.emplace_back(pattern);
    }
    return patterns;
}

} // namespace

TSpi_plugin::TSpi_plugin() = default;

TSpi_plugin::~TSpi_plugin()
{
    if (FModule)
        FreeLibrary(FModule);
}

bool TSpi_plugin::Load(const char *path)
{
    FModule = LoadLibraryA(path);
    if (!FModule)
        return false;

    Bind(FModule, "IsSupported", IsSupported);
    Bind(FModule, "GetPictureInfo", GetPictureInfo);
    Bind(FModule, "GetPicture", GetPicture);
    Bind(FModule, "GetFilePatterns", GetFilePatterns);
    Bind(FModule, "GetPictureAlpha", GetPictureAlpha);
    Bind(FModule, "GetSaveFormat", GetSaveFormat);
    Bind(FModule, "EncodePicture", EncodePicture);
    if (!GetSaveFormat || !EncodePicture)
        GetSaveFormat = nullptr, EncodePicture = nullptr;
    const auto features = reinterpret_cast<SpiGetModuleFeaturesProc>(GetProcAddress(FModule, "GetModuleFeatures"));
    FMemoryInput = features && (features() & SPI_FEATURE_MEMORY_INPUT) != 0;

    // Decoding always asks for the picture information before the picture, so a module without
    // GetPictureInfo could accept files that it can never deliver.
    const bool result = IsSupported && GetPictureInfo && GetPicture;
    if (!result)
        FLastError = GetLastError();
    return result;
}

void TSpi_plugin::Attach(TDecoderClient &client, uint32_t index)
{
    using namespace decoder_protocol;
    TDecoderClient *decoder = &client;
    const uint32_t exports = client.Modules().at(index).Exports;
    FMemoryInput = (exports & kHasMemoryInput) != 0;
    IsSupported = std::function([decoder, index](const char *path, intptr_t fd) {
        return decoder->IsSupported(index, path, fd);
    });
    GetPictureInfo = std::function([decoder, index](const char *path, intptr_t offset, uint32_t flags,
                                                    SpiPictureInfo *info) {
        return decoder->GetPictureInfo(index, path, offset, flags, info);
    });
    const auto picture = [decoder, index](bool alpha) {
        return std::function([decoder, index, alpha](const char *path, intptr_t offset, uint32_t flags,
                                                     SpiHandle *info, SpiHandle *bits,
                                                     SpiProgressCallback, intptr_t) {
            return decoder->GetPicture(index, alpha, path, offset, flags, info, bits);
        });
    };
    GetPicture = picture(false);
    if (exports & kHasAlpha)
        GetPictureAlpha = picture(true);
    // Writing crosses like reading: the picture goes over as a sealed in-memory file, the
    // encoded file comes back through the arena.
    if ((exports & kHasSaveFormat) && (exports & kHasEncode)) {
        GetSaveFormat = std::function([decoder, index](char *buffer, int32_t size) {
            return SpiCopyPatterns(decoder->Modules().at(index).SaveFormat.c_str(), buffer, size);
        });
        EncodePicture = std::function([decoder, index](const SpiBitmapInfoHeader *info, const void *bits,
                                                       size_t size, uint32_t flags, SpiHandle *file) {
            return decoder->EncodePicture(index, info, bits, size, flags, file);
        });
    }
    // The list was asked for once, when the helper loaded the module.
    if (exports & kHasPatterns)
        GetFilePatterns = std::function([decoder, index](char *buffer, int32_t size) {
            return SpiCopyPatterns(decoder->Modules().at(index).Patterns.c_str(), buffer, size);
        });
}

std::vector<std::string> TSpi_plugin::FilePatterns() const
{
    if (!GetFilePatterns)
        return {};
    return UsablePatterns(AskForList(GetFilePatterns));
}

std::optional<TSaveFormat> TSpi_plugin::SaveFormat() const
{
    if (!GetSaveFormat || !EncodePicture)
        return std::nullopt;
    const std::string answer = AskForList(GetSaveFormat);
    const size_t bar = answer.find('|');
    if (bar == std::string::npos)
        return std::nullopt;
    TSaveFormat format;
    format.Name = answer.substr(0, bar);
    // The name stands in a filter as "Name (*.a *.b)", where Qt takes the parentheses as the
    // patterns' bounds; a name that would break that, or shows nothing, names no kind.
    const bool nameUsable =
        std::any_of(format.Name.begin(), format.Name.end(), [](unsigned char c) { return c > ' '; }) &&
        std::none_of(format.Name.begin(), format.Name.end(),
                     [](unsigned char c) { return c < ' ' || c == '(' || c == ')' || c == 0x7F; });
    if (!nameUsable)
        return std::nullopt;
    format.Patterns = UsablePatterns(std::string_view(answer).substr(bar + 1));
    if (format.Patterns.empty())
        return std::nullopt;
    return format;
}
