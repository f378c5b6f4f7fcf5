/*
 * Checks the base64 codec against short known encodings and a list of texts that the strict
 * decoder must refuse. It then checks SHA-256 hex digests of in-memory strings against the digest
 * of the same bytes written to a temporary file.
 */
#include "core/base64.h"
#include "core/fs.h"
#include "core/sha256.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace brx {
namespace {

TEST(Base64, RoundTripsAndRejectsNonCanonicalText)
{
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    EXPECT_EQ(*base64_decode_strict("Zm9vYmFy"), "foobar");
    EXPECT_EQ(*base64_decode_strict("Zg=="), "f");
    // Each text breaks one rule of canonical base64: length a multiple of four, padding only at
    // the end and never more than two, unused bits of the last character zero, and only the
    // standard alphabet with no white space.
    const char* refused[] = {
        "Zg",       // missing padding
        "Zg=",      // short padding
        "Zh==",     // spare bits set
        "Zm9=",     // spare bits set
        "Z===",     // too much padding
        "Zg==Zg==", // padding in the middle
        "Zm9v\n",   // white space
        "Zm-v",     // URL-safe alphabet
        "Zm9v====",
    };
    for (const char* text : refused)
        EXPECT_FALSE(base64_decode_strict(text)) << text;
}

TEST(Sha256, DigestsBytesAndFiles)
{
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The process id in the name keeps concurrent runs from sharing the file, and the size just
    // over 3 MiB makes the file digest cover a large, uneven input that must match the in-memory
    // digest.
    const auto path = fs::temp_directory_path() / ("brx-sha-" + std::to_string(::getpid()));
    std::string big(3 * 1024 * 1024 + 7, 'x');
    ASSERT_TRUE(write_file(path, big));
    EXPECT_EQ(*sha256_file_hex(path), sha256_hex(big));
    fs::remove(path);
    // After the file is removed, the file digest answers failure rather than a digest.
    EXPECT_FALSE(sha256_file_hex(path));
    EXPECT_TRUE(is_sha256_hex(sha256_hex("x")));
    EXPECT_FALSE(is_sha256_hex("xyz"));
}

} // namespace
} // namespace brx
