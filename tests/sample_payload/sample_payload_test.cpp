// The sample runtime payload, end to end: the packed archive is unpacked into a temporary runtime
// folder, and its three stand-in services are started from there the way the shell starts them
// (same programs, arguments, working folders and environment variables, on free loopback ports).
// The tests then make every HTTP call that the shell and its page make, check which page origins
// may read the answers, drive the analysis service's busy/shutdown behaviour, and stop everything
// with SIGTERM, expecting a clean exit.

#include "core/http_client.h"
#include "core/json.h"
#include "core/process.h"
#include "core/semver.h"
#include "support/test_ports.h"

#include <archive.h>
#include <archive_entry.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace brx {
namespace {

    namespace fs = std::filesystem;
    using namespace std::chrono_literals;

    // These paths come from build definitions: the packed archive, the pack script, the sample
    // source folder and the cmake program that runs the script.
    constexpr const char* kArchive = BRX_SAMPLE_PAYLOAD_ARCHIVE;
    constexpr const char* kPackScript = BRX_SOURCE_DIR "/payload/pack.cmake";
    constexpr const char* kSampleSource = BRX_SOURCE_DIR "/payload/sample";
    constexpr const char* kCmake = BRX_CMAKE_COMMAND;
    // Every entry of the archive carries this modification time (2026-01-01T00:00:00Z).
    constexpr time_t kFixedMtime = 1767225600;

    // Bounds on waiting for a child; they only keep a broken service from hanging the run, so
    // they are generous: a loaded machine may take many seconds to start an interpreter.
    constexpr auto kStartBound = 60s;
    // Also bounds `stage_reached` in the resume test and the wait for a child to exit after
    // SIGTERM or SIGKILL.
    constexpr auto kExitBound = 60s;

    // Reads a whole file as bytes; a file that cannot be opened yields an empty string rather than
    // an error.
    std::string read_text(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // `mkdtemp` fills in the "XXXXXX" in place, which is why `pattern.data()` is passed and then
    // kept as the path. Copying is deleted so that only one owner removes the folder, and removal
    // errors are ignored in the destructor.
    class TempDir {
    public:
        TempDir()
        {
            std::string pattern
                = (fs::temp_directory_path() / "brx-sample-payload-XXXXXX").string();
            if (!mkdtemp(pattern.data()))
                throw std::runtime_error("mkdtemp failed");
            m_path = pattern;
        }
        TempDir(const TempDir&) = delete;
        TempDir& operator=(const TempDir&) = delete;
        ~TempDir()
        {
            std::error_code ignored;
            fs::remove_all(m_path, ignored);
        }
        const fs::path& path() const { return m_path; }

    private:
        fs::path m_path;
    };

    // ---- the archive
    // ---------------------------------------------------------------------------------

    struct ArchiveEntry {
        std::string path; // without a trailing "/"
        mode_t type = 0;
        mode_t permissions = 0;
        // -1 is distinct from the owner id 0 that the archive test expects, so an entry whose
        // owner was never read would not pass as root.
        la_int64_t uid = -1;
        la_int64_t gid = -1;
        time_t mtime = 0;
    };

    using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;

    // Accepts only gzip-compressed tar and reads in 64 KiB blocks. The `unique_ptr` frees the
    // reader on every path, including the throw, whose message includes libarchive's error text.
    ArchiveReader open_archive(const fs::path& file)
    {
        ArchiveReader reader(archive_read_new(), &archive_read_free);
        archive_read_support_filter_gzip(reader.get());
        archive_read_support_format_tar(reader.get());
        if (archive_read_open_filename(reader.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK)
            throw std::runtime_error(
                "cannot open " + file.string() + ": " + archive_error_string(reader.get()));
        return reader;
    }

    std::vector<ArchiveEntry> list_archive(const fs::path& file)
    {
        auto reader = open_archive(file);
        std::vector<ArchiveEntry> entries;
        archive_entry* entry = nullptr;
        // Any result other than `ARCHIVE_OK` ends the listing, so a read error stops it just as
        // the end of the archive does. Unread entry data is skipped by the next header read.
        while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
            ArchiveEntry item;
            item.path = archive_entry_pathname(entry);
            // Strips trailing slashes, so a directory entry "venv/" is listed as "venv" and
            // matches the expected names directly.
            while (!item.path.empty() && item.path.back() == '/')
                item.path.pop_back();
            item.type = archive_entry_filetype(entry);
            item.permissions = archive_entry_perm(entry);
            item.uid = archive_entry_uid(entry);
            item.gid = archive_entry_gid(entry);
            item.mtime = archive_entry_mtime(entry);
            entries.push_back(item);
        }
        return entries;
    }

    // Unpacks with libarchive's safe-extraction flags, restoring permission bits and times. Entry
    // names are checked here, since they are rewritten to absolute paths under the destination.
    void extract_archive(const fs::path& file, const fs::path& destination)
    {
        auto reader = open_archive(file);
        std::unique_ptr<archive, decltype(&archive_write_free)> writer(
            archive_write_disk_new(), &archive_write_free);
        archive_write_disk_set_options(writer.get(),
            ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT
                | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
        archive_entry* entry = nullptr;
        while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
            const std::string name = archive_entry_pathname(entry);
            // A name is refused if it starts with "/" or contains ".." anywhere, even inside a
            // component such as "a..b", and the refusal happens before anything of that entry is
            // written.
            if (name.starts_with("/") || name.find("..") != std::string::npos)
                throw std::runtime_error("extract: unsafe entry name " + name);
            const std::string target = (destination / name).string();
            // The entry is renamed to its full path under `destination`, so the disk writer
            // creates it there and not under the current folder.
            archive_entry_set_pathname(entry, target.c_str());
            if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
                throw std::runtime_error(
                    std::string("extract: ") + archive_error_string(writer.get()));
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            // Copies the data block by block at the offsets the reader reports; the loop ends at
            // the first result other than `ARCHIVE_OK`, which includes the end of the entry.
            while (archive_read_data_block(reader.get(), &block, &size, &offset) == ARCHIVE_OK) {
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    throw std::runtime_error(
                        std::string("extract: ") + archive_error_string(writer.get()));
            }
            archive_write_finish_entry(writer.get());
        }
    }

    // Runs the pack script through cmake, with the staging folder next to the output as
    // "<output>.stage", and allows 120 s. The returned `Result` fails only if the process cannot
    // be run, so callers still have to check the exit status.
    Result<CapturedOutput> pack(const fs::path& source, const fs::path& output)
    {
        return run_and_capture(
            { kCmake, "-DSOURCE_DIR=" + source.string(), "-DOUTPUT=" + output.string(),
                "-DSTAGE_DIR=" + output.string() + ".stage", "-P", kPackScript },
            {}, 120s);
    }

    // Checks every entry's owner, time, name and group/other write bits, then checks the types and
    // modes of a fixed list of required entries. Finally it unpacks the archive and requires the
    // metadata's payload version to be the expected one and valid semver.
    TEST(SamplePayloadArchive, HoldsTheRuntimeLayoutWithFixedOwnersTimesAndModes)
    {
        ASSERT_TRUE(fs::exists(kArchive))
            << kArchive << " is missing; build the sample_payload target";
        const auto entries = list_archive(kArchive);
        std::map<std::string, ArchiveEntry> by_path;
        for (const auto& entry : entries) {
            // `emplace` returns false for a path that is already in the map, which flags an entry
            // listed twice.
            EXPECT_TRUE(by_path.emplace(entry.path, entry).second) << "twice: " << entry.path;
            EXPECT_EQ(entry.uid, 0) << entry.path;
            EXPECT_EQ(entry.gid, 0) << entry.path;
            EXPECT_EQ(entry.mtime, kFixedMtime) << entry.path;
            EXPECT_FALSE(entry.path.starts_with("/") || entry.path.starts_with("./")) << entry.path;
            EXPECT_EQ(entry.path.find(".."), std::string::npos) << entry.path;
            EXPECT_EQ(entry.path.find("__pycache__"), std::string::npos) << entry.path;
            // Octal 022 masks the group-write and other-write bits; both must be clear on every
            // entry.
            EXPECT_EQ(entry.permissions & 022, 0u)
                << entry.path << " is writable by group or others";
        }

        struct Expected {
            const char* path;
            mode_t type;
            mode_t permissions;
        };
        const Expected expected[] = {
            { "brivanta-payload-metadata.json", AE_IFREG, 0644 },
            { "node", AE_IFREG, 0755 },
            { "venv", AE_IFDIR, 0755 },
            { "venv/bin/python", AE_IFREG, 0755 },
            { "venv/pyvenv.cfg", AE_IFREG, 0644 },
            { "venv/lib/site-packages/librosa/__init__.py", AE_IFREG, 0644 },
            { "model-cache/torch/hub/checkpoints/beat_this-final0.ckpt", AE_IFREG, 0644 },
            { "workspace/apps/analysis-service/sample-library.sqlite3", AE_IFREG, 0644 },
            { "workspace/package.json", AE_IFREG, 0644 },
            { "workspace/apps/analysis-service/src/vex_mold_analysis/__init__.py", AE_IFREG, 0644 },
            { "workspace/apps/analysis-service/src/vex_mold_analysis/api/__init__.py", AE_IFREG,
                0644 },
            { "workspace/apps/analysis-service/src/vex_mold_analysis/api/local_server.py", AE_IFREG,
                0644 },
            { "workspace/apps/control-plane/src/cli/local_server.js", AE_IFREG, 0644 },
            { "workspace/apps/web/node_modules", AE_IFDIR, 0755 },
            { "workspace/apps/web/node_modules/next/dist/bin", AE_IFDIR, 0755 },
            { "workspace/apps/web/node_modules/next/dist/bin/next", AE_IFREG, 0755 },
            { "workspace/apps/web/server.js", AE_IFREG, 0644 },
            { "workspace/apps/web/public/index.html", AE_IFREG, 0644 },
            { "workspace/apps/web/public/app.js", AE_IFREG, 0644 },
            { "workspace/apps/web/public/app.css", AE_IFREG, 0644 },
            { "workspace/packages/sample-http/index.js", AE_IFREG, 0644 },
        };
        for (const auto& want : expected) {
            auto found = by_path.find(want.path);
            // A missing entry is reported and skipped, so one absence does not hide the type and
            // mode checks of the rest.
            if (found == by_path.end()) {
                ADD_FAILURE() << "missing entry " << want.path;
                continue;
            }
            EXPECT_EQ(found->second.type, want.type) << want.path;
            EXPECT_EQ(found->second.permissions, want.permissions) << want.path;
        }
        // Only a stand-in for the packed location of the web entry; it must not ship twice.
        EXPECT_EQ(by_path.count("workspace/apps/web/next-start.js"), 0u);

        TempDir dir;
        extract_archive(kArchive, dir.path());
        auto metadata = parse_json_object(read_text(dir.path() / "brivanta-payload-metadata.json"));
        ASSERT_TRUE(metadata) << metadata.error();
        auto version = json_field::string(*metadata, "payload_version");
        ASSERT_TRUE(version) << version.error();
        EXPECT_EQ(*version, "2026.12.0-sample");
        EXPECT_TRUE(parse_semver(*version));
    }

    // Packs the sample source and a disturbed copy of it; the two archives must match byte for
    // byte. This holds only if packing normalises times, modes and owners and leaves out
    // `__pycache__`. It also checks that the pack script removes its ".stage" and ".partial"
    // scratch outputs.
    TEST(SamplePayloadArchive, PacksByteForByteTheSameWhateverTheSourceTimesAndModes)
    {
        TempDir dir;
        const fs::path copy = dir.path() / "sample";
        fs::copy(kSampleSource, copy, fs::copy_options::recursive);
        // Another checkout: other times, other permission bits, and the droppings of a Python run.
        const auto other_time = fs::file_time_type::clock::now() - 1000h;
        for (const auto& item : fs::recursive_directory_iterator(copy)) {
            fs::last_write_time(item.path(), other_time);
            // Directories keep owner rwx so the copy can still be traversed and packed; files lose
            // every execute bit, so the 0755 modes in the archive cannot come from the source
            // modes.
            fs::permissions(item.path(),
                item.is_directory() ? fs::perms::owner_all
                                    : fs::perms::owner_read | fs::perms::owner_write);
        }
        fs::create_directories(
            copy / "workspace/apps/analysis-service/src/vex_mold_analysis/__pycache__");
        std::ofstream(copy
            / "workspace/apps/analysis-service/src/vex_mold_analysis/__pycache__/x.cpython-311.pyc")
            << "junk";

        const fs::path first = dir.path() / "first/payload.tar.gz";
        const fs::path second = dir.path() / "second/payload.tar.gz";
        // The same checks run for the untouched source into "first" and for the disturbed copy
        // into "second".
        for (const auto& [source, output] :
            { std::pair { fs::path(kSampleSource), first }, std::pair { copy, second } }) {
            auto packed = pack(source, output);
            ASSERT_TRUE(packed) << packed.error();
            ASSERT_TRUE(packed->status.success()) << packed->status.text() << "\n"
                                                  << packed->stderr_text;
            EXPECT_FALSE(fs::exists(output.string() + ".stage")) << "scratch folder left behind";
            EXPECT_FALSE(fs::exists(output.string() + ".partial")) << "partial archive left behind";
        }
        const std::string a = read_text(first);
        ASSERT_FALSE(a.empty());
        EXPECT_TRUE(a == read_text(second)) << "the two packs differ";
    }

    // Running cmake itself succeeds, but the script must exit with failure, say why on stderr, and
    // leave no output archive.
    TEST(SamplePayloadArchive, PackingRefusesAMissingSourceFolder)
    {
        TempDir dir;
        const fs::path output = dir.path() / "out/payload.tar.gz";
        auto packed = pack(dir.path() / "no-such-folder", output);
        ASSERT_TRUE(packed) << packed.error();
        EXPECT_FALSE(packed->status.success());
        EXPECT_NE(packed->stderr_text.find("Sample payload folder not found"), std::string::npos)
            << packed->stderr_text;
        EXPECT_FALSE(fs::exists(output));
    }

    // ---- the unpacked runtime and its services
    // ---------------------------------------------------------

    // A runtime folder unpacked from the archive once per test program.
    class Runtime {
    public:
        // A function-local static is built on first use, so the archive is unpacked once per test
        // program and shared by every test. If the constructor throws, the static stays unbuilt
        // and the next call tries again; the folder is removed at program exit.
        static Runtime& get()
        {
            static Runtime runtime;
            return runtime;
        }
        // Everything lives under one temporary folder: payload/ holds the unpacked runtime, home/
        // is the services' home, and logs/ collects their output.
        fs::path root() const { return m_dir.path() / "payload"; }
        fs::path workspace() const { return root() / "workspace"; }
        fs::path home() const { return m_dir.path() / "home"; }
        fs::path logs() const { return m_dir.path() / "logs"; }

    private:
        Runtime()
        {
            fs::create_directories(root());
            fs::create_directories(home());
            fs::create_directories(logs());
            extract_archive(kArchive, root());
        }
        TempDir m_dir;
    };

    enum class Kind { Analysis, ControlPlane, Web };

    struct Ports {
        std::uint16_t analysis;
        std::uint16_t control_plane;
        std::uint16_t web;

        // Builds a loopback base URL. `SampleAnalysisShutdown` leaves the control-plane and web
        // ports at 0 because it starts only the analysis service.
        std::string url(Kind kind) const
        {
            const std::uint16_t port = kind == Kind::Analysis ? analysis
                : kind == Kind::ControlPlane                  ? control_plane
                                                              : web;
            return "http://127.0.0.1:" + std::to_string(port);
        }
    };

    const char* kind_name(Kind kind)
    {
        switch (kind) {
        case Kind::Analysis:
            return "analysis";
        case Kind::ControlPlane:
            return "control-plane";
        case Kind::Web:
            return "web";
        }
        // Reached only for a value outside the three enumerators; it keeps every path of the
        // function returning a value.
        return "?";
    }

    // The environment the shell hands every service: its own, the composed search path (the runtime
    // folder first, as the shell puts it when the runtime carries "node"), and the common
    // variables.
    Environment base_environment(const Runtime& runtime)
    {
        Environment env = Environment::current();
        // Falls back to "/usr/bin:/bin" when the test runner has no PATH. The runtime folder comes
        // first, then its venv/bin, then the inherited PATH.
        const std::string inherited = env.get("PATH").value_or("/usr/bin:/bin");
        env.set("PATH",
            runtime.root().string() + ":" + (runtime.root() / "venv/bin").string() + ":"
                + inherited);
        env.set("VEXMOLD_ISSUE_REPORTING_OPT_IN", "0");
        env.set("VEXMOLD_HOME", runtime.home().string());
        env.set("VEXMOLD_SOURCE_ROOT", runtime.workspace().string());
        // Removes the sample tuning knobs and the allowed-origins setting, so values in the
        // runner's environment cannot change the services' behaviour; a test sets them again
        // through `launch`'s `extra` map.
        for (const char* name : { "VEXMOLD_SAMPLE_BUSY_JOBS", "VEXMOLD_SAMPLE_BUSY_SECONDS",
                 "VEXMOLD_SAMPLE_STAGE_SECONDS", "VEXMOLD_ALLOWED_ORIGINS" })
            env.unset(name);
        return env;
    }

    // Starts one service with the shell's program, arguments, working folder and variables.
    ChildProcess launch(
        Kind kind, const Ports& ports, const std::map<std::string, std::string>& extra = {})
    {
        const Runtime& runtime = Runtime::get();
        Environment env = base_environment(runtime);
        std::vector<std::string> argv;
        // The workspace is the working folder for the analysis and control-plane services, which
        // is why the module path and the script path below are relative to it.
        fs::path cwd = runtime.workspace();
        switch (kind) {
        case Kind::Analysis:
            argv = { (runtime.root() / "venv/bin/python").string(), "-m",
                "vex_mold_analysis.api.local_server" };
            env.set("PYTHONPATH", "apps/analysis-service/src");
            env.set("VEXMOLD_FIXTURES_ROOT", runtime.workspace().string() + "/jams");
            env.set("VEXMOLD_ANALYSIS_HOST", "127.0.0.1");
            env.set("VEXMOLD_ANALYSIS_PORT", std::to_string(ports.analysis));
            break;
        case Kind::ControlPlane:
            argv = { (runtime.root() / "node").string(), "--experimental-strip-types",
                "apps/control-plane/src/cli/local_server.js" };
            env.set("VEXMOLD_CONTROL_PLANE_HOST", "127.0.0.1");
            env.set("VEXMOLD_CONTROL_PLANE_PORT", std::to_string(ports.control_plane));
            env.set("VEXMOLD_ANALYSIS_API_BASE_URL", ports.url(Kind::Analysis));
            break;
        // The web service runs the packed web entry with "start", the port and the loopback host,
        // from apps/web, and receives both other services' URLs. `SetUp` therefore starts it last.
        case Kind::Web:
            argv = { (runtime.root() / "node").string(),
                (runtime.workspace() / "apps/web/node_modules/next/dist/bin/next").string(),
                "start", "-p", std::to_string(ports.web), "-H", "127.0.0.1" };
            cwd = runtime.workspace() / "apps/web";
            env.set("VEXMOLD_WEB_HOST", "127.0.0.1");
            env.set("VEXMOLD_WEB_PORT", std::to_string(ports.web));
            env.set("VEXMOLD_ANALYSIS_API_BASE_URL", ports.url(Kind::Analysis));
            env.set("VEXMOLD_CONTROL_PLANE_API_BASE_URL", ports.url(Kind::ControlPlane));
            break;
        }
        // Extra variables are applied last, so they override the defaults above; the
        // port-rejection test uses this to replace `VEXMOLD_ANALYSIS_PORT`.
        for (const auto& [name, value] : extra)
            env.set(name, value);
        SpawnOptions options;
        options.working_dir = cwd;
        options.environment = env;
        options.stdin_target = StdioTarget::null();
        // There is one log per service kind and test process. stdout truncates the file and stderr
        // appends to it, so both streams share the file, and each new launch of a kind replaces
        // the previous launch's log.
        const fs::path log = runtime.logs()
            / (std::string(kind_name(kind)) + "-" + std::to_string(getpid()) + ".log");
        options.stdout_target = StdioTarget::truncate(log);
        options.stderr_target = StdioTarget::append_to(log);
        auto child = spawn_process(argv, options);
        if (!child)
            throw std::runtime_error(
                std::string("cannot start ") + kind_name(kind) + ": " + child.error());
        return std::move(*child);
    }

    // Builds the same file name as `launch`, so it always shows the log of the most recent launch
    // of that kind.
    std::string log_of(Kind kind)
    {
        return read_text(Runtime::get().logs()
            / (std::string(kind_name(kind)) + "-" + std::to_string(getpid()) + ".log"));
    }

    // A new client is created for each request, with a 2 s connect limit and a 5 s total limit; if
    // creation fails, it throws.
    HttpClient client()
    {
        HttpClientOptions options;
        options.connect_timeout = 2s;
        options.total_timeout = 5s;
        auto made = HttpClient::create(options);
        if (!made)
            throw std::runtime_error(made.error());
        return *made;
    }

    Result<HttpResponse> request(const std::string& method, const std::string& url,
        std::string origin = {}, std::optional<std::string> body = std::nullopt)
    {
        HttpRequest req;
        req.method = method;
        req.url = url;
        // An empty `origin` means no Origin header is sent, which is what the cross-origin test
        // contrasts with the origins it does send.
        if (!origin.empty())
            req.headers.set("Origin", origin);
        if (body) {
            req.body = std::move(body);
            req.content_type = "application/json";
        }
        return client().send(req);
    }

    // Polls the service's root until it answers; false when the process ends first or never
    // answers.
    bool wait_until_answering(ChildProcess& child, const std::string& url)
    {
        const auto deadline = std::chrono::steady_clock::now() + kStartBound;
        while (std::chrono::steady_clock::now() < deadline) {
            auto status = child.try_wait();
            // An error from `try_wait`, or a child that has already exited, ends the wait at once
            // with false.
            if (!status || *status)
                return false;
            // Any status below 500 counts as answering, so a 404 from a service that is up but
            // lacks the probed path is enough.
            if (auto answer = request("GET", url); answer && answer->status < 500)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Polls every 20 ms until `kExitBound`. A `try_wait` error and a timeout both give
    // `std::nullopt`, so callers cannot tell them apart.
    std::optional<ExitStatus> wait_for_exit(ChildProcess& child)
    {
        const auto deadline = std::chrono::steady_clock::now() + kExitBound;
        while (std::chrono::steady_clock::now() < deadline) {
            auto status = child.try_wait();
            if (!status)
                return std::nullopt;
            if (*status)
                return **status;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // Kills the whole process group only while the child is still running, then waits so that it
    // is reaped. If `try_wait` fails, the kill is skipped, but the handle is still dropped.
    void kill_if_running(std::optional<ChildProcess>& child)
    {
        if (!child)
            return;
        if (auto status = child->try_wait(); status && !*status) {
            (void)child->signal_group(SIGKILL);
            (void)child->wait();
        }
        child.reset();
    }

    // All three services of one runtime, started for each test.
    class SampleServices : public ::testing::Test {
    protected:
        void SetUp() override
        {
            // Reserves three free loopback ports, and the services start in order: analysis,
            // control-plane, web. The later services are given the earlier ones' URLs, and each
            // must answer before the next starts. Web is probed at "/" because it has no /health
            // route in these tests. If an `ASSERT` here fails, gtest still runs `TearDown`, which
            // kills whatever was started.
            const auto free = test::reserve_loopback_ports(3);
            m_ports = { free[0], free[1], free[2] };
            for (Kind kind : { Kind::Analysis, Kind::ControlPlane, Kind::Web }) {
                auto& slot = child(kind);
                slot = launch(kind, m_ports);
                const std::string probe = m_ports.url(kind) + (kind == Kind::Web ? "/" : "/health");
                ASSERT_TRUE(wait_until_answering(*slot, probe)) << kind_name(
                    kind) << " did not come up:\n" << log_of(kind);
            }
        }

        void TearDown() override
        {
            for (Kind kind : { Kind::Analysis, Kind::ControlPlane, Kind::Web })
                kill_if_running(child(kind));
        }

        // Returns a reference to the member slot, so assigning through it in `SetUp` stores the
        // child in the fixture.
        std::optional<ChildProcess>& child(Kind kind)
        {
            return kind == Kind::Analysis    ? m_analysis
                : kind == Kind::ControlPlane ? m_control_plane
                                             : m_web;
        }

        std::string expand(std::string text) const
        {
            for (const auto& [placeholder, kind] : { std::pair { "{analysis}", Kind::Analysis },
                     std::pair { "{control-plane}", Kind::ControlPlane } }) {
                const std::string needle = placeholder;
                for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle))
                    text.replace(at, needle.size(), m_ports.url(kind));
            }
            return text;
        }

        Ports m_ports {};
        std::optional<ChildProcess> m_analysis;
        std::optional<ChildProcess> m_control_plane;
        std::optional<ChildProcess> m_web;
    };

    TEST_F(SampleServices, AnswerEveryCallOfTheShellAndItsPage)
    {
        struct Case {
            Kind service;
            const char* method;
            const char* path;
            long status;
            const char* content_type; // prefix
            const char* body_contains; // literal text, or nullptr
            // Each pair holds a JSON pointer and the expected value, for example "/0/id" for the
            // first jam's id. A `nullptr` value stands for JSON `null`.
            std::vector<std::pair<const char*, Json>>
                fields; // JSON pointer -> value ("{analysis}" expands)
            std::vector<const char*> present; // JSON pointers that must exist
        };
        const std::vector<Case> cases = {
            // The shell's health checks look for this literal text, without parsing.
            { Kind::Analysis, "GET", "/health", 200, "application/json", "\"ok\": true",
                { { "/ok", true } }, {} },
            { Kind::Analysis, "GET", "/status", 200, "application/json", nullptr,
                { { "/busy", false }, { "/active_jobs", 0 }, { "/shutting_down", false } }, {} },
            { Kind::Analysis, "GET", "/jams", 200, "application/json", nullptr,
                { { "/0/id", "jam-harbour-lights" }, { "/1/id", "jam-copper-stairs" } },
                { "/3/name", "/0/tracks" } },
            { Kind::Analysis, "GET", "/jams/jam-copper-stairs", 200, "application/json", nullptr,
                { { "/id", "jam-copper-stairs" }, { "/track_count", 6 } }, {} },
            { Kind::Analysis, "GET", "/jams/jam-copper-stairs/analysis:status", 200,
                "application/json", nullptr,
                { { "/status", "pending" }, { "/resume_supported", false },
                    { "/resume_from_stage", nullptr } },
                {} },
            // The page percent-encodes the id as one path segment.
            { Kind::Analysis, "GET", "/jams/jam%2Dslow%2Dtide/analysis:status", 200,
                "application/json", nullptr,
                { { "/jam_id", "jam-slow-tide" }, { "/status", "interrupted" },
                    { "/resume_supported", true } },
                {} },
            { Kind::Analysis, "GET", "/jams/jam-harbour-lights/analysis:status", 200,
                "application/json", nullptr,
                { { "/status", "completed" }, { "/resume_supported", false },
                    { "/resume_from_stage", nullptr } },
                {} },
            { Kind::Analysis, "GET", "/jams/no-such-jam/analysis:status", 404, "application/json",
                nullptr, { { "/error", "Unknown jam: no-such-jam" } }, {} },
            { Kind::Analysis, "GET", "/jams/jam-night-bus/peaks", 404, "application/json", nullptr,
                {}, { "/error" } },
            { Kind::Analysis, "GET", "/nothing-here", 404, "application/json", nullptr, {},
                { "/error" } },
            { Kind::ControlPlane, "GET", "/health", 200, "application/json", "\"ok\":true",
                { { "/ok", true } }, {} },
            { Kind::ControlPlane, "GET", "/capabilities", 200, "application/json", nullptr,
                { { "/snapshots/0/adapter", "zezuderi_div" }, { "/snapshots/0/available", false },
                    { "/snapshots/1/adapter", "ableton_osc" },
                    { "/snapshots/1/available", false } },
                { "/checkedAt" } },
            { Kind::ControlPlane, "POST", "/capabilities", 405, "application/json", nullptr, {},
                { "/error" } },
            { Kind::ControlPlane, "GET", "/nothing-here", 404, "application/json", nullptr, {},
                { "/error" } },
            { Kind::Web, "GET", "/", 200, "text/html", "<title>BRIVANTIX", {}, {} },
            { Kind::Web, "GET", "/app.js", 200, "text/javascript", "\"tauri-invoke\"", {}, {} },
            { Kind::Web, "GET", "/app.css", 200, "text/css", nullptr, {}, {} },
            { Kind::Web, "GET", "/api/ui-state", 200, "application/json", nullptr,
                { { "/analysis_api_base_url", "{analysis}" },
                    { "/control_plane_api_base_url", "{control-plane}" },
                    { "/last_selected_jam_id", nullptr } },
                {} },
            { Kind::Web, "DELETE", "/api/ui-state", 405, "application/json", nullptr, {},
                { "/error" } },
            { Kind::Web, "GET", "/no-such-page", 404, "text/plain", nullptr, {}, {} },
        };
        // Each case sends one request without an Origin header, then checks the status, the
        // Content-Type prefix, an optional literal text in the body, and JSON fields.
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind_name(c.service)) + " " + c.method + " " + c.path);
            auto answer = request(c.method, m_ports.url(c.service) + c.path);
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(answer->status, c.status) << answer->body;
            // A prefix match lets a parameter follow, so "application/json; charset=utf-8" passes
            // a case that expects "application/json".
            EXPECT_TRUE(
                answer->headers.get("Content-Type").value_or("").starts_with(c.content_type))
                << answer->headers.get("Content-Type").value_or("(none)");
            if (c.body_contains) {
                EXPECT_NE(answer->body.find(c.body_contains), std::string::npos) << answer->body;
            }
            // Cases with no JSON checks skip parsing, so HTML, CSS and plain-text bodies never
            // reach the JSON parser.
            if (c.fields.empty() && c.present.empty())
                continue;
            auto body = parse_json(answer->body);
            ASSERT_TRUE(body) << body.error() << ": " << answer->body;
            for (const auto& [pointer, value] : c.fields) {
                const Json::json_pointer at(pointer);
                ASSERT_TRUE(body->contains(at)) << pointer << " missing in " << answer->body;
                // Only string values are expanded; numbers, booleans and `null` are compared as
                // written.
                const Json want
                    = value.is_string() ? Json(expand(value.get<std::string>())) : value;
                EXPECT_EQ((*body)[at], want) << pointer;
            }
            for (const char* pointer : c.present)
                EXPECT_TRUE(body->contains(Json::json_pointer(pointer)))
                    << pointer << " missing in " << answer->body;
        }
    }

    // Each of the three endpoints must answer 200 for every origin. An allowed origin is echoed
    // exactly in Access-Control-Allow-Origin, a refused one gets no such header, and Vary must
    // always name Origin so that caches keep the answers apart.
    TEST_F(SampleServices, LetOnlyLocalPagesReadTheirAnswers)
    {
        struct Origin {
            const char* origin;
            bool allowed;
        };
        const Origin origins[] = {
            { "http://127.0.0.1:5173", true }, // the web UI on its own port
            { "http://localhost:3000", true },
            { "https://127.0.0.1:8443", true },
            { "tauri://localhost",
                true }, // the shell's own page, served from its application scheme
            { "brivantix://localhost", true },
            { "brx://app", true }, // the desktop shell's page as it is really served
            { "https://app", false },
            { "brx://app.example.com", false },
            { "https://example.com", false },
            { "http://127.0.0.1.example.com:80", false },
            { "http://localhost.example.com", false },
            { "http://example.com/localhost", false },
            { "file://localhost", false },
            { "https://localhost:3000:evil", false },
            { "null", false },
        };
        const std::pair<Kind, const char*> endpoints[] = {
            { Kind::Analysis, "/jams" },
            { Kind::ControlPlane, "/capabilities" },
            { Kind::Web, "/api/ui-state" },
        };
        for (const auto& [kind, path] : endpoints) {
            for (const auto& o : origins) {
                SCOPED_TRACE(std::string(kind_name(kind)) + path + " from " + o.origin);
                auto answer = request("GET", m_ports.url(kind) + path, o.origin);
                ASSERT_TRUE(answer) << answer.error();
                EXPECT_EQ(answer->status, 200);
                const auto allow = answer->headers.get("Access-Control-Allow-Origin");
                if (o.allowed) {
                    EXPECT_EQ(allow.value_or("(none)"), o.origin);
                } else {
                    // gtest evaluates the streamed message only when the check fails, which is
                    // when `allow` has a value to print.
                    EXPECT_FALSE(allow) << *allow;
                }
                EXPECT_NE(
                    answer->headers.get("Vary").value_or("").find("Origin"), std::string::npos);
            }
        }

        // The page's PATCH of the remembered jam is preflighted.
        HttpRequest preflight;
        // A cross-origin PATCH with a JSON content type is preflighted with OPTIONS. The web
        // service must answer 204, echo the origin, and list both PATCH and content-type.
        preflight.method = "OPTIONS";
        preflight.url = m_ports.url(Kind::Web) + "/api/ui-state";
        preflight.headers.set("Origin", "tauri://localhost");
        preflight.headers.set("Access-Control-Request-Method", "PATCH");
        preflight.headers.set("Access-Control-Request-Headers", "content-type");
        auto answer = client().send(preflight);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, 204);
        EXPECT_EQ(
            answer->headers.get("Access-Control-Allow-Origin").value_or(""), "tauri://localhost");
        EXPECT_NE(answer->headers.get("Access-Control-Allow-Methods").value_or("").find("PATCH"),
            std::string::npos);
        EXPECT_NE(
            answer->headers.get("Access-Control-Allow-Headers").value_or("").find("content-type"),
            std::string::npos);
    }

    TEST_F(SampleServices, WebRemembersTheSelectedJamAndRejectsBadPatchesWhole)
    {
        const std::string url = m_ports.url(Kind::Web) + "/api/ui-state";
        struct Case {
            std::string body;
            long status;
            const char* error_starts; // nullptr for success
            Json remembered; // last_selected_jam_id afterwards
        };
        // After every case, a GET of the state must show the value that is remembered at that
        // point. Each rejected patch must leave "jam-night-bus" untouched, including the one that
        // pairs a valid jam id with an unknown key; this shows that a patch is applied whole or
        // not at all. The body of more than 70 KiB must be refused with 413. The final `null`
        // clears the value.
        const std::vector<Case> cases = {
            { R"({"last_selected_jam_id":"jam-night-bus"})", 200, nullptr, "jam-night-bus" },
            { R"([])", 400, "ui-state patch must be a JSON object", "jam-night-bus" },
            { R"({"last_selected_jam_id":5})", 400, "last_selected_jam_id must be null or",
                "jam-night-bus" },
            { R"({"last_selected_jam_id":"   "})", 400, "last_selected_jam_id must be null or",
                "jam-night-bus" },
            { R"({"last_selected_jam_id":"jam-slow-tide","theme":"dark"})", 400,
                "Unknown ui-state key: theme", "jam-night-bus" },
            { R"({"last_selected_jam_id":)", 400, "Request body is not valid JSON",
                "jam-night-bus" },
            { "{\"last_selected_jam_id\":\"" + std::string(70 * 1024, 'x') + "\"}", 413,
                "Request body exceeds", "jam-night-bus" },
            { R"({"last_selected_jam_id":null})", 200, nullptr, nullptr },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.body.substr(0, 80));
            auto answer = request("PATCH", url, "tauri://localhost", c.body);
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(answer->status, c.status) << answer->body;
            auto body = parse_json_object(answer->body);
            ASSERT_TRUE(body) << body.error();
            if (c.error_starts) {
                // `value("error", "")` gives an empty string when the member is missing, so a
                // missing error message fails the prefix check instead of throwing.
                EXPECT_TRUE(body->value("error", "").starts_with(c.error_starts)) << answer->body;
            }
            auto state = request("GET", url);
            ASSERT_TRUE(state) << state.error();
            auto parsed = parse_json_object(state->body);
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ((*parsed)["last_selected_jam_id"], c.remembered);
        }
    }

    TEST_F(SampleServices, ExitWithStatusZeroOnSigterm)
    {
        // Signalled all at once, as the shell's stop does, then each is waited for.
        for (Kind kind : { Kind::Analysis, Kind::ControlPlane, Kind::Web })
            ASSERT_TRUE(child(kind)->signal(SIGTERM));
        // All three services have already been signalled, so their shutdowns overlap and the exit
        // waits run one after another.
        for (Kind kind : { Kind::Analysis, Kind::ControlPlane, Kind::Web }) {
            auto status = wait_for_exit(*child(kind));
            ASSERT_TRUE(status) << kind_name(kind) << " did not end after SIGTERM";
            EXPECT_TRUE(status->success()) << kind_name(kind) << ": " << status->text() << "\n"
                                           << log_of(kind);
        }
    }

    // ---- the analysis service's busy/shutdown behaviour
    // -----------------------------------------------

    class SampleAnalysisShutdown : public ::testing::Test {
    protected:
        void start(const std::map<std::string, std::string>& extra)
        {
            // Only the analysis port is reserved; the other two stay 0 because no other service
            // runs in these tests.
            m_ports = { test::reserve_loopback_ports(1)[0], 0, 0 };
            m_child = launch(Kind::Analysis, m_ports, extra);
            ASSERT_TRUE(wait_until_answering(*m_child, m_ports.url(Kind::Analysis) + "/health"))
                << log_of(Kind::Analysis);
        }
        void TearDown() override { kill_if_running(m_child); }

        // Records a failure and returns an empty `Json` when the request or the parsing fails. A
        // status other than 200 is recorded too, but the body is still parsed and returned.
        Json call(const std::string& method, const std::string& path,
            std::optional<std::string> body = std::nullopt)
        {
            auto answer = request(method, m_ports.url(Kind::Analysis) + path, {}, std::move(body));
            if (!answer) {
                ADD_FAILURE() << method << " " << path << ": " << answer.error();
                return Json();
            }
            EXPECT_EQ(answer->status, 200) << method << " " << path << ": " << answer->body;
            auto parsed = parse_json_object(answer->body);
            if (!parsed) {
                ADD_FAILURE() << parsed.error();
                return Json();
            }
            return *parsed;
        }

        Ports m_ports {};
        std::optional<ChildProcess> m_child;
    };

    TEST_F(SampleAnalysisShutdown, IsDeferredWhileJobsRunAndTheJobsStayVisible)
    {
        // Two busy jobs are simulated from the start, so shutdown has to be deferred.
        start({ { "VEXMOLD_SAMPLE_BUSY_JOBS", "2" } });
        EXPECT_EQ(call("GET", "/status"),
            (Json { { "busy", true }, { "active_jobs", 2 }, { "shutting_down", false } }));

        EXPECT_EQ(call("POST", "/shutdown"),
            (Json { { "ok", true }, { "deferred", true }, { "active_jobs", 2 } }));
        // Still serving: the shell's busy wait polls the status until the jobs are done.
        EXPECT_EQ(call("GET", "/status"),
            (Json { { "busy", true }, { "active_jobs", 2 }, { "shutting_down", true } }));
        // Setting the simulated job count to 0 ends the busy state, but the service must stay up
        // afterwards; the SIGTERM below then has to end it with a success status.
        EXPECT_EQ(call("POST", "/sample/busy", R"({"active_jobs":0})")["busy"], false);
        EXPECT_EQ(call("GET", "/status"),
            (Json { { "busy", false }, { "active_jobs", 0 }, { "shutting_down", true } }));
        // An empty optional from `try_wait` means the child is still running.
        auto running = m_child->try_wait();
        ASSERT_TRUE(running) << running.error();
        EXPECT_FALSE(*running) << "ended before its grace period";

        ASSERT_TRUE(m_child->signal(SIGTERM));
        auto status = wait_for_exit(*m_child);
        ASSERT_TRUE(status) << "did not end after SIGTERM";
        EXPECT_TRUE(status->success()) << status->text();
    }

    TEST_F(SampleAnalysisShutdown, EndsByItselfWhenIdle)
    {
        start({});
        EXPECT_EQ(call("POST", "/shutdown"),
            (Json { { "ok", true }, { "deferred", false }, { "active_jobs", 0 } }));
        auto status = wait_for_exit(*m_child);
        ASSERT_TRUE(status) << "still running after an idle shutdown request";
        EXPECT_TRUE(status->success()) << status->text() << "\n" << log_of(Kind::Analysis);
    }

    // Shows that an interrupted analysis is resumed. The first run uses zero-length stages and
    // holds at "tempo_key". SIGKILL to the whole group gives no chance to clean up, and the
    // restart uses the same home folder with hour-long stages, so the resumed run can be inspected
    // before it moves on. The run is then released with zero-length stages and must reach all
    // seven stages without leaving a temporary checkpoint file.
    TEST_F(SampleAnalysisShutdown, AnAnalysisCutShortIsResumedFromItsStageByTheNextStart)
    {
        TempDir home;
        const std::map<std::string, std::string> env { { "VEXMOLD_HOME", home.path().string() },
            { "VEXMOLD_SAMPLE_STAGE_SECONDS", "0" } };
        const std::string status_path = "/jams/jam-copper-stairs/analysis:status";
        // Polls the jam's analysis status every 20 ms until `field` equals `value`, or until
        // `kStartBound` has passed.
        auto stage_reached = [&](const char* field, const Json& value) {
            const auto deadline = std::chrono::steady_clock::now() + kStartBound;
            while (std::chrono::steady_clock::now() < deadline) {
                if (call("GET", status_path)[field] == value)
                    return true;
                std::this_thread::sleep_for(20ms);
            }
            return false;
        };

        start(env);
        EXPECT_EQ(call("GET", status_path)["status"], "pending");
        auto started = request("POST",
            m_ports.url(Kind::Analysis) + "/jams/jam-copper-stairs/analysis:start", {},
            std::string(R"({"hold_at_stage":"tempo_key"})"));
        ASSERT_TRUE(started) << started.error();
        // 202 means the analysis was accepted to run in the background; the current stage is
        // polled for right after.
        EXPECT_EQ(started->status, 202) << started->body;
        ASSERT_TRUE(stage_reached("current_stage", "tempo_key")) << log_of(Kind::Analysis);
        EXPECT_EQ(call("GET", "/status")["busy"], true);
        EXPECT_EQ(call("GET", status_path)["resume_supported"], false);

        // Killed in the middle of the stage, as a crash would end it.
        ASSERT_TRUE(m_child->signal_group(SIGKILL));
        ASSERT_TRUE(wait_for_exit(*m_child));
        // The handle is dropped before `start` assigns a new child, so `TearDown` deals only with
        // the second process.
        m_child.reset();

        // The next start finds the run and resumes it at that stage, keeping the four before it
        // (its stages now take long enough to be looked at).
        start({ { "VEXMOLD_HOME", home.path().string() },
            { "VEXMOLD_SAMPLE_STAGE_SECONDS", "3600" } });
        Json resumed = call("GET", status_path);
        EXPECT_EQ(resumed["status"], "running") << resumed.dump();
        EXPECT_EQ(resumed["resume_supported"], true);
        EXPECT_EQ(resumed["resume_from_stage"], "tempo_key");
        EXPECT_EQ(resumed["completed_stages"],
            (Json { "segmentation", "activity_map", "instrument_tags", "waveform_peaks" }));
        EXPECT_EQ(call("GET", "/status")["busy"], true);
        EXPECT_NE(log_of(Kind::Analysis).find("resuming at tempo_key"), std::string::npos);

        // Once it has finished there is nothing left to resume.
        call("POST", "/sample/analysis", R"({"stage_seconds":0})");
        ASSERT_TRUE(stage_reached("status", "completed")) << log_of(Kind::Analysis);
        Json done = call("GET", status_path);
        EXPECT_EQ(done["resume_supported"], false);
        EXPECT_EQ(done["completed_stages"].size(), 7u);
        EXPECT_EQ(call("GET", "/status")["busy"], false);
        EXPECT_FALSE(fs::exists(
            home.path() / "artifacts/jams/jam-copper-stairs/analysis-checkpoint.json.tmp"));
    }

    TEST_F(SampleAnalysisShutdown, RejectsBadBusyCountsAndBadStartSettings)
    {
        start({});
        // A negative count, a string, a boolean and invalid JSON must each get 400 and leave the
        // active job count at 0.
        for (const char* body : { R"({"active_jobs":-1})", R"({"active_jobs":"2"})",
                 R"({"active_jobs":true})", "{nope" }) {
            auto answer = request(
                "POST", m_ports.url(Kind::Analysis) + "/sample/busy", {}, std::string(body));
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(answer->status, 400) << body << " -> " << answer->body;
        }
        EXPECT_EQ(call("GET", "/status")["active_jobs"], 0);

        // A port the service cannot use ends it at once with a message instead of a listener
        // elsewhere.
        for (const char* port : { "0x50", "70000", "-1" }) {
            SCOPED_TRACE(port);
            // A second analysis service is launched next to the one already running; only its port
            // variable differs. Each launch truncates the shared analysis log, so `log_of` shows
            // this child's message.
            auto child = launch(Kind::Analysis, m_ports, { { "VEXMOLD_ANALYSIS_PORT", port } });
            auto status = wait_for_exit(child);
            ASSERT_TRUE(status);
            EXPECT_FALSE(status->success());
            EXPECT_NE(log_of(Kind::Analysis).find("VEXMOLD_ANALYSIS_PORT"), std::string::npos)
                << log_of(Kind::Analysis);
        }
    }

    // ---- the launchers
    // ---------------------------------------------------------------------------------

    TEST(SamplePayloadLaunchers, RunTheMachineInterpretersWithoutCallingThemselves)
    {
        const Runtime& runtime = Runtime::get();
        const std::string root = runtime.root().string();
        const std::string venv_bin = (runtime.root() / "venv/bin").string();
        const std::string inherited = Environment::current().get("PATH").value_or("/usr/bin:/bin");
        struct Case {
            const char* label;
            std::vector<std::string> argv;
            std::string path;
            std::string stdout_text;
        };
        // Each case runs an interpreter from the runtime with its own PATH, sometimes holding only
        // the runtime folders, and requires a success status and exactly the given stdout.
        const std::vector<Case> cases = {
            { "python, runtime first on PATH",
                { venv_bin + "/python", "-c", "import sys; print(sys.version_info[0])" },
                root + ":" + venv_bin + ":" + inherited, "3\n" },
            { "python, nothing but the runtime on PATH",
                { venv_bin + "/python", "-c", "import sys; print(sys.version_info[0])" },
                root + ":" + venv_bin, "3\n" },
            // The shell always passes --experimental-strip-types; a node that does not know it must
            // still start, and the script's own arguments pass through untouched.
            { "node, strip-types option",
                { root + "/node", "--experimental-strip-types", "-e",
                    "console.log(process.argv.slice(1).join(' '))", "x",
                    "--experimental-strip-types" },
                root + ":" + venv_bin + ":" + inherited, "x --experimental-strip-types\n" },
            { "node, nothing but the runtime on PATH",
                { root + "/node", "--experimental-strip-types", "-e",
                    "console.log(typeof process.version)" },
                root + ":" + venv_bin, "string\n" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            SpawnOptions options;
            Environment env = Environment::current();
            env.set("PATH", c.path);
            options.environment = env;
            auto run = run_and_capture(c.argv, options, 60s);
            ASSERT_TRUE(run) << run.error();
            EXPECT_TRUE(run->status.success()) << run->status.text() << "\n" << run->stderr_text;
            EXPECT_EQ(run->stdout_text, c.stdout_text) << run->stderr_text;
        }
    }

    TEST(SamplePayloadLaunchers, WebEntryRefusesArgumentsItDoesNotKnow)
    {
        const Runtime& runtime = Runtime::get();
        const std::string next
            = (runtime.workspace() / "apps/web/node_modules/next/dist/bin/next").string();
        struct Case {
            std::vector<std::string> args;
            const char* message;
        };
        // Every refusal must exit with status exactly 2 and name the problem on stderr. The
        // "99999" case is expected to be reported as "--port", so "-p" is taken as that option.
        const std::vector<Case> cases = {
            { { "build" }, "only \"start\" is supported" },
            { {}, "only \"start\" is supported" },
            { { "start", "-p" }, "-p needs a value" },
            { { "start", "-p", "99999" }, "--port=\"99999\" is not a port number" },
            { { "start", "--turbo" }, "unknown argument \"--turbo\"" },
        };
        for (const auto& c : cases) {
            // The runtime's node runs the web entry with the same working folder and base
            // environment as the real web launch.
            std::vector<std::string> argv = { (runtime.root() / "node").string(), next };
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            SCOPED_TRACE(c.message);
            SpawnOptions options;
            options.working_dir = runtime.workspace() / "apps/web";
            options.environment = base_environment(runtime);
            auto run = run_and_capture(argv, options, 60s);
            ASSERT_TRUE(run) << run.error();
            EXPECT_EQ(run->status, ExitStatus::exited(2)) << run->status.text();
            EXPECT_NE(run->stderr_text.find(c.message), std::string::npos) << run->stderr_text;
        }
    }

} // namespace
} // namespace brx
