// A harness for driving command handlers the way the page does: through the dispatcher, on a task
// runtime, with a real settings file in a temporary data directory (HOME and XDG_DATA_HOME point
// into a fresh temporary folder) and an application handle whose opener, directories and restart
// are recorded or scripted by the test.
#pragma once

#include "commands/dispatcher.h"
#include "config/app_config.h"
#include "core/json.h"
#include "core/task_runtime.h"
#include "issues/event_store.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brx::test {

// The application handle of the tests. Directories and opener results are set per test; every
// open, reveal, emit and restart is recorded.
class RecordingApp final : public commands::AppHandle {
public:
    commands::StateRegistry& states() override { return m_states; }
    void emit(std::string_view event, const Json& payload) override;
    Status open_url(std::string_view url) override;
    Status open_path(const std::filesystem::path& path) override;
    Status reveal_path(const std::filesystem::path& path) override;
    Result<std::filesystem::path> resource_dir() override;
    Result<std::filesystem::path> home_dir() override;
    Result<std::filesystem::path> download_dir() override;
    // Records the request and ends the task with a panic: the real restart never returns.
    [[noreturn]] void restart() override;

    // Scripted answers.
    void set_resource_dir(Result<std::filesystem::path> dir);
    void set_home_dir(Result<std::filesystem::path> dir);
    void set_download_dir(Result<std::filesystem::path> dir);
    // The opener fails with this text from now on (nullopt: it succeeds).
    void set_opener_failure(std::optional<std::string> text);

    std::vector<std::string> opened() const;
    std::vector<std::pair<std::string, Json>> events() const;
    std::size_t count_events(std::string_view name) const;
    int restarts() const;

private:
    commands::StateRegistry m_states;
    mutable std::mutex m_mutex;
    Result<std::filesystem::path> m_resource_dir = fail(std::string("unknown path"));
    Result<std::filesystem::path> m_home_dir = fail(std::string("unknown path"));
    Result<std::filesystem::path> m_download_dir = fail(std::string("unknown path"));
    std::optional<std::string> m_opener_failure;
    std::vector<std::string> m_opened;
    std::vector<std::pair<std::string, Json>> m_events;
    int m_restarts = 0;
};

// One failure report as stored in the local event store.
struct StoredReport {
    std::string component;
    std::string action;
    std::string detail;
    bool operator==(const StoredReport&) const = default;
};
void PrintTo(const StoredReport& report, std::ostream* out);
// The failure reports stored in the event store of a data directory, oldest first.
std::vector<StoredReport> stored_reports(const std::filesystem::path& data_dir);

class CommandHarness {
public:
    // `tables` registers the commands under test (for example register_app_commands).
    explicit CommandHarness(std::vector<std::function<void(commands::CommandTable&)>> tables);
    ~CommandHarness();

    // Invokes the command through the dispatcher and waits for its answer. Unknown names answer
    // the text "unknown command".
    Result<Json> call(const std::string& name, Json args = Json::object());

    // The application handle lives as long as the process: background work started by a command
    // (a health wait, say) may still send events after the test has ended.
    RecordingApp& app() { return *m_app; }

    const std::filesystem::path& root() const { return m_root.path(); }
    std::filesystem::path home() const { return root() / "home"; }
    // The data directory that default_vexmold_home() resolves to.
    std::filesystem::path data_dir() const;
    std::filesystem::path settings_file() const { return data_dir() / "desktop-config.json"; }

    // Writes the settings record to the data directory.
    void write_settings(const AppConfig& settings) const;
    AppConfig read_settings() const;
    std::optional<std::string> settings_text() const;
    // Makes the settings file unreadable as a file (it becomes a folder); the load error is
    // "Is a directory (os error 21)".
    void break_settings_load() const;
    // Keeps the settings readable but makes every save fail.
    void break_settings_save() const;

    std::vector<StoredReport> reports() const;

private:
    TempDir m_root;
    ScopedEnv m_home_env;
    ScopedEnv m_data_env;
    ScopedEnv m_dsn_env;
    TaskRuntime m_runtime;
    commands::Dispatcher m_dispatcher;
    RecordingApp* m_app;
};

inline constexpr const char* kIsADirectoryText = "Is a directory (os error 21)";

} // namespace brx::test
