// Fixtures of the payload tests: gzip-compressed tar archives written with libarchive (hostile
// names included), runtime trees that boot, captured standard error and recorded page events.
#pragma once

#include "core/json.h"
#include "payload/runtime_host.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace brx::test {

struct ArchiveEntry {
    enum class Kind { File, Directory, Symlink, Hardlink };
    Kind kind = Kind::File;
    std::string name;
    std::string content; // file data, or the link target
    unsigned mode = 0644;
    std::int64_t mtime_sec = 1'700'000'000;
    long mtime_nsec = 0;

    static ArchiveEntry file(std::string name, std::string content, unsigned mode = 0644);
    static ArchiveEntry dir(std::string name, unsigned mode = 0755);
    static ArchiveEntry symlink(std::string name, std::string target);
    static ArchiveEntry hardlink(std::string name, std::string target);
};

// Writes the entries, in order and with their names exactly as given, as a pax tar through gzip.
void write_tar_gz(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries);

// The entries of a runtime that boots: "workspace/package.json", an executable
// "venv/bin/python" and "venv/pyvenv.cfg"; `extra` files are added after them.
std::vector<ArchiveEntry> bootable_payload_entries(
    const std::string& marker, std::size_t extra_files = 0);
// The same tree written straight into a directory.
void make_bootable_runtime(const std::filesystem::path& dir);

void set_mtime(const std::filesystem::path& path, std::time_t sec, long nsec);
struct timespec mtime_of(const std::filesystem::path& path);
std::string read_all(const std::filesystem::path& path);
unsigned mode_of(const std::filesystem::path& path);

// Redirects file descriptor 2 into a file until `finish` (or destruction) and answers the text.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string finish();

private:
    int m_saved = -1;
    std::filesystem::path m_file;
    std::string m_text;
};

struct RecordedEvent {
    std::string name;
    std::string payload; // compact JSON
};

// A host whose resource directory is `resources` and whose events land in `events`.
payload::RuntimeHost test_host(
    const std::filesystem::path& resources, std::vector<RecordedEvent>* events);

} // namespace brx::test
