/*
 * Computes SHA-256 digests of memory, files and descriptors with an OpenSSL digest context owned
 * by Sha256, and renders them as lower-case hex; update may be called any number of times before
 * finish.
 */
#include "core/sha256.h"

#include "core/fs.h"
#include "core/os_error.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <vector>

namespace brx {

struct Sha256::Impl {
    // Created in the constructor and freed in the destructor.
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256()
    : m_impl(std::make_unique<Impl>())
{
    m_impl->ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(m_impl->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_impl->ctx); }

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(m_impl->ctx, data, size); }

Sha256Digest Sha256::finish()
{
    Sha256Digest out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(m_impl->ctx, out.data(), &len);
    // Re-initialising after finishing lets the same object hash a new input.
    EVP_DigestInit_ex(m_impl->ctx, EVP_sha256(), nullptr);
    return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t size)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first: byte 0xA5 becomes "a5".
        out[2 * i] = kHex[data[i] >> 4];
        out[2 * i + 1] = kHex[data[i] & 15];
    }
    return out;
}

std::string to_hex(const Sha256Digest& digest) { return to_hex(digest.data(), digest.size()); }

std::string sha256_hex(std::string_view bytes)
{
    Sha256 h;
    h.update(bytes);
    return to_hex(h.finish());
}

Result<std::string> sha256_fd_hex(int fd)
{
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 h;
    // Each block handed to the callback is added to the digest; a read error is returned as is and
    // no digest is produced.
    auto read = read_blocks(fd, 1 << 20, [&](std::string_view block) {
        h.update(block);
        return ok();
    });
    if (!read)
        return fail(read.error());
    return to_hex(h.finish());
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(last_os_error_text());
    auto digest = sha256_fd_hex(fd);
    ::close(fd);
    return digest;
}

bool is_sha256_hex(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

} // namespace brx
