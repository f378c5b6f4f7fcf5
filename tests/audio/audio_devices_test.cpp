/*
 * Checks device listing, preferred-name resolution and the selection record against a
 * ScriptedEnumerator, a scripted device list whose device keys are list indexes. studio() builds a
 * shared script of six devices: one input-only device, a duplicated output name and the default at
 * index 4. Each test runs a table of cases that change that script, such as removing the default,
 * failing enumeration or making one name unreadable, and it compares the result with the expected
 * records, error text or fallback sentence.
 */
#include "audio/audio_devices.h"
#include "audio_fixtures.h"

#include <gtest/gtest.h>

using namespace brx::audio;
using namespace brx::audio::test;

namespace {

// Index 2 is input-only, and "Studio Monitors" appears at both 3 and 5, so the tests cover
// dropping inputs and keeping duplicate names.
ScriptedEnumerator studio()
{
    ScriptedEnumerator e;
    const auto output = [](const char* name) {
        return ScriptedEnumerator::Device { name, true, std::nullopt };
    };
    e.devices_list = {
        output("Zeta"),
        output("alpha"),
        { "Built-in Microphone", false, std::nullopt },
        output("Studio Monitors"),
        output("Beta"),
        output("Studio Monitors"),
    };
    e.default_index = 4; // Beta
    return e;
}

} // namespace

// Byte order puts capitals first, so "alpha" sorts after "Zeta"; the microphone is dropped and
// both "Studio Monitors" entries are kept.
TEST(AudioDevices, ListsOutputDevicesSortedByBytesWithTheDefaultFlagged)
{
    struct Case {
        const char* name;
        ScriptedEnumerator enumerator;
        std::vector<AudioOutputDeviceInfo> expected;
        std::string error;
    };
    auto no_default = studio();
    no_default.default_index.reset();
    auto shared_default = studio();
    // Index 3 is one of the two "Studio Monitors" entries, yet with_monitors expects both to be
    // flagged, so the default flag follows the name rather than the index.
    shared_default.default_index = 3;
    auto enumeration_fails = studio();
    enumeration_fails.enumeration_error = "host unavailable";
    auto microphone_unreadable = studio();
    // A name error on an input-only device does not matter: the result is still the normal list
    // with Beta as the default.
    microphone_unreadable.devices_list[2].name_error = "ignored, not an output";
    auto one_unreadable = studio();
    // An unreadable name on any output device fails the whole listing, and no partial list is
    // returned.
    one_unreadable.devices_list[0].name_error = "permission denied";

    const std::vector<AudioOutputDeviceInfo> all_plain
        = { { "Beta", false }, { "Studio Monitors", false }, { "Studio Monitors", false },
              { "Zeta", false }, { "alpha", false } };
    auto with_beta = all_plain;
    with_beta[0].is_default = true;
    auto with_monitors = all_plain;
    with_monitors[1].is_default = with_monitors[2].is_default = true;

    std::vector<Case> cases;
    cases.push_back({ "default", studio(), with_beta, "" });
    cases.push_back({ "no-default", no_default, all_plain, "" });
    cases.push_back({ "shared-default-name", shared_default, with_monitors, "" });
    cases.push_back({ "enumeration-fails", enumeration_fails, {},
        "failed to enumerate output devices: host unavailable" });
    cases.push_back({ "microphone-name-fails", microphone_unreadable, with_beta, "" });
    cases.push_back({ "output-name-fails", one_unreadable, {},
        "failed to read output device name: permission denied" });

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = list_output_devices(c.enumerator);
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, c.expected);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST(AudioDevices, ResolvesPreferredNamesWithFallbackSentence)
{
    struct Case {
        const char* name;
        std::optional<std::string> preferred;
        bool default_known;
        bool enumeration_fails;
        std::optional<std::string> active;
        std::optional<std::string> fallback;
        std::optional<std::string> device_key;
    };
    // Matching trims whitespace but is case-sensitive; a blank preference counts as none and gives
    // no sentence; the sentence names the default only when one is known; when enumeration fails,
    // even the existing "Zeta" falls back.
    const std::vector<Case> cases = {
        { "none", std::nullopt, true, false, "Beta", std::nullopt, std::nullopt },
        { "blank", "   ", true, false, "Beta", std::nullopt, std::nullopt },
        { "trimmed-match", "  Studio Monitors\t", true, false, "Studio Monitors", std::nullopt,
            "3" },
        { "case-differs", " studio monitors ", true, false, "Beta",
            "Preferred output device \"studio monitors\" is unavailable. Using system default "
            "(Beta).",
            std::nullopt },
        { "input-only", "Built-in Microphone", true, false, "Beta",
            "Preferred output device \"Built-in Microphone\" is unavailable. Using system default "
            "(Beta).",
            std::nullopt },
        { "no-default", "Gone", false, false, std::nullopt,
            "Preferred output device \"Gone\" is unavailable. Using system default.",
            std::nullopt },
        { "enumeration-fails", "Zeta", true, true, "Beta",
            "Preferred output device \"Zeta\" is unavailable. Using system default (Beta).",
            std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = studio();
        if (!c.default_known)
            e.default_index.reset();
        if (c.enumeration_fails)
            e.enumeration_error = "boom";
        const auto resolution = resolve_output_device(e, c.preferred);
        EXPECT_EQ(resolution.active_device_name, c.active);
        EXPECT_EQ(resolution.fallback_message, c.fallback);
        // Only the key of the optional device is compared, and an absent device maps to nullopt.
        EXPECT_EQ(
            resolution.device ? std::optional(resolution.device->key) : std::nullopt, c.device_key);
    }
}

TEST(AudioDevices, BuildsTheSelectionRecord)
{
    struct Case {
        std::optional<std::string> preferred, active, fallback;
        const char* json;
    };
    // The preferred and active names are trimmed, and a blank one becomes null; usingSystemDefault
    // is true only when no preference remains; the fallback message keeps its spaces, but an
    // all-blank one becomes null.
    const std::vector<Case> cases = {
        { std::nullopt, std::nullopt, std::nullopt,
            R"({"preferredDeviceName":null,"activeDeviceName":null,"usingSystemDefault":true,"fallbackMessage":null})" },
        { "  ", " Beta ", "   ",
            R"({"preferredDeviceName":null,"activeDeviceName":"Beta","usingSystemDefault":true,"fallbackMessage":null})" },
        { " Gone ", "Beta", " Why. ",
            R"({"preferredDeviceName":"Gone","activeDeviceName":"Beta","usingSystemDefault":false,"fallbackMessage":" Why. "})" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(brx::to_json_compact(
                      build_output_device_selection(c.preferred, c.active, c.fallback).to_json()),
            c.json);
    EXPECT_EQ(brx::to_json_compact(AudioOutputDeviceInfo { "Beta", true }.to_json()),
        R"({"name":"Beta","isDefault":true})");
}
