/*
 * Checks the jam audio engine end to end by rendering its mixer by hand through a ManualBackend,
 * so every output sample can be compared exactly with signals the tests write to temporary sound
 * files. Each test builds a Jam fixture, writes its stems, loads them as tracks and then drives
 * transport, volume, device and status calls while rendering blocks in between. Most transport
 * tests pair tracks with their negations, so any drift between tracks shows up as nonzero output.
 * Further tests cover the gain law, the status and log text, the output-device fallbacks, damaged
 * and thread-starved streams, and the mixer's voice removal.
 */
#include "audio/jam_audio_engine.h"
#include "audio_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <sndfile.h>
#include <thread>

using namespace brx::audio;
using namespace brx::audio::test;

namespace {

// Output rate for the backend, the written files and every seconds-to-frames conversion below; 1
// second is 48000 frames, so 0.01 s is 480 frames.
constexpr int kRate = 48000;

// Takes the vector by value and flips the sign of every sample, so the caller's signal stays
// untouched and the result can cancel it exactly in a mix.
std::vector<float> negated(std::vector<float> v)
{
    for (auto& x : v)
        x = -x;
    return v;
}

bool all_zero(const std::vector<float>& v)
{
    // Exact comparison with zero: cancelling tracks must produce true zeros, not merely small
    // values.
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0F; });
}

// Largest absolute sample as a double, used in failure messages and to check full-scale clipping.
double peak(const std::vector<float>& v)
{
    double p = 0;
    for (float x : v)
        p = std::max(p, static_cast<double>(std::fabs(x)));
    return p;
}

// A sound of constant level that never ends.
class ConstantSource final : public SoundSource {
public:
    // Fills every channel of every requested frame with 0.25 and always reports the full count, so
    // a voice built on it never ends and its peak is exactly 0.25.
    std::size_t read(float* out, std::size_t frames) override
    {
        std::fill(out, out + frames * kOutputChannels, 0.25F);
        return frames;
    }
    // Seeking is a no-op because every position holds the same level.
    void seek(std::uint64_t) override { }
    std::uint32_t source_sample_rate() const override { return kRate; }
};

// Fixture shared by the engine tests: a temporary folder, a scripted backend at 48 kHz and a
// 3-second stereo signal at that rate.
struct Jam {
    brx::test::TempDir dir { "brx-jam" };
    std::shared_ptr<ManualBackend> backend = std::make_shared<ManualBackend>(kRate);
    std::vector<float> signal = test_signal(2, kRate, 3.0, 1);

    // Writes interleaved stereo frames as a file under the temporary folder and returns its path
    // as text; the format and rate default to 32-bit float WAV at 48 kHz.
    std::string write(const std::string& name, const std::vector<float>& frames,
        int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT, int rate = kRate)
    {
        const auto path = dir / name;
        write_sound(path, format, 2, rate, frames);
        return path.string();
    }

    // Each call makes a new engine on the same backend with no preferred device, so scripted
    // devices and failures set on the backend apply to it.
    JamAudioEngine engine() { return JamAudioEngine::new_with_device(std::nullopt, backend); }
};

} // namespace

TEST(JamAudioEngine, PhaseInvertedTracksCancelExactlyThroughEveryTransportOperation)
{
    Jam jam;
    // Pair one: float WAVs at the output's rate. Pair two: a 44.1 kHz recording stored as two WAV
    // pieces against its negation in one file, so chaining and rate conversion are in the path.
    const auto low = test_signal(2, 44100, 3.0, 2);
    // 2 * 50000 floats is 50000 stereo frames, about 1.13 s at 44.1 kHz, so the chained recording
    // changes pieces mid-stream and inside the transport steps below.
    std::vector<float> low_first(low.begin(), low.begin() + 2 * 50000);
    std::vector<float> low_rest(low.begin() + 2 * 50000, low.end());
    std::vector<TrackRequest> tracks = {
        { "a", { jam.write("a.wav", jam.signal) } },
        { "a-inverted", { jam.write("a-inv.wav", negated(jam.signal)) } },
        { "b",
            { jam.write("b1.wav", low_first, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100),
                jam.write("b2.wav", low_rest, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100) } },
        { "b-inverted",
            { jam.write("b-inv.wav", negated(low), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100) } },
    };
    auto engine = jam.engine();
    // On failure the engine's stored error is printed.
    ASSERT_TRUE(engine.load_tracks(tracks).has_value()) << *engine.error();
    Mixer& mixer = *engine.mixer();

    struct Step {
        const char* name;
        std::function<void()> action;
        std::size_t frames;
    };
    // Each step runs its action and then renders its frame count; after every step the mix must be
    // exactly zero, so each inverted pair must stay at the same frame through the operation.
    const std::vector<Step> steps = {
        { "play", [&] { ASSERT_TRUE(engine.play()); }, 4000 },
        { "seek while playing", [&] { engine.seek(1.2345); }, 3000 },
        { "pause", [&] { engine.pause(); }, 700 },
        { "seek while paused", [&] { engine.seek(0.5); }, 900 },
        { "resume", [&] { ASSERT_TRUE(engine.play()); }, 5000 },
        { "seek backwards", [&] { engine.seek(0.01); }, 2000 },
        { "pause and resume in one block",
            [&] {
                engine.pause();
                ASSERT_TRUE(engine.play());
            },
            1500 },
        { "seek near the end", [&] { engine.seek(2.99); }, 2000 },
        { "seek past the end", [&] { engine.seek(10.0); }, 600 },
        { "back to the start",
            [&] {
                engine.seek(0.0);
                ASSERT_TRUE(engine.play());
            },
            3000 },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        // Output is interleaved stereo, so it holds two floats per rendered frame.
        auto out = render_advancing(mixer, step.frames, 333);
        ASSERT_TRUE(all_zero(out)) << "peak " << peak(out);
    }
    // The silence above is not vacuous: with the inverted tracks muted, the output is track a plus
    // track b, starting exactly at the sought frame.
    engine.set_track_volume("a-inverted", 0.0);
    // Only track a is left audible, so the output can be compared sample for sample with the
    // signal.
    engine.set_track_volume("b-inverted", 0.0);
    engine.set_track_volume("b", 0.0);
    engine.seek(1.0);
    auto out = render_advancing(mixer, 1000, 250);
    ASSERT_EQ(out.size(), 2000U);
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], jam.signal[2 * kRate + i]) << i;
    const auto status = engine.status();
    // 1000 frames after the seek: 1.0 + 1000 / 48000 s.
    EXPECT_NEAR(status.current_time_seconds, 1.0 + 1000.0 / kRate, 1e-9);
    EXPECT_EQ(status.phase, "playing");
}

TEST(JamAudioEngine, ShortAndLongStemsKeepOneTimelineThroughEndSeekPauseAndPlay)
{
    Jam jam;
    // A 0.5 s stem, a 3 s stem and the negation of their sum: the three cancel to exactly zero only
    // while both stems sit at the same frame, including after the short one has ended.
    const auto short_signal = test_signal(2, kRate, 0.5, 4);
    // Past the short stem's 0.5 s the sum is just the long stem, so the cancelling file stays
    // valid after the short stem runs out.
    std::vector<float> sum_inverted(jam.signal.size());
    for (std::size_t i = 0; i < sum_inverted.size(); ++i)
        sum_inverted[i] = -((i < short_signal.size() ? short_signal[i] : 0.0F) + jam.signal[i]);
    auto engine = jam.engine();
    ASSERT_TRUE(engine.load_tracks({ { "short", { jam.write("short.wav", short_signal) } },
        { "long", { jam.write("long.wav", jam.signal) } },
        { "sum-inverted", { jam.write("sum-inv.wav", sum_inverted) } } }));
    Mixer& mixer = *engine.mixer();

    struct Step {
        const char* name;
        std::function<void()> action;
        std::size_t frames;
        double position;
        const char* phase;
    };
    // Worked positions: play 48000 frames gives 1.0 s; seek 0.1 plus 14880 frames (0.31 s) gives
    // 0.41; a paused step keeps 0.41; 4800 frames add 0.1; seek 2.99 plus 0.1 s stops at the 3.0 s
    // end with the phase back to ready.
    const std::vector<Step> steps = {
        { "play through the short stem's end", [&] { ASSERT_TRUE(engine.play()); }, 48000, 1.0,
            "playing" },
        { "seek back into both", [&] { engine.seek(0.1); }, 14880, 0.41, "playing" },
        { "pause", [&] { engine.pause(); }, 700, 0.41, "ready" },
        { "play", [&] { ASSERT_TRUE(engine.play()); }, 4800, 0.51, "playing" },
        { "seek before the short end, play across it", [&] { engine.seek(0.45); }, 9600, 0.65,
            "playing" },
        { "pause, seek while paused, play",
            [&] {
                engine.pause();
                engine.seek(0.2);
                ASSERT_TRUE(engine.play());
            },
            4800, 0.3, "playing" },
        { "seek past the short end only", [&] { engine.seek(1.5); }, 2400, 1.55, "playing" },
        { "seek back into the short stem", [&] { engine.seek(0.3); }, 2400, 0.35, "playing" },
        { "both end: the timeline stops at the long end", [&] { engine.seek(2.99); }, 4800, 3.0,
            "ready" },
        { "play at the end ends again at once", [&] { ASSERT_TRUE(engine.play()); }, 1000, 3.0,
            "ready" },
        { "back to the start",
            [&] {
                engine.seek(0.0);
                ASSERT_TRUE(engine.play());
            },
            3000, 3000.0 / kRate, "playing" },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        auto out = render_advancing(mixer, step.frames, 333);
        ASSERT_TRUE(all_zero(out)) << "peak " << peak(out);
        // One more block lets a timeline that has just reached its end pause.
        render_block(mixer, 0);
        const auto status = engine.status();
        EXPECT_NEAR(status.current_time_seconds, step.position, 1e-9);
        EXPECT_EQ(status.phase, step.phase);
    }

    // Not vacuous: without the negated sum the output is both stems at the same frame, across the
    // short stem's end.
    engine.set_track_volume("sum-inverted", 0.0);
    engine.seek(0.45);
    auto out = render_advancing(mixer, 4800, 250);
    // 0.45 s is frame 21600, float index 43200 into both interleaved signals.
    const std::size_t from = static_cast<std::size_t>(std::lround(0.45 * kRate)) * 2;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Once the index passes the short signal's size, only the long stem contributes.
        const float expected = (from + i < short_signal.size() ? short_signal[from + i] : 0.0F)
            + jam.signal[from + i];
        ASSERT_EQ(out[i], expected) << i;
    }
}

TEST(JamAudioEngine, LaterPiecesWithCoverArtOfAnySizePlaySampleExact)
{
    Jam jam;
    // One recording in three pieces; the second carries two mebibytes of cover art (odd-sized, so
    // a pad byte follows it), the third 64 MiB of metadata, both between "fmt " and the samples.
    const auto at = [&](double seconds) {
        // Iterator to the interleaved sample at the given time: 1.0 s is float index 96000.
        return jam.signal.begin() + static_cast<std::ptrdiff_t>(2 * seconds * kRate);
    };
    const auto first = jam.write("first.wav", std::vector<float>(at(0.0), at(1.0)));
    const auto art = jam.write("art.wav", std::vector<float>(at(1.0), at(2.0)));
    // (2U << 20) + 1 bytes is an odd chunk size, 2 MiB plus one.
    insert_chunk_before_data(art, "id3 ", (2U << 20) + 1, ChunkBody::Written);
    const auto tags = jam.write("tags.wav", std::vector<float>(at(2.0), at(3.0)));
    // 64U << 20 bytes is 64 MiB.
    insert_chunk_before_data(tags, "LIST", 64U << 20, ChunkBody::Sparse);

    auto engine = jam.engine();
    auto loaded = engine.load_tracks({ { "stem", { first, art, tags } } });
    ASSERT_TRUE(loaded) << loaded.error();
    Mixer& mixer = *engine.mixer();
    ASSERT_TRUE(engine.play());
    // All three seconds across the three pieces must match the unsplit signal exactly.
    auto out = render_advancing(mixer, 3 * kRate, 4096);
    ASSERT_EQ(out.size(), jam.signal.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], jam.signal[i]) << i;
    // A seek lands inside a later piece at its exact frame.
    engine.seek(2.5);
    ASSERT_TRUE(engine.play());
    // A quarter second, 12000 frames, from the 2.5 s seek, inside the third piece.
    out = render_advancing(mixer, kRate / 4, 1000);
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], *(at(2.5) + static_cast<std::ptrdiff_t>(i))) << i;
}

TEST(JamAudioEngine, GainLawMapsVolumesToLevelsAndFactors)
{
    const double eps = std::numeric_limits<double>::epsilon();
    struct Case {
        const char* name;
        double volume;
        double level;
        float factor;
    };
    // Table of volume inputs with the expected level in dB and linear factor; levels of -60 dB and
    // below give a zero factor, while -59.99 dB still follows the 10^(dB/20) law.
    const std::vector<Case> cases = {
        { "unity", 1.0, 0.0, 1.0F },
        { "just within epsilon below", 1.0 - eps / 2, 0.0, 1.0F },
        { "epsilon above", 1.0 + eps, static_cast<float>(20.0 * std::log10(1.0 + eps)), 1.0F },
        { "epsilon below", 1.0 - eps, static_cast<float>(20.0 * std::log10(1.0 - eps)), 1.0F },
        { "0.001 is -60 dB", 0.001, -60.0, 0.0F },
        { "0.0001 is -80 dB", 0.0001, -80.0, 0.0F },
        { "negative", -1.0, -60.0, 0.0F },
        { "zero", 0.0, -60.0, 0.0F },
        { "double", 2.0, static_cast<float>(20.0 * std::log10(2.0)), 2.0F },
        { "half", 0.5, static_cast<float>(20.0 * std::log10(0.5)), 0.5F },
        { "huge", 1e300, 6000.0, kMaxGainFactor },
        { "infinite", std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::infinity(), kMaxGainFactor },
        { "not a number", std::nan(""), -60.0, 0.0F },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double level = volume_to_level_db(c.volume);
        EXPECT_EQ(level, c.level);
        // The tolerance scales with the factor, so cases expecting a zero factor require exactly
        // zero.
        EXPECT_NEAR(level_to_factor(level), c.factor, c.factor * 1e-6);
    }
    EXPECT_EQ(level_to_factor(std::nan("")), 0.0F);
    EXPECT_NEAR(level_to_factor(-59.99), std::pow(10.0, -59.99 / 20.0), 1e-9);
}

TEST(JamAudioEngine, LevelsScaleTheMixAndNeverSendNonFiniteSamples)
{
    Jam jam;
    auto engine = jam.engine();
    ASSERT_TRUE(engine.load_tracks({ { "a", { jam.write("a.wav", jam.signal) } },
        { "b", { jam.write("b.wav", jam.signal) } } }));
    ASSERT_TRUE(engine.play());
    Mixer& mixer = *engine.mixer();
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void(const std::vector<float>&, std::size_t first_frame)> check;
    };
    // Both tracks play the same signal, so the expected mix is twice the signal times the factor,
    // clamped to full scale.
    const auto expect_scaled = [&](double factor) {
        return [&jam, factor](const std::vector<float>& out, std::size_t first) {
            for (std::size_t i = 0; i < out.size(); ++i) {
                // Index 2 * first + i turns the start frame into the interleaved float index.
                const double want = std::clamp(2.0 * jam.signal[2 * first + i] * factor, -1.0, 1.0);
                ASSERT_NEAR(out[i], want, 1e-6) << i;
            }
        };
    };
    const std::vector<Case> cases = {
        { "unity", [] {}, expect_scaled(1.0) },
        { "output at -60 dB is silence", [&] { engine.set_output_volume(0.001); },
            expect_scaled(0.0) },
        { "output below zero stores zero", [&] { engine.set_output_volume(-1.0); },
            expect_scaled(0.0) },
        { "output half", [&] { engine.set_output_volume(0.5); }, expect_scaled(0.5) },
        { "track muted",
            [&] {
                engine.set_output_volume(1.0);
                // 0.0001 is -80 dB, a zero factor, so only track a is heard: half of the two-track
                // mix.
                engine.set_track_volume("b", 0.0001);
            },
            expect_scaled(0.5) },
        { "unknown track ignored", [&] { engine.set_track_volume("zzz", 0.0); },
            expect_scaled(0.5) },
        { "huge levels clip to full scale",
            [&] {
                engine.set_track_volume("b", 1e300);
                // Track and output levels far above unity must still yield finite samples within
                // [-1, 1].
                engine.set_output_volume(std::numeric_limits<double>::max());
            },
            [](const std::vector<float>& out, std::size_t) {
                for (float x : out)
                    ASSERT_TRUE(std::isfinite(x) && x >= -1.0F && x <= 1.0F);
                EXPECT_EQ(peak(out), 1.0);
            } },
        { "not a number is silence", [&] { engine.set_output_volume(std::nan("")); },
            expect_scaled(0.0) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        const auto first
            = static_cast<std::size_t>(std::llround(engine.status().current_time_seconds * kRate));
        c.check(render_advancing(mixer, 800, 400), first);
    }
    // The final case set the output volume to not-a-number, which is expected to be stored as
    // zero.
    EXPECT_EQ(engine.output_volume(), 0.0);
}

TEST(JamAudioEngine, StatusFollowsLoadPlayPauseAndFailures)
{
    Jam jam;
    auto engine = jam.engine();
    const auto good = jam.write("good.wav", jam.signal);
    const auto other = jam.write("other.wav", test_signal(2, kRate, 1.0, 3));
    const auto missing = (jam.dir / "missing.wav").string();
    // Before any load the status serialises to this exact compact JSON.
    const std::string brx_json = brx::to_json_compact(engine.status().to_json());
    EXPECT_EQ(brx_json,
        R"({"ready":false,"playing":false,"phase":"idle","currentTimeSeconds":0.0,"requestedTrackIds":[],)"
        R"("loadingTrackIds":[],"loadedTrackIds":[],"usingMp3Fallback":false,"message":"idle","errorMessage":null})");

    auto failed_play = engine.play();
    ASSERT_FALSE(failed_play);
    // Playing with nothing loaded fails and moves the phase to error.
    EXPECT_EQ(failed_play.error(), "No native audio tracks are loaded");
    EXPECT_EQ(engine.status().phase, "error");
    EXPECT_EQ(engine.status().message, "error: No native audio tracks are loaded");

    // Three tracks, the middle one missing; an empty track; an id given twice keeps the later file.
    auto load = engine.load_tracks({ { "drums", { other } }, { "bass", { missing } },
        { "keys", { other } }, { "empty", {} }, { "drums", { good } } });
    ASSERT_FALSE(load);
    // Only the missing file fails: the error names track bass and holds no comma-separated second
    // failure.
    EXPECT_TRUE(load.error().starts_with("failed to load track bass: ")) << load.error();
    EXPECT_EQ(load.error().find(','), std::string::npos);
    auto status = engine.status();
    EXPECT_EQ(status.phase, "error");
    EXPECT_FALSE(status.ready);
    // The repeated id drums counts once among the loaded ids, while the requested ids keep every
    // entry in order, duplicates included.
    EXPECT_EQ(status.loaded_track_ids, (std::vector<std::string> { "drums", "keys" }));
    EXPECT_EQ(status.requested_track_ids,
        (std::vector<std::string> { "drums", "bass", "keys", "empty", "drums" }));
    EXPECT_TRUE(status.loading_track_ids.empty());
    EXPECT_EQ(status.error_message, load.error());
    // The earlier "drums" sound is gone from the mixer, not left paused in it.
    render_block(*engine.mixer(), 64);
    // After one rendered block and a collection, only the two loaded voices remain; the earlier
    // drums voice replaced by the later file is counted out.
    engine.mixer()->collect_garbage();
    EXPECT_EQ(engine.mixer()->live_voice_count(), 2U);

    ASSERT_TRUE(engine.play());
    EXPECT_FALSE(engine.status().error_message);
    render_advancing(*engine.mixer(), 480);
    status = engine.status();
    EXPECT_EQ(status.phase, "playing");
    EXPECT_EQ(status.message, "playing 2 track(s)");
    EXPECT_TRUE(status.ready && status.playing);
    // 480 frames at 48 kHz is 0.01 s.
    EXPECT_DOUBLE_EQ(status.current_time_seconds, 0.01);

    engine.pause();
    render_block(*engine.mixer(), 64);
    status = engine.status();
    EXPECT_EQ(status.phase, "ready");
    EXPECT_EQ(status.message, "ready with 2 track(s)");

    // "keys" is one second long: past its end it plays silence while "drums" plays on, and the
    // status reports the shared position.
    engine.seek(0.99);
    ASSERT_TRUE(engine.play());
    render_advancing(*engine.mixer(), 4800);
    status = engine.status();
    EXPECT_TRUE(status.playing);
    // 0.99 s plus 4800 frames (0.1 s) is 1.09 s, past the one-second keys track.
    EXPECT_DOUBLE_EQ(status.current_time_seconds, 1.09);

    // Seeking below zero seeks to zero.
    engine.seek(-5.0);
    render_advancing(*engine.mixer(), 1);
    // After the negative seek is clamped to zero, one rendered frame gives 1 / 48000 s.
    EXPECT_NEAR(engine.status().current_time_seconds, 1.0 / kRate, 1e-12);

    // Loading only an empty track succeeds and leaves the engine idle with no loaded ids.
    ASSERT_TRUE(engine.load_tracks({ { "only-empty", {} } }));
    status = engine.status();
    EXPECT_EQ(status.phase, "idle");
    EXPECT_EQ(status.requested_track_ids, (std::vector<std::string> { "only-empty" }));
    EXPECT_TRUE(status.loaded_track_ids.empty());

    // Files that are not audio, chained pieces that are not WAV.
    auto bad = engine.load_tracks({ { "text", { jam.dir.write("note.txt", "hello").string() } },
        { "pieces", { good, jam.dir.write("x.txt", "hello").string() } } });
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("failed to load track text: ")) << bad.error();
    // Both failures appear in one error, the second joined to the first by ", ".
    EXPECT_NE(bad.error().find(", failed to stitch track pieces: Invalid WAV header in "
                  + (jam.dir / "x.txt").string()),
        std::string::npos)
        << bad.error();
}

TEST(JamAudioEngine, WritesTheAudioLog)
{
    Jam jam;
    auto engine = jam.engine();
    const auto good = jam.write("log \"quoted\".wav", jam.signal);
    // The log may already hold lines, so only those written after this count are checked.
    const auto before = audio_log_lines().size();
    ASSERT_TRUE(engine.load_tracks({ { "t1", { good } }, { "t2", {} } }));
    engine.seek(-5);
    engine.seek(12.5);
    engine.pause();
    const auto lines = audio_log_lines();
    // Seven lines are expected: start, path, skip, ready, two seeks and the pause.
    ASSERT_GE(lines.size(), before + 7);
    std::vector<std::string> messages;
    for (auto i = before; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i][0], '[');
        ASSERT_EQ(lines[i][24], ']'); // "[2024-05-17 09:03:41.207] "
        // Characters from column 26 on follow the bracketed timestamp and its space.
        messages.push_back(lines[i].substr(26));
    }
    // The requested list logs each track as id, piece count and its JSON path list; the quotes in
    // the file name end up escaped twice.
    EXPECT_EQ(messages[0],
        "[audio_engine] load_tracks_start requested_tracks=[\"t1:1:[\\\"" + jam.dir.path().string()
            + "/log \\\\\\\"quoted\\\\\\\".wav\\\"]\", \"t2:0:[]\"]");
    EXPECT_EQ(
        messages[1], "[audio_engine] load_tracks_path track_id=t1 path=" + good + " exists=true");
    EXPECT_EQ(messages[2], "[audio_engine] load_tracks_skip_empty track_id=t2");
    EXPECT_EQ(messages[3], "[audio_engine] load_tracks_ready loaded_track_ids=[\"t1\"]");
    // The logged position is the clamped one: seek(-5) logs 0.
    EXPECT_EQ(messages[4], "[audio_engine] seek position_seconds=0");
    EXPECT_EQ(messages[5], "[audio_engine] seek position_seconds=12.5");
    EXPECT_EQ(messages[6], "[audio_engine] pause");
    EXPECT_EQ(audio_log_position(3.0), "3");
    EXPECT_EQ(audio_log_position(0.1), "0.1");
    // Positions are logged in plain decimal without exponent notation, even for 1e21.
    EXPECT_EQ(audio_log_position(1e21), "1000000000000000000000");
    EXPECT_EQ(audio_log_optional_name(std::nullopt), "None");
    EXPECT_EQ(audio_log_optional_name("A \"B\""), "Some(\"A \\\"B\\\"\")");
}

TEST(JamAudioEngine, OutputDevicesFallBackAndReinitialise)
{
    Jam jam;
    // Two scripted devices with Speakers as the default, so fallbacks land on Speakers.
    jam.backend->scripted.devices_list
        = { { "Speakers", true, std::nullopt }, { "Interface", true, std::nullopt } };
    jam.backend->scripted.default_index = 0;

    {
        SCOPED_TRACE("no output at all");
        auto backend = std::make_shared<ManualBackend>();
        // With the default output failing and no preferred device, the engine is built without an
        // audio manager.
        backend->default_fails = true;
        auto engine = JamAudioEngine::new_with_device(std::nullopt, backend);
        EXPECT_FALSE(engine.has_manager());
        EXPECT_EQ(engine.status().phase, "idle");
        auto load = engine.load_tracks({ { "a", { "/nonexistent.wav" } } });
        ASSERT_FALSE(load);
        EXPECT_EQ(load.error(), "Audio manager not initialized");
        // The refused load records no requested tracks.
        EXPECT_EQ(engine.status().requested_track_ids.size(), 0U);
    }
    {
        SCOPED_TRACE("preferred device exists but cannot be opened");
        jam.backend->failing_devices = { "Interface" };
        auto engine = JamAudioEngine::new_with_device("  Interface ", jam.backend);
        EXPECT_TRUE(engine.has_manager());
        const auto selection = engine.output_device_selection();
        // The preferred name is stored with its surrounding blanks trimmed.
        EXPECT_EQ(selection.preferred_device_name, "Interface");
        EXPECT_EQ(selection.active_device_name, "Speakers");
        EXPECT_EQ(selection.fallback_message,
            "Could not open preferred output device. Using system default (Speakers).");
        jam.backend->failing_devices.clear();
    }
    {
        SCOPED_TRACE("reinit while playing stops everything");
        auto engine = JamAudioEngine::new_with_device("Gone", jam.backend);
        EXPECT_EQ(engine.output_device_selection().fallback_message,
            "Preferred output device \"Gone\" is unavailable. Using system default (Speakers).");
        ASSERT_TRUE(engine.load_tracks({ { "a", { jam.write("a.wav", jam.signal) } } }));
        ASSERT_TRUE(engine.play());
        render_advancing(*engine.mixer(), 100);
        // Switching devices stops playback and drops the loaded tracks, returning to idle.
        ASSERT_TRUE(engine.reinit_with_device(" Interface "));
        const auto status = engine.status();
        EXPECT_EQ(status.phase, "idle");
        EXPECT_TRUE(status.requested_track_ids.empty());
        EXPECT_FALSE(status.playing);
        EXPECT_EQ(engine.output_device_selection(),
            (AudioOutputDeviceSelection { "Interface", "Interface", false, std::nullopt }));
        // The last open request names "1", Interface's position in the scripted list.
        EXPECT_EQ(jam.backend->opened.back(), std::optional<std::string>("1"));

        SCOPED_TRACE("a failed reinit keeps describing the output still in use");
        jam.backend->failing_devices = { "Speakers" };
        jam.backend->default_fails = true;
        // Both Speakers and the default now fail, so the switch cannot open anything.
        auto failed = engine.reinit_with_device("Speakers");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "Audio manager not initialized");
        // The engine keeps the manager it had, and the selection still describes Interface.
        EXPECT_TRUE(engine.has_manager());
        EXPECT_EQ(engine.status().phase, "error");
        EXPECT_EQ(engine.output_device_selection(),
            (AudioOutputDeviceSelection { "Interface", "Interface", false, std::nullopt }));
        // Later loads use the output that stayed.
        ASSERT_TRUE(engine.load_tracks({ { "a", { jam.write("a2.wav", jam.signal) } } }));
        jam.backend->failing_devices.clear();
        jam.backend->default_fails = false;
    }
}

TEST(JamAudioEngine, ReinitOnADriverWithOneOutputAtATimeSwitchesOrKeepsTheOutput)
{
    Jam jam;
    jam.backend->scripted.devices_list
        = { { "Speakers", true, std::nullopt }, { "Interface", true, std::nullopt } };
    jam.backend->scripted.default_index = 0;
    // The scripted driver allows only one open output at a time, so opening the new device first
    // is refused.
    jam.backend->one_output_at_a_time = true;
    auto engine = jam.engine();
    const auto a = jam.write("a.wav", jam.signal);
    ASSERT_TRUE(engine.load_tracks({ { "a", { a } } }));
    ASSERT_TRUE(engine.play());
    render_advancing(*engine.mixer(), 100);

    // The driver refuses the new output while the old one is open: the old one is closed and the
    // new one opened in its place.
    ASSERT_TRUE(engine.reinit_with_device("Interface"));
    // Exactly one output stays open after the switch.
    EXPECT_EQ(jam.backend->open_outputs(), 1U);
    EXPECT_EQ(jam.backend->opened.back(), std::optional<std::string>("1"));
    EXPECT_EQ(engine.output_device_selection(),
        (AudioOutputDeviceSelection { "Interface", "Interface", false, std::nullopt }));
    EXPECT_EQ(engine.status().phase, "idle");
    ASSERT_TRUE(engine.load_tracks({ { "a", { a } } }));
    ASSERT_TRUE(engine.play());
    // Playback on the new output starts at the first frame of the signal.
    EXPECT_EQ(render_advancing(*engine.mixer(), 480),
        std::vector<float>(jam.signal.begin(), jam.signal.begin() + 2 * 480));

    // A new output that cannot be opened even alone: the previous device is opened again, so the
    // engine keeps an output on it and later loads play there.
    jam.backend->failing_devices = { "Speakers" };
    jam.backend->default_fails = true;
    // Speakers and the default both fail here, so the previous device must be reopened.
    auto failed = engine.reinit_with_device("Speakers");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Audio manager not initialized");
    ASSERT_TRUE(engine.has_manager());
    // The reopened Interface is again the only open output.
    EXPECT_EQ(jam.backend->open_outputs(), 1U);
    EXPECT_EQ(jam.backend->opened.back(), std::optional<std::string>("1"));
    EXPECT_EQ(engine.output_device_selection(),
        (AudioOutputDeviceSelection { "Interface", "Interface", false, std::nullopt }));
    ASSERT_TRUE(engine.load_tracks({ { "a", { a } } }));
    ASSERT_TRUE(engine.play());
    EXPECT_EQ(render_advancing(*engine.mixer(), 480),
        std::vector<float>(jam.signal.begin(), jam.signal.begin() + 2 * 480));
}

TEST(JamAudioEngine, AStemDamagedMidStreamPlaysAgainFromASeekBeforeTheDamage)
{
    Jam jam;
    // A 16-bit FLAC copy; its decoded samples serve as the reference since 16-bit storage does not
    // keep the float signal exactly.
    const auto clean = jam.write("clean.flac", jam.signal, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    const auto expected = read_sound(clean);
    // Garbage over the middle of the stream: decoding stops there.
    std::string bytes;
    {
        std::ifstream in(clean, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Overwrites 4096 bytes starting at the middle of the file with a varying byte pattern.
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4096; ++i)
        bytes[i] = static_cast<char>(i * 131 % 251);
    const auto damaged = (jam.dir / "damaged.flac").string();
    write_bytes(damaged, bytes);

    auto engine = jam.engine();
    Mixer& mixer = *engine.mixer();
    ASSERT_TRUE(engine.load_tracks({ { "d", { damaged } } }));
    // Three rounds show that reaching the damage does not leave the track unplayable: each round
    // plays to the damage and then again from an earlier seek.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(engine.play());
        // Plays up to the damage, where the timeline ends and the sound pauses by itself.
        render_block(mixer, 64);
        // The loop polls until the sound pauses by itself, sleeping briefly between blocks.
        while (engine.status().playing) {
            render_block(mixer, 4096);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double ended_at = engine.status().current_time_seconds;
        // The damage sits mid-file, so playback is expected to stop well after 0.5 s and before
        // the 3 s end.
        EXPECT_GT(ended_at, 0.5);
        EXPECT_LT(ended_at, 2.9);
        // A seek before the damage plays the same samples as the undamaged file.
        const std::uint64_t from = round == 0 ? 0 : 12000 * static_cast<std::uint64_t>(round);
        ASSERT_TRUE(engine.seek(static_cast<double>(from) / kRate));
        ASSERT_TRUE(engine.play());
        const auto played = render_advancing(mixer, 4800);
        ASSERT_TRUE(std::equal(played.begin(), played.end(),
            expected.begin() + static_cast<std::ptrdiff_t>(2 * from)));
        ASSERT_TRUE(engine.pause());
        render_block(mixer, 64);
    }
}

// Runs in the death test's child, whose address space is capped while the tracks load.
[[noreturn]] void load_without_room_for_threads()
{
    // The child reports through these checks and exits via end(); the death test below expects
    // exit code 0.
    brx::test::ChildChecks checks;
    Jam jam;
    auto engine = jam.engine();
    const std::vector<TrackRequest> tracks { { "drums", { jam.write("drums.wav", jam.signal) } } };
    {
        brx::test::NoRoomForNewThreads limit;
        checks.check(limit.active(), "the address space is capped");
        // The capped address space leaves no room for the track's streaming thread.
        auto load = engine.load_tracks(tracks);
        checks.check(!load
                && load.error().starts_with("failed to start track drums: no thread could be "
                                            "started to stream the sound ("),
            load ? std::string("loaded") : load.error());
        checks.check(engine.status().loaded_track_ids.empty(), "no track counts as loaded");
    }
    // Outside the limit's scope the same load succeeds, so the failed attempt left the engine
    // usable.
    auto again = engine.load_tracks(tracks);
    checks.check(again.has_value(), again ? std::string("loaded") : again.error());
    checks.check(engine.status().loaded_track_ids == std::vector<std::string> { "drums" },
        "the track loads once threads can be started");
    checks.end();
}

// A sound streams on a thread of its own. When none can be started (the system's limits reached,
// in a child process of its own whose address space is capped), the track fails to start with the
// reason and the engine goes on: nothing escapes into the command, no lock is left poisoned.
TEST(JamAudioEngineDeathTest, ATrackWhoseStreamerCannotStartFailsWithTheReason)
{
    // The threadsafe style runs the child as a fresh execution of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(load_without_room_for_threads(), ::testing::ExitedWithCode(0), "");
}

TEST(Mixer, ARemovalGetsThroughAFullQueueAndTheSoundIsFreedOnlyOnceTheOutputLetGo)
{
    Mixer mixer(kRate);
    // add_voice returns an expected value; its value is the voice pointer.
    auto added = mixer.add_voice(std::make_unique<ConstantSource>());
    ASSERT_TRUE(added) << added.error();
    Voice* voice = *added;
    ASSERT_NE(voice, nullptr);
    mixer.set_state(voice, PlaybackState::Playing);
    // State changes are committed before the render that should see them.
    mixer.commit();
    // The constant source gives a peak of exactly 0.25.
    EXPECT_EQ(peak(render_advancing(mixer, 256)), 0.25);

    // The output stalls while the control side fills the queue to its last place.
    for (std::size_t i = 0; i < Mixer::kQueueSize; ++i)
        mixer.set_voice_level(voice, 0.0);
    // The removal is sent after the queue already holds kQueueSize level changes and must still
    // get through.
    mixer.remove_voice(voice);
    mixer.commit();
    EXPECT_EQ(mixer.live_voice_count(), 0U);
    mixer.collect_garbage();
    // Right after the removal the voice is retired rather than freed, while the output may still
    // hold it.
    EXPECT_EQ(mixer.retired_voice_count(), 1U); // the output may still hold it

    // The next block no longer plays it, and only then is it freed.
    EXPECT_TRUE(all_zero(render_block(mixer, 256)));
    // The render that dropped the voice also left it stopped.
    EXPECT_EQ(voice->state(), PlaybackState::Stopped);
    mixer.collect_garbage();
    EXPECT_EQ(mixer.retired_voice_count(), 0U);
    // With no voices left the main level change must also yield silence.
    mixer.set_main_level(0.0);
    mixer.commit();
    EXPECT_TRUE(all_zero(render_block(mixer, 256)));
}
