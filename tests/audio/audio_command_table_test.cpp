// The audio commands as the page reaches them: through the command table, with arguments decoded
// from the invocation's JSON object and failures recorded by the issue reporter.
#include "audio/audio_bridge.h"
#include "audio/audio_commands.h"
#include "audio_fixtures.h"
#include "commands/dispatcher.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sndfile.h>

using namespace brx;
using namespace brx::commands;
using namespace brx::audio::test;

namespace {

// No sound card here: SDL's dummy driver serves the device listing.
struct DummyDriver {
    // The global's constructor runs during static initialization, before main and so before any
    // test starts SDL audio; the overwrite flag of 1 replaces any driver already set in the
    // environment.
    DummyDriver() { ::setenv("SDL_AUDIODRIVER", "dummy", 1); }
} g_dummy_driver;

// Only the state registry is real here: emitted events are dropped, and every opener and directory
// lookup returns a failure, so a command that needs one of them answers with an error.
class TestApp final : public AppHandle {
public:
    StateRegistry& states() override { return m_states; }
    void emit(std::string_view, const Json&) override { }
    Status open_url(std::string_view) override { return fail("no opener in tests"); }
    Status open_path(const std::filesystem::path&) override { return fail("no opener in tests"); }
    Status reveal_path(const std::filesystem::path&) override { return fail("no opener in tests"); }
    Result<std::filesystem::path> resource_dir() override { return fail("none"); }
    Result<std::filesystem::path> home_dir() override { return fail("none"); }
    Result<std::filesystem::path> download_dir() override { return fail("none"); }
    // Because restart is declared noreturn it may not come back to the caller, and abort meets
    // that while ending the test run.
    [[noreturn]] void restart() override { std::abort(); }

private:
    StateRegistry m_states;
};

// Pairs a command table holding the audio commands with a TestApp whose registry manages a bridge
// state on a ManualBackend; the registry reaches the handlers through the invocation's app
// pointer.
struct Surface {
    CommandTable table;
    TestApp app;
    std::shared_ptr<audio::AudioEngineBridgeState> state;

    Surface()
    {
        register_audio_commands(table);
        // No preferred device and a ManualBackend, so no real output is opened and the state
        // starts in the "idle" phase.
        state = audio::AudioEngineBridgeState::create(
            std::nullopt, std::make_shared<ManualBackend>());
        app.states().manage(state);
    }

    // The reply lambda writes into the local answer by reference, so only a reply delivered before
    // run_command returns is seen; if none comes, the result is the "no answer" failure.
    Result<Json> call(const std::string& command, Json args)
    {
        std::optional<Result<Json>> answer;
        Invocation invocation;
        invocation.command = command;
        invocation.args = std::move(args);
        invocation.app = &app;
        invocation.reply
            = Reply(command, [&](Result<Json> outcome) { answer = std::move(outcome); });
        const Handler* handler = table.find(command);
        // EXPECT records an unknown command as a failure but lets the test go on, so the following
        // check must still return rather than dereference a null handler.
        EXPECT_NE(handler, nullptr) << command;
        if (!handler)
            return fail("unknown");
        run_command(*handler, invocation);
        return answer.value_or(fail("no answer"));
    }
};

// Loads the file as the only track, plays it and waits until the output has moved it on.
void load_and_hear(audio::AudioEngineBridgeState& state, const std::filesystem::path& wav)
{
    // Any failure the engine reports through this callback becomes a test failure naming its
    // action and error.
    const audio::AudioFailureReport report = [](auto, auto action, auto error, const auto&) {
        ADD_FAILURE() << action << ": " << error;
    };
    // ASSERT here only returns from this helper, not from the calling test, so callers keep
    // running after a failed load or play.
    ASSERT_TRUE(audio::audio_load_tracks(state, { { "a", { wav.string() } } }, report));
    ASSERT_TRUE(audio::audio_play(state, report));
    // More than 0.05 seconds of progress means the output has rendered over 2205 frames at 44100
    // Hz, which shows that the audio is actually moving rather than merely flagged as playing.
    EXPECT_TRUE(brx::test::wait_until([&] {
        const auto status = audio::audio_get_status(state);
        return status["phase"] == "playing" && status["currentTimeSeconds"].get<double>() > 0.05;
    }));
}

// Reads the whole recent-events log under the test data home; if the file does not exist yet, the
// result is an empty string.
std::string recent_events()
{
    std::ifstream in(test_data_home() / "issue-reporting" / "recent-events.jsonl");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

TEST(AudioCommandTable, RegistersTheElevenCommands)
{
    Surface s;
    // The expected list is in byte order, so this pins both the set of names and the order that
    // names() returns them in.
    EXPECT_EQ(s.table.names(),
        (std::vector<std::string> { "audio_get_output_device", "audio_get_status",
            "audio_list_output_devices", "audio_load_tracks", "audio_pause", "audio_play",
            "audio_recover_output", "audio_seek", "audio_set_output_device",
            "audio_set_output_volume", "audio_set_track_volume" }));
}

TEST(AudioCommandTable, RejectsBadArgumentsBeforeTheEngineIsTouched)
{
    Surface s;
    // This count is taken before any call, so the check after the loop shows that no rejected call
    // wrote to the audio log.
    const auto log_lines = audio_log_lines().size();
    struct Case {
        const char* command;
        const char* args;
        const char* key;
    };
    // Each args string breaks the key named in its third field with a wrong type, a missing key or
    // a null; the error must name both the command and that key.
    const std::vector<Case> cases = {
        { "audio_seek", R"({"positionSeconds":"12"})", "positionSeconds" },
        { "audio_seek", R"({})", "positionSeconds" },
        { "audio_set_track_volume", R"({"trackId":"a"})", "volume" },
        { "audio_set_track_volume", R"({"trackId":7,"volume":1})", "trackId" },
        { "audio_set_output_volume", R"({"volume":null})", "volume" },
        { "audio_load_tracks", R"({"tracks":[["a","/x.wav"]]})", "tracks" },
        { "audio_load_tracks", R"({})", "tracks" },
        { "audio_set_output_device", R"({"deviceName":3})", "deviceName" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        auto result = s.call(c.command, Json::parse(c.args));
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.command), std::string::npos) << result.error();
        EXPECT_NE(result.error().find(c.key), std::string::npos) << result.error();
    }
    EXPECT_EQ(audio_log_lines().size(), log_lines);
    // status is a locked holder of a pointer to the status, hence the double dereference.
    EXPECT_EQ((**s.state->status.lock()).phase, "idle");
}

TEST(AudioCommandTable, AnswersAndReportsThroughTheIssueReporter)
{
    Surface s;
    auto status = s.call("audio_get_status", Json::object());
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["phase"], "idle");
    ASSERT_TRUE(s.call("audio_load_tracks", Json::parse(R"({"tracks":[]})")));
    // A negative position is accepted, not rejected as an argument error.
    ASSERT_TRUE(s.call("audio_seek", Json::parse(R"({"positionSeconds":-5})")));
    // A null deviceName selects the system default, which the following audio_get_output_device
    // call confirms.
    ASSERT_TRUE(s.call("audio_set_output_device", Json::parse(R"({"deviceName":null})")));
    auto selection = s.call("audio_get_output_device", Json::object());
    ASSERT_TRUE(selection);
    EXPECT_EQ((*selection)["usingSystemDefault"], true);
    auto devices = s.call("audio_list_output_devices", Json::object());
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_TRUE(devices->is_array());

    // The log is read before and after the failing play; the search starts at the old length, so
    // "play_failed" must be in the newly appended part.
    const auto before = recent_events();
    auto play = s.call("audio_play", Json::object());
    ASSERT_FALSE(play);
    EXPECT_EQ(play.error(), "No native audio tracks are loaded");
    const auto after = recent_events();
    ASSERT_GT(after.size(), before.size());
    EXPECT_NE(after.find("play_failed", before.size()), std::string::npos);
}

TEST(AudioCommandTable, SystemBackendPlaysOnTheDummyDriver)
{
    // SDL's dummy driver has no named devices and no readable default, so a remembered device
    // falls back with an empty suffix and the output opens on the default.
    auto state = audio::AudioEngineBridgeState::create(std::string("  Studio Monitors "));
    // The remembered name is trimmed in the fallback sentence, and activeDeviceName is null
    // because the dummy driver has no readable default.
    auto selection = audio::audio_get_output_device(*state);
    ASSERT_TRUE(selection);
    EXPECT_EQ((*selection)["fallbackMessage"],
        "Preferred output device \"Studio Monitors\" is unavailable. Using system default.");
    EXPECT_EQ((*selection)["activeDeviceName"], nullptr);

    brx::test::TempDir dir("brx-dummy");
    const auto wav = dir / "a.wav";
    // Two seconds of stereo 16-bit PCM at 44100 Hz, which is 88200 frames.
    write_sound(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, test_signal(2, 44100, 2.0, 1));
    load_and_hear(*state, wav);
    // An empty report is passed, and once paused the phase settles on "ready".
    ASSERT_TRUE(audio::audio_pause(*state, {}));
    EXPECT_TRUE(
        brx::test::wait_until([&] { return audio::audio_get_status(*state)["phase"] == "ready"; }));
}

TEST(AudioCommandTable, SystemBackendSwitchesTheOutputOnTheDummyDriver)
{
    // The dummy driver holds one output at a time, so a switch must close the old output before
    // the new one can open; the new output then plays.
    auto state = audio::AudioEngineBridgeState::create(std::nullopt);
    brx::test::TempDir dir("brx-dummy-switch");
    const auto wav = dir / "a.wav";
    write_sound(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, test_signal(2, 48000, 2.0, 2));
    load_and_hear(*state, wav);
    // Each recovery answers with the "idle" phase, so every round loads and plays again to show
    // that the reopened output really runs.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto recovered = audio::audio_recover_output(*state, {});
        ASSERT_TRUE(recovered) << recovered.error();
        EXPECT_EQ((*recovered)["phase"], "idle");
        load_and_hear(*state, wav);
    }
}
