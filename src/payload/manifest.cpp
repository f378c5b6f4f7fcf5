/*
 * Reads, checks and re-serializes the signed runtime payload manifest. The readers build a
 * PayloadManifest from a JSON object top-down (manifest, then files, packages and their chunks),
 * and manifest_to_json writes every field back in one fixed form whose compact text is the message
 * the signature covers. verify_signed_manifest chains the steps in order: parse, decode the key
 * and signature, validate_manifest, then an Ed25519 check over the bytes rebuilt from the parsed
 * fields, not over the received text. enforce_shell_minimum and enforce_manifest_target are
 * separate checks of a manifest against this build's shell version, platform and channel.
 */
#include "payload/manifest.h"

#include "core/base64.h"
#include "core/semver.h"
#include "core/sha256.h"
#include "core/text.h"
#include "payload/path_rules.h"
#include "payload/tree_writer.h"
#include "platform/platform.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <set>

namespace brx::payload {

namespace {

// The key is checked against this length only after the Ed25519 type check, so a key of the wrong
// kind is reported as such.
constexpr std::size_t kEd25519SpkiLength = 44;
// Compared with the decoded signature, not with its base64 text.
constexpr std::size_t kEd25519SignatureLength = 64;
// How the reader names the manifest in its errors, whether fetched or the staged copy.
constexpr std::string_view kManifestDocument = "Runtime payload manifest";

// A value of only whitespace counts as missing, like an empty one.
bool is_blank(std::string_view text) { return trim_whitespace(text).empty(); }

// A url that is missing reads as empty; null is a wrong type.
Result<std::string> optional_url(const Json& obj)
{
    // An empty url is allowed here; validate_manifest requires one on a file only when the
    // manifest has no packages.
    if (!obj.contains("url"))
        return std::string();
    return json_field::string(obj, "url");
}

Result<std::optional<std::uint32_t>> optional_mode(const Json& obj)
{
    return json_field::optional_integer<std::uint32_t>(obj, "mode_unix");
}

// All six fields are required and the first bad one ends the read; index and offset are read as
// given and checked for order by validate_manifest.
Result<PayloadPackageChunk> read_chunk(const Json& obj)
{
    if (!obj.is_object())
        return fail("invalid type: expected a chunk object");
    PayloadPackageChunk c;
    TRY_ASSIGN(c.path, json_field::string(obj, "path"));
    TRY_ASSIGN(c.sha256, json_field::string(obj, "sha256"));
    TRY_ASSIGN(c.size_bytes, json_field::uint64(obj, "size_bytes"));
    TRY_ASSIGN(c.url, json_field::string(obj, "url"));
    TRY_ASSIGN(c.index, json_field::uint64(obj, "index"));
    TRY_ASSIGN(c.offset_bytes, json_field::uint64(obj, "offset_bytes"));
    return c;
}

Result<PayloadManifestPackage> read_package(const Json& obj)
{
    if (!obj.is_object())
        return fail("invalid type: expected a package object");
    PayloadManifestPackage p;
    TRY_ASSIGN(p.id, json_field::string(obj, "id"));
    TRY_ASSIGN(p.archive_path, json_field::string(obj, "archive_path"));
    TRY_ASSIGN(p.archive_sha256, json_field::string(obj, "archive_sha256"));
    TRY_ASSIGN(p.archive_size_bytes, json_field::uint64(obj, "archive_size_bytes"));
    TRY_ASSIGN(p.compression, json_field::string(obj, "compression"));
    // An empty chunk list is accepted here and rejected later by validate_manifest.
    TRY_ASSIGN(const Json* chunks, json_field::array(obj, "chunks"));
    for (const auto& chunk : *chunks) {
        TRY_ASSIGN(auto c, read_chunk(chunk));
        p.chunks.push_back(std::move(c));
    }
    return p;
}

Result<PayloadManifestFile> read_file_entry(const Json& obj)
{
    if (!obj.is_object())
        return fail("invalid type: expected a file object");
    PayloadManifestFile f;
    TRY_ASSIGN(f.path, json_field::string(obj, "path"));
    TRY_ASSIGN(f.sha256, json_field::string(obj, "sha256"));
    TRY_ASSIGN(f.size_bytes, json_field::uint64(obj, "size_bytes"));
    TRY_ASSIGN(f.url, optional_url(obj));
    TRY_ASSIGN(f.mode_unix, optional_mode(obj));
    return f;
}

Result<PayloadManifest> read_manifest_object(const Json& obj)
{
    PayloadManifest m;
    TRY_ASSIGN(m.payload_version, json_field::string(obj, "payload_version"));
    TRY_ASSIGN(m.created_at, json_field::string(obj, "created_at"));
    TRY_ASSIGN(m.min_shell_version, json_field::string(obj, "min_shell_version"));
    TRY_ASSIGN(m.channel, json_field::optional_string(obj, "channel"));
    TRY_ASSIGN(m.platform, json_field::optional_string(obj, "platform"));
    TRY_ASSIGN(const Json* files, json_field::array(obj, "files"));
    for (const auto& file : *files) {
        TRY_ASSIGN(auto f, read_file_entry(file));
        m.files.push_back(std::move(f));
    }
    // A missing "packages" leaves the list empty, but a present one must be an array.
    if (obj.contains("packages")) {
        TRY_ASSIGN(const Json* packages, json_field::array(obj, "packages"));
        for (const auto& package : *packages) {
            TRY_ASSIGN(auto p, read_package(package));
            m.packages.push_back(std::move(p));
        }
    }
    return m;
}

// The deleters free the OpenSSL objects on every early return of the key parse and the
// verification.
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Parses a DER SubjectPublicKeyInfo that must be exactly one Ed25519 key with nothing after it.
Result<PkeyPtr> parse_ed25519_spki(const std::string& der)
{
    // An empty input fails before OpenSSL is called.
    if (der.empty())
        return fail("empty key");
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_PUBKEY moves p past the bytes it consumed, which is how the trailing-byte check below
    // measures the key.
    PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key)
        return fail("not a DER SubjectPublicKeyInfo");
    // For example, a valid 44-byte key followed by one more byte gives 45 bytes of input, 44
    // consumed, and fails.
    const auto consumed = static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(der.data()));
    if (consumed != der.size())
        return fail("trailing bytes after the SubjectPublicKeyInfo");
    if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        return fail("the key is not an Ed25519 key (OID 1.3.101.112)");
    if (der.size() != kEd25519SpkiLength)
        return fail("unexpected length of an Ed25519 SubjectPublicKeyInfo");
    return key;
}

// The value must be 64 hexadecimal digits; `what` prefixes the error so it names the entry.
Status check_sha256_text(std::string_view value, const std::string& what)
{
    if (!is_sha256_hex(value))
        return fail(what + " has an invalid sha256 (expected 64 hexadecimal digits)");
    return ok();
}

} // namespace

Result<SignedPayloadManifest> parse_signed_manifest(std::string_view body)
{
    // The signature is read from the same object as the manifest; read_manifest_object never reads
    // it, and manifest_to_json never writes it.
    TRY_ASSIGN(const Json obj, parse_json_object(body, kManifestDocument));
    SignedPayloadManifest signed_manifest;
    TRY_ASSIGN(signed_manifest.signature, json_field::string(obj, "signature"));
    TRY_ASSIGN(signed_manifest.manifest, read_manifest_object(obj));
    return signed_manifest;
}

Result<PayloadManifest> parse_manifest(std::string_view text)
{
    TRY_ASSIGN(const Json obj, parse_json_object(text, kManifestDocument));
    return read_manifest_object(obj);
}

// Absent optional values are written as null and the packages list is always written, even when
// empty, so a parsed manifest always serializes to the same key set.
Json manifest_to_json(const PayloadManifest& m)
{
    Json out = Json::object();
    out["payload_version"] = m.payload_version;
    out["created_at"] = m.created_at;
    out["min_shell_version"] = m.min_shell_version;
    out["channel"] = json_or_null(m.channel);
    out["platform"] = json_or_null(m.platform);
    Json files = Json::array();
    for (const auto& f : m.files) {
        Json e = Json::object();
        e["path"] = f.path;
        e["sha256"] = f.sha256;
        e["size_bytes"] = f.size_bytes;
        e["url"] = f.url;
        e["mode_unix"] = json_or_null(f.mode_unix);
        files.push_back(std::move(e));
    }
    out["files"] = std::move(files);
    Json packages = Json::array();
    for (const auto& p : m.packages) {
        Json e = Json::object();
        e["id"] = p.id;
        e["archive_path"] = p.archive_path;
        e["archive_sha256"] = p.archive_sha256;
        e["archive_size_bytes"] = p.archive_size_bytes;
        e["compression"] = p.compression;
        Json chunks = Json::array();
        for (const auto& c : p.chunks) {
            Json ce = Json::object();
            ce["path"] = c.path;
            ce["sha256"] = c.sha256;
            ce["size_bytes"] = c.size_bytes;
            ce["url"] = c.url;
            ce["index"] = c.index;
            ce["offset_bytes"] = c.offset_bytes;
            chunks.push_back(std::move(ce));
        }
        e["chunks"] = std::move(chunks);
        packages.push_back(std::move(e));
    }
    out["packages"] = std::move(packages);
    return out;
}

// The JSON writer escapes exactly as the signed form requires: '"', '\\', \b \t \n \f \r by
// their short forms, other controls as \u00xx in lower case, everything else (solidus, DEL,
// non-ASCII) unchanged as UTF-8.
std::string manifest_signed_bytes(const PayloadManifest& manifest) { return to_json_compact(manifest_to_json(manifest)); }

// Same content as the signed bytes, indented; it is not what the signature covers.
std::string manifest_pretty_json(const PayloadManifest& manifest) { return to_json_pretty(manifest_to_json(manifest)); }

Status validate_release_version(std::string_view value, std::string_view label)
{
    // The prefix is built first so that every failure names both the label and the offending
    // value.
    const std::string prefix = "Invalid " + std::string(label) + " " + std::string(value) + " in runtime payload manifest: ";
    auto parsed = parse_semver(value);
    if (!parsed)
        return fail(prefix + parsed.error());
    // For example, "1.2.3-rc1" and "1.2.3+build5" parse but are rejected; only plain
    // major.minor.patch passes.
    if (!parsed->pre.empty() || !parsed->build.empty())
        return fail(prefix + "expected plain major.minor.patch");
    return ok();
}

// The checks run in order (version, non-empty file list, each file, each package) and the first
// failure is returned.
Status validate_manifest(const PayloadManifest& m)
{
    if (is_blank(m.payload_version))
        return fail("Runtime payload manifest is missing payload_version");
    TRY(validate_release_version(m.payload_version, "payload_version"));
    if (m.files.empty())
        return fail("Runtime payload manifest contains no files");
    // Paths are compared after normalization, so two spellings that normalize to one path count as
    // a duplicate.
    std::set<std::string> seen;
    for (const auto& f : m.files) {
        TRY_ASSIGN(const auto normalized, normalized_relative_path(f.path));
        if (is_blank(f.sha256))
            return fail("Manifest entry " + f.path + " is missing sha256");
        TRY(check_sha256_text(f.sha256, "Manifest entry " + f.path));
        // A file without a url is allowed only when packages exist to supply its content.
        if (m.packages.empty() && is_blank(f.url))
            return fail("Manifest entry " + f.path + " is missing url");
        // The payload's own bookkeeping files are written by the installer; a manifest entry there
        // would overwrite them (or the download cache) with outside content.
        if (is_bookkeeping_path(normalized, PayloadOrigin::OnlineUpdate))
            return fail("Manifest entry " + f.path + " names a file the payload keeps for itself");
        if (!seen.insert(normalized.string()).second)
            return fail("Manifest entry " + f.path + " is listed more than once");
    }
    for (const auto& p : m.packages) {
        // Only the validity of the archive path matters here; the normalized form is discarded.
        TRY(normalized_relative_path(p.archive_path));
        if (is_blank(p.id))
            return fail("Runtime payload package is missing id");
        if (is_blank(p.archive_sha256))
            return fail("Package " + p.id + " is missing archive_sha256");
        if (!is_sha256_hex(p.archive_sha256))
            return fail("Package " + p.id + " has an invalid archive_sha256 (expected 64 hexadecimal digits)");
        if (p.archive_size_bytes == 0)
            return fail("Package " + p.id + " has archive_size_bytes=0");
        if (p.compression != "tar.gz")
            return fail("Package " + p.id + " uses unsupported compression " + p.compression);
        if (p.chunks.empty())
            return fail("Package " + p.id + " contains no chunks");
        // Running sum of the chunk sizes, which is also the offset the next chunk must declare.
        std::uint64_t total = 0;
        for (std::size_t k = 0; k < p.chunks.size(); ++k) {
            const auto& c = p.chunks[k];
            TRY(normalized_relative_path(c.path));
            if (is_blank(c.sha256))
                return fail("Chunk " + c.path + " is missing sha256");
            TRY(check_sha256_text(c.sha256, "Chunk " + c.path));
            if (c.size_bytes == 0)
                return fail("Chunk " + c.path + " has size_bytes=0");
            if (is_blank(c.url))
                return fail("Chunk " + c.path + " is missing url");
            // For example, chunks of 10 and 20 bytes must carry indexes 0 and 1 and offsets 0 and
            // 10; their total, 30, must equal archive_size_bytes.
            if (c.index != k)
                return fail("Chunk " + c.path + " has non-sequential index " + std::to_string(c.index));
            if (c.offset_bytes != total)
                return fail("Chunk " + c.path + " has unexpected offset " + std::to_string(c.offset_bytes)
                    + " (expected " + std::to_string(total) + ")");
            // Checked before adding, so the sum never wraps around.
            if (c.size_bytes > UINT64_MAX - total)
                return fail("Package " + p.id + " chunk sizes overflow");
            total += c.size_bytes;
        }
        if (total != p.archive_size_bytes)
            return fail("Package " + p.id + " chunk sizes total " + std::to_string(total)
                + " bytes but archive_size_bytes is " + std::to_string(p.archive_size_bytes));
    }
    return ok();
}

Status enforce_shell_minimum(const PayloadManifest& m)
{
    TRY(validate_release_version(m.min_shell_version, "min_shell_version"));
    // Dereferencing is sound here because the line above already rejected a minimum that fails to
    // parse.
    const auto minimum = *parse_semver(m.min_shell_version);
    const auto current = *parse_semver(platform::kShellVersion);
    if (compare_precedence(minimum, current) > 0) {
        // The payload version is shown in normalized form when it parses, otherwise as its raw
        // text.
        const auto version = parse_semver(m.payload_version);
        const std::string shown = version ? version->to_string() : m.payload_version;
        return fail("Runtime payload " + shown + " requires shell " + minimum.to_string()
            + " or newer (current shell: " + current.to_string() + ").");
    }
    return ok();
}

Status enforce_manifest_target(const PayloadManifest& m, const std::optional<std::string>& channel)
{
    // A manifest without a platform is accepted on any platform.
    if (m.platform && *m.platform != platform::kManifestFolder)
        return fail("Runtime payload manifest is for platform " + *m.platform + ", not "
            + std::string(platform::kManifestFolder) + ".");
    // The channel is compared only when both the caller and the manifest name one.
    if (channel && m.channel && *m.channel != *channel)
        return fail(
            "Runtime payload manifest is for channel " + *m.channel + ", not " + *channel + ".");
    return ok();
}

// The manifest is validated before the signature check, so a malformed but correctly signed
// manifest still fails, with the validation error.
Result<PayloadManifest> verify_signed_manifest(std::string_view body, std::string_view public_key_base64)
{
    auto parsed = parse_signed_manifest(body);
    if (!parsed)
        return fail("Invalid runtime manifest JSON: " + parsed.error());
    auto key_der = base64_decode_strict(public_key_base64);
    if (!key_der)
        return fail("Invalid runtime update public key (base64): " + key_der.error());
    auto key = parse_ed25519_spki(*key_der);
    if (!key)
        return fail("Invalid runtime update public key (DER): " + key.error());
    auto signature = base64_decode_strict(parsed->signature);
    if (!signature)
        return fail("Invalid manifest signature (base64): " + signature.error());
    if (signature->size() != kEd25519SignatureLength)
        return fail("Invalid manifest signature bytes: expected 64 bytes, got " + std::to_string(signature->size()));
    TRY(validate_manifest(parsed->manifest));
    // The message is rebuilt from the parsed fields, so spacing and key order of the received body
    // do not affect verification.
    const std::string message = manifest_signed_bytes(parsed->manifest);

    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // The digest argument is null because Ed25519 is verified in one pass over the whole message;
    // a null context short-circuits to a failed verification.
    const bool verified = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) == 1
        && EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
               reinterpret_cast<const unsigned char*>(message.data()), message.size())
            == 1;
    if (!verified)
        return fail("Runtime payload manifest signature verification failed");
    // Only after a successful check is the parsed manifest handed back, moved out of the parse
    // result.
    return std::move(parsed->manifest);
}

} // namespace brx::payload
