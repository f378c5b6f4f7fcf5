// First-run activation of a shipped payload, against the reference tools on the same archive.
//
// Builds a synthetic payload archive (a bootable skeleton plus many files of mixed text-like and
// random content), then per round:
//   reference: `openssl dgst -sha256 <archive>`, `bsdtar -xzf <archive> -C <dir>`, then
//              `sync -f <dir>` (the unpacked files on disk, as a durable activation needs);
//   ours:      `ensure_payload_uptodate` on a fresh data directory (fingerprint, unpacking into the
//              staging directory, one syncfs, markers, rename, pointer, prune), as the shell runs it;
//   ours, no pauses: fingerprint + `extract_tar_gz` without the 50 ms pause per 50 MiB + one
//              syncfs, i.e. the same work the reference does;
//   ours, per-file fsync: the same, flushing each unpacked file and directory on its own instead
//              of the one syncfs (the alternative way to make the tree durable).
// The work directory must lie on a real disk: on tmpfs every flush is free.
// Prints the median of each and the ratios (ours / reference; below 1 is faster).
//
// usage: payload_activation_bench <work dir> [files=30000] [megabytes=300] [rounds=3]
#include "config/app_config.h"
#include "core/fs.h"
#include "payload/archive_extract.h"
#include "payload/bundled_payload.h"
#include "payload/tree_writer.h"

#include <unistd.h>

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Rng {
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    std::uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// Source files compress well, shared objects and wheels much less: about 70 % text-like bytes.
std::string file_content(Rng& rng, std::size_t size)
{
    static const char* kWords[]
        = { "def ", "return ", "self", ".value", "(", ")", ":\n    ", "import ", "const ",
              "function", " = ", "{", "}\n", "module", "exports", "None", "true", "0x1f", ", " };
    std::string out;
    out.reserve(size);
    const bool binary = rng.next() % 10 < 3;
    while (out.size() < size) {
        if (binary) {
            const std::uint64_t v = rng.next();
            out.append(
                reinterpret_cast<const char*>(&v), std::min<std::size_t>(8, size - out.size()));
        } else {
            out += kWords[rng.next() % (sizeof kWords / sizeof *kWords)];
        }
    }
    out.resize(size);
    return out;
}

void add(archive* a, const std::string& name, const std::string& data, unsigned mode)
{
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, mode);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(e, 1'700'000'000, 0);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
}

void build_archive(const fs::path& path, std::size_t files, std::size_t megabytes)
{
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, path.c_str());
    add(a, "workspace/package.json", "{\"name\":\"bench\"}", 0644);
    add(a, "venv/bin/python", "#!/bin/sh\n", 0755);
    add(a, "venv/pyvenv.cfg", "version_info = 3.12.4\n", 0644);
    Rng rng;
    const std::size_t average = megabytes * 1024 * 1024 / std::max<std::size_t>(files, 1);
    for (std::size_t i = 0; i < files; ++i) {
        const std::size_t size = static_cast<std::size_t>(rng.next() % (2 * average + 1));
        const std::string name = "workspace/node_modules/pkg-" + std::to_string(i % 700) + "/lib/d"
            + std::to_string(i % 7) + "/file-" + std::to_string(i) + ".js";
        add(a, name, file_content(rng, size), i % 11 == 0 ? 0755 : 0644);
    }
    archive_write_close(a);
    archive_write_free(a);
}

bool run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& s : args)
        argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Flushes every file and directory below `dir` one by one.
bool fsync_tree(const fs::path& dir)
{
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_symlink())
            continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool synced = ::fsync(fd) == 0;
        ::close(fd);
        if (!synced)
            return false;
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return !ec && synced;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <work dir> [files] [megabytes] [rounds]\n", argv[0]);
        return 2;
    }
    const fs::path work = argv[1];
    const std::size_t files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 30000;
    const std::size_t megabytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 300;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;

    fs::remove_all(work);
    fs::create_directories(work / "resources");
    const fs::path archive_path = work / "resources" / "payload.tar.gz";
    std::printf("building %zu files, ~%zu MB ...\n", files, megabytes);
    std::fflush(stdout);
    build_archive(archive_path, files, megabytes);
    std::printf(
        "archive: %.1f MB compressed\n", static_cast<double>(fs::file_size(archive_path)) / 1e6);

    std::vector<double> reference, ours, ours_no_pause, ours_per_file;
    for (int round = 0; round < rounds; ++round) {
        const fs::path ref_dir = work / ("ref-" + std::to_string(round));
        fs::create_directories(ref_dir);
        auto start = Clock::now();
        if (!run({ "openssl", "dgst", "-sha256", archive_path.string() })
            || !run({ "bsdtar", "-xzf", archive_path.string(), "-C", ref_dir.string() })
            || !run({ "sync", "-f", ref_dir.string() })) {
            std::fprintf(stderr, "reference tools failed\n");
            return 1;
        }
        reference.push_back(seconds_since(start));
        fs::remove_all(ref_dir);

        brx::AppConfig config = brx::AppConfig::defaults();
        config.vexmold_home = work / ("home-" + std::to_string(round));
        brx::payload::RuntimeHost host;
        host.resource_dir = [&]() -> brx::Result<fs::path> { return work / "resources"; };
        start = Clock::now();
        if (auto done = brx::payload::ensure_payload_uptodate(host, config); !done) {
            std::fprintf(stderr, "activation failed: %s\n", done.error().c_str());
            return 1;
        }
        ours.push_back(seconds_since(start));
        fs::remove_all(config.vexmold_home);

        const fs::path raw = work / ("raw-" + std::to_string(round));
        fs::create_directories(raw);
        brx::payload::ExtractOptions no_pause;
        no_pause.pause = std::chrono::milliseconds(0);
        start = Clock::now();
        auto fingerprint = brx::payload::bundled_payload_fingerprint(archive_path);
        auto extracted = brx::payload::extract_tar_gz(archive_path, raw, no_pause);
        auto tree = brx::payload::PayloadTree::open(raw);
        if (!fingerprint || !extracted || !tree || !tree->sync_file_system()) {
            std::fprintf(stderr, "extraction failed\n");
            return 1;
        }
        ours_no_pause.push_back(seconds_since(start));
        fs::remove_all(raw);

        fs::create_directories(raw);
        start = Clock::now();
        fingerprint = brx::payload::bundled_payload_fingerprint(archive_path);
        extracted = brx::payload::extract_tar_gz(archive_path, raw, no_pause);
        if (!fingerprint || !extracted || !fsync_tree(raw)) {
            std::fprintf(stderr, "extraction failed\n");
            return 1;
        }
        ours_per_file.push_back(seconds_since(start));
        fs::remove_all(raw);
        std::printf("round %d: reference %.3f s, activation %.3f s, without pauses %.3f s, "
                    "per-file fsync %.3f s\n",
            round + 1, reference.back(), ours.back(), ours_no_pause.back(), ours_per_file.back());
    }
    const double ref = median(reference);
    std::printf("median: reference (openssl dgst + bsdtar -xzf + sync -f) %.3f s\n", ref);
    std::printf("median: activation %.3f s  ratio %.2f\n", median(ours), median(ours) / ref);
    std::printf("median: without pauses %.3f s  ratio %.2f\n", median(ours_no_pause),
        median(ours_no_pause) / ref);
    std::printf("median: without pauses, per-file fsync %.3f s  ratio %.2f\n", median(ours_per_file),
        median(ours_per_file) / ref);
    fs::remove_all(work);
    return 0;
}
