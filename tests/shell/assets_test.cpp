/*
 * Tests how page assets are found and served from a table of Brotli-compressed entries. AssetTable
 * compresses contents in memory and hands out EmbeddedAsset records whose views point into its own
 * storage. resolve_asset maps a request path to an entry, and serve_asset decompresses that entry,
 * sets its media type and adds a policy only for HTML. The policy text, error reporting for
 * corrupt streams and the script hash of the build's own table are checked as well.
 */
#include "core/base64.h"
#include "core/sha256.h"
#include "shell/app_context.h"
#include "shell/assets.h"

#include <array>
#include <brotli/encode.h>
#include <deque>
#include <gtest/gtest.h>

namespace brx::shell {
namespace {

    // A small asset table built in the test: real Brotli bytes, the same shape as the build's
    // table.
    class AssetTable {
    public:
        // The content is compressed once at add time; the entry records the uncompressed length so
        // that decoding can be checked against it.
        void add(std::string path, std::string mime, const std::string& content)
        {
            // The buffer is sized above the encoder's worst-case bound so that compression cannot
            // run out of room.
            std::string compressed(BrotliEncoderMaxCompressedSize(content.size()) + 16, '\0');
            std::size_t size = compressed.size();
            // size goes in as the buffer capacity and comes out as the number of bytes written,
            // which the following resize uses.
            EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                BROTLI_MODE_GENERIC, content.size(),
                reinterpret_cast<const uint8_t*>(content.data()), &size,
                reinterpret_cast<uint8_t*>(compressed.data())));
            compressed.resize(size);
            m_strings.push_back(std::move(path));
            // The views are taken from the deque, whose push_back leaves existing elements in
            // place, so earlier views stay valid as more strings are added.
            std::string_view stored_path = m_strings.back();
            m_strings.push_back(std::move(mime));
            std::string_view stored_mime = m_strings.back();
            m_strings.push_back(std::move(compressed));
            m_assets.push_back({ stored_path, stored_mime, m_strings.back(), content.size() });
        }
        // The span points into m_assets and is valid only while this table lives and no further
        // add happens.
        std::span<const EmbeddedAsset> span() const { return { m_assets.data(), m_assets.size() }; }

    private:
        std::deque<std::string> m_strings;
        std::vector<EmbeddedAsset> m_assets;
    };

    // The markup refers to /assets/index-T1.js, which page_table also stores.
    const std::string kIndex = "<!doctype html><script type=\"module\" crossorigin "
                               "src=\"/assets/index-T1.js\"></script>";
    const std::string kScript = "console.log('page');\n";

    // The five entries cover each lookup route: the root markup, a script, a stylesheet, a
    // directory index and a page reached by adding .html.
    AssetTable page_table()
    {
        AssetTable table;
        table.add("/index.html", "text/html", kIndex);
        table.add("/assets/index-T1.js", "text/javascript", kScript);
        table.add("/assets/index-T2.css", "text/css", "body{margin:0}");
        table.add("/docs/index.html", "text/html", "<p>docs</p>");
        table.add("/about.html", "text/html", "<p>about</p>");
        return table;
    }

    TEST(AssetLookupTest, ResolvesExactThenHtmlThenIndexThenFallsBackToTheMarkup)
    {
        auto table = page_table();
        struct Case {
            const char* request;
            const char* served;
        };
        // Order of tries: exact path, then path plus .html (/about gives /about.html), then path
        // plus /index.html (/docs gives /docs/index.html), then /index.html for anything else.
        // Escapes decode and a doubled leading slash still reaches the asset.
        const Case cases[] = {
            { "/", "/index.html" },
            { "", "/index.html" },
            { "/index.html", "/index.html" },
            { "/assets/index-T1.js", "/assets/index-T1.js" },
            { "/assets/index-T2.css", "/assets/index-T2.css" },
            { "/about", "/about.html" },
            { "/docs", "/docs/index.html" },
            { "/no/such/file.js", "/index.html" },
            // Case matters: a path in capitals reaches the markup only through the final fallback.
            { "/INDEX.HTML", "/index.html" },
            { "/ASSETS/INDEX-T1.JS", "/index.html" },
            { "/assets/index%2DT1.js", "/assets/index-T1.js" },
            { "//assets/index-T1.js", "/assets/index-T1.js" },
        };
        for (const auto& c : cases) {
            const EmbeddedAsset* asset = resolve_asset(table.span(), c.request);
            ASSERT_NE(asset, nullptr) << c.request;
            EXPECT_EQ(asset->path, c.served) << c.request;
        }
        // With no entries there is no fallback either, so lookup gives null and serving fails.
        AssetTable empty;
        EXPECT_EQ(resolve_asset(empty.span(), "/"), nullptr);
        EXPECT_FALSE(serve_asset(empty.span(), {}, "/"));
    }

    TEST(AssetLookupTest, ServesDecompressedBytesWithMediaTypeAndPolicyOnlyOnHtml)
    {
        auto table = page_table();
        // A made-up hash is enough here, since only the presence of a policy is checked.
        std::array<std::string_view, 1> hashes = { "'sha256-abc='" };
        struct Case {
            const char* request;
            const char* type;
            std::string body;
            bool has_csp;
        };
        const Case cases[] = {
            { "/", "text/html", kIndex, true },
            { "/assets/index-T1.js", "text/javascript", kScript, false },
            { "/assets/index-T2.css", "text/css", "body{margin:0}", false },
        };
        for (const auto& c : cases) {
            auto served = serve_asset(table.span(), hashes, c.request);
            ASSERT_TRUE(served) << served.error();
            EXPECT_EQ(served->media_type, c.type);
            EXPECT_EQ(served->body, c.body);
            // A non-empty policy must appear exactly on the HTML response and be absent on the
            // script and stylesheet.
            EXPECT_EQ(!served->csp.empty(), c.has_csp) << c.request;
        }
    }

    TEST(AssetLookupTest, CorruptStreamIsAnErrorNotTruncatedBytes)
    {
        auto table = page_table();
        // A copy of the records, so one entry's announced size can be changed without touching the
        // table.
        std::vector<EmbeddedAsset> broken(table.span().begin(), table.span().end());
        broken[1].original_size += 1; // the stream decodes to fewer bytes than announced
        auto served = serve_asset(broken, {}, "/assets/index-T1.js");
        ASSERT_FALSE(served);
        EXPECT_NE(served.error().find("corrupt"), std::string::npos);
        // Input that is not a Brotli stream at all is refused as well.
        EXPECT_FALSE(brotli_decompress("not brotli at all", 10));
    }

    TEST(ContentSecurityPolicyTest, AddsTheScriptHashDropsInlineScriptsAndClosesPluginBaseAndForms)
    {
        std::array<std::string_view, 1> hashes
            = { "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='" };
        // Only the length of the configured policy is pinned here; the full text is compared
        // below.
        EXPECT_EQ(kConfiguredCsp.size(), 214u);
        // The given hash is appended to script-src after 'self', and object-src, base-uri and
        // form-action are set to 'none'.
        EXPECT_EQ(content_security_policy(hashes),
            "default-src 'self'; script-src 'self' "
            "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='; "
            "style-src 'self' 'unsafe-inline'; connect-src 'self' http://127.0.0.1:* "
            "ws://127.0.0.1:*; "
            "frame-src http://127.0.0.1:*; img-src 'self' data: http://127.0.0.1:*; object-src "
            "'none'; "
            "base-uri 'none'; form-action 'none'");
    }

    // The build's own table: the script hash in the policy is the digest of the one script file.
    TEST(EmbeddedPageTest, TheBuildsScriptHashIsTheDigestOfItsScript)
    {
        auto assets = page_assets::embedded_assets();
        auto hashes = page_assets::script_csp_hashes();
        ASSERT_EQ(hashes.size(), 1u);
        // 53 characters are "'sha256-" (8), the Base64 of a 32-byte digest (44) and a closing
        // quote (1): 8 + 44 + 1 = 53.
        EXPECT_EQ(hashes[0].size(), 53u);
        int scripts = 0;
        for (const auto& asset : assets) {
            // Only files under /assets/ ending in .js count as scripts, and exactly one such file
            // is expected.
            if (!asset.path.starts_with("/assets/") || !asset.path.ends_with(".js"))
                continue;
            ++scripts;
            auto bytes = brotli_decompress(asset.brotli_bytes, asset.original_size);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(bytes->size(), asset.original_size);
            Sha256 digest;
            digest.update(*bytes);
            auto raw = digest.finish();
            // The expected entry is the Base64 of the SHA-256 of the decompressed script, wrapped
            // as 'sha256-…' in quotes.
            std::string expected = "'sha256-"
                + base64_encode(
                    std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()))
                + "'";
            EXPECT_EQ(hashes[0], expected);
        }
        EXPECT_EQ(scripts, 1);
        // Serving the root markup with the build's hashes must place that same hash in the policy.
        auto index = serve_asset(assets, hashes, "/");
        ASSERT_TRUE(index);
        EXPECT_NE(index->csp.find(std::string(hashes[0])), std::string::npos);
    }

} // namespace
} // namespace brx::shell
