/*
 * Tests the runtime payload updater end to end against a local test update host: the update check,
 * the online repair probe and the repair itself. The fixture points the updater's environment
 * variables at that host and its signing key, gives each test a fresh home directory, and installs
 * payloads through the same manifest-apply path the updater uses. Most tests publish a manifest,
 * call one of the entry points, then inspect the returned result, the persisted update state, the
 * active payload version and which files the host served. StderrCapture lets one test check what
 * the updater logs to standard error.
 */
#include "payload/update_check.h"

#include "core/fs.h"
#include "core/process.h"
#include "issues/kpi_stats.h"
#include "payload/bootability.h"
#include "payload/downloads.h"
#include "payload/staging.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"
#include "update_host.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <random>
#include <thread>
#include <unistd.h>

namespace brx::payload {
namespace {

// Builds a payload spec that passes the bootability check. `variant` changes some contents so two
// versions differ only in some files: 4 fixed files plus 20 modules make 24 in all. `big.bin` is
// 200000 + variant bytes and module i holds i * (variant + 1), so module0 reads "x = 0" for every
// variant while module3 reads "x = 3" for variant 0 and "x = 6" for variant 1.
test::PayloadSpec bootable(const std::string& version, int variant = 0)
{
    test::PayloadSpec spec;
    spec.version = version;
    spec.files = {
        {"workspace/package.json", "{}"},
        {"venv/bin/python", "#!/bin/sh\nexec python3 \"$@\"\n"},
        {"apps/analysis/main.py", "print(" + std::to_string(variant) + ")\n"},
        {"data/big.bin", std::string(200000 + static_cast<std::size_t>(variant), 'b')},
    };
    for (int i = 0; i < 20; ++i)
        spec.files["lib/module" + std::to_string(i) + ".py"] = "x = " + std::to_string(i * (variant + 1)) + "\n";
    return spec;
}

// Captures what this process writes to standard error while it lives.
class StderrCapture {
public:
    // Flushes before redirecting so earlier buffered output still reaches the real stderr. It then
    // keeps a duplicate of descriptor 2, points descriptor 2 at the capture file and closes the
    // extra descriptor, which leaves only fd 2 open on the file.
    StderrCapture()
    {
        std::fflush(stderr);
        m_saved = ::dup(2);
        const int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Restores descriptor 2 before reading, so everything written is flushed into the file and
    // later output goes back to the real stderr.
    std::string text()
    {
        restore();
        return read_file(m_file).value_or("");
    }

private:
    // Idempotent: setting m_saved to -1 makes a second call, from text() and then from the
    // destructor, do nothing.
    void restore()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, 2);
            ::close(m_saved);
            m_saved = -1;
        }
    }
    // Declared before m_file, so the directory exists when m_file is built from it, and it is
    // removed only after the destructor has restored descriptor 2.
    test::TempDir m_dir { "brx-stderr" };
    std::filesystem::path m_file = m_dir / "stderr.txt";
    int m_saved = -1;
};

class UpdateCheckTest : public ::testing::Test {
protected:
    AppConfig config() const
    {
        AppConfig c;
        c.vexmold_home = m_home.path();
        return c;
    }
    void install(const std::string& version, int variant = 0)
    {
        // The dereference assumes the client builds; the meaning of the timeout value is not shown
        // here.
        auto client = *build_runtime_update_client_with_timeout(5);
        auto manifest = m_host.publish_files(bootable(version, variant));
        // ASSERT_TRUE in a void helper only returns from the helper, so a failed install is
        // reported but the calling test keeps running.
        ASSERT_TRUE(apply_payload_manifest(config(), manifest, 3, client, nullptr));
    }
    // Returns an empty string when no state file has been written yet, so tests can compare raw
    // state text before and after a call.
    std::string state_file() const { return read_file(update_state_path(m_home.path())).value_or(""); }

    test::TempDir m_home { "brx-update-check" };
    // Declared before the ScopedEnv members because their initializers read the host's manifest
    // URL and public key.
    test::UpdateHost m_host;
    test::ScopedEnv m_url { "BRIVANTA_RUNTIME_UPDATE_MANIFEST_URL", m_host.manifest_url() };
    test::ScopedEnv m_key { "BRIVANTA_RUNTIME_UPDATE_PUBLIC_KEY", m_host.public_key() };
    // The base URL and the DSN are set to nullopt, so only the full manifest URL and the key
    // configure the updater unless a test overrides them.
    test::ScopedEnv m_base { "BRIVANTA_RUNTIME_UPDATE_MANIFEST_BASE_URL", std::nullopt };
    test::ScopedEnv m_dsn { "BRIVANTA_SENTRY_DSN", std::nullopt };
};

TEST_F(UpdateCheckTest, NotConfigured)
{
    // These overrides are declared inside the test, so they are destroyed before the fixture's
    // members; the empty base value checks that an empty string does not count as configured.
    test::ScopedEnv no_url { "BRIVANTA_RUNTIME_UPDATE_MANIFEST_URL", std::nullopt };
    test::ScopedEnv no_base { "BRIVANTA_RUNTIME_UPDATE_MANIFEST_BASE_URL", "" };
    auto result = check_for_runtime_payload_updates(config(), nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No runtime payload available and the runtime updater is not configured.");
    // With no bootable payload the unconfigured updater is an error, and the persisted state still
    // records "disabled".
    EXPECT_NE(state_file().find("\"status\": \"disabled\""), std::string::npos);
    // Once a bootable payload exists, the same missing configuration becomes a successful answer
    // with configured == false instead of an error.
    install("1.0.0");
    result = check_for_runtime_payload_updates(config(), nullptr);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->configured);
    EXPECT_EQ(result->detail, "Runtime payload updates are disabled because no manifest URL/public key is configured.");
    EXPECT_EQ(probe_online_payload_repair(config(), nullptr)->detail, "A bootable local runtime already exists.");
}

TEST_F(UpdateCheckTest, ScenarioTable)
{
    install("2.0.0");
    struct Case {
        const char* name;
        std::function<void()> publish;
        std::string status;
        // Errors are compared only on this prefix because some messages continue with
        // host-specific text; successful details must match in full.
        std::string detail_or_error; // prefix
        bool is_error;
    };
    const Case cases[] = {
        { "same version", [&] { m_host.publish_files(bootable("2.0.0")); }, "up_to_date",
            "Runtime payload 2.0.0 is already installed.", false },
        { "older version (rollback refused)", [&] { m_host.publish_files(bootable("1.9.0")); },
            "up_to_date",
            "Ignoring older runtime payload 1.9.0 because 2.0.0 is already installed.", false },
        { "shell minimum not met",
            [&] {
                auto spec = bootable("3.0.0");
                spec.min_shell = "9.0.0";
                m_host.publish_files(spec);
            },
            "error", "Runtime payload 3.0.0 requires shell 9.0.0 or newer (current shell: 0.2.23).",
            true },
        { "signed for another platform",
            [&] {
                auto spec = bootable("3.0.0");
                spec.platform = "macos-x64";
                m_host.publish_files(spec);
            },
            "error", "Runtime payload manifest is for platform macos-x64, not linux-x64.", true },
        { "signed for another channel",
            [&] {
                auto spec = bootable("3.0.0");
                spec.channel = "beta";
                m_host.publish_files(spec);
            },
            "error", "Runtime payload manifest is for channel beta, not stable.", true },
        { "tampered manifest",
            [&] {
                // Signs the original bytes but serves a copy whose version was changed to 3.0.1,
                // so the signature no longer matches the body.
                auto m = m_host.publish_files(bootable("3.0.0"));
                const std::string bytes = manifest_signed_bytes(m);
                std::string tampered = bytes;
                tampered.replace(tampered.find("3.0.0"), 5, "3.0.1");
                // substr(1) drops the body's leading '{' so the signature field can be spliced in
                // as the first member of the same JSON object.
                m_host.publish_raw("{\"signature\":\"" + m_host.signer().sign_base64(bytes) + "\"," + tampered.substr(1));
            },
            "error", "Runtime payload manifest signature verification failed", true },
        { "signed by another key",
            [&] {
                // A fresh signer holds a key the host does not advertise, so the manifest is well
                // formed but signed by the wrong key.
                test::OpensslSigner other;
                auto m = m_host.publish_files(bootable("3.0.0"));
                const std::string bytes = manifest_signed_bytes(m);
                m_host.publish_raw("{\"signature\":\"" + other.sign_base64(bytes) + "\"," + bytes.substr(1));
            },
            "error", "Runtime payload manifest signature verification failed", true },
        { "traversal in a manifest path",
            [&] {
                auto spec = bootable("3.0.0");
                spec.files["../../outside"] = "x";
                m_host.publish_files(spec);
            },
            "error", "Payload path may not contain '..': ../../outside", true },
        { "manifest host down", [&] { m_host.server().remove("GET", m_host.manifest_path()); },
            "error",
            "Failed to fetch runtime update manifest from " + m_host.manifest_url()
                + ": HTTP status client error (404",
            true },
    };
    // Every case starts from the installed 2.0.0 and must leave it active and bootable, whether it
    // fails or is refused as a rollback.
    for (const auto& c : cases) {
        c.publish();
        // Clearing requests after publishing makes fetched() show only what this check downloaded.
        m_host.server().clear_requests();
        auto result = check_for_runtime_payload_updates(config(), nullptr);
        const auto state = load_update_state(config());
        EXPECT_EQ(state.status, c.status) << c.name;
        if (c.is_error) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().substr(0, c.detail_or_error.size()), c.detail_or_error) << c.name << ": " << result.error();
            // A failed check stores exactly the returned error as last_error in the persisted
            // state.
            EXPECT_EQ(state.last_error, result.error()) << c.name;
        } else {
            ASSERT_TRUE(result) << c.name << ": " << result.error();
            EXPECT_EQ(result->detail, c.detail_or_error) << c.name;
        }
        EXPECT_TRUE(m_host.fetched().empty()) << c.name << ": nothing may be downloaded";
        EXPECT_EQ(active_payload_version(config()), "2.0.0") << c.name;
        EXPECT_TRUE(runtime_dir_is_bootable(active_runtime_dir(config()))) << c.name;
    }
}

// A deployment follows the channel its configured URL asks for: a manifest signed for another is
// refused, one for its own is taken, and a URL that names no channel holds the manifest to none.
TEST_F(UpdateCheckTest, ManifestsAreHeldToTheChannelTheConfiguredUrlAsksFor)
{
    install("2.0.0");
    struct Case {
        const char* name;
        std::string path;
        // Configured through the base variable instead of the full URL.
        bool as_base;
        // nullopt publishes a manifest that names no channel at all.
        std::optional<std::string> signed_channel;
        std::string error; // empty when the manifest is taken
    };
    const std::string beta = "/runtime/beta/linux-x64/payload-manifest.json";
    const Case cases[] = {
        { "stable URL, beta manifest", "/runtime/stable/linux-x64/payload-manifest.json", false,
            "beta", "Runtime payload manifest is for channel beta, not stable." },
        { "beta URL, beta manifest", beta, false, "beta", "" },
        { "beta URL, stable manifest", beta, false, "stable",
            "Runtime payload manifest is for channel stable, not beta." },
        { "beta URL, manifest of no channel", beta, false, std::nullopt, "" },
        { "beta base, beta manifest", beta, true, "beta", "" },
        { "beta base, stable manifest", beta, true, "stable",
            "Runtime payload manifest is for channel stable, not beta." },
        { "URL naming no channel, beta manifest", "/manifest.json", false, "beta", "" },
        { "runtime base naming no channel, stable manifest",
            "/runtime/linux-x64/payload-manifest.json", true, "stable", "" },
        { "URL of another shape, stable manifest", "/runtime/v2/payload-manifest.json", false,
            "stable", "" },
        { "beta URL with a query naming another", beta + "?channel=stable", false, "beta", "" },
    };
    // Each case publishes a higher version, 3.1.0, 3.2.0 and so on, so an accepted manifest is
    // always newer than the active one and is never refused as a rollback.
    int minor = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The host serves the path without its query, while the configured URL keeps the query, so
        // the "?channel=stable" case shows the query does not choose the channel.
        const std::string path = c.path.substr(0, c.path.find('?'));
        m_host.serve_manifest_at(path);
        const std::string url = m_host.server().url(c.path);
        // Strips the fixed platform suffix from the URL; for the beta path this leaves a base
        // ending in "/runtime/beta". The value is only used by the as_base cases.
        const std::string base
            = url.substr(0, url.size() - std::string("/linux-x64/payload-manifest.json").size());
        // Only one of the two variables is set per case, and these overrides replace the fixture's
        // values until the end of the loop iteration.
        test::ScopedEnv full { "BRIVANTA_RUNTIME_UPDATE_MANIFEST_URL",
            c.as_base ? std::nullopt : std::optional(url) };
        test::ScopedEnv based { "BRIVANTA_RUNTIME_UPDATE_MANIFEST_BASE_URL",
            c.as_base ? std::optional(base) : std::nullopt };
        // Recorded before publishing so a refused case can be checked against whatever an earlier
        // accepted case activated.
        const std::string before = active_payload_version(config()).value_or("");
        const std::string version = "3." + std::to_string(++minor) + ".0";
        auto spec = bootable(version, minor);
        spec.channel = c.signed_channel;
        m_host.publish_files(spec);
        auto result = check_for_runtime_payload_updates(config(), nullptr);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->status, "updated");
            EXPECT_EQ(active_payload_version(config()), version);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
            EXPECT_EQ(active_payload_version(config()), before);
        }
    }
}

TEST_F(UpdateCheckTest, UpdateActivatesNewPayloadAndEmitsSteps)
{
    install("1.0.0");
    m_host.publish_files(bootable("1.1.0", 1));
    m_host.server().clear_requests();
    std::vector<std::string> steps;
    // Records each event as "step:status" so the test can check the first and last step of the
    // sequence.
    EventEmitter emitter = [&](std::string_view, const Json& p) {
        steps.push_back(p["step"].get<std::string>() + ":" + p["status"].get<std::string>());
    };
    auto result = check_for_runtime_payload_updates(config(), &emitter);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "updated");
    EXPECT_EQ(result->detail,
        "Runtime payload 1.1.0 finished downloading in the background. Restart to update; the app stays usable until then.");
    EXPECT_EQ(active_payload_version(config()), "1.1.0");
    EXPECT_EQ(steps.front(), "runtime-update-check:active");
    EXPECT_EQ(steps.back(), "runtime-update-stage:done");
    // Only the files that changed were fetched.
    const auto fetched = m_host.fetched();
    // Fewer than the 24 files of a full payload shows the update reused unchanged files instead of
    // downloading everything.
    EXPECT_LT(fetched.size(), 24u);
    // module0 has the same content for variants 0 and 1, so fetching it would mean an unchanged
    // file was downloaded.
    for (const auto& path : fetched)
        EXPECT_EQ(path.find("/lib/module0.py"), std::string::npos) << path;
}

TEST_F(UpdateCheckTest, FailedApplyKeepsWorkingPayloadAndLogsDegradedModeOnce)
{
    install("1.0.0");
    auto manifest = m_host.publish_files(bootable("1.2.0", 2));
    // Removing one changed file from the host makes the download of 1.2.0 fail partway through.
    m_host.server().remove("GET", "/v/1.2.0/apps/analysis/main.py");
    std::string first, second;
    {
        StderrCapture capture;
        auto result = check_for_runtime_payload_updates(config(), nullptr);
        ASSERT_TRUE(result) << result.error(); // a payload still boots: the state, not an error
        EXPECT_EQ(result->status, "error");
        first = capture.text();
    }
    {
        StderrCapture capture;
        ASSERT_TRUE(check_for_runtime_payload_updates(config(), nullptr));
        second = capture.text();
    }
    const std::string line = "[runtime-update] Runtime payload update failed; continuing with the existing payload.";
    EXPECT_NE(first.find(line), std::string::npos) << first;
    // The degraded-mode line appears after the first failure only; a repeated failure stays quiet.
    EXPECT_EQ(second.find(line), std::string::npos) << second;
    EXPECT_EQ(active_payload_version(config()), "1.0.0");
}

TEST_F(UpdateCheckTest, BusyLockAnswersInProgressWithoutWritingTheState)
{
    install("1.0.0");
    // Slow the manifest down so the first check holds the lock for a while.
    test::Route slow;
    slow.path = m_host.manifest_path();
    auto manifest = m_host.publish_files(bootable("1.3.0", 3));
    const std::string bytes = manifest_signed_bytes(manifest);
    // Serves the signed manifest through a delayed route, spliced the same way as in the tamper
    // case, so the first check stays inside the update for about 1.5 s.
    slow.body = "{\"signature\":\"" + m_host.signer().sign_base64(bytes) + "\"," + bytes.substr(1);
    slow.delay = std::chrono::milliseconds(1500);
    m_host.server().add(slow);
    m_host.server().clear_requests();

    std::thread first([&] { EXPECT_TRUE(check_for_runtime_payload_updates(config(), nullptr)); });
    // The first request reaching the host shows the background check has started its update,
    // according to the comment above, while it holds the lock.
    ASSERT_TRUE(test::wait_until([&] { return m_host.server().request_count() > 0; }));
    // A raw snapshot of the state file, so the busy answer can be shown to leave it byte for byte
    // unchanged.
    const std::string before = state_file();
    const DesktopKpis counted = kpi_stats::load_or_default(config());
    auto busy = check_for_runtime_payload_updates(config(), nullptr);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, "in_progress");
    // Turned away, yet counted as a check; an answer, not an error.
    const DesktopKpis after_busy = kpi_stats::load_or_default(config());
    // The refused check still adds one to the check counter and sets the check time, but does not
    // count as an error.
    EXPECT_EQ(after_busy.runtime_update_checks, counted.runtime_update_checks + 1);
    EXPECT_EQ(after_busy.runtime_update_errors, counted.runtime_update_errors);
    EXPECT_TRUE(after_busy.last_runtime_update_check_ms.has_value());
    EXPECT_EQ(busy->detail, "Another runtime payload update is already running. Wait for it to finish.");
    EXPECT_EQ(state_file(), before);
    AppConfig c = config();
    EXPECT_EQ(execute_online_payload_repair(c, nullptr).error(),
        "Another runtime payload update is already running. Wait for it to finish.");
    // Joined only after the busy assertions; the first check then finishes its update and records
    // "updated".
    first.join();
    EXPECT_EQ(load_update_state(config()).status, "updated");
}

TEST_F(UpdateCheckTest, ProbeAndRepairRefuseAManifestForAnotherPlatformBeforeAnyDownload)
{
    auto spec = bootable("5.0.0");
    spec.platform = "macos-x64";
    m_host.publish_files(spec);
    const std::string text = "Runtime payload manifest is for platform macos-x64, not linux-x64.";
    auto probe = probe_online_payload_repair(config(), nullptr);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error(), text);
    // Repair takes the settings loaded from the home directory, the same settings the test reads
    // back afterwards.
    AppConfig c = *load_or_create_from(m_home.path());
    auto repaired = execute_online_payload_repair(c, nullptr);
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error(), text);
    EXPECT_TRUE(m_host.fetched().empty());
    EXPECT_FALSE(active_payload_version(config()));
    const AppConfig stored = *load_or_create_from(m_home.path());
    // The refusal happens before any download, so no auto-attempt is recorded and a later manifest
    // for this platform is not blocked.
    EXPECT_FALSE(stored.startup_recovery.last_auto_attempted_payload_version);
}

TEST_F(UpdateCheckTest, ProbeAndRepairRecordTheAttempt)
{
    m_host.publish_files(bootable("5.0.0"));
    auto probe = probe_online_payload_repair(config(), nullptr);
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_TRUE(probe->available);
    EXPECT_EQ(to_json_compact(probe->to_json()),
        R"({"available":true,"payload_version":"5.0.0","detail":"A runtime repair is available online. Download it to recover."})");

    // A repair whose download fails still records the attempt in the settings.
    m_host.server().remove("GET", "/v/5.0.0/data/big.bin");
    AppConfig c = *load_or_create_from(m_home.path());
    EXPECT_FALSE(execute_online_payload_repair(c, nullptr));
    auto stored = *load_or_create_from(m_home.path());
    // The attempted version is persisted in the settings even though the repair failed.
    EXPECT_EQ(stored.startup_recovery.last_auto_attempted_payload_version, "5.0.0");
    EXPECT_EQ(load_update_state(config()).status, "error");
    // Probing with the stored settings shows that an auto-attempted version is not offered a
    // second time.
    probe = probe_online_payload_repair(stored, nullptr);
    ASSERT_TRUE(probe);
    EXPECT_FALSE(probe->available);
    EXPECT_EQ(probe->detail, "Runtime payload 5.0.0 was already auto-attempted. Use Retry startup recovery from Diagnostics.");

    // A newer version is offered again and repairs the installation.
    m_host.publish_files(bootable("5.1.0"));
    // The record names 5.0.0 only, so a newer 5.1.0 is offered and repaired automatically.
    EXPECT_TRUE(probe_online_payload_repair(stored, nullptr)->available);
    auto repaired = execute_online_payload_repair(stored, nullptr);
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ(repaired->detail, "Recovered runtime payload 5.1.0.");
    EXPECT_EQ(active_payload_version(config()), "5.1.0");
}

TEST_F(UpdateCheckTest, ProbeTimesOut)
{
    // One byte every half second: the server never goes quiet long enough for the stall rule, so
    // only the bound on the whole request ends the probe, at its specified five seconds.
    test::Route trickle;
    trickle.path = m_host.manifest_path();
    // 102 bytes at one byte per 500 ms would take about 51 s, so only the 5-second limit on the
    // whole request can end the probe.
    trickle.body = std::string(100, ' ') + "{}";
    trickle.drip_bytes = 1;
    trickle.drip_interval = std::chrono::milliseconds(500);
    m_host.server().add(trickle);
    EXPECT_EQ(kProbeManifestLimits.time_limit, std::chrono::seconds(5));
    EXPECT_EQ(kUpdateManifestLimits.time_limit, std::chrono::seconds(30));
    EXPECT_EQ(kProbeManifestLimits.max_bytes, 64u * 1024 * 1024);
    EXPECT_EQ(probe_online_payload_repair(config(), nullptr).error(), "Online recovery manifest probe timed out after 5 seconds.");
}

// Reads the process's peak resident set from VmHWM, which Linux reports in kB. The offset 6 skips
// "VmHWM:", and stoull skips the padding and stops at " kB". It returns 0 when the line is
// missing.
std::uint64_t peak_resident_kib()
{
    const auto status = read_file("/proc/self/status").value_or("");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6));
}

TEST_F(UpdateCheckTest, HostileManifestServersAreBoundedInTimeAndSize)
{
    install("1.0.0");
    // The trickle ends by the time limit; the size cases get a time limit a loaded machine never
    // reaches, so they can only end by the size limit. The trickle's limit stays well above the
    // gap between two of its bytes, so only the bound on the whole fetch can end it.
    const ManifestFetchLimits short_time { std::chrono::seconds(3), 1024 * 1024 };
    const ManifestFetchLimits long_time { std::chrono::seconds(60), 1024 * 1024 };
    const std::string url = m_host.manifest_url();
    const std::string too_large = "response body for url (" + url + ") exceeds the limit of 1048576 bytes";
    const std::string too_slow = "request for url (" + url + ") did not finish within 3 seconds";
    struct Case {
        const char* name;
        ManifestFetchLimits limits;
        std::function<void(test::Route&)> shape;
        std::string probe_error;
        std::string check_error;
        std::string repair_error;
    };
    const std::vector<Case> cases = {
        { "trickle", short_time,
            [](test::Route& r) {
                // 1002 bytes at one byte per 100 ms would take about 100 s, far beyond the
                // 3-second limit.
                r.body = std::string(1000, ' ') + "{}";
                r.drip_bytes = 1;
                r.drip_interval = std::chrono::milliseconds(100);
            },
            "Online recovery manifest probe timed out after 3 seconds.",
            "Failed to fetch runtime update manifest from " + url + ": " + too_slow,
            "Failed to fetch runtime recovery manifest: " + too_slow },
        { "oversized with its length announced", long_time,
            [](test::Route& r) { r.body = std::string(1024 * 1024 + 1, ' '); },
            "Failed to read runtime recovery manifest: " + too_large,
            "Failed to read runtime update manifest: " + too_large,
            "Failed to read runtime recovery manifest: " + too_large },
        { "endless", long_time,
            [](test::Route& r) { r.fault = test::Fault::EndlessBody; },
            "Failed to read runtime recovery manifest: " + too_large,
            "Failed to read runtime update manifest: " + too_large,
            "Failed to read runtime recovery manifest: " + too_large },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ManifestFetchLimits& limits = c.limits;
        // A bound far beyond the limits, only to show the operations end by their bounds.
        const auto bound = limits.time_limit + std::chrono::seconds(10);
        test::Route route;
        route.path = m_host.manifest_path();
        c.shape(route);
        // Each case adds a route for the manifest path. The last case's endless body is still in
        // place for the real-size check after the loop.
        m_host.server().add(route);

        // The probe only runs without a bootable payload.
        test::TempDir empty_home { "brx-update-empty" };
        AppConfig bare;
        bare.vexmold_home = empty_home.path();
        auto started = std::chrono::steady_clock::now();
        auto probe = probe_online_payload_repair(bare, nullptr, limits);
        ASSERT_FALSE(probe);
        EXPECT_EQ(probe.error(), c.probe_error);
        EXPECT_LT(std::chrono::steady_clock::now() - started, bound);

        started = std::chrono::steady_clock::now();
        auto checked = check_for_runtime_payload_updates(config(), nullptr, limits);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.check_error);
        // The bounded failure is persisted as last_error exactly as returned.
        EXPECT_EQ(load_update_state(config()).last_error, c.check_error);
        EXPECT_LT(std::chrono::steady_clock::now() - started, bound);

        // The lock is free again: a repair runs (and fails on the same server) instead of being
        // turned away as busy.
        AppConfig repair_config = config();
        auto repaired = execute_online_payload_repair(repair_config, nullptr, limits);
        ASSERT_FALSE(repaired);
        EXPECT_EQ(repaired.error(), c.repair_error);
        EXPECT_EQ(active_payload_version(config()), "1.0.0");
    }

    // At the real size limit an endless body costs at most the bounded buffer, never the gigabytes
    // it would send.
    const auto before = peak_resident_kib();
    // Keeps the real byte limit, 67108864 = 64 * 1024 * 1024 bytes, but with a 20-second time
    // limit so the endless body ends on size.
    ManifestFetchLimits real_size = kUpdateManifestLimits;
    real_size.time_limit = std::chrono::seconds(20);
    auto checked = check_for_runtime_payload_updates(config(), nullptr, real_size);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find("exceeds the limit of 67108864 bytes"), std::string::npos) << checked.error();
    // 200 * 1024 KiB is a 200 MiB allowance for an endless body. Reading it without a bound would
    // grow until the time limit.
    EXPECT_LT(peak_resident_kib(), before + 200 * 1024);
}

// A host that answers 16 MiB of nested brackets: the check, the probe and the repair refuse the
// document by name at its depth bound, before building anything deep, and the reading adds far
// less than the body's own size to the process.
TEST_F(UpdateCheckTest, DeeplyNestedManifestIsRefusedBeforeItIsBuilt)
{
    install("1.0.0");
    test::Route route;
    route.path = m_host.manifest_path();
    // 8 MiB of '[' followed by 8 MiB of ']' is a 16 MiB body nested millions of levels deep.
    route.body = std::string(8 * 1024 * 1024, '[') + std::string(8 * 1024 * 1024, ']');
    m_host.server().add(route);
    const std::string refused = "Invalid runtime manifest JSON: Runtime payload manifest is nested deeper than 64 levels.";

    const auto before = peak_resident_kib();
    auto checked = check_for_runtime_payload_updates(config(), nullptr, kUpdateManifestLimits);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), refused);
    EXPECT_EQ(load_update_state(config()).last_error, refused);
    // Only copies of the 16 MiB body may be added: the loopback host's answer in this process and
    // the client's growing buffer. Building the document would take gigabytes.
    EXPECT_LT(peak_resident_kib(), before + 160 * 1024);

    test::TempDir empty_home { "brx-update-empty" };
    AppConfig bare;
    bare.vexmold_home = empty_home.path();
    EXPECT_EQ(probe_online_payload_repair(bare, nullptr, kUpdateManifestLimits).error(), refused);
    AppConfig repair_config = config();
    EXPECT_EQ(execute_online_payload_repair(repair_config, nullptr, kUpdateManifestLimits).error(), refused);
    EXPECT_EQ(active_payload_version(config()), "1.0.0");
}

TEST_F(UpdateCheckTest, KilledUpdatesAlwaysLeaveABootablePayload)
{
    install("1.0.0");
    m_host.publish_files(bootable("2.0.0", 7));
    // A fixed seed makes the kill delays, each between 0 and 59999 microseconds, the same on every
    // run.
    std::mt19937 rng(42);
    const std::string child = std::string(BRX_BINARY_DIR) + "/tests/update_child";
    int finished = 0;
    for (int run = 0; run < 30; ++run) {
        SpawnOptions options;
        options.stdout_target = StdioTarget::null();
        options.stderr_target = StdioTarget::null();
        // The child process runs an update against this home directory; its output is discarded so
        // only the files it leaves behind matter.
        auto proc = spawn_process({child, m_home.path().string()}, options);
        ASSERT_TRUE(proc) << proc.error();
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
        (void)proc->signal(SIGKILL);
        auto status = proc->wait();
        // Counts only children that completed before the kill arrived.
        if (status && status->success())
            ++finished;
        // Whatever point it died at, the payload the pointer names (or the fallback) boots.
        EXPECT_TRUE(runtime_dir_is_bootable(active_runtime_dir(config()))) << "run " << run;
        const auto version = active_payload_version(config());
        EXPECT_TRUE(version == "1.0.0" || version == "2.0.0") << "run " << run;
        // Resets by rewriting the active-version pointer and deleting the 2.0.0 payload, so the
        // next run starts a fresh update from 1.0.0.
        if (version == "2.0.0") {
            // Start over from the old payload to keep killing fresh updates.
            ASSERT_TRUE(write_file(m_home / "runtime" / "active-payload-version", "1.0.0\n"));
            std::filesystem::remove_all(m_home / "runtime" / "payloads" / "2.0.0");
        }
    }
    // Reports how many of the 30 runs completed, which shows how many kills landed during an
    // update.
    RecordProperty("finished_runs", finished);
}

} // namespace
} // namespace brx::payload
