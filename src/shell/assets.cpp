/*
 * Serves an embedded page file for a request path. serve_asset decodes and normalises the path,
 * tries candidate keys against the table in order, infers the media type, inflates the Brotli
 * bytes to their recorded size and gives HTML the policy. No state is kept between requests.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

namespace brx::shell {

std::string content_security_policy(std::span<const std::string_view> script_hashes)
{
    // Each hash follows a single space, so two hashes give "script-src 'self' h1 h2"; with none
    // the directive is just 'self'.
    std::string script_src = "script-src 'self'";
    for (auto hash : script_hashes) {
        script_src += ' ';
        script_src += hash;
    }
    std::string policy(kConfiguredCsp);
    const std::string configured_script_src = "script-src 'self' 'unsafe-inline'";
    // Only the first occurrence of the configured script-src is swapped, so the 'unsafe-inline' in
    // style-src stays.
    policy.replace(policy.find(configured_script_src), configured_script_src.size(), script_src);
    policy += "; object-src 'none'; base-uri 'none'; form-action 'none'";
    return policy;
}

namespace {

    // Any character that is not a hex digit answers -1, which percent_decode treats as a malformed
    // escape.
    int hex_value(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    const EmbeddedAsset* find_exact(std::span<const EmbeddedAsset> table, std::string_view key)
    {
        for (const auto& asset : table)
            if (asset.path == key)
                return &asset;
        return nullptr;
    }

    bool ends_with(std::string_view text, std::string_view suffix)
    {
        return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
    }

} // namespace

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // For "a%20b" at i=1 the digits 2 and 0 give 32, a space, and i then skips both digits; a
        // '%' without two valid digits is copied as is.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

const EmbeddedAsset* resolve_asset(
    std::span<const EmbeddedAsset> table, std::string_view request_path)
{
    std::string path = percent_decode(request_path);
    // All leading slashes go, so "//app" and "/app" give the same key, which is then rebuilt with
    // exactly one.
    while (!path.empty() && path.front() == '/')
        path.erase(path.begin());
    if (path.empty())
        path = "index.html";
    const std::string key = "/" + path;
    // For "/docs" the keys tried are "/docs", "/docs.html", "/docs/index.html", then
    // "/index.html"; the first exact match wins.
    for (const std::string& candidate :
        { key, key + ".html", key + "/index.html", std::string("/index.html") }) {
        if (const auto* asset = find_exact(table, candidate))
            return asset;
    }
    return nullptr;
}

std::string media_type_for(std::string_view path)
{
    struct Entry {
        std::string_view extension, type;
    };
    static constexpr Entry kTypes[] = {
        { ".html", "text/html" },
        { ".htm", "text/html" },
        { ".js", "text/javascript" },
        { ".mjs", "text/javascript" },
        { ".css", "text/css" },
        { ".json", "application/json" },
        { ".svg", "image/svg+xml" },
        { ".png", "image/png" },
        { ".ico", "image/vnd.microsoft.icon" },
        { ".woff2", "font/woff2" },
        { ".txt", "text/plain" },
    };
    // The first matching suffix decides, and the test is case-sensitive, so ".PNG" falls through
    // to octet-stream.
    for (const auto& entry : kTypes)
        if (ends_with(path, entry.extension))
            return std::string(entry.type);
    return "application/octet-stream";
}

Result<std::string> brotli_decompress(std::string_view compressed, std::size_t expected_size)
{
    std::string out(expected_size, '\0');
    // size goes in as the buffer's capacity and comes back as the bytes written, so a stream that
    // decodes short fails the size check.
    std::size_t size = out.size();
    auto status = BrotliDecoderDecompress(compressed.size(),
        reinterpret_cast<const uint8_t*>(compressed.data()), &size,
        reinterpret_cast<uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || size != expected_size)
        return fail("embedded asset is corrupt (Brotli stream does not decode to "
            + std::to_string(expected_size) + " bytes)");
    return out;
}

Result<ServedFile> serve_asset(std::span<const EmbeddedAsset> table,
    std::span<const std::string_view> script_hashes, std::string_view request_path)
{
    const EmbeddedAsset* asset = resolve_asset(table, request_path);
    if (!asset)
        return fail("asset not found: " + std::string(request_path));
    ServedFile file;
    file.path = std::string(asset->path);
    file.media_type = media_type_for(asset->path);
    // The table's own type is used only when the extension gave no known type.
    if (file.media_type == "application/octet-stream" && !asset->mime_type.empty())
        file.media_type = std::string(asset->mime_type);
    TRY_ASSIGN(file.body, brotli_decompress(asset->brotli_bytes, asset->original_size));
    if (file.media_type == "text/html")
        file.csp = content_security_policy(script_hashes);
    return file;
}

} // namespace brx::shell
