// Signed runtime payload manifests.
//
// The update host publishes one JSON document per payload version: the manifest records below plus
// an Ed25519 "signature" over a normalised compact serialisation of those records (not over the
// received text, so key order, white space and unknown keys do not matter and are not covered).
// Verification reads the document strictly, decodes the key and the signature, checks the
// manifest's structure, and only then checks the signature; every failure is one error text and
// nothing is written here.
#pragma once

#include "core/json.h"
#include "core/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brx::payload {

struct PayloadManifestFile {
    std::string path;
    std::string sha256;
    std::uint64_t size_bytes = 0;
    std::string url;
    std::optional<std::uint32_t> mode_unix;
};

struct PayloadPackageChunk {
    std::string path;
    std::string sha256;
    std::uint64_t size_bytes = 0;
    std::string url;
    std::uint64_t index = 0;
    std::uint64_t offset_bytes = 0;
};

struct PayloadManifestPackage {
    std::string id;
    std::string archive_path;
    std::string archive_sha256;
    std::uint64_t archive_size_bytes = 0;
    std::string compression;
    std::vector<PayloadPackageChunk> chunks;
};

struct PayloadManifest {
    std::string payload_version;
    std::string created_at;
    std::string min_shell_version;
    std::optional<std::string> channel;
    std::optional<std::string> platform;
    std::vector<PayloadManifestFile> files;
    std::vector<PayloadManifestPackage> packages;
};

struct SignedPayloadManifest {
    std::string signature;
    PayloadManifest manifest;
};

// Strict reader of the fetched document; the error is the JSON reader's message alone.
Result<SignedPayloadManifest> parse_signed_manifest(std::string_view body);
// Strict reader of a stored manifest (the pretty form, no signature).
Result<PayloadManifest> parse_manifest(std::string_view text);

Json manifest_to_json(const PayloadManifest& manifest);
// The exact bytes the signature covers.
std::string manifest_signed_bytes(const PayloadManifest& manifest);
// The form stored beside an installed payload as "payload-manifest.json".
std::string manifest_pretty_json(const PayloadManifest& manifest);

Result<PayloadManifest> verify_signed_manifest(std::string_view body, std::string_view public_key_base64);
Status validate_manifest(const PayloadManifest& manifest);
Status validate_release_version(std::string_view value, std::string_view label);
Status enforce_shell_minimum(const PayloadManifest& manifest);
// A manifest names the platform and the channel it was signed for; one that names another
// platform than this build's manifest folder, or another channel than `channel`, is refused
// ("Runtime payload manifest is for platform macos-x64, not linux-x64."). A manifest that names
// none is not bound to one and passes, and so does any channel when `channel` is none.
Status enforce_manifest_target(
    const PayloadManifest& manifest, const std::optional<std::string>& channel);

} // namespace brx::payload
