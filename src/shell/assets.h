// Serving the page's embedded files. A request path is percent-decoded and looked up exactly (case
// matters) as the path itself, then with ".html", then with "/index.html", and finally falls back
// to
// "/index.html", so a reload of the bare origin or of an unknown path starts the page over. The
// bytes are Brotli-decompressed on every request; an HTML answer carries the content security
// policy, extended by the hashes of the page's script.
#pragma once

#include "core/result.h"
#include "page_assets/embedded_assets.h"

#include <span>
#include <string>
#include <string_view>

namespace brx::shell {

using page_assets::EmbeddedAsset;

// The policy as configured, before the build's hashes are added.
inline constexpr std::string_view kConfiguredCsp
    = "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
      "connect-src "
      "'self' http://127.0.0.1:* ws://127.0.0.1:*; frame-src http://127.0.0.1:*; img-src 'self' "
      "data: "
      "http://127.0.0.1:*";

// The policy sent with HTML: the configured one with the script hashes in script-src (the page has
// no inline script, so 'unsafe-inline' is dropped there) and the plugin, base and form directives
// closed.
std::string content_security_policy(std::span<const std::string_view> script_hashes);

// Percent-decoding of a request path; malformed escapes are kept as they are.
std::string percent_decode(std::string_view text);

// The asset a request path resolves to, or null when even the fallback is missing.
const EmbeddedAsset* resolve_asset(
    std::span<const EmbeddedAsset> table, std::string_view request_path);

// Media type implied by the key's extension.
std::string media_type_for(std::string_view path);

Result<std::string> brotli_decompress(std::string_view compressed, std::size_t expected_size);

struct ServedFile {
    std::string path; // the key that was served
    std::string media_type;
    std::string body;
    std::string csp; // empty for anything but HTML
};

Result<ServedFile> serve_asset(std::span<const EmbeddedAsset> table,
    std::span<const std::string_view> script_hashes, std::string_view request_path);

} // namespace brx::shell
