/*
 * Checks resumable artifact downloads against a scripted local server and against nginx.
 * download_with_resume keeps its bytes in a ".partial" file next to the destination and asks for
 * the missing tail with a Range header. It produces the destination only once the expected size is
 * reached. ensure_downloaded_artifact_matches compares a finished file with the expected size and
 * SHA-256 digest. download_package_chunks fetches a list of chunks in order, verifying each one
 * and emitting progress events.
 */
#include "payload/downloads.h"

#include "core/fs.h"
#include "core/sha256.h"
#include "nginx_server.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <random>

namespace brx::payload {
namespace {

// The same seed always gives the same bytes. Only the low 8 bits of each generator output are
// used.
std::string random_bytes(std::size_t n, unsigned seed = 7)
{
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(rng() & 0xFF);
    return out;
}

// Each test gets its own server and a temporary directory with a "stage" subdirectory already
// created. The partial and destination paths both live in that subdirectory.
class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(create_dir_all(m_dir / "stage")); }
    DownloadArtifact job(const std::string& body, const std::string& path = "/artifact") const
    {
        // The job carries the body's own digest and length, so a complete, correct transfer passes
        // verification. "files/artifact.bin" is the name that appears in the error texts.
        return {"files/artifact.bin", sha256_hex(body), m_server.url(path), body.size()};
    }
    std::filesystem::path dest() const { return m_dir / "stage" / "artifact.bin"; }
    std::filesystem::path partial() const { return m_dir / "stage" / "artifact.bin.partial"; }
    // The builder's result is dereferenced without a check, so it must succeed. The seconds value
    // shows up as the low-speed window: with 1, the trickle error says "in the last 1 seconds".
    HttpClient client(std::uint64_t seconds = 5) const { return *build_runtime_update_client_with_timeout(seconds); }

    test::LoopbackServer m_server;
    test::TempDir m_dir { "brx-download" };
};

// The steps run in order on one route that honours ranges. Each step removes the destination and
// sets up a different partial file.
TEST_F(DownloadTest, FreshDownloadAndResumeAndRestart)
{
    const std::string body = random_bytes(1000);
    test::Route route;
    route.path = "/artifact";
    route.body = body;
    route.ranges = true;
    m_server.add(route);

    // No partial file: a plain GET.
    ASSERT_TRUE(download_with_resume(client(), job(body), dest()));
    EXPECT_EQ(*read_file(dest()), body);
    EXPECT_FALSE(std::filesystem::exists(partial()));
    EXPECT_FALSE(m_server.requests().back().header("Range"));

    // A partial file of 100 bytes resumes with an open range and is appended to.
    std::filesystem::remove(dest());
    ASSERT_TRUE(write_file(partial(), body.substr(0, 100)));
    ASSERT_TRUE(download_with_resume(client(), job(body), dest()));
    // The Range is open-ended and starts at the partial file's length, 100.
    EXPECT_EQ(m_server.requests().back().header("Range"), "bytes=100-");
    EXPECT_EQ(*read_file(dest()), body);

    // A partial file longer than the artifact is dropped and the download starts at 0.
    std::filesystem::remove(dest());
    // A partial file of 1002 bytes, longer than the expected 1000, cannot be a prefix of the
    // artifact. The download starts again with no Range.
    ASSERT_TRUE(write_file(partial(), body + "xx"));
    ASSERT_TRUE(download_with_resume(client(), job(body), dest()));
    EXPECT_FALSE(m_server.requests().back().header("Range"));
    EXPECT_EQ(*read_file(dest()), body);

    // A partial file that already holds everything is finished without asking the server.
    std::filesystem::remove(dest());
    ASSERT_TRUE(write_file(partial(), body));
    // When the partial file already holds all 1000 bytes, the request count must not change.
    const auto before = m_server.request_count();
    ASSERT_TRUE(download_with_resume(client(), job(body), dest()));
    EXPECT_EQ(m_server.request_count(), before);
    EXPECT_EQ(*read_file(dest()), body);
    EXPECT_TRUE(ensure_downloaded_artifact_matches(dest(), job(body)));
}

// The server answers a Range request with the whole body. Appending it after the 100 bytes already
// held would give 1100 bytes, so the downloader has to start over.
TEST_F(DownloadTest, ServerThatIgnoresTheRange)
{
    const std::string body = random_bytes(1000);
    test::Route route;
    route.path = "/artifact";
    route.body = body;
    route.fault = test::Fault::IgnoreRange;
    m_server.add(route);
    ASSERT_TRUE(write_file(partial(), body.substr(0, 100)));
    ASSERT_TRUE(download_with_resume(client(), job(body), dest()));
    EXPECT_EQ(*read_file(dest()), body);

    // Ignored range and a body of the wrong length: one more run without a range, then the
    // size-mismatch text with the partial file kept.
    m_server.clear_requests();
    // The server holds 1000 bytes but 1200 are expected. The first request asks for "bytes=100-"
    // and the range is ignored. The second request, with no Range, gets all 1000 bytes, which is
    // still short. The download then fails and keeps the partial file.
    auto wrong = job(body);
    wrong.size_bytes = 1200;
    ASSERT_TRUE(write_file(partial(), body.substr(0, 100)));
    auto result = download_with_resume(client(), wrong, dest());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Payload file files/artifact.bin size mismatch: expected 1200 bytes, got 1000");
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=100-");
    EXPECT_FALSE(requests[1].header("Range"));
    EXPECT_TRUE(std::filesystem::exists(partial()));
}

TEST_F(DownloadTest, FailuresGiveTheirTextsAndNeverAHalfWrittenDestination)
{
    const std::string body = random_bytes(64 * 1024, 3);
    // fault_after is the byte count at which the fault starts. The announced length is 10 bytes
    // more than the body actually holds.
    auto route_with = [&](const std::string& path, test::Fault fault, std::size_t after = 0) {
        test::Route r;
        r.path = path;
        r.body = body;
        r.fault = fault;
        r.fault_after = after;
        r.announced_length = body.size() + 10;
        m_server.add(r);
    };
    route_with("/drop", test::Fault::DropMidBody, 1000);
    route_with("/stall", test::Fault::StallAfter, 1000);
    route_with("/endless", test::Fault::EndlessBody);
    route_with("/wronglength", test::Fault::WrongContentLength);
    m_server.get("/missing-route-gives-404", "", 404);
    m_server.get("/server-error", "boom", 500);
    m_server.get("/short", body.substr(0, 10));

    struct Case {
        const char* path;
        std::string prefix;
        bool partial_kept;
    };
    // HTTP error statuses leave no partial file. A body that is cut, stalled or wrongly announced
    // keeps what arrived. A body longer than expected discards the partial file. A short but
    // complete body keeps it and reports a size mismatch.
    const Case cases[] = {
        {"/nothing-here", "Failed to download files/artifact.bin: HTTP status client error (404 Not Found)", false},
        {"/server-error", "Failed to download files/artifact.bin: HTTP status server error (500 Internal Server Error)",
            false},
        {"/drop", "Failed to read download body for files/artifact.bin: ", true},
        {"/stall", "Failed to read download body for files/artifact.bin: ", true},
        {"/endless", "Failed to read download body for files/artifact.bin: response body is longer than the expected",
            false},
        {"/wronglength", "Failed to read download body for files/artifact.bin: ", true},
        {"/short", "Payload file files/artifact.bin size mismatch: expected 65536 bytes, got 10", true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(partial());
        // A one-second window makes the stall case fail quickly.
        auto result = download_with_resume(client(1), job(body, c.path), dest());
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error().substr(0, c.prefix.size()), c.prefix) << c.path << ": " << result.error();
        // No failure may ever leave a destination file behind.
        EXPECT_FALSE(std::filesystem::exists(dest())) << c.path;
        EXPECT_EQ(std::filesystem::exists(partial()), c.partial_kept) << c.path;
    }
    // The body-failure text carries the transfer's context.
    std::filesystem::remove(partial());
    auto dropped = download_with_resume(client(1), job(body, "/drop"), dest());
    // The body-failure text must end with the status, the HTTP version, the resume offset and the
    // content length.
    EXPECT_NE(dropped.error().find("; status=200 OK http_version=HTTP/1.1 resume_from=0 content_length=65536"),
        std::string::npos)
        << dropped.error();
}

TEST_F(DownloadTest, SteadyTransferFinishesATrickleIsCutAndWrongDigestIsCaught)
{
    // The route sends `bytes` bytes, then waits `interval`, until the body is done.
    auto drip = [&](const std::string& path, const std::string& body, std::size_t bytes,
                    std::chrono::milliseconds interval) {
        test::Route route;
        route.path = path;
        route.body = body;
        route.drip_bytes = bytes;
        route.drip_interval = interval;
        m_server.add(route);
    };
    const std::string body = random_bytes(30000, 9);
    // ~1.8 s in all, never 1 s without a piece and so never under 1 KiB in a second.
    drip("/artifact", body, 2000, std::chrono::milliseconds(120));
    ASSERT_TRUE(download_with_resume(client(1), job(body), dest()));
    EXPECT_EQ(*read_file(dest()), body);

    // A host that sends ten bytes every tenth of a second is never silent, but far slower than
    // 1 KiB/s: it counts as stalled and keeps what came for a resume.
    const std::string slow_body = random_bytes(500, 11);
    // 10 bytes per 100 ms is 100 bytes a second, under the 1024 limit. The whole 500 bytes would
    // take about 5 s.
    drip("/trickle", slow_body, 10, std::chrono::milliseconds(100));
    const std::filesystem::path slow_dest = m_dir / "stage" / "slow.bin";
    auto trickled = download_with_resume(client(1), job(slow_body, "/trickle"), slow_dest);
    ASSERT_FALSE(trickled);
    EXPECT_NE(
        trickled.error().find("Failed to read download body for files/artifact.bin: "
                              "error reading response body for url ("
            + m_server.url("/trickle")
            + "): Operation too slow: less than 1024 bytes per second transferred in the last 1 "
              "seconds; status=200 OK"),
        std::string::npos)
        << trickled.error();
    EXPECT_FALSE(std::filesystem::exists(slow_dest));

    // Each verification text names the expected value first and then the one found.
    auto tampered = job(body);
    tampered.sha256 = sha256_hex("other");
    EXPECT_EQ(ensure_downloaded_artifact_matches(dest(), tampered).error(),
        "Downloaded artifact files/artifact.bin hash mismatch: expected " + tampered.sha256 + ", got "
            + sha256_hex(body));
    tampered = job(body);
    // The digest is correct here and only the size is wrong, so the size text is reported.
    tampered.size_bytes = 1;
    EXPECT_EQ(ensure_downloaded_artifact_matches(dest(), tampered).error(),
        "Downloaded artifact files/artifact.bin size mismatch: expected 1, got 30000");
}

// A zero-length artifact still produces a destination file.
TEST_F(DownloadTest, EmptyArtifactAndEmptyFileDigest)
{
    m_server.get("/artifact", "");
    ASSERT_TRUE(download_with_resume(client(), job(""), dest()));
    EXPECT_EQ(*read_file(dest()), "");
    EXPECT_EQ(*sha256_file(dest()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Only the prefix is compared, so whatever follows it in the message can vary.
    EXPECT_EQ(sha256_file(m_dir / "none").error().substr(0, 12), "Failed to op");
}

// The cut offsets include an empty partial file, single bytes either side of 8192, a point past 1
// MiB, one byte short of the end, and the whole body. Each offset gets its own destination and
// partial file.
TEST(NginxDownloads, ResumeAfterACutAtAnyOffset)
{
    test::NginxServer nginx;
    const std::string body = random_bytes(3 * 1024 * 1024 + 17, 11);
    ASSERT_TRUE(write_file(nginx.root() / "big.bin", body));
    test::TempDir dir { "brx-nginx-dl" };
    auto client = *build_runtime_update_client_with_timeout(10);
    const DownloadArtifact job { "big.bin", sha256_hex(body), nginx.url("/big.bin"), body.size() };
    for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(8191), std::size_t(8192),
             std::size_t(1024 * 1024 + 3), body.size() - 1, body.size()}) {
        const auto dest = dir / ("out-" + std::to_string(cut));
        // partial_path_for gives the partial file's name for this destination, so the pre-written
        // bytes are the ones resumed.
        ASSERT_TRUE(write_file(partial_path_for(dest), body.substr(0, cut)));
        auto result = download_with_resume(client, job, dest);
        ASSERT_TRUE(result) << cut << ": " << result.error();
        EXPECT_TRUE(ensure_downloaded_artifact_matches(dest, job)) << cut;
        EXPECT_FALSE(std::filesystem::exists(partial_path_for(dest))) << cut;
    }
}

TEST(PackageChunks, DownloadsInOrderAndEmitsProgress)
{
    test::LoopbackServer server;
    test::TempDir dir { "brx-chunks" };
    const std::string a = random_bytes(100, 1), b = random_bytes(50, 2);
    server.get("/c0", a);
    server.get("/c1", b);
    // The last two values run 0, 0 and then 1, 100, so the second chunk follows the first chunk's
    // 100 bytes.
    std::vector<PayloadPackageChunk> chunks = {
        {"core/part-0", sha256_hex(a), 100, server.url("/c0"), 0, 0},
        {"core/part-1", sha256_hex(b), 50, server.url("/c1"), 1, 100},
    };
    std::vector<std::string> details;
    // Only each event's "detail" text is recorded. The event name is ignored.
    EventEmitter emitter = [&](std::string_view, const Json& p) { details.push_back(p["detail"].get<std::string>()); };
    std::vector<std::string> downloaded;
    auto client = *build_runtime_update_client_with_timeout(5);
    // Each chunk is stored under the directory at its relative path. Its name is appended to
    // `downloaded` in order.
    auto paths = download_package_chunks(dir.path(), chunks, client, downloaded, &emitter);
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(*paths, (std::vector<std::filesystem::path> {dir / "core/part-0", dir / "core/part-1"}));
    EXPECT_EQ(downloaded, (std::vector<std::string> {"core/part-0", "core/part-1"}));
    EXPECT_EQ(details, (std::vector<std::string> {"Downloading core/part-0", "Downloading core/part-1"}));

    chunks[1].sha256 = sha256_hex("x");
    // Removing "core" leaves no files from the first run in place.
    std::filesystem::remove_all(dir / "core");
    EXPECT_NE(download_package_chunks(dir.path(), chunks, client, downloaded, nullptr).error().find("hash mismatch"),
        std::string::npos);
    // A path containing ".." is refused with this exact text. A null emitter is accepted, as the
    // call on the line above also shows.
    chunks[1].path = "../escape";
    EXPECT_EQ(download_package_chunks(dir.path(), chunks, client, downloaded, nullptr).error(),
        "Payload path may not contain '..': ../escape");
}

} // namespace
} // namespace brx::payload
