/*
 * Tests the runtime payload manifest: parsing into a canonical signed byte form, signature checks
 * against keys and signatures from an independent openssl signer, the structural rules of
 * validate_manifest, the shell-minimum check and the pretty JSON form. The literal kCanonical is
 * the reference text. It must survive a parse and re-serialisation byte for byte, and a signature
 * made over it must verify for any equivalent document that also carries a "signature" member. The
 * mutation and rule tables each start from one good document or manifest and change a single
 * thing. They compare only the leading part of the error text, so details after it can vary.
 */
#include "payload/manifest.h"

#include "signing.h"

#include <gtest/gtest.h>

namespace brx::payload {
namespace {

// Hand-written canonical bytes of a small manifest: the signed form, written out literally.
const std::string kCanonical
    = R"({"payload_version":"1.4.0","created_at":"2026-12-01T10:00:00Z","min_shell_version":"0.2.0",)"
      R"("channel":"stable","platform":null,"files":[{"path":"bin/tool","sha256":)"
      R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","size_bytes":12,)"
      R"("url":"https://example.invalid/bin/tool","mode_unix":493},{"path":"a/\"q\"\\/é","sha256":)"
      R"("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","size_bytes":0,)"
      R"("url":"https://example.invalid/x\u0001","mode_unix":null}],"packages":[]})";

// Drops the body's first character, which must be the opening brace, and puts the signature member
// and a comma in its place. The body therefore needs at least one member. For example, body
// {"a":1} with signature S gives {"signature":"S","a":1}.
std::string with_signature(const std::string& body_without_brace_end, const std::string& signature)
{
    // Inserts the signature as the first key.
    return "{\"signature\":\"" + signature + "\"," + body_without_brace_end.substr(1);
}

// Each test gets a fixture of its own, so every test signs with a key pair generated when the
// fixture is built.
class ManifestTest : public ::testing::Test {
protected:
    // Signatures from this signer are the ones verify_signed_manifest must accept together with
    // its public key.
    test::OpensslSigner signer;
};

TEST_F(ManifestTest, SignedBytesMatchTheHandWrittenCanonicalForm)
{
    auto parsed = parse_manifest(kCanonical);
    ASSERT_TRUE(parsed) << parsed.error();
    // Any change in key order or escaping here would also invalidate every signature made over the
    // canonical bytes.
    EXPECT_EQ(manifest_signed_bytes(*parsed), kCanonical);
}

// The signature covers the rebuilt canonical bytes, not the text as received, so differently
// written documents share one signature.
TEST_F(ManifestTest, EquivalentDocumentsVerifyWithTheSameSignature)
{
    // Signs kCanonical itself, so verification must rebuild exactly these bytes from each document
    // below.
    const std::string sig = signer.sign_base64(kCanonical);
    const std::string key = signer.public_key_base64();
    const std::string documents[] = {
        with_signature(kCanonical, sig),
        // Keys in another order, white space, unknown keys at every level.
        "{\n  \"files\": [ {\"mode_unix\": 493, \"url\": \"https://example.invalid/bin/tool\", \"size_bytes\": 12,"
        " \"sha256\": \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\", \"path\": \"bin/tool\", \"x\": 1},"
        " {\"path\": \"a/\\\"q\\\"\\\\/\\u00e9\", \"sha256\": \"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\","
        " \"size_bytes\": 0, \"url\": \"https://example.invalid/x\\u0001\"}],\n"
        "  \"release_notes\": \"not covered\", \"channel\": \"stable\", \"signature\": \""
            + sig
            + "\",\n  \"min_shell_version\": \"0.2.0\", \"created_at\": \"2026-12-01T10:00:00Z\","
              " \"payload_version\": \"1.4.0\"\n}\n",
    };
    for (const auto& doc : documents) {
        auto verified = verify_signed_manifest(doc, key);
        ASSERT_TRUE(verified) << verified.error() << "\n" << doc;
        // Checking the file count and the first mode shows that the parsed content, not just the
        // signature check, came through. 493 is 0755 in octal.
        EXPECT_EQ(verified->files.size(), 2u);
        EXPECT_EQ(verified->files[0].mode_unix, 493u);
    }
}

// Changes to signed content, or the wrong key, give the single generic failure text. Malformed
// keys, signatures or JSON are reported by their own prefixes before any signature check.
TEST_F(ManifestTest, MutationsAreRefusedWithTheirTexts)
{
    const std::string sig = signer.sign_base64(kCanonical);
    const std::string key = signer.public_key_base64();
    const std::string good = with_signature(kCanonical, sig);
    // Works on a copy and replaces only the first occurrence of the anchor. The EXPECT_NE names a
    // case whose anchor is not in the text.
    auto replaced = [&](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // A second, unrelated key pair for the wrong-key case.
    test::OpensslSigner other;
    // The raw signature bytes. Ed25519 signatures are 64 bytes, so the 63- and 65-byte cases are
    // built from these.
    const std::string sig_bytes = *base64_decode_strict(sig);
    struct Case {
        const char* name;
        std::string document;
        std::string key;
        std::string expected_prefix;
    };
    // The text for cases where the key and document are well formed but the signature does not
    // match the rebuilt bytes.
    const std::string failed = "Runtime payload manifest signature verification failed";
    // Key cases: cutting 4 base64 characters keeps valid base64 but truncates the DER, while
    // cutting 1 breaks the base64 length. Ending in "B=" leaves non-zero spare bits, which strict
    // decoding refuses. Two zero bytes after valid DER are refused, and an empty key fails as DER.
    // Replacing the signature's final two characters with "h=" leaves non-zero padding bits, so
    // strict base64 decoding refuses it before the length check runs.
    const Case cases[] = {
        {"payload version changed", replaced(good, "\"1.4.0\"", "\"1.4.1\""), key, failed},
        {"digest changed", replaced(good, "\"aaaa", "\"aaab"), key, failed},
        {"url changed", replaced(good, "bin/tool\",\"mode", "bin/tool2\",\"mode"), key, failed},
        {"mode changed", replaced(good, "493", "511"), key, failed},
        {"channel removed", replaced(good, "\"channel\":\"stable\",", ""), key, failed},
        {"size changed", replaced(good, "\"size_bytes\":12", "\"size_bytes\":13"), key, failed},
        {"wrong key", good, other.public_key_base64(), failed},
        {"truncated key", good, key.substr(0, key.size() - 4), "Invalid runtime update public key (DER): "},
        {"key not base64", good, key.substr(0, key.size() - 1), "Invalid runtime update public key (base64): "},
        {"key with spare bits", good, key.substr(0, key.size() - 2) + "B=",
            "Invalid runtime update public key (base64): "},
        {"key with trailing DER bytes", good, base64_encode(signer.public_key_der() + std::string(2, '\0')),
            "Invalid runtime update public key (DER): "},
        {"empty key", good, "", "Invalid runtime update public key (DER): "},
        {"signature of 63 bytes", with_signature(kCanonical, base64_encode(sig_bytes.substr(0, 63))), key,
            "Invalid manifest signature bytes: "},
        {"signature of 65 bytes", with_signature(kCanonical, base64_encode(sig_bytes + "x")), key,
            "Invalid manifest signature bytes: "},
        {"non-canonical signature", with_signature(kCanonical, sig.substr(0, sig.size() - 2) + "h="), key,
            "Invalid manifest signature (base64): "},
        {"signature twice", "{\"signature\":\"" + sig + "\"," + good.substr(1), key, "Invalid runtime manifest JSON: "},
        {"signature not a string", "{\"signature\":5," + kCanonical.substr(1), key,
            "Invalid runtime manifest JSON: "},
        {"mode above 32 bits", replaced(good, "493", "4294967296"), key, "Invalid runtime manifest JSON: "},
        {"negative size", replaced(good, "\"size_bytes\":12", "\"size_bytes\":-1"), key,
            "Invalid runtime manifest JSON: "},
        {"size with exponent", replaced(good, "\"size_bytes\":12", "\"size_bytes\":1.2e1"), key,
            "Invalid runtime manifest JSON: "},
        {"null url", replaced(good, "\"https://example.invalid/x\\u0001\"", "null"), key, "Invalid runtime manifest JSON: "},
        {"trailing text", good + "x", key, "Invalid runtime manifest JSON: "},
        {"structural fault wins over a bad signature",
            with_signature(R"({"payload_version":"1.4.0","created_at":"x","min_shell_version":"0.2.0","files":[]})", sig),
            key, "Runtime payload manifest contains no files"},
    };
    // Further rules: a duplicate signature member, a non-string signature, a mode of 2^32, a
    // negative size, an exponent (even though 1.2e1 equals 12), a null url and trailing text are
    // all JSON errors. The last case shows structural validation runs before the signature is
    // checked.
    for (const auto& c : cases) {
        auto verified = verify_signed_manifest(c.document, c.key);
        // ASSERT stops at the first accepted mutation and names it.
        ASSERT_FALSE(verified) << c.name;
        // Only the prefix is compared, so the library detail after the colon may vary.
        EXPECT_EQ(verified.error().substr(0, c.expected_prefix.size()), c.expected_prefix)
            << c.name << ": " << verified.error();
    }
}

// The smallest manifest that validate_manifest accepts: one file with a 64-digit hex digest, a url
// and mode_unix left unset. The "valid" row relies on it, and it shows created_at is not checked
// for format.
PayloadManifest valid_manifest()
{
    PayloadManifest m;
    m.payload_version = "1.2.3";
    m.created_at = "now";
    m.min_shell_version = "0.2.23";
    m.files.push_back({"bin/a", std::string(64, 'a'), 3, "https://h/a", std::nullopt});
    return m;
}

// Adds package core with chunks of 10 and 20 bytes, so their total equals archive_size_bytes of
// 30. Indices run 0 and 1 in list order, and offsets are the running sums 0 and 10. The chunk rows
// below each break one of these.
PayloadManifest with_package(PayloadManifest m)
{
    PayloadManifestPackage p;
    p.id = "core";
    p.archive_path = "core.tar.gz";
    p.archive_sha256 = std::string(64, 'c');
    p.archive_size_bytes = 30;
    p.compression = "tar.gz";
    // Chunk fields in order: path, sha256, size, url, index, offset_bytes, as the index and offset
    // error texts bear out.
    p.chunks = {{"core/0", std::string(64, 'd'), 10, "https://h/0", 0, 0}, {"core/1", std::string(64, 'e'), 20, "https://h/1", 1, 10}};
    m.packages.push_back(p);
    return m;
}

// Each row mutates a fresh valid_manifest(); the error must start with the expected text.
TEST(ManifestValidation, Table)
{
    struct Case {
        const char* name;
        std::function<void(PayloadManifest&)> change;
        std::string expected; // empty: valid
    };
    const Case cases[] = {
        {"valid", [](PayloadManifest&) {}, ""},
        {"blank version", [](PayloadManifest& m) { m.payload_version = " \t"; },
            "Runtime payload manifest is missing payload_version"},
        {"leading blank", [](PayloadManifest& m) { m.payload_version = " 1.2.3"; },
            "Invalid payload_version  1.2.3 in runtime payload manifest: "},
        {"pre-release", [](PayloadManifest& m) { m.payload_version = "1.2.3-rc.1"; },
            "Invalid payload_version 1.2.3-rc.1 in runtime payload manifest: expected plain major.minor.patch"},
        {"no files", [](PayloadManifest& m) { m.files.clear(); }, "Runtime payload manifest contains no files"},
        {"absolute path", [](PayloadManifest& m) { m.files[0].path = "/etc/passwd"; },
            "Payload path must be relative: /etc/passwd"},
        {"dot-dot path", [](PayloadManifest& m) { m.files[0].path = "a/../../b"; },
            "Payload path may not contain '..': a/../../b"},
        {"NUL after dot-dot", [](PayloadManifest& m) { m.files[0].path = std::string("..\0", 3); },
            "Payload path may not contain control characters: ..\\u0000"},
        {"control character in a file path", [](PayloadManifest& m) { m.files[0].path = "a/\x01" "b"; },
            "Payload path may not contain control characters: a/\\u0001b"},
        {"delete character in a package path",
            [](PayloadManifest& m) {
                // with_package takes a copy and returns it, so the result is assigned back into
                // this row's manifest.
                m = with_package(m);
                m.packages[0].archive_path = "\x7f";
            },
            "Payload path may not contain control characters: \\u007f"},
        {"control character in a chunk path",
            [](PayloadManifest& m) {
                // The path rule also covers each chunk path; chunk 1 is given the control
                // character.
                m = with_package(m);
                m.packages[0].chunks[1].path = "core/\x1f";
            },
            "Payload path may not contain control characters: core/\\u001f"},
        {"missing sha", [](PayloadManifest& m) { m.files[0].sha256 = " "; }, "Manifest entry bin/a is missing sha256"},
        {"sha not hex", [](PayloadManifest& m) { m.files[0].sha256 = std::string(64, 'z'); },
            "Manifest entry bin/a has an invalid sha256 (expected 64 hexadecimal digits)"},
        {"sha too short", [](PayloadManifest& m) { m.files[0].sha256 = "abc"; },
            "Manifest entry bin/a has an invalid sha256 (expected 64 hexadecimal digits)"},
        {"missing url without packages", [](PayloadManifest& m) { m.files[0].url = ""; },
            "Manifest entry bin/a is missing url"},
        {"missing url with packages",
            [](PayloadManifest& m) {
                // Once a package exists, file entries may lack a url, because their bytes come
                // from the archive.
                m = with_package(m);
                m.files[0].url = "";
            },
            ""},
        {"same path twice",
            [](PayloadManifest& m) {
                // "bin/./a" and "bin/a" name the same file, so paths are compared after dropping
                // "." components. The error names the second spelling.
                m.files.push_back(m.files[0]);
                m.files[1].path = "bin/./a";
            },
            "Manifest entry bin/./a is listed more than once"},
        {"bookkeeping: manifest", [](PayloadManifest& m) { m.files[0].path = "payload-manifest.json"; },
            "Manifest entry payload-manifest.json names a file the payload keeps for itself"},
        {"bookkeeping: ready marker", [](PayloadManifest& m) { m.files[0].path = "./.payload-ready"; },
            "Manifest entry ./.payload-ready names a file the payload keeps for itself"},
        {"bookkeeping: package cache", [](PayloadManifest& m) { m.files[0].path = ".package-cache/core/0"; },
            "Manifest entry .package-cache/core/0 names a file the payload keeps for itself"},
        {"package id blank",
            [](PayloadManifest& m) {
                // A blank package id has its own message.
                m = with_package(m);
                m.packages[0].id = "";
            },
            "Runtime payload package is missing id"},
        {"package size zero",
            [](PayloadManifest& m) {
                // A zero size gets its own message, not a mismatch against the chunks' 30 bytes.
                m = with_package(m);
                m.packages[0].archive_size_bytes = 0;
            },
            "Package core has archive_size_bytes=0"},
        {"compression upper case",
            [](PayloadManifest& m) {
                m = with_package(m);
                // Compression is compared exactly: case and a trailing blank each make it
                // unsupported.
                m.packages[0].compression = "TAR.GZ";
            },
            "Package core uses unsupported compression TAR.GZ"},
        {"compression trailing blank",
            [](PayloadManifest& m) {
                m = with_package(m);
                m.packages[0].compression = "tar.gz ";
            },
            "Package core uses unsupported compression tar.gz "},
        {"no chunks",
            [](PayloadManifest& m) {
                m = with_package(m);
                m.packages[0].chunks.clear();
            },
            "Package core contains no chunks"},
        {"chunks out of order",
            [](PayloadManifest& m) {
                m = with_package(m);
                // After the swap the chunk at list position 0 has index 1, so indices must equal
                // list positions.
                std::swap(m.packages[0].chunks[0], m.packages[0].chunks[1]);
            },
            "Chunk core/1 has non-sequential index 1"},
        {"chunk offset",
            [](PayloadManifest& m) {
                m = with_package(m);
                // Each offset must equal the sum of the earlier chunk sizes; chunk 0 is 10 bytes,
                // so 10 is expected.
                m.packages[0].chunks[1].offset_bytes = 11;
            },
            "Chunk core/1 has unexpected offset 11 (expected 10)"},
        {"chunk total",
            [](PayloadManifest& m) {
                m = with_package(m);
                // The chunks still total 10 + 20 = 30, which no longer matches the declared 31.
                m.packages[0].archive_size_bytes = 31;
            },
            "Package core chunk sizes total 30 bytes but archive_size_bytes is 31"},
        {"chunk missing url",
            [](PayloadManifest& m) {
                m = with_package(m);
                m.packages[0].chunks[0].url = "";
            },
            "Chunk core/0 is missing url"},
    };
    for (const auto& c : cases) {
        auto m = valid_manifest();
        // The change works in place on this row's copy, so rows never affect each other.
        c.change(m);
        auto result = validate_manifest(m);
        if (c.expected.empty()) {
            EXPECT_TRUE(result) << c.name << ": " << result.error();
        } else {
            // ASSERT stops at the first row that validation wrongly accepts.
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().substr(0, c.expected.size()), c.expected) << c.name << ": " << result.error();
        }
    }
}

// What a host writes reaches the rules as it decodes: "\u0000" in a path is a NUL that the path
// rule refuses, and a document nested deeper than the reader allows is refused by name.
TEST(ManifestValidation, HostTextsMeetTheRulesAsTheyDecode)
{
    auto m = valid_manifest();
    // A real NUL byte inside the path.
    m.files[0].path = std::string("..\0", 3);
    const std::string text = manifest_pretty_json(m);
    ASSERT_NE(text.find("\"..\\u0000\""), std::string::npos) << text;
    auto parsed = parse_manifest(text);
    ASSERT_TRUE(parsed) << parsed.error();
    // Parsing decodes the escape back into a real NUL, which the path rule then refuses.
    EXPECT_EQ(validate_manifest(*parsed).error(), "Payload path may not contain control characters: ..\\u0000");

    // 65 nested arrays, one more than the 64-level limit named in the error.
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    const std::string nested_member = R"({"signature":"x","files":)" + deep + "}";
    // The depth limit applies inside a member of the signed form too; depth is reported rather
    // than the wrong type of files.
    EXPECT_EQ(parse_signed_manifest(nested_member).error(), "Runtime payload manifest is nested deeper than 64 levels.");
    EXPECT_EQ(parse_manifest(deep).error(), "Runtime payload manifest is nested deeper than 64 levels.");
}

// The current shell version, which the error text shows as 0.2.23, is compared with
// min_shell_version. A pre-release minimum is refused as invalid rather than compared.
TEST(ManifestValidation, ShellMinimum)
{
    auto m = valid_manifest();
    // Equal and older minimums both pass, so the comparison is inclusive.
    for (const char* passing : {"0.2.23", "0.2.0", "0.0.1"}) {
        m.min_shell_version = passing;
        EXPECT_TRUE(enforce_shell_minimum(m)) << passing;
    }
    m.min_shell_version = "0.2.24";
    EXPECT_EQ(enforce_shell_minimum(m).error(),
        "Runtime payload 1.2.3 requires shell 0.2.24 or newer (current shell: 0.2.23).");
    m.min_shell_version = "0.3.0-beta";
    EXPECT_EQ(enforce_shell_minimum(m).error(),
        "Invalid min_shell_version 0.3.0-beta in runtime payload manifest: expected plain major.minor.patch");
}

// The pretty form uses two-space indents, puts payload_version first, writes unset modes as null,
// ends without a newline and prints identically after a parse.
TEST(ManifestForms, PrettyFormRoundTrips)
{
    auto m = with_package(valid_manifest());
    m.channel = "beta";
    const std::string pretty = manifest_pretty_json(m);
    // 33 characters: the 2-character brace line, the 30-character payload_version line and the
    // first indent blank of the next line.
    EXPECT_EQ(pretty.substr(0, 33), "{\n  \"payload_version\": \"1.2.3\",\n ");
    EXPECT_NE(pretty.find("\"mode_unix\": null"), std::string::npos);
    EXPECT_NE(pretty.back(), '\n');
    auto back = parse_manifest(pretty);
    ASSERT_TRUE(back) << back.error();
    // The round trip covers a set channel and a package with chunks.
    EXPECT_EQ(manifest_pretty_json(*back), pretty);
    m.packages.clear();
    // An empty package list is still written, as [].
    EXPECT_NE(manifest_pretty_json(m).find("\"packages\": []"), std::string::npos);
}

} // namespace
} // namespace brx::payload
