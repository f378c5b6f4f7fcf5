// Minisign signatures checked with OpenSSL.
//
// A public key is the key file's text (an "untrusted comment:" line and the key line), that text in
// Base64 (how the application context carries it), or the bare key line. A signature is the
// ".minisig" file's text, or that text in Base64 (how release documents carry it).
//
// Both signature forms are accepted: the legacy form ("Ed", Ed25519 over the file itself) and the
// pre-hashed form ("ED", Ed25519 over the BLAKE2b-512 digest of the file, what `minisign -S` makes
// today). A signature is good only when its key id equals the key's, the file signature verifies
// and the global signature over the file signature and the trusted comment verifies too; each
// failure has its own text.
#pragma once

#include "core/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brx::shell::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    KeyId key_id {};
    std::array<std::uint8_t, 32> key {};
};

enum class SignatureForm { Legacy, Prehashed };

struct MinisignSignature {
    SignatureForm form = SignatureForm::Prehashed;
    KeyId key_id {};
    std::array<std::uint8_t, 64> signature {};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature {};
};

// The key id as minisign prints it: 16 upper-case hexadecimal digits.
std::string key_id_text(const KeyId& id);

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks a message held in memory.
Status verify_minisign(
    std::string_view message, const MinisignSignature& signature, const MinisignPublicKey& key);
// Checks a file; the pre-hashed form reads it in blocks, the legacy form maps it.
Status verify_minisign_file(const std::filesystem::path& file, const MinisignSignature& signature,
    const MinisignPublicKey& key);

} // namespace brx::shell::updater
