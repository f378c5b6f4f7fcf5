// The page's files, compiled into the executable at build time. The page build bundles the markup,
// one script and one style sheet into content-tagged files, compresses each with Brotli, and
// generates the table behind this header together with the hashes the Content-Security-Policy needs.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace brx::page_assets {

struct EmbeddedAsset {
    std::string_view path;         // "/index.html", "/assets/index-<tag>.js", ...
    std::string_view mime_type;    // "text/html", "text/javascript", "text/css", ...
    std::string_view brotli_bytes; // the file, Brotli-compressed
    std::size_t original_size;     // size of the decompressed file in bytes
};

std::span<const EmbeddedAsset> embedded_assets();

// CSP source expressions for the page's scripts, e.g. "'sha256-<base64>'".
std::span<const std::string_view> script_csp_hashes();
// CSP source expressions for inline styles, when the page has any (may be empty).
std::span<const std::string_view> style_csp_hashes();

} // namespace brx::page_assets
