// The analysis-backend section with stand-in interpreters (present, missing, failing, hanging, not
// executable, chatty) and its 60-second cache on an injected clock.
#include "diagnostics/mir_diagnostics.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace brx::diagnostics {
namespace {

    namespace fs = std::filesystem;
    using namespace std::chrono_literals;

    // Writes an sh script under the temporary directory and replaces its permissions with owner
    // read, write and execute, so it can be run as an interpreter.
    void script(const test::TempDir& dir, const fs::path& relative, const std::string& body)
    {
        const fs::path path = dir.write(relative, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
    }

    TEST(MirDiagnostics, InterpreterOutcomes)
    {
        struct Case {
            const char* name;
            fs::path interpreter;
            // Any interpreter path given with an empty body is ignored.
            std::string body; // empty: no interpreter at all
            const char* status;
            const char* detail;
        };
        // Candidates are venv/bin/python, venv/bin/python3 and workspace/.venv/bin/python3. The
        // printed version is trimmed of spaces and the newline. A nonzero exit, a SIGKILL and a
        // timeout all produce the same "not importable" detail.
        const Case cases[] = {
            { "present", "venv/bin/python", "printf '0.10.2\\n'", "Present", "librosa 0.10.2" },
            { "only workspace python3", "workspace/.venv/bin/python3", "echo ' 0.9.0 '",
                "Present", "librosa 0.9.0" },
            { "missing", "", "", "Missing", "Python venv not found in runtime directory" },
            { "failing import", "venv/bin/python3", "echo 'No module named librosa' >&2; exit 1",
                "Missing", "librosa package not importable in the Python venv" },
            { "killed by a signal", "venv/bin/python", "kill -9 $$", "Missing",
                "librosa package not importable in the Python venv" },
            { "hanging", "venv/bin/python", "exec sleep 600", "Missing",
                "librosa package not importable in the Python venv" },
        };
        for (const auto& c : cases) {
            // Each case gets a fresh runtime directory, so no interpreter is left over from an
            // earlier case.
            test::TempDir runtime { "brx-mir" };
            if (!c.body.empty())
                script(runtime, c.interpreter, c.body);
            // Only the hanging interpreter may meet the bound; the others get one a busy machine
            // never reaches.
            const auto bound = std::string_view(c.name) == "hanging" ? 2s : 60s;
            auto mir = probe_mir_diagnostics(runtime.path(), bound);
            EXPECT_EQ(mir.librosa.status, c.status) << c.name;
            EXPECT_EQ(mir.librosa.detail, c.detail) << c.name;
            // A backend is named only when librosa is present.
            EXPECT_EQ(mir.librosa.backend,
                std::string(c.status) == "Present" ? std::optional<std::string>("python")
                                                   : std::nullopt)
                << c.name;
            // No case writes a model-cache, so Beat This is always missing.
            EXPECT_EQ(mir.beat_this.status, "Missing");
            EXPECT_EQ(mir.beat_this.detail, "Model file beat_this-final0.ckpt not found in model-cache");
        }
    }

    TEST(MirDiagnostics, FirstCandidateThatCannotStartIsNotSkipped)
    {
        test::TempDir runtime { "brx-mir" };
        // Written as plain text rather than through script(), this candidate cannot be started.
        // The working python3 next to it must not be tried in its place, and the probe reports
        // librosa as not importable.
        runtime.write("venv/bin/python", "not executable");
        script(runtime, "venv/bin/python3", "echo 1.0");
        auto mir = probe_mir_diagnostics(runtime.path(), 60s);
        EXPECT_EQ(mir.librosa.detail, "librosa package not importable in the Python venv");
    }

    TEST(MirDiagnostics, ChattyProbeIsCappedAndCheckpointFound)
    {
        test::TempDir runtime { "brx-mir" };
        // About 10 MB of 'v' on stdout. The detail keeps only kLibrosaProbeOutputCap bytes after
        // "librosa ", and the probe still counts as present.
        script(runtime, "venv/bin/python", "head -c 10000000 /dev/zero | tr '\\0' 'v'");
        // The checkpoint is looked up under model-cache/torch/hub/checkpoints, and its contents do
        // not matter.
        runtime.write("model-cache/torch/hub/checkpoints/beat_this-final0.ckpt", "ckpt");
        auto mir = probe_mir_diagnostics(runtime.path(), 60s);
        EXPECT_EQ(mir.librosa.status, "Present");
        EXPECT_EQ(mir.librosa.detail->size(), std::string("librosa ").size() + kLibrosaProbeOutputCap);
        // The detail names the checkpoint's full path under the runtime directory.
        EXPECT_EQ(mir.beat_this.to_json().dump(),
            R"({"name":"Beat This","status":"Present","backend":"pytorch","detail":"Selected backend beat_this_pytorch using )"
                + (runtime.path() / "model-cache/torch/hub/checkpoints/beat_this-final0.ckpt").string()
                + R"("})");
    }

    TEST(MirDiagnosticsCache, ExpiresAfterSixtySecondsAndPerRuntimeDirectory)
    {
        auto now = std::chrono::steady_clock::time_point {} + 1000s;
        int probes = 0;
        // The probe counts its calls and writes the directory and call number into the detail, so
        // each answer shows which probe produced it.
        MirDiagnosticsCache cache([&] { return now; },
            [&](const fs::path& dir) {
                ++probes;
                MirDiagnostics out;
                out.librosa.detail = dir.string() + "#" + std::to_string(probes);
                return out;
            });
        auto first = cache.get("/r1");
        // 59 s after the first probe, the cached result is still returned.
        now += 59s;
        EXPECT_EQ(cache.get("/r1"), first);
        EXPECT_EQ(probes, 1);
        // At exactly 60 s the entry has expired, so the next get probes again (#2).
        now += 1s;
        EXPECT_EQ(cache.get("/r1").librosa.detail, "/r1#2");
        // Another runtime directory gets its own probe (#3).
        EXPECT_EQ(cache.get("/r2").librosa.detail, "/r2#3");
        // At the same instant, /r1 is probed again (#4): asking for /r2 replaced /r1's entry, so
        // only the most recent directory is kept.
        EXPECT_EQ(cache.get("/r1").librosa.detail, "/r1#4");
        EXPECT_EQ(probes, 4);
    }

} // namespace
} // namespace brx::diagnostics
