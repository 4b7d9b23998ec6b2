/*
 * Reads and writes integers, splits separated lists and takes paths apart by scanning bytes, with
 * no locale involved. TryStrToInt reads the hexadecimal forms as a raw 32-bit pattern and decimals
 * against signed 32-bit limits; StrToInt hands any text it rejects to RaiseConvertError.
 */
#include "platform/text.h"

#include "platform/errors.h"

namespace {

// Any byte that is not a hexadecimal digit gives -1, which the caller takes as a rejection of the
// whole text.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<int32_t> TryStrToInt(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    std::string_view rest = text.substr(i);

    // The hexadecimal prefixes take no sign, and "0x" must be tried before a plain decimal
    // so that "0x10" is not read as a 0 followed by junk.
    size_t prefix = 0;
    if (rest.starts_with("0x") || rest.starts_with("0X"))
        prefix = 2;
    else if (rest.starts_with('$') || rest.starts_with('x') || rest.starts_with('X'))
        prefix = 1;
    if (prefix) {
        std::string_view digits = rest.substr(prefix);
        if (digits.empty())
            return std::nullopt;
        uint64_t value = 0;
        for (char c : digits) {
            int d = HexDigit(c);
            if (d < 0)
                return std::nullopt;
            value = value * 16 + static_cast<uint64_t>(d);
            // Checking after each digit keeps value under 2^36, so the next multiply cannot
            // overflow; "FFFFFFFF" passes and comes out as -1 through the cast below.
            if (value > 0xFFFFFFFFu)
                return std::nullopt;
        }
        return static_cast<int32_t>(static_cast<uint32_t>(value));
    }

    bool negative = false;
    // The sign must come right after the leading spaces, so "- 5" is rejected.
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty())
        return std::nullopt;
    // A negative limit one larger lets "-2147483648" through: 2147483648 is negated in 64 bits and
    // then fits int32 exactly.
    const uint64_t limit = negative ? 2147483648u : 2147483647u;
    uint64_t value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > limit)
            return std::nullopt;
    }
    return negative ? static_cast<int32_t>(-static_cast<int64_t>(value)) : static_cast<int32_t>(value);
}

int32_t StrToInt(std::string_view text)
{
    if (auto value = TryStrToInt(text))
        return *value;
    RaiseConvertError(text);
}

std::string IntToStr(int64_t value) { return std::to_string(value); }

std::string ExtractFilePath(std::string_view path)
{
    size_t slash = path.rfind('/');
    // The slash is kept, so "/a/b.txt" gives "/a/" and "b.txt" gives "".
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string ExtractFileExt(std::string_view path)
{
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a folder name, so "x.d/file" gives "".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    return std::string(path.substr(dot));
}

char UpperCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperCase(std::string_view text)
{
    std::string result(text);
    for (char &c : result)
        c = UpperCase(c);
    return result;
}

std::vector<std::string_view> SplitList(std::string_view list, char separator)
{
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // The "<=" lets the loop reach the piece after the last separator; for "a;;b" start moves 0,
    // 2, 3, 5 and only "a" and "b" are kept.
    while (start <= list.size()) {
        size_t end = list.find(separator, start);
        if (end == std::string_view::npos)
            end = list.size();
        if (end > start)
            pieces.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}
