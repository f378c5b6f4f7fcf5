// Ed25519 keys and signatures made with the openssl command-line tool, so the tests check our
// verifier against an independent signer rather than against our own writer.
#pragma once

#include "core/base64.h"
#include "core/fs.h"
#include "core/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace brx::test {

// Each instance generates a fresh Ed25519 key in its own temp folder and keeps the public key as
// DER. -rawin is needed because Ed25519 signs the message itself, not a digest.
class OpensslSigner {
public:
    OpensslSigner()
    {
        m_key = m_dir / "key.pem";
        // openssl is found through PATH because run() sets search_path.
        run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", m_key.string()});
        const auto der = m_dir / "pub.der";
        run({"openssl", "pkey", "-in", m_key.string(), "-pubout", "-outform", "DER", "-out", der.string()});
        m_public_der = *read_file(der);
    }

    std::string public_key_base64() const { return base64_encode(m_public_der); }
    const std::string& public_key_der() const { return m_public_der; }

    // Reuses msg.bin and sig.bin on every call, so calls on one signer must not overlap.
    std::string sign_base64(std::string_view message) const
    {
        const auto msg = m_dir / "msg.bin";
        const auto sig = m_dir / "sig.bin";
        EXPECT_TRUE(write_file(msg, message));
        run({"openssl", "pkeyutl", "-sign", "-inkey", m_key.string(), "-rawin", "-in", msg.string(), "-out",
            sig.string()});
        return base64_encode(*read_file(sig));
    }

private:
    // Each step is limited to 30 s. A failed start or a non-zero exit status fails the test, with
    // openssl's stderr printed; ASSERT returns only from run().
    static void run(const std::vector<std::string>& argv)
    {
        SpawnOptions options;
        options.search_path = true;
        auto out = run_and_capture(argv, options, std::chrono::seconds(30));
        ASSERT_TRUE(out) << out.error();
        ASSERT_TRUE(out->status.success()) << out->stderr_text;
    }

    TempDir m_dir { "brx-signer" };
    std::filesystem::path m_key;
    std::string m_public_der;
};

} // namespace brx::test
