/*
 * Tests the audio bridge, the shared state and command functions between the page and the audio
 * engine. The tests run against a scripted backend with two devices and WAV files written to a
 * temporary folder. The Bridge fixture records every failure report and can poison the engine
 * lock. Together the tests check that status requests answer from the cached status without
 * waiting on a busy engine, and that announced loads stay visible until the engine knows something
 * newer. They also check that every failed or rejected command leaves the engine usable for the
 * next one, and that a chosen output device is saved trimmed.
 */
#include "audio/audio_bridge.h"
#include "audio/audio_commands.h"
#include "audio_fixtures.h"
#include "config/app_config.h"
#include "support/temp_dir.h"

#include <functional>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdexcept>
#include <thread>
#include <utility>

using namespace brx::audio;
using namespace brx::audio::test;

namespace {

// One failure report as the bridge delivered it: component, action, message and tags.
struct Report {
    std::string component, action, error;
    std::map<std::string, std::string> tags;
};

struct Bridge {
    brx::test::TempDir dir { "brx-bridge" };
    std::shared_ptr<ManualBackend> backend = std::make_shared<ManualBackend>();
    std::shared_ptr<AudioEngineBridgeState> state;
    std::vector<Report> reports;
    // Each report is turned into owned strings, so the views are not kept past the call.
    AudioFailureReport report = [this](std::string_view c, std::string_view a, std::string_view e,
                                    const std::map<std::string, std::string>& t) {
        reports.push_back({ std::string(c), std::string(a), std::string(e), t });
    };

    // Speakers at index 0 is the system default. Later tests expect it as the active device
    // whenever none is preferred or the preferred one is unavailable.
    Bridge()
    {
        backend->scripted.devices_list
            = { { "Speakers", true, std::nullopt }, { "Interface", true, std::nullopt } };
        backend->scripted.default_index = 0;
        state = AudioEngineBridgeState::create(std::nullopt, backend);
    }

    // Writes a stereo 48 kHz 16-bit PCM WAV, half a second long unless asked otherwise, and
    // returns its path.
    std::string wav(const std::string& name, double seconds = 0.5)
    {
        const auto path = dir / name;
        write_sound(
            path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, test_signal(2, 48000, seconds, 4));
        return path.string();
    }

    // Reads the status cache under its own lock, never the engine.
    AudioEngineStatus cached() { return **state->status.lock(); }

    // The guard is destroyed while the exception unwinds, which poisons the engine mutex. The
    // assert confirms that it took.
    void poison_engine()
    {
        try {
            auto guard = state->engine.lock();
            throw std::runtime_error("a task failed while holding the engine");
        } catch (const std::runtime_error&) {
        }
        ASSERT_TRUE(state->engine.is_poisoned());
    }
};

} // namespace

TEST(AudioBridge, StatusRequestsKeepAnnouncedLoadsAndAdoptLiveStatuses)
{
    Bridge b;
    const auto a = b.wav("a.wav");
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string expected_phase;
        bool cache_replaced;
    };
    // All cases share one Bridge and run in order. Case three leaves "prev" loaded in the engine,
    // and case four starts from that.
    const std::vector<Case> cases = {
        { "announced load, idle engine: the loading status stays",
            [&] {
                b.state->set_status(provisional_loading_status(
                    { { "x", { a } }, { "y", {} }, { "z", {} }, { "w", {} } }));
            },
            "loading", false },
        { "announced load with both lists empty: the live status wins",
            [&] { b.state->set_status(provisional_loading_status({})); }, "idle", true },
        { "engine still holds the previous jam: the live status wins",
            [&] {
                ASSERT_TRUE((*b.state->engine.lock())->load_tracks({ { "prev", { a } } }));
                b.state->set_status(provisional_loading_status({ { "next", { a } } }));
            },
            "ready", true },
        { "a load that failed: the live error status wins",
            [&] {
                (void)(*b.state->engine.lock())
                    ->load_tracks({ { "bad", { (b.dir / "missing.wav").string() } } });
                b.state->set_status(provisional_loading_status({ { "bad", {} } }));
            },
            "error", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        const auto before = b.cached();
        const auto answered = resolve_audio_bridge_status(*b.state);
        EXPECT_EQ(answered.phase, c.expected_phase);
        // The cache stays the same exactly when the case keeps its provisional status, or when the
        // answer equals what was already cached. In case one both sides are true. In case two, a
        // cached "loading" replaced by "idle" makes both sides false.
        EXPECT_EQ(b.cached() == before, !c.cache_replaced || before == answered);
        EXPECT_EQ(b.cached(), answered);
    }
    // All four ids count as requested and as loading, even those with no files, so the message
    // reads 0 of 4.
    auto loading
        = provisional_loading_status({ { "1", { a } }, { "2", {} }, { "3", {} }, { "4", {} } });
    EXPECT_EQ(brx::to_json_compact(loading.to_json()),
        R"({"ready":false,"playing":false,"phase":"loading","currentTimeSeconds":0.0,"requestedTrackIds":["1","2","3","4"],)"
        R"("loadingTrackIds":["1","2","3","4"],"loadedTrackIds":[],"usingMp3Fallback":false,)"
        R"J("message":"loading 0 of 4 track(s)","errorMessage":null})J");
}

TEST(AudioBridge, ALoadAnnouncedWhileARequestHoldsTheEngineIsAnsweredAsLoading)
{
    Bridge b;
    const auto a = b.wav("a.wav");
    const std::vector<TrackRequest> tracks = { { "a", { a } }, { "b", { a } } };
    // The load announces itself just after a status request took the idle engine's status.
    bool announce = true;
    // The hook runs after the request took the live status. std::exchange makes it fire only on
    // the first request.
    b.state->after_live_status = [&] {
        if (std::exchange(announce, false))
            b.state->set_status(provisional_loading_status(tracks));
    };
    // The request answers the load announced after it took the idle status, not that idle status.
    EXPECT_EQ(resolve_audio_bridge_status(*b.state).message, "loading 0 of 2 track(s)");
    ASSERT_FALSE(announce);
    {
        // The load holds the engine now; every request meanwhile answers its loading status.
        auto load = b.state->engine.lock();
        ASSERT_TRUE(load);
        std::vector<std::string> answers;
        std::thread polls([&] {
            for (int i = 0; i < 3; ++i)
                answers.push_back(audio_get_status(*b.state)["message"].get<std::string>());
        });
        polls.join();
        EXPECT_EQ(answers, std::vector<std::string>(3, "loading 0 of 2 track(s)"));
    }
    // Once the lock is released, the same load runs to completion.
    ASSERT_TRUE(audio_load_tracks(*b.state, tracks, b.report));
    EXPECT_EQ(audio_get_status(*b.state)["message"], "ready with 2 track(s)");
}

TEST(AudioBridge, EveryFailedLoadLeavesTheEngineReadyForTheNext)
{
    Bridge b;
    const auto good = b.wav("good.wav");
    const auto junk = (b.dir / "junk.wav").string();
    // The file has three gibibytes of sparse junk before its samples, past the 1048576-byte limit
    // named in the expected error.
    write_wav_with_sparse_junk(junk, 3U << 30);
    SpecialFiles special(b.dir.path());
    struct Case {
        std::string name;
        std::vector<TrackRequest> tracks;
        std::string error;
        std::function<void()> release;
    };
    std::vector<Case> cases = {
        { "three gibibytes before the samples", { { "stem", { junk, good } } },
            "failed to stitch track stem: Invalid WAV header in " + junk
                + ": more than 1048576 bytes before the data chunk",
            [] {} },
    };
    // Each special file gives two cases. Alone it fails as a load; after a good file it fails as a
    // stitch.
    for (const auto& file : special.all()) {
        cases.push_back({ file.name + " alone", { { "stem", { file.path } } },
            "failed to load track stem: " + file.path + " is not a regular file", file.release });
        cases.push_back({ file.name + " in a chain", { { "stem", { good, file.path } } },
            "failed to stitch track stem: " + file.path + " is not a regular file", file.release });
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result starts as a success, so ASSERT_FALSE can only pass on the load's own failure.
        brx::Result<brx::Json> failed = brx::Json(nullptr);
        // Each special file's release action is handed to returns_without_waiting together with
        // the load.
        EXPECT_TRUE(returns_without_waiting(
            [&] { failed = audio_load_tracks(*b.state, c.tracks, b.report); }, c.release));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), c.error);
        EXPECT_EQ(audio_get_status(*b.state)["errorMessage"], c.error);

        // After every failure, a plain load of the good file must succeed and report ready.
        auto next = audio_load_tracks(*b.state, { { "stem", { good } } }, b.report);
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(audio_get_status(*b.state)["message"], "ready with 1 track(s)");
    }
}

TEST(AudioBridge, StatusNeverWaitsForABusyEngineAndSurvivesPoison)
{
    Bridge b;
    // A provisional status is cached first, so the answer shows whether the request used the cache
    // or waited.
    b.state->set_status(provisional_loading_status({ { "1", {} }, { "2", {} } }));
    {
        auto held = b.state->engine.lock();
        ASSERT_TRUE(held);
        AudioEngineStatus answered;
        std::thread poll([&] { answered = resolve_audio_bridge_status(*b.state); });
        // The request runs on another thread while this one holds the engine lock.
        poll.join(); // would never return if the request waited for the engine
        EXPECT_EQ(answered.message, "loading 0 of 2 track(s)");
    }
    // A poisoned cache answers the idle status without opening any output.
    try {
        auto guard = b.state->status.lock();
        throw std::runtime_error("failed inside the cache");
    } catch (const std::runtime_error&) {
    }
    b.poison_engine();
    const auto opened = b.backend->opened.size();
    const auto answered = resolve_audio_bridge_status(*b.state);
    // With both locks poisoned, the request answers a default status, which reads idle.
    EXPECT_EQ(answered, AudioEngineStatus {});
    EXPECT_EQ(answered.message, "idle");
    // No output was opened to answer, so the count is unchanged.
    EXPECT_EQ(b.backend->opened.size(), opened);
    b.state->set_status(provisional_loading_status({})); // dropped silently
}

TEST(AudioBridge, PoisonedEngineRejectsEveryLockingCommand)
{
    Bridge b;
    b.poison_engine();
    const std::string poisoned = "poisoned lock: another task failed inside";
    struct Case {
        const char* name;
        std::function<brx::Result<brx::Json>()> run;
        // Commands with nullopt must report nothing. The others report once, under the named
        // action.
        std::optional<std::string> reported_action;
    };
    const std::vector<Case> cases = {
        { "audio_play", [&] { return audio_play(*b.state, b.report); }, "play_lock" },
        { "audio_pause", [&] { return audio_pause(*b.state, b.report); }, "pause_lock" },
        { "audio_seek", [&] { return audio_seek(*b.state, 3, b.report); }, "seek_lock" },
        { "audio_set_track_volume",
            [&] { return audio_set_track_volume(*b.state, "a", 1, b.report); }, "volume_lock" },
        { "audio_set_output_volume", [&] { return audio_set_output_volume(*b.state, 1, b.report); },
            "output_volume_lock" },
        { "audio_recover_output", [&] { return audio_recover_output(*b.state, b.report); },
            "recover_output_lock" },
        { "audio_get_output_device", [&] { return audio_get_output_device(*b.state); },
            std::nullopt },
        { "audio_set_output_device",
            [&] { return audio_set_output_device(*b.state, "Interface", b.dir.path()); },
            std::nullopt },
        { "audio_load_tracks",
            [&] {
                // The load announces its provisional status before it finds the poison, as checked
                // after the loop.
                return audio_load_tracks(*b.state, { { "t", {} } }, b.report);
            },
            "bridge_lock" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b.reports.clear();
        auto result = c.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), poisoned);
        if (c.reported_action) {
            ASSERT_EQ(b.reports.size(), 1U);
            EXPECT_EQ(b.reports[0].component, "audio_engine");
            EXPECT_EQ(b.reports[0].action, *c.reported_action);
            EXPECT_EQ(b.reports[0].error, poisoned);
        } else {
            EXPECT_TRUE(b.reports.empty());
        }
    }
    // The load announced itself before it found the poison; the status keeps answering that.
    EXPECT_EQ(audio_get_status(*b.state)["message"], "loading 0 of 1 track(s)");
    EXPECT_EQ(audio_get_status(*b.state)["phase"], "loading");
}

TEST(AudioBridge, CommandsRefreshTheCacheAndReportEngineFailures)
{
    Bridge b;
    const auto a = b.wav("a.wav");

    // With nothing loaded, play fails, is reported, and its error becomes the cached message.
    auto play = audio_play(*b.state, b.report);
    ASSERT_FALSE(play);
    EXPECT_EQ(play.error(), "No native audio tracks are loaded");
    ASSERT_EQ(b.reports.size(), 1U);
    EXPECT_EQ(b.reports[0].action, "play");
    EXPECT_EQ(b.cached().message, "error: No native audio tracks are loaded");

    // One good file and one missing file: "a" stays loaded while the phase turns to error.
    auto load = audio_load_tracks(
        *b.state, { { "a", { a } }, { "gone", { (b.dir / "gone.wav").string() } } }, b.report);
    ASSERT_FALSE(load);
    EXPECT_EQ(b.reports.back().action, "load_tracks");
    EXPECT_EQ(b.reports.back().error, load.error());
    EXPECT_EQ(b.cached().loaded_track_ids, std::vector<std::string> { "a" });
    EXPECT_EQ(b.cached().phase, "error");

    b.reports.clear();
    // An empty load resets the status to idle.
    ASSERT_TRUE(audio_load_tracks(*b.state, {}, b.report));
    EXPECT_EQ(b.cached().phase, "idle");
    ASSERT_TRUE(audio_load_tracks(*b.state, { { "a", { a } } }, b.report));
    EXPECT_EQ(b.cached().message, "ready with 1 track(s)");
    // A volume for an unknown track succeeds and leaves the status as it was.
    ASSERT_TRUE(audio_set_track_volume(*b.state, "unknown", 0.5, b.report));
    EXPECT_EQ(b.cached().message, "ready with 1 track(s)");
    // Seeking to 0.25 s and then rendering 480 frames at 48 kHz (0.01 s) gives the 0.26 s checked
    // below.
    ASSERT_TRUE(audio_seek(*b.state, 0.25, b.report));
    ASSERT_TRUE(audio_set_output_volume(*b.state, 0.5, b.report));
    ASSERT_TRUE(audio_play(*b.state, b.report));
    render_advancing(*(*b.state->engine.lock())->mixer(), 480);
    EXPECT_EQ(audio_get_status(*b.state)["phase"], "playing");
    EXPECT_DOUBLE_EQ(audio_get_status(*b.state)["currentTimeSeconds"].get<double>(), 0.26);
    ASSERT_TRUE(audio_pause(*b.state, b.report));
    EXPECT_TRUE(b.reports.empty());

    // Recovering re-opens the engine's own preferred device; a failure carries it as a tag.
    ASSERT_TRUE((*b.state->engine.lock())->reinit_with_device("Interface"));
    b.backend->failing_devices = { "Interface" };
    b.backend->default_fails = true;
    auto recover = audio_recover_output(*b.state, b.report);
    ASSERT_FALSE(recover);
    EXPECT_EQ(recover.error(), "Audio manager not initialized");
    ASSERT_EQ(b.reports.size(), 1U);
    EXPECT_EQ(b.reports[0].action, "recover_output");
    EXPECT_EQ(b.reports[0].tags,
        (std::map<std::string, std::string> { { "preferred_device_name", "Interface" } }));
    b.backend->failing_devices.clear();
    b.backend->default_fails = false;
    // With the device failures cleared, recovery returns the same status JSON it writes to the
    // cache.
    auto recovered = audio_recover_output(*b.state, b.report);
    ASSERT_TRUE(recovered);
    EXPECT_EQ((*recovered)["phase"], "idle");
    EXPECT_EQ(b.cached().to_json(), *recovered);
}

TEST(AudioBridge, ChoosingTheOutputDeviceSavesTheTrimmedName)
{
    Bridge b;
    struct Case {
        const char* name;
        std::optional<std::string> argument;
        brx::Json saved;
        const char* selection;
    };
    // Cases run in order on one state. Omitted and blank names save null and use the system
    // default Speakers. An unknown name is saved but falls back to Speakers with a message.
    const std::vector<Case> cases = {
        { "padded name", "  Interface  ", "Interface",
            R"({"preferredDeviceName":"Interface","activeDeviceName":"Interface","usingSystemDefault":false,"fallbackMessage":null})" },
        { "omitted", std::nullopt, nullptr,
            R"({"preferredDeviceName":null,"activeDeviceName":"Speakers","usingSystemDefault":true,"fallbackMessage":null})" },
        { "blanks", "   ", nullptr,
            R"({"preferredDeviceName":null,"activeDeviceName":"Speakers","usingSystemDefault":true,"fallbackMessage":null})" },
        { "unknown", "Headphones", "Headphones",
            R"({"preferredDeviceName":"Headphones","activeDeviceName":"Speakers","usingSystemDefault":false,)"
            R"("fallbackMessage":"Preferred output device \"Headphones\" is unavailable. Using system default (Speakers)."})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = audio_set_output_device(*b.state, c.argument, b.dir.path());
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(brx::to_json_compact(*result), c.selection);
        auto config = brx::load_or_create_from(b.dir.path());
        ASSERT_TRUE(config);
        EXPECT_EQ(config->to_json()["audio_output_device_name"], c.saved);
        // Reading the device back gives the same selection the set command answered.
        EXPECT_EQ(brx::to_json_compact(*audio_get_output_device(*b.state)), c.selection);
    }

    // A failed re-opening keeps the saved name, rejects, and leaves the cache alone.
    b.state->set_status(provisional_loading_status({ { "marker", {} } }));
    b.backend->default_fails = true;
    b.backend->failing_devices = { "Interface" };
    auto failed = audio_set_output_device(*b.state, "Interface", b.dir.path());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Audio manager not initialized");
    // The name is saved before the reopening fails, and stays saved.
    EXPECT_EQ(brx::load_or_create_from(b.dir.path())->audio_output_device_name, "Interface");
    EXPECT_EQ(b.cached().requested_track_ids, std::vector<std::string> { "marker" });
    EXPECT_TRUE(b.reports.empty());
    b.backend->default_fails = false;

    // Settings that cannot be written: the system's message, and the engine untouched.
    const auto blocked = b.dir.write("file-not-dir", "x");
    auto unsaved = audio_set_output_device(*b.state, "Speakers", blocked / "home");
    ASSERT_FALSE(unsaved);
    EXPECT_NE(unsaved.error().find("Not a directory"), std::string::npos) << unsaved.error();
}

TEST(AudioBridge, DecodesTrackRequestsStrictly)
{
    // Ids may repeat and path lists may be empty; all three pairs are kept in order.
    auto good = decode_track_requests(
        brx::Json::parse(R"([["a",["/x.wav"]],["b",[]],["a",["/1.wav","/2.wav"]]])"));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->size(), 3U);
    EXPECT_EQ((*good)[2].second, (std::vector<std::string> { "/1.wav", "/2.wav" }));
    // Rejected: an object, a pair without a list, a string in place of the list, a numeric id, and
    // a numeric path.
    for (const char* bad :
        { R"({"a":1})", R"([["a"]])", R"([["a","/x.wav"]])", R"([[1,[]]])", R"([["a",[1]]])" })
        EXPECT_FALSE(decode_track_requests(brx::Json::parse(bad))) << bad;
}

TEST(AudioBridge, CommandsTheStalledOutputCannotTakeAreRejectedAndLeaveNothingHalfApplied)
{
    Bridge b;
    // The WAV holds float samples, so the played output can be compared with the signal exactly.
    const auto signal = test_signal(2, 48000, 2.0, 6);
    const auto a = (b.dir / "a.wav").string();
    write_sound(a, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, signal);
    const auto other = b.wav("other.wav");
    ASSERT_TRUE(audio_load_tracks(*b.state, { { "a", { a } } }, b.report));
    Mixer& mixer = *(*b.state->engine.lock())->mixer();
    render_block(mixer, 256);

    // The output stalls while output-volume changes fill the command queue to its last place. The
    // first command that finds no room gives up at once here; after it no command may wait.
    mixer.set_command_wait(std::chrono::milliseconds(0));
    std::size_t taken = 0;
    while (audio_set_output_volume(*b.state, 1.0, b.report))
        ASSERT_LE(++taken, Mixer::kQueueSize);
    EXPECT_EQ(taken, Mixer::kQueueSize);
    // An hour's wait means any command that waited for room would keep returns_without_waiting
    // from passing.
    mixer.set_command_wait(std::chrono::hours(1));
    // Rendering a block lets the output drain the command queue.
    const auto resume_output = [&] { render_block(mixer, 256); };

    const std::string lost = kOutputNotResponding;
    const std::vector<std::pair<const char*, std::function<brx::Result<brx::Json>()>>> commands = {
        { "seek", [&] { return audio_seek(*b.state, 1.5, b.report); } },
        { "play", [&] { return audio_play(*b.state, b.report); } },
        { "pause", [&] { return audio_pause(*b.state, b.report); } },
        { "track volume", [&] { return audio_set_track_volume(*b.state, "a", 0.0, b.report); } },
        { "output volume", [&] { return audio_set_output_volume(*b.state, 0.0, b.report); } },
    };
    for (const auto& [name, command] : commands) {
        SCOPED_TRACE(name);
        brx::Result<brx::Json> answer = brx::Json(nullptr);
        EXPECT_TRUE(returns_without_waiting([&] { answer = command(); }, resume_output));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), lost);
    }
    // Only play keeps its failure in the status; the track stayed loaded and paused.
    EXPECT_EQ(b.cached().message, "error: " + lost);
    EXPECT_EQ(b.cached().loaded_track_ids, std::vector<std::string> { "a" });
    // The output volume stays at 1.0 because the change to 0.0 was rejected.
    EXPECT_EQ((*b.state->engine.lock())->output_volume(), 1.0);
    ASSERT_EQ(b.reports.size(), 1U);
    EXPECT_EQ(b.reports[0].action, "play");

    // Once the output runs again, nothing of the rejected commands shows: the track plays from
    // its start (the seek reached neither the output nor the streamer) at full volume.
    resume_output();
    ASSERT_TRUE(audio_play(*b.state, b.report));
    // 4800 stereo frames equal the signal from its start, so the seek to 1.5 s was never applied
    // and the volume is still 1.0.
    const auto played = render_advancing(mixer, 4800);
    ASSERT_EQ(played.size(), 2U * 4800);
    EXPECT_TRUE(std::equal(played.begin(), played.end(), signal.begin()));
    EXPECT_EQ(audio_get_status(*b.state)["phase"], "playing");

    // A load whose tracks the output cannot take counts none of them and keeps no sound.
    mixer.set_command_wait(std::chrono::milliseconds(0));
    // The queue is filled again, exactly as before.
    while (audio_set_output_volume(*b.state, 1.0, b.report)) { }
    mixer.set_command_wait(std::chrono::hours(1));
    brx::Result<brx::Json> load = brx::Json(nullptr);
    EXPECT_TRUE(returns_without_waiting(
        [&] {
            load = audio_load_tracks(*b.state, { { "a", { a } }, { "b", { other } } }, b.report);
        },
        resume_output));
    ASSERT_FALSE(load);
    // Both tracks fail, and their errors are joined with ", " in request order.
    EXPECT_EQ(
        load.error(), "failed to start track a: " + lost + ", failed to start track b: " + lost);
    EXPECT_EQ(b.reports.back().action, "load_tracks");
    EXPECT_TRUE(b.cached().loaded_track_ids.empty());
    EXPECT_EQ(b.cached().phase, "error");
    // No voice is left playing from the rejected load.
    EXPECT_EQ(mixer.live_voice_count(), 0U);

    resume_output();
    // Once the output drains, the same two tracks load normally.
    ASSERT_TRUE(audio_load_tracks(*b.state, { { "a", { a } }, { "b", { other } } }, b.report));
    EXPECT_EQ(b.cached().message, "ready with 2 track(s)");
}
