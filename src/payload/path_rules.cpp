#include "payload/path_rules.h"

#include "core/text.h"

namespace brx::payload {

namespace {

    constexpr std::string_view kNotRelative = "Payload path must be relative";
    constexpr std::string_view kDotDot = "Payload path may not contain '..'";
    constexpr std::string_view kEmpty = "Payload path may not be empty";

    bool is_name_char(char32_t c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '-' || c == '.' || c == '_';
    }

} // namespace

Result<std::filesystem::path> normalized_relative_path_from_path(const std::filesystem::path& path)
{
    if (path.is_absolute() || path.has_root_path())
        return fail(std::string(kNotRelative));
    std::filesystem::path out;
    for (const auto& component : path) {
        const auto& text = component.native();
        // "a//b" and a trailing "/" yield empty components; like ".", they name nothing.
        if (text.empty() || text == ".")
            continue;
        if (text == "..")
            return fail(std::string(kDotDot));
        out /= component;
    }
    if (out.empty())
        return fail(std::string(kEmpty));
    return out;
}

Result<std::filesystem::path> normalized_relative_path(std::string_view text)
{
    auto result = normalized_relative_path_from_path(std::filesystem::path(std::string(text)));
    if (!result && result.error() != kEmpty)
        return fail(result.error() + ": " + std::string(text));
    return result;
}

std::string sanitize_payload_name(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = decode_utf8_at(text, pos);
        out.push_back(is_name_char(c) ? static_cast<char>(c) : '_');
    }
    return out;
}

bool is_payload_name(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

} // namespace brx::payload
