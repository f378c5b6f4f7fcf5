// Benchmarks of the payload updater, driven by run.sh (which starts nginx and the reference tools):
//   download <url> <destination> <size>      one artifact through download_with_resume
//   sha256 <file>                            sha256_file
//   layout <www> <version> <files> <change%> write a synthetic payload (and a changed copy) for nginx
//   update <home> <base-url> <files>         full install of 1.0.0, then the update to 1.1.0
#include "config/app_config.h"
#include "core/fs.h"
#include "core/sha256.h"
#include "payload/downloads.h"
#include "payload/staging.h"

#include <chrono>
#include <cstdio>
#include <string>

using namespace brx;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Deterministic content: file i of the payload, changed in the new version when `changed`.
std::string file_content(std::size_t i, bool changed)
{
    const std::size_t size = 2000 + (i * 7919) % 30000; // 2..32 KB, ~17 KB on average
    std::string out(size, static_cast<char>('a' + i % 26));
    const std::string tag = std::to_string(i) + (changed ? "-changed" : "");
    out.replace(0, tag.size(), tag);
    return out;
}

std::string file_path(std::size_t i) { return "lib/d" + std::to_string(i % 300) + "/f" + std::to_string(i) + ".py"; }

bool is_changed(std::size_t i, std::size_t files) { return i % (files / (files / 100)) == 0; } // 1%

payload::PayloadManifest manifest_for(const std::string& base_url, const std::string& version, std::size_t files)
{
    payload::PayloadManifest m;
    m.payload_version = version;
    m.created_at = "bench";
    m.min_shell_version = "0.2.0";
    const bool newer = version != "1.0.0";
    for (std::size_t i = 0; i < files; ++i) {
        const std::string content = file_content(i, newer && is_changed(i, files));
        m.files.push_back({file_path(i), sha256_hex(content), content.size(), base_url + "/" + version + "/" + file_path(i),
            std::nullopt});
    }
    return m;
}

int layout(const std::string& www, std::size_t files)
{
    for (const char* version : {"1.0.0", "1.1.0"}) {
        const bool newer = std::string(version) != "1.0.0";
        for (std::size_t i = 0; i < files; ++i) {
            const auto path = std::filesystem::path(www) / version / file_path(i);
            (void)create_dir_all(path.parent_path());
            if (!write_file(path, file_content(i, newer && is_changed(i, files))))
                return 1;
        }
    }
    return 0;
}

int update(const std::string& home, const std::string& base_url, std::size_t files)
{
    AppConfig config;
    config.vexmold_home = home;
    auto client = *payload::build_runtime_update_client_with_timeout(30);
    std::uint64_t total_bytes = 0;
    auto first = manifest_for(base_url, "1.0.0", files);
    for (const auto& f : first.files)
        total_bytes += f.size_bytes;
    auto start = Clock::now();
    auto full = payload::apply_payload_manifest(config, first, 2, client, nullptr);
    const double full_seconds = seconds_since(start);
    if (!full) {
        std::fprintf(stderr, "full install failed: %s\n", full.error().c_str());
        return 1;
    }
    auto second = manifest_for(base_url, "1.1.0", files);
    start = Clock::now();
    auto delta = payload::apply_payload_manifest(config, second, 2, client, nullptr);
    const double delta_seconds = seconds_since(start);
    if (!delta) {
        std::fprintf(stderr, "update failed: %s\n", delta.error().c_str());
        return 1;
    }
    std::uint64_t delta_bytes = 0;
    for (const auto& f : second.files)
        for (const auto& d : delta->downloaded_files)
            if (d == f.path)
                delta_bytes += f.size_bytes;
    std::printf("payload: %zu files, %llu bytes\n", files, static_cast<unsigned long long>(total_bytes));
    std::printf("full install: %.2f s, %zu files downloaded\n", full_seconds, full->downloaded_files.size());
    std::printf("1%% update: %.2f s, %zu files downloaded, %zu reused, %llu bytes = %.3f%% of the payload\n",
        delta_seconds, delta->downloaded_files.size(), delta->reused_files.size(),
        static_cast<unsigned long long>(delta_bytes), 100.0 * static_cast<double>(delta_bytes) / static_cast<double>(total_bytes));
    std::printf("update/full install: %.3f\n", delta_seconds / full_seconds);
    // For run.sh, which times `cp -a` of the same active tree right after.
    std::fprintf(stderr, "%.4f\n", delta_seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "download" && argc == 5) {
        auto client = *payload::build_runtime_update_client_with_timeout(30);
        const payload::DownloadArtifact job { "artifact", "", argv[2], std::stoull(argv[4]) };
        const auto start = Clock::now();
        auto result = payload::download_with_resume(client, job, argv[3]);
        if (!result) {
            std::fprintf(stderr, "%s\n", result.error().c_str());
            return 1;
        }
        std::printf("%.3f\n", seconds_since(start));
        return 0;
    }
    if (mode == "sha256" && argc == 3) {
        const auto start = Clock::now();
        auto digest = payload::sha256_file(argv[2]);
        if (!digest)
            return 1;
        std::printf("%.3f %s\n", seconds_since(start), digest->c_str());
        return 0;
    }
    if (mode == "layout" && argc == 4)
        return layout(argv[2], std::stoull(argv[3]));
    if (mode == "update" && argc == 5)
        return update(argv[2], argv[3], std::stoull(argv[4]));
    std::fprintf(stderr, "usage: see the comment at the top of payload_updater_bench.cpp\n");
    return 2;
}
