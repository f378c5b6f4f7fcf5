// The asset table that the build generates from the built page: three files, each decompressing to
// exactly the built bytes, and the one script hash that the content security policy needs.

#include "core/base64.h"
#include "core/fs.h"
#include "core/sha256.h"
#include "page_assets/embedded_assets.h"

#include <brotli/decode.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>

namespace {

using brx::page_assets::EmbeddedAsset;

std::string decompress(const EmbeddedAsset& asset)
{
    std::string out(asset.original_size, '\0');
    std::size_t out_size = out.size();
    auto result = BrotliDecoderDecompress(asset.brotli_bytes.size(),
        reinterpret_cast<const std::uint8_t*>(asset.brotli_bytes.data()), &out_size,
        reinterpret_cast<std::uint8_t*>(out.data()));
    EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS) << asset.path;
    EXPECT_EQ(out_size, asset.original_size) << asset.path;
    out.resize(out_size);
    return out;
}

std::map<std::string, const EmbeddedAsset*> by_path()
{
    std::map<std::string, const EmbeddedAsset*> assets;
    for (const auto& asset : brx::page_assets::embedded_assets())
        assets.emplace(std::string(asset.path), &asset);
    return assets;
}

std::string csp_hash(std::string_view bytes)
{
    brx::Sha256 sha;
    sha.update(bytes);
    auto digest = sha.finish();
    auto encoded = brx::base64_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    return "'sha256-" + encoded + "'";
}

TEST(EmbeddedAssets, HoldsTheMarkupOneScriptAndOneStyleSheetWithTheirMediaTypes)
{
    auto assets = by_path();
    ASSERT_EQ(assets.size(), 3u);
    const std::regex tagged(R"(/assets/index-[A-Za-z0-9]{8}\.(js|css))");
    int scripts = 0;
    int styles = 0;
    for (const auto& [path, asset] : assets) {
        if (path == "/index.html") {
            EXPECT_EQ(asset->mime_type, "text/html");
            continue;
        }
        ASSERT_TRUE(std::regex_match(path, tagged)) << path;
        if (path.ends_with(".js")) {
            ++scripts;
            EXPECT_EQ(asset->mime_type, "text/javascript");
        } else {
            ++styles;
            EXPECT_EQ(asset->mime_type, "text/css");
        }
    }
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(styles, 1);
}

TEST(EmbeddedAssets, EveryFileDecompressesToTheBuiltBytes)
{
    const std::filesystem::path dist = std::filesystem::path(BRX_BINARY_DIR) / "page" / "dist";
    for (const auto& asset : brx::page_assets::embedded_assets()) {
        auto built = brx::read_file(dist / std::string(asset.path.substr(1)));
        ASSERT_TRUE(built.has_value()) << built.error();
        EXPECT_LT(asset.brotli_bytes.size(), asset.original_size) << asset.path;
        EXPECT_EQ(decompress(asset), *built) << asset.path;
    }
}

TEST(EmbeddedAssets, TheMarkupLoadsExactlyTheTableFilesAndHoldsNoInlineScript)
{
    auto assets = by_path();
    ASSERT_TRUE(assets.contains("/index.html"));
    auto html = decompress(*assets["/index.html"]);
    for (const auto& [path, asset] : assets) {
        if (path.ends_with(".js")) {
            EXPECT_NE(
                html.find("<script type=\"module\" crossorigin src=\"" + path + "\"></script>"),
                std::string::npos);
        }
        if (path.ends_with(".css")) {
            EXPECT_NE(html.find("<link rel=\"stylesheet\" crossorigin href=\"" + path + "\">"),
                std::string::npos);
        }
    }
    // The one <script> element is the module file above; anything else would be inline.
    std::size_t count = 0;
    for (auto at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1))
        ++count;
    EXPECT_EQ(count, 1u);
}

TEST(EmbeddedAssets, ThePolicyHashIsTheScriptFilesDigest)
{
    auto scripts = brx::page_assets::script_csp_hashes();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0].size(), 53u);
    for (const auto& [path, asset] : by_path()) {
        if (path.ends_with(".js")) {
            EXPECT_EQ(scripts[0], csp_hash(decompress(*asset)));
        }
    }
    EXPECT_TRUE(brx::page_assets::style_csp_hashes().empty());
}

} // namespace
