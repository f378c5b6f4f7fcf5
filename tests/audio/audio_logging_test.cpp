#include "audio/audio_logging.h"
#include "audio_fixtures.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

using namespace brx::audio;

namespace {

std::vector<std::string> lines_of(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

TEST(AudioLog, AppendsTimeStampedLinesAndNeverFailsTheCaller)
{
    brx::test::TempDir dir("brx-audio-log");
    const auto logs = dir / "deep" / "logs";
    const auto file = logs / "native-audio.log";
    ASSERT_TRUE(append_audio_log_line(logs, "[audio_engine] first"));
    ASSERT_TRUE(append_audio_log_line(logs, "[audio_engine] two\nlines"));
    ASSERT_TRUE(append_audio_log_line(logs, "[audio_engine] third"));
    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 4U);
    const std::regex stamp(
        R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[audio_engine\] first$)");
    EXPECT_TRUE(std::regex_match(lines[0], stamp)) << lines[0];
    EXPECT_EQ(lines[2], "lines");
    EXPECT_TRUE(lines[3].ends_with("] [audio_engine] third"));

    // A logs path taken by a regular file: the write fails, the caller only sees the result.
    const auto occupied = dir.write("occupied", "not a folder");
    EXPECT_FALSE(append_audio_log_line(occupied, "[audio_engine] lost"));
    EXPECT_FALSE(append_audio_log_line(occupied / "logs", "[audio_engine] lost"));

    // Through the settings' data directory; an existing log keeps its earlier lines.
    const auto before = brx::audio::test::audio_log_lines();
    log_audio_event("[audio_bridge] hello");
    const auto after = brx::audio::test::audio_log_lines();
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    EXPECT_TRUE(after.back().ends_with("] [audio_bridge] hello"));

    using namespace std::chrono;
    const auto at
        = sys_days(year(2024) / 5 / 17) + hours(9) + minutes(3) + seconds(41) + milliseconds(207);
    const auto text = format_audio_log_time(at);
    EXPECT_EQ(text.size(), 23U);
    EXPECT_TRUE(text.ends_with(":03:41.207")) << text;
}

TEST(AudioLog, ALogPathThatIsNotARegularFileDropsTheLineWithoutWaiting)
{
    brx::test::TempDir dir("brx-audio-log-special");
    brx::audio::test::SpecialFiles special(dir.path());
    // Readers opened on the FIFO, closed at the end so that a late writer never meets a closed
    // pipe.
    std::vector<int> readers;
    const auto add_reader = [&](const std::string& fifo) {
        readers.push_back(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
        return readers.back();
    };
    const auto check = [&](const std::string& name, const std::string& target,
                           const std::function<void()>& release) {
        SCOPED_TRACE(name);
        const auto logs = dir / name;
        std::filesystem::create_directories(logs);
        std::filesystem::create_symlink(target, logs / "native-audio.log");
        brx::Status appended;
        EXPECT_TRUE(brx::audio::test::returns_without_waiting(
            [&] { appended = append_audio_log_line(logs, "[audio_engine] lost"); }, release));
        EXPECT_FALSE(appended);
    };
    std::string fifo;
    for (const auto& file : special.all()) {
        if (file.name == "fifo") {
            fifo = file.path;
            // Without a reader a FIFO holds a blocking open for writing; a reader lets it return.
            check(file.name, file.path, [&] { add_reader(file.path); });
        } else {
            check(file.name, file.path, file.release);
        }
    }
    // A FIFO that someone reads: a blocking open would return at once and hand them the line.
    const int reader = add_reader(fifo);
    ASSERT_GE(reader, 0);
    check("fifo with a reader", fifo, [] {});
    char byte = 0;
    EXPECT_NE(::read(reader, &byte, 1), 1) << "the FIFO's reader got the line";
    for (const int fd : readers)
        ::close(fd);
}
