/*
 * Parses minisign public keys and signatures from their file text, or from that text in Base64,
 * and checks messages or files against them with OpenSSL. Both parsers pass the input through
 * file_text and lines_of, then decode fixed-size Base64 lines into the structs. Every check
 * compares key ids first. Then the pre-hashed form runs the data through BLAKE2b-512 and the
 * legacy form keeps the raw bytes. check_signatures then verifies the file signature over those
 * bytes and the global signature over the file signature plus the trusted comment, and both must
 * pass.
 */
#include "shell/updater/minisign.h"

#include "core/base64.h"
#include "core/fs.h"
#include "core/os_error.h"
#include "core/text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace brx::shell::updater {

namespace {

    constexpr std::string_view kUntrusted = "untrusted comment:";
    constexpr std::string_view kTrusted = "trusted comment: ";

    // Splits on '\n' and drops one '\r' from each line's end. A final newline adds no empty last
    // line, because the loop stops once the text is empty: "a\r\n\nb\n" gives {"a", "", "b"}, and
    // empty text gives no lines.
    std::vector<std::string_view> lines_of(std::string_view text)
    {
        std::vector<std::string_view> lines;
        while (!text.empty()) {
            const auto end = text.find('\n');
            std::string_view line = text.substr(0, end);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            lines.push_back(line);
            if (end == std::string_view::npos)
                break;
            text.remove_prefix(end + 1);
        }
        return lines;
    }

    // The file text itself, or the file text carried in Base64.
    std::string file_text(std::string_view text)
    {
        const std::string_view trimmed = trim_whitespace(text);
        // rfind with position 0 is a starts-with test. The Base64 reading below is taken only when
        // the decoded text itself starts with the untrusted comment. Any other input, such as a
        // bare key line, is returned trimmed and unchanged.
        if (trimmed.rfind(kUntrusted, 0) == 0)
            return std::string(trimmed);
        if (auto decoded = base64_decode_strict(trimmed);
            decoded && decoded->rfind(kUntrusted, 0) == 0)
            return *decoded;
        return std::string(trimmed);
    }

    // The caller must ensure that `from` holds at least offset + N bytes. The parsers check the
    // decoded sizes before each call.
    template <std::size_t N>
    void copy_bytes(std::array<std::uint8_t, N>& out, const std::string& from, std::size_t offset)
    {
        std::memcpy(out.data(), from.data() + offset, N);
    }

    struct PkeyFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    struct MdCtxFree {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };

    // Returns false on any OpenSSL failure as well as on a bad signature, so the callers' texts
    // cover both. The signature is always read as exactly 64 bytes, and Ed25519 takes the message
    // whole, with no digest set in the init.
    bool ed25519_verify(const MinisignPublicKey& key, const std::uint8_t* signature,
        const void* message, std::size_t length)
    {
        std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        if (!pkey || !ctx)
            return false;
        if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
            return false;
        return EVP_DigestVerify(
                   ctx.get(), signature, 64, static_cast<const unsigned char*>(message), length)
            == 1;
    }

    // BLAKE2b-512 over whatever `feed` hands to the sink.
    Result<std::string> blake2b512(
        const std::function<Status(const std::function<Status(std::string_view)>&)>& feed)
    {
        // The sink passed to `feed` may be called any number of times. A failure that `feed`
        // returns ends the hash through TRY before finalising.
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
            return fail("BLAKE2b-512 is not available in this OpenSSL");
        TRY(feed([&](std::string_view chunk) -> Status {
            if (EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size()) != 1)
                return fail("BLAKE2b-512 failed");
            return ok();
        }));
        std::string digest(64, '\0');
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &length)
                != 1
            || length != 64)
            return fail("BLAKE2b-512 failed");
        return digest;
    }

    Status check_key_id(const MinisignSignature& signature, const MinisignPublicKey& key)
    {
        if (signature.key_id != key.key_id)
            return fail("The signature was made with the key " + key_id_text(signature.key_id)
                + ", not with the configured key " + key_id_text(key.key_id));
        return ok();
    }

    // `signed_message` is the raw message for the legacy form or the 64-byte digest for the
    // pre-hashed form.
    Status check_signatures(std::string_view signed_message, const MinisignSignature& signature,
        const MinisignPublicKey& key)
    {
        if (!ed25519_verify(
                key, signature.signature.data(), signed_message.data(), signed_message.size()))
            return fail("The signature does not match the downloaded file");
        // The global signature binds the trusted comment to the file signature, so the comment
        // (which names the file and the time of signing) cannot be swapped.
        std::string global(reinterpret_cast<const char*>(signature.signature.data()), 64);
        global += signature.trusted_comment;
        if (!ed25519_verify(key, signature.global_signature.data(), global.data(), global.size()))
            return fail("The trusted comment of the signature is not signed by the configured key");
        return ok();
    }

} // namespace

// The bytes are written in reverse order, so an id holding 01 02 03 04 05 06 07 08 prints as
// "0807060504030201".
std::string key_id_text(const KeyId& id)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    // minisign prints the id as a little-endian 64-bit number.
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        text += kHex[*it >> 4];
        text += kHex[*it & 15];
    }
    return text;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text)
{
    const std::string file = file_text(text);
    std::string_view key_line;
    // The key line is the first non-blank line that is not the untrusted comment. If there is
    // none, key_line stays empty and the Base64 size check decides.
    for (std::string_view line : lines_of(file)) {
        line = trim_whitespace(line);
        if (line.empty() || line.rfind(kUntrusted, 0) == 0)
            continue;
        key_line = line;
        break;
    }
    auto decoded = base64_decode_strict(key_line);
    // 42 bytes are 2 for the algorithm, 8 for the key id (offset 2) and 32 for the key (offset
    // 10).
    if (!decoded || decoded->size() != 42)
        return fail("Invalid minisign public key: the key line is not 42 bytes of Base64");
    // A public key is only ever "Ed", even when it checks pre-hashed "ED" signatures.
    if (decoded->compare(0, 2, "Ed") != 0)
        return fail("Invalid minisign public key: unknown signature algorithm");
    MinisignPublicKey key;
    copy_bytes(key.key_id, *decoded, 2);
    copy_bytes(key.key, *decoded, 10);
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text)
{
    const std::string file = file_text(text);
    auto lines = lines_of(file);
    // Trailing blank lines are tolerated, but otherwise exactly four lines are required, in this
    // order.
    while (!lines.empty() && trim_whitespace(lines.back()).empty())
        lines.pop_back();
    if (lines.size() != 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
        return fail("Invalid minisign signature: expected an untrusted comment, the signature, "
                    "a trusted comment and the global signature");
    auto line = base64_decode_strict(trim_whitespace(lines[1]));
    // 74 bytes are 2 for the algorithm, 8 for the key id (offset 2) and 64 for the signature
    // (offset 10).
    if (!line || line->size() != 74)
        return fail("Invalid minisign signature: the signature line is not 74 bytes of Base64");
    MinisignSignature signature;
    if (line->compare(0, 2, "Ed") == 0)
        signature.form = SignatureForm::Legacy;
    else if (line->compare(0, 2, "ED") == 0)
        signature.form = SignatureForm::Prehashed;
    else
        return fail("Invalid minisign signature: unknown signature algorithm");
    copy_bytes(signature.key_id, *line, 2);
    copy_bytes(signature.signature, *line, 10);
    // The comment is kept without its "trusted comment: " prefix and otherwise untrimmed, because
    // the global signature covers exactly these bytes.
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = base64_decode_strict(trim_whitespace(lines[3]));
    if (!global || global->size() != 64)
        return fail("Invalid minisign signature: the global signature is not 64 bytes of Base64");
    copy_bytes(signature.global_signature, *global, 0);
    return signature;
}

Status verify_minisign(
    std::string_view message, const MinisignSignature& signature, const MinisignPublicKey& key)
{
    // The key id is compared first, so a signature made with another key gets its own text instead
    // of a mismatch.
    TRY(check_key_id(signature, key));
    if (signature.form == SignatureForm::Legacy)
        return check_signatures(message, signature, key);
    TRY_ASSIGN(
        const std::string digest, blake2b512([&](const auto& sink) { return sink(message); }));
    return check_signatures(digest, signature, key);
}

Status verify_minisign_file(const std::filesystem::path& file, const MinisignSignature& signature,
    const MinisignPublicKey& key)
{
    TRY(check_key_id(signature, key));
    // O_NOFOLLOW refuses a symbolic link as the last path component. The closer below closes the
    // descriptor on every return path.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return fail("Failed to open " + path_text(file) + ": " + os_error_text(errno));
    struct FdClose {
        int fd;
        ~FdClose() { ::close(fd); }
    } closer { fd };
    if (signature.form == SignatureForm::Prehashed) {
        // Reads in 1 MiB blocks (1 << 20 = 1048576 bytes), so memory use does not grow with the
        // archive size.
        TRY_ASSIGN(const std::string digest,
            blake2b512([&](const auto& sink) { return read_blocks(fd, 1 << 20, sink); }));
        return check_signatures(digest, signature, key);
    }
    // The legacy form signs the whole file in one Ed25519 operation; a mapping keeps it out of
    // the heap.
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return fail("Failed to read " + path_text(file) + ": " + os_error_text(errno));
    const auto size = static_cast<std::size_t>(info.st_size);
    // mmap refuses a zero length, so an empty file is checked as an empty message without mapping.
    if (size == 0)
        return check_signatures({}, signature, key);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED)
        return fail("Failed to read " + path_text(file) + ": " + os_error_text(errno));
    // The result is held so the mapping can be released before returning, whatever the outcome.
    auto outcome = check_signatures(
        std::string_view(static_cast<const char*>(mapped), size), signature, key);
    ::munmap(mapped, size);
    return outcome;
}

} // namespace brx::shell::updater
