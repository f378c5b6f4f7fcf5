/*
 * Checks how the runtime update origin and config are resolved from environment variables: the
 * full manifest URL, the base URL, the number of versions to keep, and the public key. It also
 * checks how a channel name is taken from a manifest URL. ScopedEnv sets a variable for one block,
 * or unsets it when given nullopt, so each table row starts from a known environment.
 */
#include "payload/update_config.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace brx::payload {
namespace {

    using test::ScopedEnv;

    // full_url and base_url are the values for the two variables, where nullopt means unset.
    // source is the variable name the origin must report. origin_base is the base URL the origin
    // must record.
    struct OriginCase {
        const char* name;
        std::optional<std::string> full_url;
        std::optional<std::string> base_url;
        // Expected: nullopt = not configured.
        std::optional<std::string> manifest_url;
        std::string source;
        std::optional<std::string> origin_base;
    };

    TEST(UpdateOrigin, EnvironmentTable)
    {
        const std::string builtin = builtin_runtime_update_base_url();
        const OriginCase cases[] = {
            { "full URL wins, trimmed", "  https://h.example/m.json \t", "https://base.example",
                "https://h.example/m.json", kManifestUrlVar, std::nullopt },
            { "blank full URL falls back to base", "   ", "https://base.example",
                "https://base.example/linux-x64/payload-manifest.json", kManifestBaseUrlVar,
                "https://base.example" },
            { "trailing solidus characters collapse", std::nullopt, " https://base.example/x/// ",
                "https://base.example/x/linux-x64/payload-manifest.json", kManifestBaseUrlVar,
                "https://base.example/x///" },
            { "one trailing solidus", std::nullopt, "https://base.example/",
                "https://base.example/linux-x64/payload-manifest.json", kManifestBaseUrlVar,
                "https://base.example/" },
            { "empty base disables", std::nullopt, "", std::nullopt, "", std::nullopt },
            { "blank base disables", std::nullopt, " \t ", std::nullopt, "", std::nullopt },
            { "solidus-only base disables", std::nullopt, "///", std::nullopt, "", std::nullopt },
            { "neither set: built-in base", std::nullopt, std::nullopt,
                builtin + "/linux-x64/payload-manifest.json", kManifestBaseUrlVar, builtin },
            { "invalid UTF-8 full URL counts as unset", "\xff\xfe", "https://base.example",
                "https://base.example/linux-x64/payload-manifest.json", kManifestBaseUrlVar,
                "https://base.example" },
        };
        // The origin and the config are resolved from the same environment, so the config's
        // manifest URL must agree with the origin's.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ScopedEnv full(kManifestUrlVar, c.full_url);
            ScopedEnv base(kManifestBaseUrlVar, c.base_url);
            const auto origin = resolve_runtime_update_origin();
            const auto config = resolve_runtime_update_config();
            // A disabled configuration must give neither an origin nor a config.
            if (!c.manifest_url) {
                EXPECT_FALSE(origin);
                EXPECT_FALSE(config);
                continue;
            }
            ASSERT_TRUE(origin);
            EXPECT_EQ(origin->manifest_url, *c.manifest_url);
            EXPECT_EQ(origin->source, c.source);
            EXPECT_EQ(origin->base_url, c.origin_base);
            ASSERT_TRUE(config);
            EXPECT_EQ(config->manifest_url, *c.manifest_url);
        }
    }

    // Only a plain decimal from 1 to 2^64−1, with at most one leading '+' and no whitespace, is
    // taken. Every other value, including 0, a negative number and 2^64 (which overflows), falls
    // back to 1. Leading zeros are accepted, so "007" gives 7.
    TEST(UpdateConfig, KeepVersionsTable)
    {
        // A full URL is set so that the config resolves at all. Without it, this table could not
        // test keep_versions.
        ScopedEnv full(kManifestUrlVar, "https://h.example/m.json");
        const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
            { std::nullopt, 1 },
            { "", 1 },
            { "0", 1 },
            { "-1", 1 },
            { " 3", 1 },
            { "3 ", 1 },
            { "18446744073709551616", 1 },
            { "18446744073709551615", 18446744073709551615ULL },
            { "+3", 3 },
            { "007", 7 },
            { "++3", 1 },
            { "+", 1 },
        };
        for (const auto& [value, expected] : cases) {
            SCOPED_TRACE(value.value_or("<unset>"));
            ScopedEnv keep(kKeepVersionsVar, value);
            const auto config = resolve_runtime_update_config();
            ASSERT_TRUE(config);
            EXPECT_EQ(config->keep_versions, expected);
        }
    }

    // An unset key takes the built-in value. A key that is set is used exactly as given: "" stays
    // empty and is not replaced by the built-in key, and " abc " keeps its spaces.
    TEST(UpdateConfig, PublicKeyIsTakenAsSetOrBuiltIn)
    {
        ScopedEnv full(kManifestUrlVar, "https://h.example/m.json");
        {
            ScopedEnv key(kPublicKeyVar, std::nullopt);
            EXPECT_EQ(
                resolve_runtime_update_config()->public_key, builtin_runtime_update_public_key());
            // A DER SubjectPublicKeyInfo of an Ed25519 key is 44 bytes: 60 Base64 characters.
            EXPECT_EQ(builtin_runtime_update_public_key().size(), 60u);
        }
        {
            ScopedEnv key(kPublicKeyVar, "");
            EXPECT_EQ(resolve_runtime_update_config()->public_key, "");
        }
        {
            ScopedEnv key(kPublicKeyVar, " abc ");
            EXPECT_EQ(resolve_runtime_update_config()->public_key, " abc ");
        }
    }

    TEST(UpdateConfig, TheChannelIsTheSegmentAfterRuntime)
    {
        // A channel is named only when the path, after the query and fragment are dropped, ends in
        // runtime/<channel>/linux-x64/payload-manifest.json. Empty segments are skipped when
        // matching, so "//runtime//beta//" still gives "beta". When "runtime" appears twice, the
        // channel is the segment after the last one. Dot segments are resolved first, with an
        // empty segment counting as a segment. In "x//..", the ".." removes only the empty
        // segment, which leaves "x" in the channel's place. Percent-escaped dots are never
        // accepted as dot segments.
        const std::pair<const char*, std::optional<std::string>> cases[] = {
            { "https://h.example/runtime/stable/linux-x64/payload-manifest.json", "stable" },
            { "https://h.example/runtime/beta/linux-x64/payload-manifest.json", "beta" },
            { "https://h.example/mirror/runtime/beta/linux-x64/payload-manifest.json", "beta" },
            { "https://h.example/runtime/beta/linux-x64/payload-manifest.json?c=stable#runtime/x/y",
                "beta" },
            { "https://h.example//runtime//beta//linux-x64/payload-manifest.json", "beta" },
            { "https:/h.example/runtime/beta/linux-x64/payload-manifest.json", "beta" },
            { "https://h.example/runtime/runtime/beta/linux-x64/payload-manifest.json", "beta" },
            // No channel: none named, or "runtime" only as the file or the host.
            { "https://h.example/manifest.json", std::nullopt },
            // Nor where the path is not "runtime/<channel>/linux-x64/payload-manifest.json": a
            // base ending in "runtime", the platform folder or "runtime" in the channel's place, a
            // folder without the platform's below it, or another file.
            { "https://h.example/runtime/linux-x64/payload-manifest.json", std::nullopt },
            { "https://h.example/runtime/linux-x64/linux-x64/payload-manifest.json", std::nullopt },
            { "https://h.example/runtime/runtime/linux-x64/payload-manifest.json", std::nullopt },
            { "https://h.example/runtime/v2/payload-manifest.json", std::nullopt },
            { "https://h.example/mirror/runtime/beta/payload-manifest.json", std::nullopt },
            { "https://h.example/runtime/beta/v2/linux-x64/payload-manifest.json", std::nullopt },
            { "https://h.example/runtime/beta/macos-x64/payload-manifest.json", std::nullopt },
            { "https://h.example/runtime/beta/linux-x64/manifest.json", std::nullopt },
            { "https://h.example/runtime/beta/linux-x64/payload-manifest.json/x", std::nullopt },
            { "https://h.example/linux-x64/payload-manifest.json", std::nullopt },
            { "https://h.example/runtime/payload-manifest.json", std::nullopt },
            { "https://runtime/beta.json", std::nullopt },
            { "https://h.example/x/runtime", std::nullopt },
            { "", std::nullopt },
            // The path as curl sends it: its dot segments resolved, after the authority only.
            { "https://h.example/runtime/beta/../stable/linux-x64/payload-manifest.json",
                "stable" },
            { "https://h.example/runtime/beta/./linux-x64/payload-manifest.json", "beta" },
            { "https://h.example/runtime/x/y/../../beta/linux-x64/payload-manifest.json", "beta" },
            { "https://h.example/runtime/x//../beta/linux-x64/payload-manifest.json",
                std::nullopt },
            { "https://h.example/runtime/./linux-x64/payload-manifest.json", std::nullopt },
            { "https://h.example/runtime/../linux-x64/payload-manifest.json", std::nullopt },
            { "https://h.example/runtime/beta/../linux-x64/payload-manifest.json", std::nullopt },
            { "https://h.example/runtime/runtime/../linux-x64/payload-manifest.json",
                std::nullopt },
            { "https://h.example?/runtime/beta/linux-x64/payload-manifest.json", std::nullopt },
            { "https://h.example#/runtime/beta/linux-x64/payload-manifest.json", std::nullopt },
            // A dot segment written with escapes may be resolved by the server or not.
            { "https://h.example/runtime/%2e/linux-x64/payload-manifest.json", std::nullopt },
            { "https://h.example/runtime/%2E%2e/linux-x64/payload-manifest.json", std::nullopt },
            { "https://h.example/runtime/.%2E/linux-x64/payload-manifest.json", std::nullopt },
            { "https://h.example/runtime/beta/%2e%2e/linux-x64/payload-manifest.json",
                std::nullopt },
        };
        // Each URL is checked on its own, with no environment involved.
        for (const auto& [url, channel] : cases) {
            SCOPED_TRACE(url);
            EXPECT_EQ(channel_named_by(url), channel);
        }
        // The built-in base with the platform suffix must name kRuntimeUpdateChannel, which ties
        // the built-in URL to that constant.
        EXPECT_EQ(channel_named_by(
                      builtin_runtime_update_base_url() + "/linux-x64/payload-manifest.json"),
            std::string(kRuntimeUpdateChannel));
        // The URLs the base variable resolves to.
        const std::pair<const char*, std::optional<std::string>> bases[] = {
            { "https://h.example/runtime", std::nullopt },
            { "https://h.example/runtime/", std::nullopt },
            { "https://h.example/runtime/beta", "beta" },
            { "https://h.example/runtime/beta//", "beta" },
            { "https://h.example/runtime/.", std::nullopt },
            { "https://h.example/runtime/..", std::nullopt },
            { "https://h.example/runtime/stable/../beta", "beta" },
            { "https://h.example/runtime/linux-x64", std::nullopt },
            { "https://h.example/updates", std::nullopt },
        };
        // The full URL is unset so that the base variable alone decides the manifest URL.
        ScopedEnv full(kManifestUrlVar, std::nullopt);
        for (const auto& [base, channel] : bases) {
            SCOPED_TRACE(base);
            ScopedEnv based(kManifestBaseUrlVar, base);
            const auto origin = resolve_runtime_update_origin();
            ASSERT_TRUE(origin);
            // A base that ends at "runtime", or at a channel that is only dots, resolves to no
            // channel. Trailing slashes after "beta" are dropped before the suffix is added, so
            // "beta" is still found.
            EXPECT_EQ(channel_named_by(origin->manifest_url), channel);
        }
    }

    // A disabled base gives no config even when a public key is set. The key cannot turn updates
    // back on.
    TEST(UpdateConfig, DisabledBaseIgnoresThePublicKey)
    {
        ScopedEnv full(kManifestUrlVar, std::nullopt);
        ScopedEnv base(kManifestBaseUrlVar, "");
        ScopedEnv key(kPublicKeyVar, "MCowBQYDK2VwAyEA");
        EXPECT_FALSE(resolve_runtime_update_config());
    }

} // namespace
} // namespace brx::payload
