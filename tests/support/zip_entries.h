// Reads a zip held in memory with libarchive, the way a peer that unpacks a support bundle would:
// each entry in order with its name, Unix mode and content.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace brx::test {

struct ZipEntry {
    std::string name;
    mode_t mode = 0;
    std::string content;
};

// The entries libarchive reads; a read error is a test failure, and the entries read so far stay.
std::vector<ZipEntry> read_zip_entries(const std::string& bytes);

} // namespace brx::test
