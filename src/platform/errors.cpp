/*
 * Builds each platform exception's text from the shared message table and throws it. FormatMessage
 * fills in only the first "%s", so a format without one comes back unchanged.
 */
#include "platform/errors.h"

std::string FormatMessage(std::string_view format, std::string_view argument)
{
    std::string result(format);
    // For example, "Cannot open %s" with "a.png" gives "Cannot open a.png".
    if (auto at = result.find("%s"); at != std::string::npos)
        result.replace(at, 2, argument);
    return result;
}

void RaiseConvertError(std::string_view text)
{
    throw EConvertError(FormatMessage(Msg::InvalidInteger, text));
}
void RaiseListIndexError() { throw EListError(Msg::ListIndexError); }
void RaiseFOpenError(std::string_view fileName)
{
    throw EFOpenError(FormatMessage(Msg::FOpenError, fileName));
}
void RaiseReadError() { throw EReadError(Msg::ReadError); }
void RaiseInvalidBitmap() { throw EInvalidGraphic(Msg::InvalidBitmap); }
void RaiseFCreateError(std::string_view fileName)
{
    throw EFCreateError(FormatMessage(Msg::FCreateError, fileName));
}
void RaiseWriteError() { throw EWriteError(Msg::WriteError); }
void RaiseWriteError(std::string_view fileFate, std::string_view fileName)
{
    // The fate line follows the general write error after a line break, with the file's name put
    // into it.
    throw EWriteError(std::string(Msg::WriteError) + "\n" + FormatMessage(fileFate, fileName));
}
void RaiseOutOfResources() { throw EOutOfResources(Msg::OutOfResources); }
