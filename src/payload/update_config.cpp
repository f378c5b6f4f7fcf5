#include "payload/update_config.h"

#include "core/text.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string_view>
#include <vector>

#ifndef BRX_RUNTIME_UPDATE_ORIGIN
#define BRX_RUNTIME_UPDATE_ORIGIN "https://updates.brivanta.com"
#endif
#ifndef BRX_RUNTIME_UPDATE_PUBLIC_KEY
#define BRX_RUNTIME_UPDATE_PUBLIC_KEY "MCowBQYDK2VwAyEAKAfZA4uzC7SUCBC7V/JSRWoTIGiNgPekClo2F3Bww9I="
#endif

namespace brx::payload {

namespace {

    // The manifest's file below a base's platform folder.
    constexpr std::string_view kManifestFileName = "payload-manifest.json";

    // "." or ".." with at least one of its dots written as "%2e".
    bool is_escaped_dot_segment(std::string_view segment)
    {
        int dots = 0;
        bool escaped = false;
        while (!segment.empty()) {
            if (segment.front() == '.') {
                segment.remove_prefix(1);
            } else if (segment.size() >= 3 && segment[0] == '%' && segment[1] == '2'
                && (segment[2] == 'e' || segment[2] == 'E')) {
                segment.remove_prefix(3);
                escaped = true;
            } else {
                return false;
            }
            ++dots;
        }
        return escaped && dots <= 2;
    }

    // A variable whose value is not valid UTF-8 counts as unset, like one that is missing.
    std::optional<std::string> env_text(const char* name)
    {
        const char* value = std::getenv(name);
        if (!value)
            return std::nullopt;
        std::string text(value);
        if (!is_valid_utf8(text))
            return std::nullopt;
        return text;
    }

    // An optional "+", then ASCII digits only, fitting in 64 bits.
    std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text)
    {
        if (!text.empty() && text.front() == '+')
            text.remove_prefix(1);
        if (text.empty())
            return std::nullopt;
        std::uint64_t value = 0;
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        for (const char c : text) {
            if (c < '0' || c > '9')
                return std::nullopt;
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (value > (kMax - digit) / 10)
                return std::nullopt;
            value = value * 10 + digit;
        }
        return value;
    }

} // namespace

std::string builtin_runtime_update_base_url()
{
    return std::string(BRX_RUNTIME_UPDATE_ORIGIN) + "/runtime/"
        + std::string(kRuntimeUpdateChannel);
}

std::string builtin_runtime_update_public_key()
{
    return BRX_RUNTIME_UPDATE_PUBLIC_KEY;
}

std::optional<std::string> channel_named_by(std::string_view manifest_url)
{
    // The path: after "scheme://authority", which ends at the first "/", "?" or "#", and before a
    // query or fragment.
    std::string_view path = manifest_url;
    if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
        path.remove_prefix(scheme + 3);
        const auto end = path.find_first_of("/?#");
        path = end == std::string_view::npos || path[end] != '/' ? std::string_view()
                                                                 : path.substr(end);
    }
    path = path.substr(0, path.find_first_of("?#"));
    // The segments of the path curl requests: it resolves "." and ".." before sending, so
    // ".../runtime/./linux-x64/..." asks for the base ".../runtime". An empty segment counts while
    // they are resolved ("a//.." is "a/"), as it does for curl, and is dropped after. A dot segment
    // written with escapes ("%2e") is sent as it is, and a server may resolve it or not, so a path
    // holding one names no channel.
    std::vector<std::string_view> resolved;
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view segment = path.substr(at, end - at);
        at = end + 1;
        if (segment == ".")
            continue;
        if (segment == "..") {
            if (!resolved.empty())
                resolved.pop_back();
            continue;
        }
        if (is_escaped_dot_segment(segment))
            return std::nullopt;
        resolved.push_back(segment);
    }
    std::vector<std::string_view> segments;
    std::copy_if(resolved.begin(), resolved.end(), std::back_inserter(segments),
        [](std::string_view segment) { return !segment.empty(); });
    // Only a path that ends as a channel's base with the platform's manifest below it names a
    // channel. A base that ends in "runtime" itself, or a full URL of any other shape, names none,
    // even where a segment follows "runtime": reading the platform folder or a version folder as a
    // channel would refuse every manifest the deployment serves. Where a path could be read either
    // way ("runtime/runtime/linux-x64/..." may be the base ".../runtime" below a "runtime" folder),
    // it names none for the same reason.
    const std::size_t n = segments.size();
    if (n < 4 || segments[n - 4] != "runtime" || segments[n - 2] != platform::kManifestFolder
        || segments[n - 1] != kManifestFileName)
        return std::nullopt;
    const std::string_view channel = segments[n - 3];
    if (channel == platform::kManifestFolder || channel == "runtime")
        return std::nullopt;
    return std::string(channel);
}

std::optional<RuntimeUpdateOrigin> resolve_runtime_update_origin()
{
    if (auto full = env_text(kManifestUrlVar)) {
        const std::string_view trimmed = trim_whitespace(*full);
        if (!trimmed.empty())
            return RuntimeUpdateOrigin { std::string(trimmed), kManifestUrlVar, std::nullopt };
    }
    // A set base variable replaces the built-in base whatever it holds, the empty string
    // included: that is how a deployment switches the updater off.
    const std::string base
        = env_text(kManifestBaseUrlVar).value_or(builtin_runtime_update_base_url());
    const std::string trimmed(trim_whitespace(base));
    std::string_view stem = trimmed;
    while (!stem.empty() && stem.back() == '/')
        stem.remove_suffix(1);
    if (stem.empty())
        return std::nullopt;
    std::string url(stem);
    url += '/';
    url += platform::kManifestFolder;
    url += '/';
    url += kManifestFileName;
    return RuntimeUpdateOrigin { std::move(url), kManifestBaseUrlVar, trimmed };
}

std::optional<RuntimeUpdateConfig> resolve_runtime_update_config()
{
    auto origin = resolve_runtime_update_origin();
    if (!origin)
        return std::nullopt;
    RuntimeUpdateConfig config;
    config.manifest_url = std::move(origin->manifest_url);
    // The key is taken exactly as set: an empty value stays empty and fails verification.
    config.public_key = env_text(kPublicKeyVar).value_or(builtin_runtime_update_public_key());
    const auto keep = env_text(kKeepVersionsVar);
    const auto parsed = keep ? parse_unsigned_decimal(*keep) : std::nullopt;
    config.keep_versions = (parsed && *parsed > 0) ? *parsed : 1;
    return config;
}

} // namespace brx::payload
