// Where the online updater of the runtime payload looks for its signed manifest, and with which key
// and keep count it runs. Everything is read from the process environment on every call, so a
// changed variable takes effect at the next check; malformed values never fail here: a blank full
// URL falls back to the base, a base that trims to nothing disables the updater, a bad keep count
// becomes 1, and a bad key fails later at signature verification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brx::payload {

inline constexpr const char* kManifestUrlVar = "BRIVANTA_RUNTIME_UPDATE_MANIFEST_URL";
inline constexpr const char* kManifestBaseUrlVar = "BRIVANTA_RUNTIME_UPDATE_MANIFEST_BASE_URL";
inline constexpr const char* kPublicKeyVar = "BRIVANTA_RUNTIME_UPDATE_PUBLIC_KEY";
inline constexpr const char* kKeepVersionsVar = "BRIVANTA_RUNTIME_UPDATE_KEEP_VERSIONS";

// The release channel the built-in base serves ("<update host>/runtime/stable").
inline constexpr std::string_view kRuntimeUpdateChannel = "stable";

struct RuntimeUpdateOrigin {
    std::string manifest_url;
    // Name of the variable that decided the URL (the base variable also when the built-in base
    // was used).
    std::string source;
    // The base after trimming, trailing "/" kept; none when the full-URL variable decided.
    std::optional<std::string> base_url;
};

struct RuntimeUpdateConfig {
    std::string manifest_url;
    // Base64 of the DER SubjectPublicKeyInfo of the Ed25519 key that verifies manifests.
    std::string public_key;
    // Payload versions kept besides the active one when pruning; at least 1.
    std::uint64_t keep_versions = 1;
};

// The built-in base: the update host followed by "/runtime/stable".
std::string builtin_runtime_update_base_url();
std::string builtin_runtime_update_public_key();

// The release channel a manifest URL asks for. A URL names one only when its path, with "." and
// ".." resolved as curl resolves them before sending, ends as the base shape does,
// "runtime/<channel>/linux-x64/payload-manifest.json" (the built-in base is
// "<update host>/runtime/stable"), and the channel is never the platform folder nor "runtime".
// Any other path names none ("https://host/runtime/linux-x64/payload-manifest.json" from the base
// "https://host/runtime", "https://host/runtime/v2/payload-manifest.json"), and a manifest is then
// not held to a channel. A manifest signed for another channel than the one its configured URL
// asks for is refused, so a deployment on "beta" takes beta manifests only.
std::optional<std::string> channel_named_by(std::string_view manifest_url);

std::optional<RuntimeUpdateOrigin> resolve_runtime_update_origin();
// None exactly when the origin is none ("not configured").
std::optional<RuntimeUpdateConfig> resolve_runtime_update_config();

} // namespace brx::payload
