/*
 * Implements the test fixtures. The ArchiveEntry factories each fill one entry, and write_tar_gz
 * writes a list of them through libarchive as a gzip pax tar. bootable_payload_entries and
 * make_bootable_runtime build the smallest runtime tree the tests treat as bootable. The time and
 * mode helpers use lstat and utimensat without following links. StderrCapture swaps descriptor 2
 * for a temporary file until finish restores it. test_host builds a RuntimeHost whose callbacks
 * hold the given resource path by value and the event vector by pointer.
 */
#include "payload_fixtures.h"

#include "core/fs.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace brx::test {

namespace fs = std::filesystem;

ArchiveEntry ArchiveEntry::file(std::string name, std::string content, unsigned mode)
{
    ArchiveEntry e;
    e.kind = Kind::File;
    e.name = std::move(name);
    e.content = std::move(content);
    e.mode = mode;
    return e;
}

ArchiveEntry ArchiveEntry::dir(std::string name, unsigned mode)
{
    ArchiveEntry e;
    e.kind = Kind::Directory;
    e.name = std::move(name);
    e.mode = mode;
    return e;
}

ArchiveEntry ArchiveEntry::symlink(std::string name, std::string target)
{
    ArchiveEntry e;
    e.kind = Kind::Symlink;
    e.name = std::move(name);
    e.content = std::move(target);
    // Links always get mode 0777.
    e.mode = 0777;
    return e;
}

// The mode stays at the struct default of 0644; content holds the name of the earlier entry this
// one links to.
ArchiveEntry ArchiveEntry::hardlink(std::string name, std::string target)
{
    ArchiveEntry e;
    e.kind = Kind::Hardlink;
    e.name = std::move(name);
    e.content = std::move(target);
    return e;
}

void write_tar_gz(const fs::path& path, const std::vector<ArchiveEntry>& entries)
{
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        // The name is written exactly as given, with no normalisation, so names such as "../x" or
        // ones holding control bytes reach the archive unchanged.
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_mtime(entry, e.mtime_sec, e.mtime_nsec);
        switch (e.kind) {
        case ArchiveEntry::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, e.mode);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case ArchiveEntry::Kind::Directory:
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, e.mode);
            break;
        case ArchiveEntry::Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, e.mode);
            archive_entry_set_symlink(entry, e.content.c_str());
            break;
        // A hard link goes in as a regular entry with size 0 and a link target. No data follows
        // it, because only File entries write data below.
        case ArchiveEntry::Kind::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, e.mode);
            archive_entry_set_hardlink(entry, e.content.c_str());
            archive_entry_set_size(entry, 0);
            break;
        }
        if (archive_write_header(a, entry) != ARCHIVE_OK)
            throw std::runtime_error(std::string("archive header: ") + archive_error_string(a));
        // Empty content skips the data call; the header already declared size 0.
        if (e.kind == ArchiveEntry::Kind::File && !e.content.empty())
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing finishes the archive stream before the handle is freed.
    archive_write_close(a);
    archive_write_free(a);
}

std::vector<ArchiveEntry> bootable_payload_entries(
    const std::string& marker, std::size_t extra_files)
{
    // The marker goes into package.json and into every extra file, so tests can tell apart trees
    // unpacked from different archives.
    std::vector<ArchiveEntry> entries = {
        ArchiveEntry::dir("workspace"),
        ArchiveEntry::file("workspace/package.json", "{\"name\":\"" + marker + "\"}"),
        ArchiveEntry::dir("venv"),
        ArchiveEntry::dir("venv/bin"),
        ArchiveEntry::file("venv/bin/python", "#!/bin/sh\nexit 0\n", 0755),
        ArchiveEntry::file("venv/pyvenv.cfg", "home = /nonexistent/bin\nversion_info = 3.12.4\n"),
    };
    for (std::size_t i = 0; i < extra_files; ++i)
        entries.push_back(ArchiveEntry::file("workspace/lib/file-" + std::to_string(i) + ".txt",
            marker + " " + std::to_string(i) + "\n"));
    return entries;
}

void make_bootable_runtime(const fs::path& dir)
{
    fs::create_directories(dir / "workspace");
    fs::create_directories(dir / "venv" / "bin");
    // A failed ASSERT here only returns from this helper; the calling test keeps running.
    ASSERT_TRUE(write_file(dir / "workspace" / "package.json", "{}"));
    ASSERT_TRUE(write_file(dir / "venv" / "bin" / "python", "#!/bin/sh\n"));
}

void set_mtime(const fs::path& path, std::time_t sec, long nsec)
{
    struct timespec times[2];
    // Slot 0 is the access time, left unchanged by UTIME_OMIT; slot 1 is the modification time.
    // AT_SYMLINK_NOFOLLOW sets the time of a link itself.
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = sec;
    times[1].tv_nsec = nsec;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct timespec mtime_of(const fs::path& path)
{
    struct stat st { };
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // If lstat fails, the zero-initialised stat gives a zero time, and the EXPECT has already
    // recorded the failure.
    return st.st_mtim;
}

std::string read_all(const fs::path& path)
{
    auto text = read_file(path);
    // A failed read turns into a marker text, so a comparison fails and shows the reason instead
    // of throwing.
    return text ? *text : std::string("<unreadable: ") + text.error() + ">";
}

unsigned mode_of(const fs::path& path)
{
    struct stat st { };
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The mask keeps the permission bits together with the setuid, setgid and sticky bits, and
    // drops the file type.
    return st.st_mode & 07777;
}

StderrCapture::StderrCapture()
{
    // mkstemp fills in the XXXXXX in place, so name holds the real file path afterwards.
    char name[] = "/tmp/brx-stderr-XXXXXX";
    const int fd = ::mkstemp(name);
    m_file = name;
    // Flushing first keeps output buffered before the capture out of the file.
    std::fflush(stderr);
    // This duplicate of the original descriptor 2 is what finish puts back.
    m_saved = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture()
{
    finish();
}

std::string StderrCapture::finish()
{
    // m_saved is -1 after the first call, so a later call, such as the destructor after an
    // explicit finish, only returns the stored text.
    if (m_saved >= 0) {
        // Flushing before the restore makes text written during the capture land in the file
        // before it is read.
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
        m_text = read_all(m_file);
        ::unlink(m_file.c_str());
    }
    return m_text;
}

payload::RuntimeHost test_host(const fs::path& resources, std::vector<RecordedEvent>* events)
{
    payload::RuntimeHost host;
    // resources is copied into the lambda, so the host stays valid after the caller's path goes
    // away.
    host.resource_dir = [resources]() -> Result<fs::path> { return resources; };
    host.emit = [events](std::string_view name, const Json& payload) {
        // A null events pointer drops every event.
        if (events)
            events->push_back({ std::string(name), to_json_compact(payload) });
    };
    return host;
}

} // namespace brx::test
