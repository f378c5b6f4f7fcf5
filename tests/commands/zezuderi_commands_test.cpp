// The Zezuderi Div and Ableton Live commands through the dispatcher, with fake `pgrep`, `gio` and
// `gdbus` programs alone on the PATH. Each fake records its argument vector and exits with the
// status the test gives it, so the tests see exactly what the shell asked of the desktop, with
// device files below and at the size floor, in resource folders whose names carry blanks, quotes,
// ";", "$(...)" and a leading "-".

#include "command_harness.h"
#include "commands/zezuderi.h"
#include "core/fs.h"
#include "platform/desktop_tools.h"

#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>

namespace brx {
namespace {

    namespace fs = std::filesystem;
    using test::CommandHarness;
    using test::ScopedEnv;
    using test::StoredReport;
    using Argv = std::vector<std::string>;

    // Every call of a fake: its name and arguments, NUL-separated, one record per line.
    constexpr const char* kFakeTool = R"(#!/bin/sh
name=${0##*/}
{ printf '%s\0' "$name" "$@"; printf '\n'; } >> "$FAKE_TOOL_LOG"
case "$name" in
  pgrep) exit "${FAKE_PGREP_STATUS:-0}" ;;
  gio) exit "${FAKE_GIO_STATUS:-0}" ;;
  gdbus) exit "${FAKE_GDBUS_STATUS:-0}" ;;
esac
exit 99
)";

    std::string percent_decode(std::string_view text)
    {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size()) {
                out.push_back(
                    static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
                i += 2;
            } else {
                out.push_back(text[i]);
            }
        }
        return out;
    }

    // The path a "file://" address names.
    std::string path_of_uri(std::string_view uri)
    {
        EXPECT_EQ(uri.substr(0, 7), "file://");
        return percent_decode(uri.substr(7));
    }

    class ZezuderiCommandsTest : public ::testing::Test {
    protected:
        CommandHarness harness { { commands::register_zezuderi_commands } };
        fs::path tools = harness.root() / "tools";
        fs::path log = harness.root() / "tool-calls";
        // A resource folder whose name no shell could take as one plain word.
        fs::path resources
            = harness.root() / "-app dir 'single' \"double\" ; $(touch pwned) `id`" / "resources";
        ScopedEnv path_env { "PATH", tools.string() };
        ScopedEnv log_env { "FAKE_TOOL_LOG", log.string() };
        std::optional<ScopedEnv> statuses[3];

        void SetUp() override
        {
            fs::create_directories(resources);
            harness.app().set_resource_dir(resources);
            install("pgrep");
            install("gio");
            install("gdbus");
        }

        void install(const char* tool)
        {
            fs::create_directories(tools);
            ASSERT_TRUE(write_file(tools / tool, kFakeTool).has_value());
            fs::permissions(tools / tool, fs::perms::owner_all);
        }

        void remove_tool(const char* tool) { fs::remove(tools / tool); }

        void exit_statuses(int pgrep, int gio, int gdbus)
        {
            statuses[0].emplace("FAKE_PGREP_STATUS", std::to_string(pgrep));
            statuses[1].emplace("FAKE_GIO_STATUS", std::to_string(gio));
            statuses[2].emplace("FAKE_GDBUS_STATUS", std::to_string(gdbus));
        }

        fs::path device(std::uintmax_t size)
        {
            fs::path file = resources / "Zezuderi_Div.amxd";
            std::ofstream(file, std::ios::binary).close();
            fs::resize_file(file, size);
            return file;
        }

        std::vector<Argv> calls() const
        {
            std::vector<Argv> out;
            auto text = read_file(log);
            if (!text)
                return out;
            std::istringstream in(*text);
            std::string record;
            while (std::getline(in, record)) {
                Argv argv;
                std::size_t start = 0;
                for (std::size_t end; (end = record.find('\0', start)) != std::string::npos;
                     start = end + 1)
                    argv.push_back(record.substr(start, end - start));
                out.push_back(argv);
            }
            return out;
        }

        Argv show_items_argv(const fs::path& item) const
        {
            return { "gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                "--object-path", "/org/freedesktop/FileManager1", "--method",
                "org.freedesktop.FileManager1.ShowItems", "--timeout", "10",
                "['" + platform::file_uri(item) + "']", "''" };
        }
    };

    TEST_F(ZezuderiCommandsTest, IsAbletonRunningAsksPgrepForTheExactName)
    {
        struct Case {
            const char* name;
            int status;
            bool installed;
            bool answer;
        };
        const Case cases[] = {
            { "a process named Live runs", 0, true, true },
            { "none runs", 1, true, false },
            { "pgrep fails", 3, true, false },
            { "no pgrep at all", 0, false, false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove(log);
            exit_statuses(c.status, 0, 0);
            if (!c.installed)
                remove_tool("pgrep");
            auto answer = harness.call("is_ableton_running");
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_EQ(*answer, Json(c.answer));
            if (c.installed) {
                EXPECT_EQ(calls(), (std::vector<Argv> { { "pgrep", "-x", "Live" } }));
            }
            install("pgrep");
        }
        // A missing device file is no concern of this command.
        EXPECT_TRUE(harness.reports().empty());
    }

    TEST_F(ZezuderiCommandsTest, MissingOrIncompleteDeviceFilesAreReportedUnderTheCommandsPair)
    {
        struct Case {
            const char* command;
            std::optional<std::uintmax_t> size; // nullopt: no file
            std::string error;
            const char* action;
        };
        const std::string incomplete = "Zezuderi_Div.amxd looks incomplete (999999 bytes). This "
                                       "typically results in Ableton/Max errors like \"can't find "
                                       "file ./mcp-server\". Re-fetch the bundled MIT snapshot via "
                                       "`node scripts/fetch-producer-pal-mit`.";
        const std::string missing
            = "Zezuderi_Div.amxd not found (run scripts/fetch-producer-pal-mit)";
        const Case cases[] = {
            { "open_zezuderi_div_amxd", std::nullopt, missing, "open_resolve_path" },
            { "open_zezuderi_div_amxd", 999'999, incomplete, "open_validate" },
            { "reveal_zezuderi_div_amxd", std::nullopt, missing, "reveal_resolve_path" },
            { "reveal_zezuderi_div_amxd", 999'999, incomplete, "reveal_validate" },
        };
        std::vector<StoredReport> expected;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.command) + " " + c.action);
            fs::remove(resources / "Zezuderi_Div.amxd");
            if (c.size)
                device(*c.size);
            auto answer = harness.call(c.command);
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), c.error);
            expected.push_back({ "zezuderi_div", c.action, "" });
        }
        auto reports = harness.reports();
        ASSERT_EQ(reports.size(), expected.size());
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].component, expected[i].component);
            EXPECT_EQ(reports[i].action, expected[i].action);
        }
        // Nothing was handed to the desktop.
        EXPECT_TRUE(calls().empty());

        // No resource folder, a dangling link and a folder in the file's place.
        harness.app().set_resource_dir(fail(std::string("unknown path")));
        EXPECT_EQ(harness.call("open_zezuderi_div_amxd").error(), missing);
        harness.app().set_resource_dir(resources);
        fs::remove(resources / "Zezuderi_Div.amxd");
        fs::create_symlink(resources / "elsewhere.amxd", resources / "Zezuderi_Div.amxd");
        EXPECT_EQ(harness.call("reveal_zezuderi_div_amxd").error(), missing);
        fs::remove(resources / "Zezuderi_Div.amxd");
        fs::create_directory(resources / "Zezuderi_Div.amxd");
        EXPECT_EQ(harness.call("open_zezuderi_div_amxd").error(), "Is a directory (os error 21)");
    }

    TEST_F(ZezuderiCommandsTest, OpenHandsTheDeviceToItsDefaultHandlerAsOneArgument)
    {
        fs::path file = device(1'000'000);
        // Linked copies count by their target's size.
        fs::path linked_dir = harness.root() / "linked";
        fs::create_directories(linked_dir);
        fs::create_symlink(file, linked_dir / "Zezuderi_Div.amxd");

        struct Case {
            const char* name;
            fs::path folder;
            int gio_status;
            bool gio_installed;
            std::optional<std::string> error_start;
        };
        const Case cases[] = {
            { "handed over", resources, 0, true, std::nullopt },
            { "through a link", linked_dir, 0, true, std::nullopt },
            { "the handler refuses", resources, 4, true,
                "Failed to open " + path_text(file)
                    + " with its default application: gio exited with exit status: 4" },
            { "no opener", resources, 0, false, "No such file or directory (os error 2)" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove(log);
            exit_statuses(1, c.gio_status, 0);
            if (!c.gio_installed)
                remove_tool("gio");
            harness.app().set_resource_dir(c.folder);
            auto answer = harness.call("open_zezuderi_div_amxd");
            if (c.error_start) {
                ASSERT_FALSE(answer.has_value());
                EXPECT_EQ(answer.error(), *c.error_start);
            } else {
                ASSERT_TRUE(answer.has_value()) << answer.error();
                EXPECT_EQ(*answer, Json(nullptr));
            }
            if (c.gio_installed) {
                // Linux has no launcher for Live: no pgrep, no launch, straight to the handler.
                auto recorded = calls();
                ASSERT_EQ(recorded.size(), 1u);
                ASSERT_EQ(recorded[0].size(), 3u);
                EXPECT_EQ(recorded[0][0], "gio");
                EXPECT_EQ(recorded[0][1], "open");
                EXPECT_EQ(path_of_uri(recorded[0][2]), (c.folder / "Zezuderi_Div.amxd").string());
            }
            install("gio");
        }
        EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
        EXPECT_TRUE(harness.reports().empty());
    }

    TEST_F(ZezuderiCommandsTest, RevealAsksTheFileManagerThenOpensTheFolder)
    {
        fs::path file = device(1'500'000);
        struct Case {
            const char* name;
            int gdbus_status;
            int gio_status;
            bool gdbus_installed;
            bool gio_installed;
            bool folder_opened;
            std::optional<std::string> error;
        };
        const Case cases[] = {
            { "the file manager selects it", 0, 0, true, true, false, std::nullopt },
            { "no file manager on the bus: its folder opens", 1, 0, true, true, true,
                std::nullopt },
            { "no gdbus: its folder opens", 0, 0, false, true, true, std::nullopt },
            { "neither works", 1, 2, true, true, true, std::string(commands::kRevealFailedText) },
            { "no tools at all", 0, 0, false, false, false,
                "No such file or directory (os error 2)" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove(log);
            exit_statuses(1, c.gio_status, c.gdbus_status);
            if (!c.gdbus_installed)
                remove_tool("gdbus");
            if (!c.gio_installed)
                remove_tool("gio");
            auto answer = harness.call("reveal_zezuderi_div_amxd");
            if (c.error) {
                ASSERT_FALSE(answer.has_value());
                EXPECT_EQ(answer.error(), *c.error);
            } else {
                ASSERT_TRUE(answer.has_value()) << answer.error();
            }
            std::vector<Argv> expected;
            if (c.gdbus_installed)
                expected.push_back(show_items_argv(file));
            if (c.folder_opened)
                expected.push_back({ "gio", "open", platform::file_uri(resources) });
            EXPECT_EQ(calls(), expected);
            install("gdbus");
            install("gio");
        }
        // The address inside the GVariant text is the file's own path, byte for byte.
        EXPECT_EQ(path_of_uri(platform::file_uri(file)), file.string());
        EXPECT_TRUE(harness.reports().empty());
    }

    TEST_F(ZezuderiCommandsTest, AnUnreadableSettingsFileChangesNoOutcome)
    {
        harness.break_settings_load();
        device(1'000'000);
        exit_statuses(0, 0, 0);
        EXPECT_EQ(harness.call("is_ableton_running").value(), Json(true));
        EXPECT_EQ(harness.call("open_zezuderi_div_amxd").value(), Json(nullptr));
        EXPECT_EQ(harness.call("reveal_zezuderi_div_amxd").value(), Json(nullptr));
    }

    TEST(FileUriTest, EncodesEverythingButUnreservedCharactersAndSlashes)
    {
        EXPECT_EQ(platform::file_uri("/a b/'q'\"d\";$(x)`y`,\\-z~_.txt"),
            "file:///a%20b/%27q%27%22d%22%3B%24%28x%29%60y%60%2C%5C-z~_.txt");
        EXPECT_EQ(platform::file_uri("/caf\xC3\xA9/\xFF"), "file:///caf%C3%A9/%FF");
    }

} // namespace
} // namespace brx
