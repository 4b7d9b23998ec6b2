#include "image_loading/spi_plugin.h"

#include <algorithm>
#include <cstring>

#include "image_loading/decoder_client.h"
#include "image_loading/decoder_protocol.h"
#include "image_loading/module_reading.h"
#include "platform/dynamic_loader.h"
#include "platform/text.h"

namespace {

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
    const bool result = FEntries.Bind(FModule);
    IsSupported = FEntries.IsSupported;
    GetPictureInfo = FEntries.GetPictureInfo;
    GetPicture = FEntries.GetPicture;
    GetPictureAlpha = FEntries.GetPictureAlpha;
    GetFilePatterns = FEntries.GetFilePatterns;
    GetSaveFormat = FEntries.GetSaveFormat;
    EncodePicture = FEntries.EncodePicture;
    FMemoryInput = FEntries.MemoryInput;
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
    // Pictures are read through the client as a whole (TDecoderClient::Load); what is left to
    // call one by one is the lists, asked once when the helper loaded the module, and writing,
    // whose picture goes over as a sealed in-memory file and whose file comes back as a block.
    if ((exports & kHasSaveFormat) && (exports & kHasEncode)) {
        GetSaveFormat = std::function([decoder, index](char *buffer, int32_t size) {
            return SpiCopyPatterns(decoder->Modules().at(index).SaveFormat.c_str(), buffer, size);
        });
        EncodePicture = std::function([decoder, index](const SpiBitmapInfoHeader *info, const void *bits,
                                                       size_t size, uint32_t flags, SpiHandle *file) {
            return decoder->EncodePicture(index, info, bits, size, flags, file);
        });
    }
    if (exports & kHasPatterns)
        GetFilePatterns = std::function([decoder, index](char *buffer, int32_t size) {
            return SpiCopyPatterns(decoder->Modules().at(index).Patterns.c_str(), buffer, size);
        });
}

std::vector<std::string> TSpi_plugin::FilePatterns() const
{
    if (!GetFilePatterns)
        return {};
    return UsablePatterns(AskModuleList(GetFilePatterns));
}

std::optional<TSaveFormat> TSpi_plugin::SaveFormat() const
{
    if (!GetSaveFormat || !EncodePicture)
        return std::nullopt;
    const std::string answer = AskModuleList(GetSaveFormat);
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
