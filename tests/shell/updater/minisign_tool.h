// Keys, signatures and release archives made with Debian's minisign and tar, so the updater is
// checked against the real signer rather than against a writer of our own.
#pragma once

#include "core/base64.h"
#include "core/fs.h"
#include "core/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace brx::test {

inline void run_tool(const std::vector<std::string>& argv)
{
    SpawnOptions options;
    options.search_path = true;
    auto out = run_and_capture(argv, options, std::chrono::seconds(60));
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->status.success()) << argv[0] << ": " << out->stderr_text;
}

class MinisignKey {
public:
    MinisignKey()
    {
        run_tool({ "minisign", "-G", "-W", "-p", (m_dir / "key.pub").string(), "-s",
            (m_dir / "key.sec").string() });
        m_public_file = *read_file(m_dir / "key.pub");
    }

    // The key file's text and its Base64 form (how the application context carries it).
    const std::string& public_file() const { return m_public_file; }
    std::string public_base64() const { return base64_encode(m_public_file); }

    enum class Form { Prehashed, Legacy };
    // The ".minisig" text of `file`, with the trusted comment the release README asks for (none
    // gives minisign's default comment, which names the signed file).
    std::string sign(const std::filesystem::path& file, Form form = Form::Prehashed,
        const std::optional<std::string>& trusted_comment
        = "timestamp:1 brivantix 0.2.24 linux-x86_64") const
    {
        const auto sig = m_dir / "out.minisig";
        std::vector<std::string> argv { "minisign", "-S", "-s", (m_dir / "key.sec").string(), "-m",
            file.string(), "-x", sig.string() };
        if (trusted_comment) {
            argv.push_back("-t");
            argv.push_back(*trusted_comment);
        }
        if (form == Form::Legacy)
            argv.insert(argv.begin() + 2, "-l");
        run_tool(argv);
        return *read_file(sig);
    }

private:
    TempDir m_dir { "brx-minisign" };
    std::string m_public_file;
};

// A gzip tar of an application folder: the executable (a script that prints its version) and
// resources/.
inline std::filesystem::path build_release_archive(const TempDir& dir, const std::string& version,
    const std::string& name = "release.tar.gz", std::size_t padding = 0)
{
    const auto root = dir / ("app-" + version);
    std::filesystem::create_directories(root / "resources");
    EXPECT_TRUE(write_file(root / "brivantix", "#!/bin/sh\necho " + version + "\n"));
    std::filesystem::permissions(root / "brivantix", std::filesystem::perms(0755));
    EXPECT_TRUE(write_file(root / "resources" / "version.txt", version));
    if (padding > 0) {
        // Bytes that do not compress, so the archive has the size asked for.
        std::string noise(padding, '\0');
        std::uint32_t state = 2463534242u;
        for (char& c : noise) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            c = static_cast<char>(state);
        }
        EXPECT_TRUE(write_file(root / "resources" / "padding.bin", noise));
    }
    const auto archive = dir / name;
    run_tool({ "tar", "-C", root.string(), "-czf", archive.string(), "." });
    return archive;
}

} // namespace brx::test
