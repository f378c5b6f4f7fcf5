// The shell updater against a loopback feed, with archives the test builds and signatures made by
// Debian's minisign.
#include "core/fs.h"
#include "minisign_tool.h"
#include "shell/updater/facility.h"
#include "shell/updater/install.h"
#include "shell/updater/minisign.h"
#include "shell/updater/updater.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"
#include "tls_host.h"

#include <algorithm>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace brx::shell::updater {
namespace {

    using test::LoopbackServer;
    using test::MinisignKey;
    using test::TempDir;
    using ::testing::HasSubstr;
    using ::testing::Not;

    // Builds the compact feed document for one release with a single linux-x86_64 platform entry;
    // the fixed notes let tests check that they reach the release and the facility's handle
    // unchanged.
    std::string release_json(
        const std::string& version, const std::string& url, const std::string& signature)
    {
        Json doc = Json::object();
        doc["version"] = version;
        doc["notes"] = "<b>notes</b>";
        doc["pub_date"] = "2026-12-01T10:00:00Z";
        doc["platforms"] = Json::object();
        doc["platforms"]["linux-x86_64"] = Json { { "url", url }, { "signature", signature } };
        return to_json_compact(doc);
    }

    // The signature line of `sig` with its key id replaced by the one of `other_sig`.
    std::string with_key_id_of(const std::string& sig, const std::string& other_sig)
    {
        // Splits on newlines without yielding an empty last line, so "a\nb\n" gives {"a", "b"};
        // when no newline follows, find returns npos, substr takes the rest and the cursor jumps
        // to the end.
        auto lines_of = [](const std::string& text) {
            std::vector<std::string> lines;
            std::size_t at = 0;
            while (at < text.size()) {
                auto end = text.find('\n', at);
                lines.push_back(text.substr(at, end - at));
                at = end == std::string::npos ? text.size() : end + 1;
            }
            return lines;
        };
        auto mine = lines_of(sig);
        auto theirs = lines_of(other_sig);
        // The second line of a minisign signature file is the base64 signature. Once decoded, its
        // first two bytes name the algorithm and the next eight are the key id, which is why the
        // replace works on offset 2, length 8. Both signatures must have at least two lines, or
        // the indexing runs past the vector.
        std::string line = *base64_decode_strict(mine[1]);
        const std::string other = *base64_decode_strict(theirs[1]);
        line.replace(2, 8, other.substr(2, 8));
        // Only the signature line is re-encoded; the untrusted comment, the trusted comment and
        // the global signature stay as the first signer wrote them.
        mine[1] = base64_encode(line);
        std::string out;
        for (const auto& l : mine)
            out += l + "\n";
        return out;
    }

    // Each Feed owns its own loopback server, so every case gets a fresh port and fresh routes.
    // base() is built from that port and must be read while the server lives.
    struct Feed {
        LoopbackServer server;
        std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
        UpdaterSettings settings(const MinisignKey& key) const
        {
            UpdaterSettings settings;
            // The endpoint keeps its {{target}} and {{arch}} placeholders, so the updater must
            // fill them; every route in these tests is registered under the filled path
            // linux-x86_64.json.
            settings.endpoints = { base() + "/shell-updates/stable/{{target}}-{{arch}}.json" };
            settings.public_key = key.public_base64();
            // The running version is 0.2.23 throughout, so 0.2.24 and later are newer, and 0.2.23
            // and 0.2.22 are not.
            settings.current_version = "0.2.23";
            // The stall window is five seconds, long enough that tests meant to end on another
            // bound do not hit it first.
            settings.stall_timeout = std::chrono::seconds(5);
            return settings;
        }
    };

    // Names the stage at which a case is expected to stop: check, download, or a completed
    // install. NoUpdate means the check succeeds but offers nothing.
    enum class Expect { Installs, NoUpdate, CheckFails, DownloadFails };

    // The cases are built by positional aggregate initialisation, so the field order here is the
    // order of the initialisers below; reordering fields silently reassigns them.
    struct Case {
        const char* name;
        Expect expect;
        const char* error; // a phrase of the error, when one is expected
        // The version written into the feed; a leading v is stripped before it goes into the
        // archive and the default comment.
        std::string version = "0.2.24";
        MinisignKey::Form form = MinisignKey::Form::Prehashed;
        // Adjusts what the feed serves: (document, archive bytes, signature).
        std::function<void(Feed&, std::string& archive, std::string& signature)> tamper {};
        bool sign_with_other_key = false;
        // Only used with sign_with_other_key: the other key's signature then carries the
        // configured key's id, so the refusal comes from the signature check, not the key id
        // check.
        bool same_key_id = false;
        // The signed trusted comment; by default "brivantix <version> linux-x86_64", none gives
        // minisign's own default, which names the archive's file name.
        std::optional<std::optional<std::string>> comment {};
        std::string archive_name = "release.tar.gz";
        // A refusal that comes before the archive is fetched.
        bool archive_fetched = true;
    };

    // Strips one leading v, so "v0.3.0" gives "0.3.0" and "vv1" gives "v1"; the version must not
    // be empty, since front() is called first.
    std::string bare_version(const std::string& version)
    {
        return version.front() == 'v' ? version.substr(1) : version;
    }

    class UpdaterTable : public ::testing::Test {
    protected:
        // A function-local static, so the key is built once on first use and shared by every case
        // and by later tests in this fixture.
        static MinisignKey& key()
        {
            static MinisignKey instance;
            return instance;
        }
        // A second, separate static, so the wrong-key cases sign with a pair other than the
        // configured one.
        static MinisignKey& other_key()
        {
            static MinisignKey instance;
            return instance;
        }
    };

    TEST_F(UpdaterTable, CheckDownloadVerifyAndInstall)
    {
        std::vector<Case> cases;
        cases.push_back({ "good", Expect::Installs, nullptr });
        cases.push_back(
            { "legacy form", Expect::Installs, nullptr, "0.2.24", MinisignKey::Form::Legacy });
        cases.push_back({ "pre-hashed form with v prefix", Expect::Installs, nullptr, "v0.3.0" });
        // The other key signs, and its key id is then set to the configured one. The id check
        // passes, and the signature over the archive fails.
        cases.push_back({ "wrong key", Expect::DownloadFails, "does not match the downloaded file",
            "0.2.24", MinisignKey::Form::Prehashed, {}, true, true });
        // The other key signs and keeps its own id, so the refusal names the key rather than the
        // file.
        cases.push_back({ "key id mismatch", Expect::DownloadFails, "not with the configured key",
            "0.2.24", MinisignKey::Form::Prehashed, {}, true, false });
        cases.push_back({ "tampered archive", Expect::DownloadFails,
            "does not match the downloaded file", "0.2.24", MinisignKey::Form::Prehashed,
            [](Feed&, std::string& archive, std::string&) {
                // Flips one bit of the middle byte in the served copy only; the signature was made
                // over the untouched file on disk.
                archive[archive.size() / 2] ^= 0x20;
            } });
        cases.push_back({ "bad trusted comment", Expect::DownloadFails, "trusted comment", "0.2.24",
            MinisignKey::Form::Prehashed, [](Feed&, std::string&, std::string& sig) {
                // The needle is 18 characters, the newline plus "trusted comment: ", so at + 18 is
                // the first character of the comment. Prefixing x keeps the version and platform
                // whole words, so only the global signature over the comment fails, after the
                // archive is fetched.
                auto at = sig.find("\ntrusted comment: ");
                sig.insert(at + 18, "x");
            } });
        cases.push_back({ "signature over another file", Expect::DownloadFails,
            "does not match the downloaded file", "0.2.24", MinisignKey::Form::Prehashed,
            [](Feed&, std::string& archive, std::string&) { archive += "appended"; } });
        // 0.2.22 is older and 0.2.23 equals the running version; neither is offered.
        cases.push_back({ "older version", Expect::NoUpdate, nullptr, "0.2.22" });
        cases.push_back({ "same version", Expect::NoUpdate, nullptr, "0.2.23" });
        cases.push_back({ "feed 404", Expect::CheckFails,
            "Could not fetch a valid release JSON from the remote", "0.2.24",
            MinisignKey::Form::Prehashed, [](Feed& feed, std::string&, std::string&) {
                // Removing the feed route makes the server answer 404. The check reports the
                // generic no-valid-document text.
                feed.server.remove("GET", "/shell-updates/stable/linux-x86_64.json");
            } });
        cases.push_back({ "invalid JSON", Expect::CheckFails,
            "Could not fetch a valid release JSON from the remote", "0.2.24",
            MinisignKey::Form::Prehashed, [](Feed& feed, std::string&, std::string&) {
                // Replaces the feed with a truncated object, so parsing fails and the same generic
                // text appears.
                feed.server.get(
                    "/shell-updates/stable/linux-x86_64.json", "{\"version\": \"0.2.24\",");
            } });
        cases.push_back({ "archive 404", Expect::DownloadFails, "404", "0.2.24",
            MinisignKey::Form::Prehashed, [](Feed& feed, std::string&, std::string&) {
                // The route is removed here and also skipped when archives are added below, so the
                // download gets a 404 and the error carries it.
                feed.server.remove("GET", "/release.tar.gz");
            } });
        // The feed's version is not signed; the trusted comment is, and must name the release.
        auto commented = [](const char* name, Expect expect, const char* error,
                             std::optional<std::string> comment, bool fetched = false) {
            Case c { name, expect, error };
            c.comment.emplace(std::move(comment));
            c.archive_fetched = fetched;
            return c;
        };
        {
            // Minisign's own default comment names the file. Naming the archive after the version
            // and platform therefore lets it pass and install, with the archive fetched once.
            Case c = commented(
                "minisign's default comment", Expect::Installs, nullptr, std::nullopt, true);
            c.archive_name = "brivantix-0.2.24-linux-x86_64.tar.gz";
            cases.push_back(c);
        }
        cases.push_back(commented("relabelled older release", Expect::DownloadFails,
            "does not name the version 0.2.24", "timestamp:1 brivantix 0.2.22 linux-x86_64"));
        cases.push_back(commented("comment of another platform", Expect::DownloadFails,
            "does not name the platform linux-x86_64",
            "timestamp:1 brivantix 0.2.24 linux-aarch64"));
        cases.push_back(commented("version only as part of a longer one", Expect::DownloadFails,
            "does not name the version 0.2.24", "brivantix-0.2.24.1-linux-x86_64.tar.gz 10.2.24"));
        cases.push_back(commented("platform only as part of a longer one", Expect::DownloadFails,
            "does not name the platform linux-x86_64", "brivantix 0.2.24 linux-x86_645"));
        // A genuine pre-release or build signed with the same key is not the release it follows,
        // nor is a build of another platform that begins with this one's name.
        cases.push_back(commented("pre-release offered as the release", Expect::DownloadFails,
            "does not name the version 0.2.24", "timestamp:1 brivantix 0.2.24-rc.1 linux-x86_64"));
        cases.push_back(
            commented("numbered pre-release offered as the release", Expect::DownloadFails,
                "does not name the version 0.2.24", "brivantix 0.2.24-1 linux-x86_64"));
        cases.push_back(commented("build offered as the release", Expect::DownloadFails,
            "does not name the version 0.2.24", "brivantix 0.2.24+build.5 linux-x86_64"));
        cases.push_back(commented("platform variant", Expect::DownloadFails,
            "does not name the platform linux-x86_64", "brivantix 0.2.24 linux-x86_64-musl"));
        {
            // The default comment names a pre-release file while the feed claims 0.2.24, so the
            // version check refuses it before any fetch.
            Case c = commented("minisign's default comment of a pre-release", Expect::DownloadFails,
                "does not name the version 0.2.24", std::nullopt);
            c.archive_name = "brivantix-0.2.24-rc.1-linux-x86_64.tar.gz";
            cases.push_back(c);
        }
        {
            // Here the feed itself claims the pre-release, and the archive's file name matches
            // that claim, so it installs.
            Case c = commented(
                "pre-release the feed claims", Expect::Installs, nullptr, std::nullopt, true);
            c.version = "0.2.24-rc.1";
            c.archive_name = "brivantix-0.2.24-rc.1-linux-x86_64.tar.gz";
            cases.push_back(c);
        }
        // Checks the full refusal text, including the quoted comment, to pin down how the message
        // is worded.
        cases.push_back(commented("comment naming nothing", Expect::DownloadFails,
            "The update is refused: its signed trusted comment \"timestamp:1 file:update.tar.gz\" "
            "does not name the version 0.2.24",
            "timestamp:1 file:update.tar.gz"));

        // Each case gets its own temporary folder, server and install folder, so no route,
        // download or install leaks into the next.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            TempDir dir("brx-shell-update");
            Feed feed;
            const auto archive_path
                = test::build_release_archive(dir, bare_version(c.version), c.archive_name);
            const MinisignKey& signer = c.sign_with_other_key ? other_key() : key();
            // value_or turns the doubly optional field into the comment handed to the signer: a
            // string, or nullopt for minisign's default.
            const std::optional<std::string> comment = c.comment.value_or(
                "timestamp:1 brivantix " + bare_version(c.version) + " linux-x86_64");
            std::string signature = signer.sign(archive_path, c.form, comment);
            if (c.sign_with_other_key && c.same_key_id)
                signature = with_key_id_of(signature, key().sign(archive_path, c.form, comment));
            // Tampering works on this in-memory copy, so the file that was signed stays as it was.
            std::string archive = *read_file(archive_path);
            // The feed carries the whole signature file base64-encoded, in the same form used for
            // the signature field everywhere in these tests.
            feed.server.get("/shell-updates/stable/linux-x86_64.json",
                release_json(c.version, feed.base() + "/release.tar.gz", base64_encode(signature)));
            if (c.tamper)
                c.tamper(feed, archive, signature);
            // The tamper may have changed the signature: the document is served afresh unless it
            // replaced or removed the document itself.
            if (c.tamper && std::string(c.name).find("trusted") != std::string::npos)
                feed.server.get("/shell-updates/stable/linux-x86_64.json",
                    release_json(
                        c.version, feed.base() + "/release.tar.gz", base64_encode(signature)));
            if (std::string(c.name) != "archive 404")
                feed.server.get("/release.tar.gz", archive);

            std::filesystem::create_directories(dir / "install" / "Brivantix" / "resources");
            ASSERT_TRUE(write_file(dir / "install" / "Brivantix" / "brivantix", "old"));
            const UpdaterSettings settings = feed.settings(key());
            // The result is a Result of an optional release: an error, an empty optional for "no
            // update", or a release.
            auto checked = check_for_update(settings);
            if (c.expect == Expect::CheckFails) {
                ASSERT_FALSE(checked);
                EXPECT_THAT(checked.error(), HasSubstr(c.error));
                continue;
            }
            ASSERT_TRUE(checked) << checked.error();
            if (c.expect == Expect::NoUpdate) {
                EXPECT_FALSE(checked->has_value());
                continue;
            }
            ASSERT_TRUE(checked->has_value());
            EXPECT_EQ((*checked)->notes, "<b>notes</b>");
            // The callback records event kinds in order, takes the total from Started's content
            // length, and sums every event's chunk length; both sums must equal the served
            // archive's size.
            std::vector<DownloadEventKind> kinds;
            std::uint64_t total = 0, done = 0;
            auto downloaded = download_update(
                settings, **checked, dir / "downloads", [&](const DownloadEvent& e) {
                    kinds.push_back(e.kind);
                    if (e.kind == DownloadEventKind::Started)
                        total = e.content_length.value_or(0);
                    done += e.chunk_length;
                });
            if (c.expect == Expect::DownloadFails) {
                ASSERT_FALSE(downloaded);
                EXPECT_THAT(downloaded.error(), HasSubstr(c.error));
                // Nothing is left behind, and the installed shell is untouched.
                EXPECT_TRUE(!std::filesystem::exists(dir / "downloads")
                    || std::filesystem::is_empty(dir / "downloads"));
                EXPECT_EQ(*read_file(dir / "install" / "Brivantix" / "brivantix"), "old");
                // The archive is requested once when the refusal comes from its content, and never
                // when the trusted comment alone refuses it.
                EXPECT_EQ(
                    feed.server.requests_to("/release.tar.gz").size(), c.archive_fetched ? 1u : 0u);
                continue;
            }
            ASSERT_TRUE(downloaded) << downloaded.error();
            // At least three events means Started, one or more Progress events, and Finished.
            ASSERT_GE(kinds.size(), 3u);
            EXPECT_EQ(kinds.front(), DownloadEventKind::Started);
            EXPECT_EQ(kinds.back(), DownloadEventKind::Finished);
            EXPECT_EQ(total, archive.size());
            EXPECT_EQ(done, archive.size());
            // The install target is the application folder plus the executable's name inside it.
            auto installed = install_update(
                *downloaded, InstallTarget { dir / "install" / "Brivantix", "brivantix" });
            ASSERT_TRUE(installed) << installed.error();
            EXPECT_THAT(*read_file(dir / "install" / "Brivantix" / "brivantix"), HasSubstr("echo"));
            // The old folder survives beside the new one as .previous, with its executable still
            // "old".
            EXPECT_EQ(*read_file(dir / "install" / ".Brivantix.previous" / "brivantix"), "old");
        }
    }

    // The word rule on its own, with the forms a feed, mirror or signer could bring.
    TEST(ReleaseComment, NamesExactlyTheClaimedVersionAndThisPlatform)
    {
        // NoVersion and NoPlatform stand for the two refusal texts. Each row gives a comment, the
        // version the feed claims, and the expected verdict.
        enum Verdict { Accepted, NoVersion, NoPlatform };
        struct Row {
            const char* comment;
            const char* feed_version;
            Verdict verdict;
        };
        // Accepted rows show a version stands whole when separated by spaces or tabs, or within a
        // "name-version-platform.tar.gz" file name; a v prefix on either side is ignored. Among
        // the refused rows, the empty comment and the file names with other endings or platforms
        // report the version, not the platform.
        const Row rows[] = {
            { "brivantix 0.2.24 linux-x86_64", "0.2.24", Accepted },
            { "timestamp:1700000000\tfile:brivantix-0.2.24-linux-x86_64.tar.gz\thashed", "0.2.24",
                Accepted },
            { "file:brivantix-0.2.24-linux-x86_64.tar.gz", "0.2.24", Accepted },
            { "brivantix 0.2.24 linux-x86_64", "v0.2.24", Accepted },
            { "brivantix v0.2.24 linux-x86_64", "v0.2.24", Accepted },
            { "brivantix v0.2.24 linux-x86_64", "0.2.24", Accepted },
            { "file:brivantix-v0.2.24-linux-x86_64.tar.gz", "0.2.24", Accepted },
            { "0.2.24 linux-x86_64", "0.2.24", Accepted },
            { "brivantix\t0.2.24\tlinux-x86_64", "0.2.24", Accepted },
            { "brivantix 0.2.24-rc.1 linux-x86_64", "0.2.24-rc.1", Accepted },
            { "file:brivantix-0.2.24-rc.1-linux-x86_64.tar.gz", "0.2.24-rc.1", Accepted },
            { "brivantix 0.2.24+build.5 linux-x86_64", "0.2.24+build.5", Accepted },
            // A pre-release, build or longer version is not the release.
            { "brivantix 0.2.24-rc.1 linux-x86_64", "0.2.24", NoVersion },
            { "file:brivantix-0.2.24-rc.1-linux-x86_64.tar.gz", "0.2.24", NoVersion },
            { "brivantix 0.2.24-1 linux-x86_64", "0.2.24", NoVersion },
            { "brivantix 0.2.24+build.5 linux-x86_64", "0.2.24", NoVersion },
            { "brivantix 0.2.24-rc.10 linux-x86_64", "0.2.24-rc.1", NoVersion },
            { "brivantix 0.2.24-rc.1.2 linux-x86_64", "0.2.24-rc.1", NoVersion },
            { "brivantix 0.2.24-rc.2 linux-x86_64", "0.2.24-rc.1", NoVersion },
            { "brivantix 0.2.24.1 linux-x86_64", "0.2.24", NoVersion },
            { "brivantix 0.2.240 linux-x86_64", "0.2.24", NoVersion },
            { "brivantix 10.2.24 linux-x86_64", "0.2.24", NoVersion },
            { "brivantix 1.0.2.24 linux-x86_64", "0.2.24", NoVersion },
            { "brivantix 0.2.24~rc linux-x86_64", "0.2.24", NoVersion },
            { "brivantix 0.2.24. linux-x86_64", "0.2.24", NoVersion },
            { "brivantix 0.2.24_1 linux-x86_64", "0.2.24", NoVersion },
            { "brivantix 0.2.24a linux-x86_64", "0.2.24", NoVersion },
            // The claimed version as the pre-release or build part of another one.
            { "brivantix 0.2.23-0.2.24 linux-x86_64", "0.2.24", NoVersion },
            { "brivantix 1.0.0+0.2.24 linux-x86_64", "0.2.24", NoVersion },
            { "brivantix 0.2.23-rc-0.2.24 linux-x86_64", "0.2.24", NoVersion },
            { "brivantix vv0.2.24 linux-x86_64", "0.2.24", NoVersion },
            { "brivantix x0.2.24 linux-x86_64", "0.2.24", NoVersion },
            // Look-alike characters are not the ASCII ones: a non-breaking hyphen, full-width
            // digits, a non-breaking space.
            { "file:brivantix-0.2.24\u2011rc.1-linux-x86_64.tar.gz", "0.2.24", NoVersion },
            { "brivantix \uff10.\uff12.\uff12\uff14 linux-x86_64", "0.2.24", NoVersion },
            { "brivantix\u00a00.2.24 linux-x86_64", "0.2.24", NoVersion },
            // The platform stands whole as well.
            { "brivantix 0.2.24 linux-x86_64-musl", "0.2.24", NoPlatform },
            { "brivantix 0.2.24 linux-x86_645", "0.2.24", NoPlatform },
            { "brivantix 0.2.24 linux-x86_64.tar.gz.minisig", "0.2.24", NoPlatform },
            { "brivantix 0.2.24 musl-linux-x86_64", "0.2.24", NoPlatform },
            { "brivantix 0.2.24 linux-x86_64\u2011musl", "0.2.24", NoPlatform },
            { "brivantix 0.2.24", "0.2.24", NoPlatform },
            { "file:brivantix-0.2.24-linux-x86_64-musl.tar.gz", "0.2.24", NoVersion },
            { "file:brivantix-0.2.24-linux-x86_64.tar.gz.minisig", "0.2.24", NoVersion },
            { "file:brivantix-0.2.24-linux-x86_64.tar.xz", "0.2.24", NoVersion },
            { "", "0.2.24", NoVersion },
        };
        // Each row goes straight to the comment check with the platform fixed at linux-x86_64,
        // with no feed, signature or download.
        for (const Row& row : rows) {
            const std::string comment = row.comment;
            SCOPED_TRACE(comment + " / feed " + row.feed_version);
            // The same function whose refusals appear in the download cases above, so its error
            // texts must stay as the table expects.
            const Status checked = check_release_comment(comment, row.feed_version, "linux-x86_64");
            switch (row.verdict) {
            case Accepted:
                EXPECT_TRUE(checked) << checked.error();
                break;
            case NoVersion:
                ASSERT_FALSE(checked);
                EXPECT_THAT(checked.error(), HasSubstr("does not name the version"));
                break;
            case NoPlatform:
                ASSERT_FALSE(checked);
                EXPECT_THAT(checked.error(), HasSubstr("does not name the platform linux-x86_64"));
                break;
            }
        }
    }

    TEST(UpdaterFeed, NetworkFailuresKeepTheirOwnTextsAndEndInBoundedTime)
    {
        // Only its public key is used; no signature is checked in this test.
        MinisignKey key;
        {
            // Connection refused: a port nobody listens on any more.
            UpdaterSettings settings;
            {
                // The server is destroyed at the end of this scope, so its port is closed by the
                // time the check connects.
                LoopbackServer gone;
                settings.endpoints
                    = { "http://127.0.0.1:" + std::to_string(gone.port()) + "/feed.json" };
            }
            settings.public_key = key.public_base64();
            settings.current_version = "0.2.23";
            auto checked = check_for_update(settings);
            ASSERT_FALSE(checked);
            EXPECT_THAT(checked.error(), HasSubstr("Failed to connect to 127.0.0.1"));
            // The connection error must reach the caller as curl reports it, not be replaced by
            // the generic no-valid-document text.
            EXPECT_THAT(checked.error(), Not(HasSubstr("valid release JSON")));
        }
        Feed feed;
        test::Route trickle;
        trickle.path = "/shell-updates/stable/linux-x86_64.json";
        // About 4000 bytes at 10 bytes every 50 ms would take about 20 seconds. The 300 ms limit
        // passed below ends it first, and the five-second stall window never comes into play.
        trickle.body = release_json("0.2.24", "http://127.0.0.1/x", "sig") + std::string(4000, ' ');
        trickle.drip_bytes = 10;
        trickle.drip_interval = std::chrono::milliseconds(50);
        feed.server.add(trickle);
        // The second argument is a limit on the whole check's time, separate from the settings'
        // stall window.
        auto slow = check_for_update(feed.settings(key), std::chrono::milliseconds(300));
        ASSERT_FALSE(slow);
        EXPECT_THAT(slow.error(), HasSubstr("did not finish within"));

        test::Route endless;
        endless.path = "/shell-updates/stable/linux-x86_64.json";
        // The body never ends, so only the document size cap stops it; the error quotes the cap of
        // 1048576 bytes.
        endless.fault = test::Fault::EndlessBody;
        feed.server.add(endless);
        auto big = check_for_update(feed.settings(key));
        ASSERT_FALSE(big);
        EXPECT_THAT(big.error(), HasSubstr("exceeds the limit of 1048576 bytes"));

        // A second endpoint that answers well is used after one that does not.
        UpdaterSettings two = feed.settings(key);
        // The good endpoint offers 0.2.20, older than the running 0.2.23. The fallback succeeds,
        // and offers nothing.
        feed.server.get("/good.json", release_json("0.2.20", "http://127.0.0.1/x", "sig"));
        two.endpoints.push_back(feed.base() + "/good.json");
        // With the first endpoint's route gone it answers 404, so the check moves on to the
        // second.
        feed.server.remove("GET", "/shell-updates/stable/linux-x86_64.json");
        auto fallback = check_for_update(two);
        ASSERT_TRUE(fallback) << fallback.error();
        EXPECT_FALSE(fallback->has_value());
    }

    TEST(UpdaterFeed, RedirectsFromHttpsToHttpAreRefused)
    {
        MinisignKey key;
        TempDir dir("brx-shell-update");
        Feed plain;
        const auto archive = test::build_release_archive(dir, "0.2.24");
        // Signed with the default form and comment; the download tests here check transport, not
        // comments.
        const std::string signature = base64_encode(key.sign(archive));
        const std::string feed_path = "/shell-updates/stable/linux-x86_64.json";
        plain.server.get(
            feed_path, release_json("0.2.24", plain.base() + "/release.tar.gz", signature));
        plain.server.get("/release.tar.gz", *read_file(archive));
        // The TLS host maps paths to redirect targets: two downgrade to the plain server, and one
        // stays on the same https host by a path alone.
        test::TlsHost tls({ { "/downgraded-feed.json", plain.base() + feed_path },
            { "/downgraded.tar.gz", plain.base() + "/release.tar.gz" },
            { "/moved.tar.gz", "/release.tar.gz" } });
        // The file the same-host redirect lands on, served by the TLS host from its root folder.
        ASSERT_TRUE(write_file(tls.root() / "release.tar.gz", *read_file(archive)));
        ASSERT_TRUE(write_file(tls.root() / "feed.json",
            release_json("0.2.24", tls.url("/downgraded.tar.gz"), signature)));
        UpdaterSettings settings = plain.settings(key);
        // The CA file lets the check trust the test TLS host's certificate.
        settings.ca_file = tls.ca_file();

        // The feed redirected to http: not followed, and the check says why. curl reads an https
        // address written with one slash, three, or in capitals as https as well (and one with
        // none not at all).
        const std::string secure = tls.url("/downgraded-feed.json");
        // The address after its scheme, reused below to spell https in the other forms that curl
        // accepts.
        const std::string rest = secure.substr(std::string("https://").size());
        // Each endpoint pairs with the text its refusal must hold. The last one, with no slashes,
        // fails on format before any connection.
        const std::pair<std::string, const char*> endpoints[] = {
            { secure, "refused a redirect from https to http" },
            { "https:/" + rest, "refused a redirect from https to http" },
            { "https:///" + rest, "refused a redirect from https to http" },
            { "HTTPS://" + rest, "refused a redirect from https to http" },
            { "https:" + rest, "URL using bad/illegal format" },
        };
        for (const auto& [endpoint, error] : endpoints) {
            SCOPED_TRACE(endpoint);
            settings.endpoints = { endpoint };
            auto checked = check_for_update(settings);
            ASSERT_FALSE(checked);
            EXPECT_THAT(checked.error(), HasSubstr(error));
            // The plain server never sees the feed request, so the redirect is refused before it
            // is followed.
            EXPECT_TRUE(plain.server.requests_to(feed_path).empty());
        }

        // The archive redirected to http: nothing is fetched in the clear, nothing is kept.
        settings.endpoints = { tls.url("/feed.json") };
        // This feed is fetched over https directly, and its archive URL is the downgrading
        // redirect.
        auto checked = check_for_update(settings);
        ASSERT_TRUE(checked) << checked.error();
        ASSERT_TRUE(checked->has_value());
        auto downloaded = download_update(settings, **checked, dir / "downloads", nullptr);
        ASSERT_FALSE(downloaded);
        EXPECT_THAT(downloaded.error(), HasSubstr("refused a redirect from https to http"));
        EXPECT_TRUE(plain.server.requests_to("/release.tar.gz").empty());
        // Nothing is written to the downloads folder when the archive redirect is refused.
        EXPECT_TRUE(std::filesystem::is_empty(dir / "downloads"));
        // A copy of the checked release with the archive URL rewritten to the one-slash https
        // form, reaching the same downgrading redirect.
        Release one_slash = **checked;
        one_slash.download->url
            = "https:/" + tls.url("/downgraded.tar.gz").substr(std::string("https://").size());
        downloaded = download_update(settings, one_slash, dir / "downloads", nullptr);
        ASSERT_FALSE(downloaded);
        EXPECT_THAT(downloaded.error(), HasSubstr("refused a redirect from https to http"));
        EXPECT_TRUE(plain.server.requests_to("/release.tar.gz").empty());

        // A redirect that stays on https is followed.
        Release moved = **checked;
        // A path-only redirect on the same https host, landing on the file written into the TLS
        // root; the signature matches it, so the download succeeds.
        moved.download->url = tls.url("/moved.tar.gz");
        auto followed = download_update(settings, moved, dir / "downloads", nullptr);
        ASSERT_TRUE(followed) << followed.error();
    }

    TEST(UpdaterDownload, ArchiveLargerThanTheBoundIsRefusedWithoutKeepingIt)
    {
        MinisignKey key;
        TempDir dir("brx-shell-update");
        Feed feed;
        const auto archive = test::build_release_archive(dir, "0.2.24", "release.tar.gz", 200000);
        feed.server.get("/release.tar.gz", *read_file(archive));
        UpdaterSettings settings = feed.settings(key);
        // A cap of 1000 bytes, far below the archive built just above, so the download is refused
        // on size.
        settings.max_archive_bytes = 1000;
        // A release built by hand, so download_update is tested without a feed or a check.
        Release release;
        release.version = "0.2.24";
        release.download = ReleaseDownload { feed.base() + "/release.tar.gz", key.sign(archive) };
        auto downloaded = download_update(settings, release, dir / "downloads", nullptr);
        ASSERT_FALSE(downloaded);
        EXPECT_THAT(downloaded.error(), HasSubstr("larger than the limit of 1000 bytes"));
        EXPECT_TRUE(std::filesystem::is_empty(dir / "downloads"));

        // Archives that trickle end, and nothing is kept: at the caller's time limit, or, with no
        // limit in sight, because they move less than 1 KiB/s over the stall window.
        struct Trickle {
            const char* path;
            std::size_t size;
            std::size_t drip_bytes;
            std::chrono::milliseconds drip_interval;
            std::function<void(UpdaterSettings&)> bound;
            const char* error;
        };
        // The slow archive moves 100 bytes every 20 ms, about 5000 B/s, above the 1 KiB/s floor,
        // so the 300 ms archive limit ends it. The dribble moves 10 bytes every 100 ms, 100 B/s,
        // so the one-second stall window ends it long before its 600 bytes would take six seconds.
        const Trickle trickles[] = {
            { "/slow.tar.gz", 100000, 100, std::chrono::milliseconds(20),
                [](UpdaterSettings& s) { s.archive_timeout = std::chrono::milliseconds(300); },
                "Failed to download the update" },
            { "/dribble.tar.gz", 600, 10, std::chrono::milliseconds(100),
                [](UpdaterSettings& s) { s.stall_timeout = std::chrono::seconds(1); },
                "Operation too slow: less than 1024 bytes per second transferred in the last 1 "
                "seconds" },
        };
        for (const Trickle& t : trickles) {
            SCOPED_TRACE(t.path);
            test::Route trickle;
            trickle.path = t.path;
            trickle.body = std::string(t.size, 'x');
            trickle.drip_bytes = t.drip_bytes;
            trickle.drip_interval = t.drip_interval;
            feed.server.add(trickle);
            // Fresh settings for each trickle, so one case's bound does not carry into the next.
            UpdaterSettings bounded = feed.settings(key);
            t.bound(bounded);
            Release slow = release;
            slow.download->url = feed.base() + t.path;
            auto trickled = download_update(bounded, slow, dir / "downloads", nullptr);
            ASSERT_FALSE(trickled);
            EXPECT_THAT(trickled.error(), HasSubstr(t.error));
            EXPECT_TRUE(std::filesystem::is_empty(dir / "downloads"));
        }

        // A release not newer than the running shell is refused before any byte is fetched.
        release.version = "0.2.23";
        auto older = download_update(feed.settings(key), release, dir / "downloads", nullptr);
        ASSERT_FALSE(older);
        EXPECT_THAT(older.error(), HasSubstr("not newer than the running shell"));
    }

    TEST(UpdaterInstall, FailedInstallsLeaveTheOldShellWhole)
    {
        TempDir dir("brx-shell-install");
        const InstallTarget target { dir / "apps" / "Brivantix", "brivantix" };
        std::filesystem::create_directories(target.app_dir / "resources");
        ASSERT_TRUE(write_file(target.app_dir / "brivantix", "old"));
        ASSERT_TRUE(write_file(target.app_dir / "resources" / "r", "old resources"));
        // Checks the old executable and resources are unchanged, and that nothing but the
        // application folder is left beside it.
        auto old_intact = [&] {
            EXPECT_EQ(*read_file(target.app_dir / "brivantix"), "old");
            EXPECT_EQ(*read_file(target.app_dir / "resources" / "r"), "old resources");
            for (const auto& entry : std::filesystem::directory_iterator(dir / "apps"))
                EXPECT_EQ(entry.path().filename(), "Brivantix");
        };

        // A truncated archive (an interrupted download) fails to unpack.
        const auto good = test::build_release_archive(dir, "0.2.24");
        const std::string bytes = *read_file(good);
        // Half of a valid gzip tar, as an interrupted download would leave it.
        ASSERT_TRUE(write_file(dir / "truncated.tar.gz", bytes.substr(0, bytes.size() / 2)));
        auto truncated = install_update(dir / "truncated.tar.gz", target);
        ASSERT_FALSE(truncated);
        EXPECT_THAT(truncated.error(), HasSubstr("Failed to unpack the update"));
        old_intact();

        // An archive without the application folder.
        std::filesystem::create_directories(dir / "other");
        ASSERT_TRUE(write_file(dir / "other" / "readme", "x"));
        // The archive holds only a readme at its root, with no executable to recognise as the
        // application folder.
        test::run_tool({ "tar", "-C", (dir / "other").string(), "-czf",
            (dir / "other.tar.gz").string(), "." });
        auto wrong = install_update(dir / "other.tar.gz", target);
        ASSERT_FALSE(wrong);
        EXPECT_THAT(wrong.error(), HasSubstr("does not hold the application folder"));
        old_intact();

        // A folder the user cannot write: root is stopped only by the immutable attribute.
        const bool root = ::geteuid() == 0;
        // Permission bits do not stop root, so root makes the parent folder immutable instead;
        // both are undone before any assertion, so an early return still leaves a folder the
        // cleanup can remove.
        if (root)
            test::run_tool({ "chattr", "+i", (dir / "apps").string() });
        else
            std::filesystem::permissions(dir / "apps", std::filesystem::perms(0555));
        auto unwritable = install_update(good, target);
        if (root)
            test::run_tool({ "chattr", "-i", (dir / "apps").string() });
        else
            std::filesystem::permissions(dir / "apps", std::filesystem::perms(0755));
        ASSERT_FALSE(unwritable);
        EXPECT_THAT(unwritable.error(), HasSubstr("is not writable"));
        old_intact();

        // A stale unpacked copy of an install killed before its swap is cleared by the next one,
        // and an archive wrapped in one top folder installs as well.
        std::filesystem::create_directories(dir / "apps" / ".Brivantix.update-999");
        const auto wrapped_root = dir / "wrapped";
        std::filesystem::create_directories(wrapped_root / "Brivantix" / "resources");
        ASSERT_TRUE(write_file(wrapped_root / "Brivantix" / "brivantix", "new"));
        std::filesystem::permissions(
            wrapped_root / "Brivantix" / "brivantix", std::filesystem::perms(0755));
        // The archive wraps everything in one top folder, unlike the release archives, whose
        // entries sit at the root.
        test::run_tool({ "tar", "-C", wrapped_root.string(), "-czf",
            (dir / "wrapped.tar.gz").string(), "Brivantix" });
        auto installed = install_update(dir / "wrapped.tar.gz", target);
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(*read_file(target.app_dir / "brivantix"), "new");
        EXPECT_EQ(
            *read_file(dir / "apps" / ".Brivantix.previous" / "resources" / "r"), "old resources");
        EXPECT_FALSE(std::filesystem::exists(dir / "apps" / ".Brivantix.update-999"));
    }

    // The release archive meets the payload path rule: a name with a control character fails the
    // install, naming the entry, and the old shell stays.
    TEST(UpdaterInstall, EntryNamesWithControlCharactersAreRefused)
    {
        TempDir dir("brx-shell-install");
        const InstallTarget target { dir / "apps" / "Brivantix", "brivantix" };
        std::filesystem::create_directories(target.app_dir);
        ASSERT_TRUE(write_file(target.app_dir / "brivantix", "old"));
        const auto root = dir / "release";
        std::filesystem::create_directories(root / "resources");
        ASSERT_TRUE(write_file(root / "brivantix", "new"));
        // The literal is split because "\x01b" would read as a single hex escape, 0x1b; split, the
        // name is a, byte 0x01, b.
        ASSERT_TRUE(write_file(root / "resources" / "a\x01" "b", "x"));
        test::run_tool({ "tar", "-C", root.string(), "-czf", (dir / "release.tar.gz").string(), "." });
        auto installed = install_update(dir / "release.tar.gz", target);
        ASSERT_FALSE(installed);
        EXPECT_THAT(installed.error(),
            HasSubstr("Archive entry ./resources/a\\u0001b is refused: its name holds a control character"));
        EXPECT_EQ(*read_file(target.app_dir / "brivantix"), "old");
    }

    TEST(UpdaterInstall, TheRunningShellGoesOnWhileTheNextStartRunsTheNewOne)
    {
        MinisignKey key;
        TempDir dir("brx-shell-install");
        const auto old_archive = test::build_release_archive(dir, "0.2.23", "old.tar.gz");
        const InstallTarget target { dir / "apps" / "Brivantix", "brivantix" };
        std::filesystem::create_directories(target.app_dir);
        // Unpacked straight into the application folder, so this is a real 0.2.23 install to
        // replace.
        test::run_tool({ "tar", "-C", target.app_dir.string(), "-xzf", old_archive.string() });
        // The running shell holds its executable open, as a process does.
        const int running = ::open((target.app_dir / "brivantix").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(running, 0);
        const auto archive = test::build_release_archive(dir, "0.2.24");
        ASSERT_TRUE(install_update(archive, target));
        // Runs the executable now in the application folder, so its output shows what the next
        // start gets.
        auto next = run_and_capture(
            { (target.app_dir / "brivantix").string() }, {}, std::chrono::seconds(10));
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(next->stdout_text, "0.2.24\n");
        // The old folder, where the running shell finds its resources, is whole.
        EXPECT_EQ(*read_file(dir / "apps" / ".Brivantix.previous" / "resources" / "version.txt"),
            "0.2.23");
        char first[64] = {};
        // The descriptor opened before the install still reads the old bytes. The install
        // therefore moved the old file aside and left it whole, rather than rewriting it where it
        // stood.
        ASSERT_GT(::pread(running, first, sizeof first - 1, 0), 0);
        EXPECT_THAT(std::string(first), HasSubstr("0.2.23"));
        ::close(running);
    }

    TEST(UpdaterInstall, OneInstallAtATimeAndTheRunningShellsFolderStays)
    {
        TempDir dir("brx-shell-install");
        const auto first_archive = test::build_release_archive(dir, "0.2.23", "first.tar.gz");
        InstallTarget target { dir / "apps" / "Brivantix", "brivantix" };
        std::filesystem::create_directories(target.app_dir);
        test::run_tool({ "tar", "-C", target.app_dir.string(), "-xzf", first_archive.string() });
        // The shell runs from this folder, wherever installs move it.
        target.running_folder = folder_id(target.app_dir);
        ASSERT_TRUE(target.running_folder);

        // Another install holds the lock and is unpacking: this one is refused and leaves the
        // other's copy alone.
        const auto archive = test::build_release_archive(dir, "0.2.24");
        std::filesystem::create_directories(dir / "apps" / ".Brivantix.update-77");
        ASSERT_TRUE(write_file(dir / "apps" / ".Brivantix.update-77" / "brivantix", "half"));
        // The lock is taken on the parent folder through a separate descriptor, as another
        // installer process would hold it.
        const int other = ::open((dir / "apps").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
        auto refused = install_update(archive, target);
        ASSERT_FALSE(refused);
        // The refusal is exactly the busy text, and the other install's half-written copy is left
        // untouched.
        EXPECT_EQ(refused.error(), kInstallBusyText);
        EXPECT_EQ(*read_file(dir / "apps" / ".Brivantix.update-77" / "brivantix"), "half");
        EXPECT_EQ(*read_file(target.app_dir / "resources" / "version.txt"), "0.2.23");
        ::close(other);

        // Once it has gone, its leftovers are stale and cleared.
        ASSERT_TRUE(install_update(archive, target));
        EXPECT_FALSE(std::filesystem::exists(dir / "apps" / ".Brivantix.update-77"));
        EXPECT_EQ(*read_file(target.app_dir / "resources" / "version.txt"), "0.2.24");
        // The running folder was moved to .previous, keeping its identity.
        EXPECT_EQ(folder_id(dir / "apps" / ".Brivantix.previous"), target.running_folder);

        // A second update before the restart: ".previous" still holds the running shell; the
        // first update, which never ran, is what makes way.
        const auto second = test::build_release_archive(dir, "0.2.25", "second.tar.gz");
        // The application folder now holds 0.2.24, which never ran. This install removes it
        // instead of replacing .previous, which is still the running folder.
        ASSERT_TRUE(install_update(second, target));
        EXPECT_EQ(*read_file(target.app_dir / "resources" / "version.txt"), "0.2.25");
        EXPECT_EQ(folder_id(dir / "apps" / ".Brivantix.previous"), target.running_folder);
        EXPECT_EQ(*read_file(dir / "apps" / ".Brivantix.previous" / "resources" / "version.txt"),
            "0.2.23");
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "apps"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        // After two installs only the current folder and .previous remain.
        EXPECT_EQ(names, (std::vector<std::string> { ".Brivantix.previous", "Brivantix" }));
    }

    // A shell of the install, started from its application folder: it holds that folder as the
    // shell does and tells which version its folder holds whenever asked.
    class RunningShell {
    public:
        // Spawns the executable with piped stdin and stdout and waits for its "ready" line, so
        // that when the constructor returns the child holds its folder. A failed spawn is recorded
        // as a test failure and leaves no child.
        explicit RunningShell(const std::filesystem::path& executable)
        {
            SpawnOptions options;
            options.stdin_target = StdioTarget::pipe();
            options.stdout_target = StdioTarget::pipe();
            auto child = spawn_process({ executable.string() }, options);
            EXPECT_TRUE(child) << child.error();
            if (!child)
                return;
            m_child.emplace(std::move(*child));
            m_in = m_child->take_stdin();
            m_out = m_child->take_stdout();
            EXPECT_EQ(line(), "ready");
        }
        // Closing stdin and waiting ends the child even when a test returns early.
        ~RunningShell() { exit(); }

        // The version.txt of the folder it runs from, "gone" when that has been removed.
        std::string version()
        {
            // One query is "?" and a newline; a failed write, as when the spawn failed, reads as
            // "no answer".
            if (::write(m_in.get(), "?\n", 2) != 2)
                return "no answer";
            return line();
        }
        void exit()
        {
            // Closing the write end gives the child end of input; the wait is then expected to
            // return, and a second call finds no child.
            m_in.reset();
            if (m_child)
                (void)m_child->wait();
            m_child.reset();
        }

    private:
        std::string line()
        {
            std::string text;
            char c = 0;
            // Reads one byte at a time, so nothing past the newline is taken from the pipe. End of
            // input or a read error ends the line with what has been read.
            while (::read(m_out.get(), &c, 1) == 1 && c != '\n')
                text += c;
            return text;
        }
        // Empty when the spawn failed or after exit().
        std::optional<ChildProcess> m_child;
        UniqueFd m_in;
        UniqueFd m_out;
    };

    // A release whose executable is the running shell stand-in.
    std::filesystem::path running_shell_release(const TempDir& dir, const std::string& version)
    {
        // The release folder is named after its version, so every version gets its own source
        // folder and archive.
        const auto root = dir / ("shell-" + version);
        std::filesystem::create_directories(root / "resources");
        // The executable is the test helper built beside the tests; the rest of the release is
        // only the version file it reports.
        std::filesystem::copy_file(
            std::string(BRX_BINARY_DIR) + "/tests/running_shell", root / "brivantix");
        EXPECT_TRUE(write_file(root / "resources" / "version.txt", version));
        const auto archive = dir / ("shell-" + version + ".tar.gz");
        // Archived from "." so the entries sit at the root, as in the other release archives.
        test::run_tool({ "tar", "-C", root.string(), "-czf", archive.string(), "." });
        return archive;
    }

    // Two shells run from one install (one per data directory); one installs while the other
    // still runs from a folder an earlier install moved aside. No install removes a folder a
    // running shell holds, however the folders were shuffled since it started.
    TEST(UpdaterInstall, FoldersOtherRunningShellsRunFromStay)
    {
        TempDir dir("brx-shell-install");
        const InstallTarget target { dir / "apps" / "Brivantix", "brivantix" };
        std::filesystem::create_directories(target.app_dir);
        test::run_tool({ "tar", "-C", target.app_dir.string(), "-xzf",
            running_shell_release(dir, "0.2.23").string() });
        const auto executable = target.app_dir / "brivantix";
        // Sorted names of everything in the parent folder: the application folder, .previous, and
        // any folder kept for a running shell.
        auto folders = [&] {
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(dir / "apps"))
                names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            return names;
        };

        // Shell A runs 0.2.23; 0.2.25 is installed, so A's folder becomes ".previous".
        RunningShell a(executable);
        ASSERT_TRUE(install_update(running_shell_release(dir, "0.2.25"), target));
        EXPECT_EQ(a.version(), "0.2.23");
        // Shell B starts into 0.2.25 and installs 0.2.24: ".previous" is A's, and the folder it
        // displaces is B's own; both stay.
        RunningShell b(executable);
        EXPECT_EQ(b.version(), "0.2.25");
        // Installing 0.2.24 would displace B's 0.2.25 folder, but B holds it, and .previous is
        // still A's; both stay, giving three folders.
        ASSERT_TRUE(install_update(running_shell_release(dir, "0.2.24"), target));
        EXPECT_EQ(a.version(), "0.2.23");
        EXPECT_EQ(b.version(), "0.2.25");
        EXPECT_EQ(*read_file(target.app_dir / "resources" / "version.txt"), "0.2.24");
        EXPECT_EQ(*read_file(dir / "apps" / ".Brivantix.previous" / "resources" / "version.txt"),
            "0.2.23");
        ASSERT_EQ(folders().size(), 3u);

        // A later install finds B's folder among the leftovers and keeps it; the 0.2.24 folder it
        // displaces runs nowhere and goes.
        ASSERT_TRUE(install_update(running_shell_release(dir, "0.2.26"), target));
        EXPECT_EQ(a.version(), "0.2.23");
        EXPECT_EQ(b.version(), "0.2.25");
        EXPECT_EQ(folders().size(), 3u);

        // Once B has ended, its folder is a leftover like any other; once A has ended too,
        // ".previous" makes way for the folder the next install displaces.
        b.exit();
        ASSERT_TRUE(install_update(running_shell_release(dir, "0.2.27"), target));
        EXPECT_EQ(a.version(), "0.2.23");
        EXPECT_EQ(folders(), (std::vector<std::string> { ".Brivantix.previous", "Brivantix" }));
        a.exit();
        // With A ended too, .previous is no longer held; the 0.2.27 folder this install displaces
        // takes its place.
        ASSERT_TRUE(install_update(running_shell_release(dir, "0.2.28"), target));
        EXPECT_EQ(folders(), (std::vector<std::string> { ".Brivantix.previous", "Brivantix" }));
        EXPECT_EQ(*read_file(dir / "apps" / ".Brivantix.previous" / "resources" / "version.txt"),
            "0.2.27");
        // A shell started now runs the latest install.
        RunningShell c(executable);
        EXPECT_EQ(c.version(), "0.2.28");
    }

    TEST(UpdaterFacilityTest, TheInstalledReleaseIsNotFetchedAgainAndASecondInstallWaitsItsTurn)
    {
        MinisignKey key;
        TempDir dir("brx-shell-facility");
        Feed feed;
        const auto archive = test::build_release_archive(dir, "0.2.24");
        const std::string bytes = *read_file(archive);
        feed.server.get("/release.tar.gz", bytes);
        test::Route slow;
        slow.path = "/slow.tar.gz";
        slow.body = bytes;
        // The slow route sends its first ten bytes and then stalls, so the first download stays
        // under way until the server stops.
        slow.fault = test::Fault::StallAfter;
        slow.fault_after = 10;
        feed.server.add(slow);
        const std::string feed_path = "/shell-updates/stable/linux-x86_64.json";
        const std::string signature = base64_encode(key.sign(archive));
        feed.server.get(feed_path, release_json("0.2.24", feed.base() + "/slow.tar.gz", signature));
        InstallTarget target { dir / "apps" / "Brivantix", "brivantix" };
        std::filesystem::create_directories(target.app_dir / "resources");
        ASSERT_TRUE(write_file(target.app_dir / "brivantix", "old"));
        target.running_folder = folder_id(target.app_dir);
        UpdaterSettings settings = feed.settings(key);
        // A two-minute stall window keeps the first download from ending on its own while the
        // overlap is tested.
        settings.stall_timeout = std::chrono::seconds(120);
        // The facility pairs the settings with an install target and a downloads folder, and keeps
        // handles across calls.
        UpdaterFacility facility(settings, target, dir / "downloads");

        // A manual download is under way (its archive stalls) when the background check offers
        // the same release again: the second install is refused, the first goes on.
        auto first = facility.check(Json::object());
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ((*first)["installed"], false);
        Result<Json> first_done = Json(nullptr);
        // The first download-and-install runs on its own thread, since it blocks on the stalled
        // archive.
        std::thread downloading([&] {
            first_done = facility.download_and_install(Json { { "rid", (*first)["rid"] } }, {});
        });
        // Waits until the slow archive has been requested, so the first download is surely under
        // way before the second call.
        ASSERT_TRUE(
            test::wait_until([&] { return !feed.server.requests_to("/slow.tar.gz").empty(); },
                std::chrono::seconds(60)));
        auto second = facility.check(Json::object());
        ASSERT_TRUE(second) << second.error();
        // The second check offers the same release, and its download is refused with the busy
        // text, without a second request.
        auto overlapping = facility.download_and_install(Json { { "rid", (*second)["rid"] } }, {});
        ASSERT_FALSE(overlapping);
        EXPECT_EQ(overlapping.error(), kUpdateBusyText);
        EXPECT_EQ(feed.server.requests_to("/slow.tar.gz").size(), 1u);
        // The host goes away: the first download fails and the shell stays as it was.
        feed.server.remove("GET", "/slow.tar.gz");
        // Stopping the server ends the stalled transfer, so the first thread's call returns with
        // an error and can be joined.
        feed.server.stop();
        downloading.join();
        ASSERT_FALSE(first_done);
        EXPECT_EQ(*read_file(target.app_dir / "brivantix"), "old");

        // Installed once, the release is answered as installed and is not fetched again, however
        // often the check runs after a start-up; the running shell's folder stays.
        Feed again;
        again.server.get("/release.tar.gz", bytes);
        again.server.get(
            feed_path, release_json("0.2.24", again.base() + "/release.tar.gz", signature));
        settings.endpoints = again.settings(key).endpoints;
        // A fresh facility with a fresh feed, as after a start-up; the same target and downloads
        // folder are reused.
        UpdaterFacility fresh(settings, target, dir / "downloads");
        auto offered = fresh.check(Json::object());
        ASSERT_TRUE(offered) << offered.error();
        ASSERT_TRUE(fresh.download_and_install(Json { { "rid", (*offered)["rid"] } }, {}));
        EXPECT_THAT(*read_file(target.app_dir / "brivantix"), HasSubstr("0.2.24"));
        // Each later check reports the release as installed, and its download-and-install succeeds
        // without fetching; the archive count stays at one.
        for (int run = 0; run < 2; ++run) {
            auto rechecked = fresh.check(Json::object());
            ASSERT_TRUE(rechecked) << rechecked.error();
            EXPECT_EQ((*rechecked)["installed"], true);
            ASSERT_TRUE(fresh.download_and_install(Json { { "rid", (*rechecked)["rid"] } }, {}));
        }
        EXPECT_EQ(again.server.requests_to("/release.tar.gz").size(), 1u);
        EXPECT_EQ(folder_id(dir / "apps" / ".Brivantix.previous"), target.running_folder);
        // .previous is the folder the running shell started from, with its "old" executable.
        EXPECT_EQ(*read_file(dir / "apps" / ".Brivantix.previous" / "brivantix"), "old");
    }

    TEST(UpdaterFacilityTest, AnswersHandlesAndStreamsProgressToTheChannel)
    {
        MinisignKey key;
        TempDir dir("brx-shell-facility");
        Feed feed;
        const auto archive = test::build_release_archive(dir, "0.2.24", "release.tar.gz", 300000);
        feed.server.get("/release.tar.gz", *read_file(archive));
        feed.server.get("/shell-updates/stable/linux-x86_64.json",
            release_json(
                "0.2.24", feed.base() + "/release.tar.gz", base64_encode(key.sign(archive))));
        const InstallTarget target { dir / "apps" / "Brivantix", "brivantix" };
        std::filesystem::create_directories(target.app_dir / "resources");
        ASSERT_TRUE(write_file(target.app_dir / "brivantix", "old"));
        // Settings come from the JSON form the page sends: endpoints and pubkey, with the running
        // version passed separately.
        UpdaterSettings settings = UpdaterFacility::settings_from_json(
            Json { { "endpoints", Json::array({ feed.settings(key).endpoints[0] }) },
                { "pubkey", key.public_base64() } },
            "0.2.23");
        UpdaterFacility facility(settings, target, dir / "downloads");
        auto handle = facility.check(Json::object());
        ASSERT_TRUE(handle) << handle.error();
        // The handle carries the release version, the running version, and the notes as body.
        EXPECT_EQ((*handle)["version"], "0.2.24");
        EXPECT_EQ((*handle)["currentVersion"], "0.2.23");
        EXPECT_EQ((*handle)["body"], "<b>notes</b>");
        std::vector<Json> messages;
        // The onEvent argument names channel 7, and every progress message must be delivered to
        // that channel id.
        Json args
            = Json { { "rid", (*handle)["rid"] }, { "onEvent", Json { { "__brxChannel", 7 } } } };
        auto done = facility.download_and_install(args, [&](std::uint32_t id, const Json& message) {
            EXPECT_EQ(id, 7u);
            messages.push_back(message);
        });
        ASSERT_TRUE(done) << done.error();
        ASSERT_GE(messages.size(), 3u);
        EXPECT_EQ(messages.front()["event"], "Started");
        EXPECT_GT(messages.front()["data"]["contentLength"].get<std::uint64_t>(), 0u);
        EXPECT_EQ(messages[1]["event"], "Progress");
        // The last message is exactly {"event":"Finished"}, with no data member.
        EXPECT_EQ(to_json_compact(messages.back()), R"({"event":"Finished"})");
        EXPECT_THAT(*read_file(target.app_dir / "brivantix"), HasSubstr("0.2.24"));

        // After close the handle is unknown, so installing through it fails.
        EXPECT_TRUE(facility.close((*handle)["rid"].get<std::uint64_t>()));
        EXPECT_FALSE(facility.install(Json { { "rid", (*handle)["rid"] } }));
    }

    // A feed that serves releases the test signs, each archive named after its version.
    struct ReleaseFeed {
        ReleaseFeed(const MinisignKey& signer, TempDir& folder)
            : key(signer)
            , dir(folder)
        {
        }
        // Held by reference, so the key and folder must outlive the feed.
        const MinisignKey& key;
        TempDir& dir;
        Feed feed;
        // Signatures by version, so offering a version again reuses its archive and signature
        // instead of building them anew.
        std::map<std::string, std::string> signatures;

        // The archive route is named after the version, so fetch counts stay separate per version.
        // The feed document is replaced on every offer, so the feed offers only the latest version
        // passed in.
        void offer(const std::string& version)
        {
            const std::string path = "/brivantix-" + version + ".tar.gz";
            if (!signatures.contains(version)) {
                const auto archive = test::build_release_archive(dir, version, path.substr(1));
                feed.server.get(path, *read_file(archive));
                // The comment names the version and platform in the form the comment check
                // accepts.
                signatures[version] = base64_encode(key.sign(archive, MinisignKey::Form::Prehashed,
                    "timestamp:1 brivantix " + version + " linux-x86_64"));
            }
            feed.server.get("/shell-updates/stable/linux-x86_64.json",
                release_json(version, feed.base() + path, signatures[version]));
        }
        // Counts requests to that version's archive, across every download made so far.
        std::size_t fetches(const std::string& version) const
        {
            return feed.server.requests_to("/brivantix-" + version + ".tar.gz").size();
        }
    };

    TEST(UpdaterFacilityTest, AnInstalledUpdateIsNeverFollowedByAnOlderOne)
    {
        MinisignKey key;
        TempDir dir("brx-shell-facility");
        ReleaseFeed releases(key, dir);
        InstallTarget target { dir / "apps" / "Brivantix", "brivantix" };
        std::filesystem::create_directories(target.app_dir / "resources");
        ASSERT_TRUE(write_file(target.app_dir / "brivantix", "old"));
        target.running_folder = folder_id(target.app_dir);
        UpdaterFacility facility(releases.feed.settings(key), target, dir / "downloads");
        auto rid_of = [](const Json& handle) { return Json { { "rid", handle["rid"] } }; };

        // Running 0.2.23: a check offers 0.2.24 and the page keeps its handle; the feed then
        // offers 0.2.25, which is installed.
        releases.offer("0.2.24");
        auto older = facility.check(Json::object());
        ASSERT_TRUE(older && older->is_object());
        releases.offer("0.2.25");
        auto newer = facility.check(Json::object());
        ASSERT_TRUE(newer && newer->is_object());
        // A handle not yet downloaded cannot be installed on its own; the error says so.
        auto not_downloaded = facility.install(rid_of(*newer));
        ASSERT_FALSE(not_downloaded);
        EXPECT_EQ(not_downloaded.error(), "The update has not been downloaded yet");
        ASSERT_TRUE(facility.download_and_install(rid_of(*newer), {}));
        EXPECT_EQ(*read_file(target.app_dir / "resources" / "version.txt"), "0.2.25");

        // The feed goes back to the genuine 0.2.24: it is not offered, and the handle kept from
        // before cannot fetch or install it either.
        releases.offer("0.2.24");
        // The feed offers 0.2.24 again, below the installed 0.2.25, so the check answers null.
        auto back = facility.check(Json::object());
        ASSERT_TRUE(back) << back.error();
        EXPECT_TRUE(back->is_null());
        const std::string refusal
            = "The release 0.2.24 is not newer than the update 0.2.25 already installed";
        // The older handle from before the install is refused by download, install and
        // download-and-install alike, and none of them requests its archive.
        auto downloaded = facility.download(rid_of(*older), {});
        ASSERT_FALSE(downloaded);
        EXPECT_THAT(downloaded.error(), HasSubstr(refusal));
        auto installed = facility.install(rid_of(*older));
        ASSERT_FALSE(installed);
        EXPECT_THAT(installed.error(), HasSubstr(refusal));
        auto both = facility.download_and_install(rid_of(*older), {});
        ASSERT_FALSE(both);
        EXPECT_THAT(both.error(), HasSubstr(refusal));
        EXPECT_EQ(releases.fetches("0.2.24"), 0u);
        EXPECT_EQ(*read_file(target.app_dir / "resources" / "version.txt"), "0.2.25");

        // The installed release offered again is answered as installed: its download answers at
        // once, and so does the install that follows it.
        releases.offer("0.2.25");
        auto again = facility.check(Json::object());
        ASSERT_TRUE(again && again->is_object());
        // The already-installed 0.2.25 comes back as installed. Its download and install succeed
        // with no new request, so its fetch count stays at one.
        EXPECT_EQ((*again)["installed"], true);
        ASSERT_TRUE(facility.download(rid_of(*again), {}));
        auto install_again = facility.install(rid_of(*again));
        EXPECT_TRUE(install_again) << install_again.error();
        EXPECT_EQ(releases.fetches("0.2.25"), 1u);

        // A newer one still is offered and installs.
        releases.offer("0.2.26");
        auto newest = facility.check(Json::object());
        ASSERT_TRUE(newest && newest->is_object());
        EXPECT_EQ((*newest)["installed"], false);
        ASSERT_TRUE(facility.download_and_install(rid_of(*newest), {}));
        EXPECT_EQ(*read_file(target.app_dir / "resources" / "version.txt"), "0.2.26");
    }

    // Every start-up and every manual check asks again; the page lets its handles go, so the
    // facility keeps one per release rather than one per check.
    TEST(UpdaterFacilityTest, HandlesAreOnePerRelease)
    {
        MinisignKey key;
        TempDir dir("brx-shell-facility");
        ReleaseFeed releases(key, dir);
        InstallTarget target { dir / "apps" / "Brivantix", "brivantix" };
        std::filesystem::create_directories(target.app_dir / "resources");
        ASSERT_TRUE(write_file(target.app_dir / "brivantix", "old"));
        UpdaterFacility facility(releases.feed.settings(key), target, dir / "downloads");
        // Runs a check and returns its handle id, or 0 when the check offers nothing; 0 fails the
        // assertion that follows.
        auto rid_of_check = [&] {
            auto handle = facility.check(Json::object());
            EXPECT_TRUE(handle && handle->is_object());
            return handle && handle->is_object() ? (*handle)["rid"].get<std::uint64_t>() : 0;
        };

        releases.offer("0.2.24");
        const std::uint64_t first = rid_of_check();
        ASSERT_NE(first, 0u);
        // Six checks of one release all give the same handle id.
        for (int run = 0; run < 5; ++run)
            EXPECT_EQ(rid_of_check(), first);
        // The handle keeps what was downloaded for it: a later check's handle installs it.
        ASSERT_TRUE(facility.download(Json { { "rid", first } }, {}));
        const std::uint64_t later = rid_of_check();
        EXPECT_EQ(later, first);

        // Another release, or the same version with another archive, is another handle.
        releases.offer("0.2.25");
        const std::uint64_t other = rid_of_check();
        EXPECT_NE(other, first);
        // Same version, same signature, but another archive URL: the handle changes, so the URL is
        // part of what tells handles apart. This route is never served, and nothing downloads from
        // it.
        releases.feed.server.get("/shell-updates/stable/linux-x86_64.json",
            release_json("0.2.25", releases.feed.base() + "/elsewhere.tar.gz",
                releases.signatures["0.2.25"]));
        EXPECT_NE(rid_of_check(), other);

        // A closed handle is gone; the release offered again gets a new one.
        releases.offer("0.2.24");
        // The first close removes the handle and returns true; a second close finds nothing and
        // returns false.
        EXPECT_TRUE(facility.close(first));
        EXPECT_FALSE(facility.close(first));
        // The same release, checked again after the close, gets a new id, while the old id stays
        // unknown.
        const std::uint64_t reopened = rid_of_check();
        EXPECT_NE(reopened, first);
        auto stale = facility.install(Json { { "rid", first } });
        ASSERT_FALSE(stale);
        EXPECT_EQ(stale.error(), "The update handle is unknown or was closed");
        ASSERT_TRUE(facility.download_and_install(Json { { "rid", reopened } }, {}));
        EXPECT_EQ(*read_file(target.app_dir / "resources" / "version.txt"), "0.2.24");
    }

    TEST(Minisign, ParsesKeysInEveryCarriedFormAndNamesTheKeyId)
    {
        MinisignKey key;
        // The key is parsed both from the whole public key file and from its bare base64 line, and
        // both must yield the same key.
        auto from_file = parse_minisign_public_key(key.public_file());
        auto from_base64 = parse_minisign_public_key(key.public_base64());
        ASSERT_TRUE(from_file) << from_file.error();
        ASSERT_TRUE(from_base64) << from_base64.error();
        EXPECT_EQ(from_file->key, from_base64->key);
        // minisign names the key id in its comment as hex without leading zeros.
        const std::string comment = key.public_file().substr(0, key.public_file().find('\n'));
        std::string id = key_id_text(from_file->key_id);
        // Strips leading zeros but keeps at least one digit: "00ab12" loses two and becomes
        // "ab12", while "0000" has no nonzero digit, so at most three go, leaving "0".
        id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
        // The key id is the last space-separated word of the public key file's first line.
        EXPECT_EQ(comment.substr(comment.rfind(' ') + 1), id) << comment;
        EXPECT_FALSE(parse_minisign_public_key("not a key"));
        // A signature file whose second line is not a whole signature is refused.
        EXPECT_FALSE(parse_minisign_signature("untrusted comment: x\nAAAA\n"));
    }

} // namespace
} // namespace brx::shell::updater

namespace brx::shell::updater {
namespace {

    TEST(UpdaterSettingsTest, TheEnvironmentReplacesTheFeedAndTheKey)
    {
        // Built-in settings for the environment variables to override or keep.
        UpdaterSettings built_in;
        built_in.endpoints = { "https://updates.example/feed.json" };
        built_in.public_key = "built-in";
        ::unsetenv(kFeedUrlVar);
        ::unsetenv(kPublicKeyVar);
        // With both variables unset, the built-in endpoints are kept.
        EXPECT_EQ(with_environment_overrides(built_in).endpoints, built_in.endpoints);
        ::setenv(kFeedUrlVar, " http://127.0.0.1:1/{{target}}.json ", 1);
        ::setenv(kPublicKeyVar, "other", 1);
        // Surrounding spaces are trimmed from the feed URL, which becomes the only endpoint; the
        // key variable replaces the key as given.
        auto overridden = with_environment_overrides(built_in);
        EXPECT_EQ(overridden.endpoints, std::vector<std::string> { "http://127.0.0.1:1/{{target}}.json" });
        EXPECT_EQ(overridden.public_key, "other");
        // An empty feed variable switches the check off: no endpoint, no valid document.
        ::setenv(kFeedUrlVar, "", 1);
        // An empty feed variable yields no endpoints, and a check with none fails with the
        // no-valid-document text.
        auto off = with_environment_overrides(built_in);
        EXPECT_TRUE(off.endpoints.empty());
        auto checked = check_for_update(off);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), kNoValidReleaseText);
        ::unsetenv(kFeedUrlVar);
        ::unsetenv(kPublicKeyVar);
    }

} // namespace
} // namespace brx::shell::updater
