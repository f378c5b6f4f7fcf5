/*
 * Checks paths and names that come from outside, one component at a time. classify_path_component
 * is the single test; normalized_relative_path_from_path walks a path, drops empty and "."
 * components, stops at the first ".." or control character, and joins the rest.
 * normalized_relative_path adds the offending text to some errors, while sanitize_payload_name and
 * is_payload_name apply the directory-name rules.
 */
#include "payload/path_rules.h"

#include "core/text.h"

namespace brx::payload {

namespace {

    // normalized_relative_path compares errors against these texts to pick the ones that get the
    // path appended.
    constexpr std::string_view kNotRelative = "Payload path must be relative";
    constexpr std::string_view kDotDot = "Payload path may not contain '..'";
    constexpr std::string_view kEmpty = "Payload path may not be empty";
    constexpr std::string_view kControl = "Payload path may not contain control characters";

    // ASCII only; decoded characters above U+007F always fail.
    bool is_name_char(char32_t c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '-' || c == '.' || c == '_';
    }

} // namespace

PathComponent classify_path_component(std::string_view component)
{
    // Bytes are tested singly; bytes of a multi-byte UTF-8 sequence are all 0x80 or above and
    // pass.
    for (const char c : component) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return PathComponent::ControlCharacter;
    }
    if (component.empty() || component == ".")
        return PathComponent::Nothing;
    if (component == "..")
        return PathComponent::Parent;
    return PathComponent::Name;
}

std::string path_text_for_error(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

Result<std::filesystem::path> normalized_relative_path_from_path(const std::filesystem::path& path)
{
    if (path.is_absolute() || path.has_root_path())
        return fail(std::string(kNotRelative));
    std::filesystem::path out;
    for (const auto& component : path) {
        // Example: "a/./b/" yields "a", ".", "b" and "", so the result is "a/b".
        switch (classify_path_component(component.native())) {
        case PathComponent::Nothing:
            continue;
        case PathComponent::Parent:
            return fail(std::string(kDotDot));
        case PathComponent::ControlCharacter:
            return fail(std::string(kControl) + ": " + path_text_for_error(path.native()));
        case PathComponent::Name:
            out /= component;
            break;
        }
    }
    // Example: "" or "./." leaves nothing after the drops.
    if (out.empty())
        return fail(std::string(kEmpty));
    return out;
}

Result<std::filesystem::path> normalized_relative_path(std::string_view text)
{
    auto result = normalized_relative_path_from_path(std::filesystem::path(std::string(text)));
    // The control-character error names the path already, in a form that shows every byte.
    if (!result && result.error() != kEmpty && !result.error().starts_with(kControl))
        return fail(result.error() + ": " + std::string(text));
    return result;
}

std::string sanitize_payload_name(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The loop ends only because decode_utf8_at moves pos forward; one "_" stands for each
        // decoded character, not for each byte.
        const char32_t c = decode_utf8_at(text, pos);
        out.push_back(is_name_char(c) ? static_cast<char>(c) : '_');
    }
    return out;
}

bool is_payload_name(std::string_view name)
{
    // Examples: "a/b", ".", "" and "a\n" are refused; "v1.2" passes.
    return name.find('/') == std::string_view::npos
        && classify_path_component(name) == PathComponent::Name;
}

} // namespace brx::payload
