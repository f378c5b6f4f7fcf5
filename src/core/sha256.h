// SHA-256 through OpenSSL's EVP interface. Digests are lower-case hexadecimal.
#pragma once

#include "core/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace brx {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    Sha256Digest finish();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

std::string to_hex(const std::uint8_t* data, std::size_t size);
std::string to_hex(const Sha256Digest& digest);
std::string sha256_hex(std::string_view bytes);
// Streams the file in large blocks; errors are the system's text.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// The digest of everything from the descriptor's current position to its end.
Result<std::string> sha256_fd_hex(int fd);
bool is_sha256_hex(std::string_view text);

} // namespace brx
