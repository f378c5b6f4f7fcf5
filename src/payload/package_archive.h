// Chunked packages: a package is one gzip-compressed tar archive published as consecutive chunks.
// The verified chunks are concatenated in index order into the archive, which must then match the
// package's size and digest before it is unpacked into the staging directory.
#pragma once

#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brx::payload {

Status assemble_archive_from_chunks(const std::vector<std::filesystem::path>& chunks,
    const std::filesystem::path& archive, std::uint64_t expected_size, const std::string& expected_sha256);

// Unpacks only regular files, directories and symbolic links; refuses absolute names, ".." and
// empty names. Nothing is ever written through a symbolic link, and permission bits are masked
// to 0o777.
Status extract_package_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);

} // namespace brx::payload
