/*
 * Implements the recording application handle and the command harness. RecordingApp guards every
 * recorded list and scripted answer with one mutex, so handlers on worker threads and the test
 * thread can share it. CommandHarness builds one command table from the registration callbacks and
 * runs it through a dispatcher on a four-worker runtime. `call` turns each reply into a promise
 * and blocks until it is set. The settings and report helpers all work inside the temporary data
 * directory that the environment overrides point to.
 */
#include "command_harness.h"

#include "core/fs.h"
#include "core/panic.h"

#include <future>
#include <gtest/gtest.h>
#include <ostream>

namespace brx::test {

namespace fs = std::filesystem;

void RecordingApp::emit(std::string_view event, const Json& payload)
{
    std::lock_guard lock(m_mutex);
    m_events.emplace_back(std::string(event), payload);
}

Status RecordingApp::open_url(std::string_view url)
{
    std::lock_guard lock(m_mutex);
    // With a failure text set, the open is refused and nothing is added to the opened list.
    if (m_opener_failure)
        return fail(*m_opener_failure);
    m_opened.emplace_back(url);
    return ok();
}

Status RecordingApp::open_path(const fs::path& path)
{
    std::lock_guard lock(m_mutex);
    if (m_opener_failure)
        return fail(*m_opener_failure);
    m_opened.push_back(path.string());
    return ok();
}

Status RecordingApp::reveal_path(const fs::path& path)
{
    // Reveals share the open path, so they land in the same opened list and fail with the same
    // scripted text.
    return open_path(path);
}

Result<fs::path> RecordingApp::resource_dir()
{
    std::lock_guard lock(m_mutex);
    return m_resource_dir;
}

Result<fs::path> RecordingApp::home_dir()
{
    std::lock_guard lock(m_mutex);
    return m_home_dir;
}

Result<fs::path> RecordingApp::download_dir()
{
    std::lock_guard lock(m_mutex);
    return m_download_dir;
}

void RecordingApp::restart()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_restarts;
    }
    // The count is raised in its own scope, so the mutex is already released when panic runs.
    panic("restart requested");
}

void RecordingApp::set_resource_dir(Result<fs::path> dir)
{
    std::lock_guard lock(m_mutex);
    m_resource_dir = std::move(dir);
}

void RecordingApp::set_home_dir(Result<fs::path> dir)
{
    std::lock_guard lock(m_mutex);
    m_home_dir = std::move(dir);
}

void RecordingApp::set_download_dir(Result<fs::path> dir)
{
    std::lock_guard lock(m_mutex);
    m_download_dir = std::move(dir);
}

void RecordingApp::set_opener_failure(std::optional<std::string> text)
{
    std::lock_guard lock(m_mutex);
    m_opener_failure = std::move(text);
}

std::vector<std::string> RecordingApp::opened() const
{
    std::lock_guard lock(m_mutex);
    return m_opened;
}

std::vector<std::pair<std::string, Json>> RecordingApp::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::size_t RecordingApp::count_events(std::string_view name) const
{
    std::lock_guard lock(m_mutex);
    std::size_t count = 0;
    // Names must match exactly: two "a" events and one "b" event give 2 for "a".
    for (const auto& [event, payload] : m_events)
        count += event == name ? 1 : 0;
    return count;
}

int RecordingApp::restarts() const
{
    std::lock_guard lock(m_mutex);
    return m_restarts;
}

// Lets gtest print a mismatched report as "(component, action: detail)".
void PrintTo(const StoredReport& report, std::ostream* out)
{
    *out << "(" << report.component << ", " << report.action << ": " << report.detail << ")";
}

CommandHarness::CommandHarness(std::vector<std::function<void(commands::CommandTable&)>> tables)
    : m_root("brx-commands")
    , m_home_env("HOME", (m_root.path() / "home").string())
    , m_data_env("XDG_DATA_HOME", (m_root.path() / "data").string())
    // Nothing a test reports may leave the machine, whatever consent it sets.
    , m_dsn_env("BRIVANTA_SENTRY_DSN", "not-a-dsn")
    , m_runtime(TaskRuntime::Options { .quick_workers = 4 })
    , m_dispatcher(
          [&tables] {
              // Each callback adds its commands to the same table, in the order given, before the
              // dispatcher takes it.
              commands::CommandTable table;
              for (const auto& add : tables)
                  add(table);
              return table;
          }(),
          m_runtime)
    , m_app(new RecordingApp())
{
    // Kept reachable until the process ends (background work of a command may still emit through
    // it), so leak checkers do not count it.
    static auto* const kept_apps = new std::vector<RecordingApp*>();
    // Guards the shared list when harnesses are built on several threads.
    static std::mutex kept_mutex;
    {
        std::lock_guard lock(kept_mutex);
        kept_apps->push_back(m_app);
    }
    // Created up front, so commands that use the home folder find it already there.
    fs::create_directories(home());
}

CommandHarness::~CommandHarness()
{
    // Stopped in the body, so the runtime winds down while the dispatcher and the environment
    // overrides still exist.
    m_runtime.shutdown();
}

Result<Json> CommandHarness::call(const std::string& name, Json args)
{
    // Shared with the reply callback, so the promise stays alive however late the reply is sent.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    commands::Invocation invocation;
    invocation.command = name;
    invocation.args = std::move(args);
    invocation.app = m_app;
    invocation.reply = commands::Reply(
        name, [promise](Result<Json> outcome) { promise->set_value(std::move(outcome)); });
    // A refused dispatch never replies, so the text is returned here instead of waiting on a
    // future that is never set.
    if (!m_dispatcher.dispatch(std::move(invocation)))
        return fail(std::string("unknown command"));
    return future.get();
}

fs::path CommandHarness::data_dir() const
{
    // This is root/data/com.brivanta.desktop, inside the XDG_DATA_HOME set by the constructor.
    return root() / "data" / "com.brivanta.desktop";
}

void CommandHarness::write_settings(const AppConfig& settings) const
{
    AppConfig copy = settings;
    // Whatever the caller set, the save goes to the temporary data directory.
    copy.vexmold_home = data_dir();
    ASSERT_TRUE(save(copy).has_value());
}

AppConfig CommandHarness::read_settings() const
{
    auto loaded = load_or_create_from(data_dir());
    EXPECT_TRUE(loaded.has_value());
    // A failed load is recorded as a test failure, then the defaults are returned so the test can
    // continue.
    return loaded ? *loaded : AppConfig::defaults();
}

std::optional<std::string> CommandHarness::settings_text() const
{
    auto text = read_file(settings_file());
    if (!text)
        return std::nullopt;
    return *text;
}

void CommandHarness::break_settings_load() const
{
    fs::remove(settings_file());
    // The file is removed and replaced by a folder that is not empty, so a save cannot simply
    // overwrite it.
    fs::create_directories(settings_file() / "occupied");
}

void CommandHarness::break_settings_save() const
{
    // The save writes a temporary sibling first; a folder in its place (with something inside, so
    // it cannot be replaced) makes every save fail, even for root.
    fs::path blocker = settings_file();
    blocker += ".tmp";
    fs::create_directories(blocker / "occupied");
}

std::vector<StoredReport> stored_reports(const fs::path& data_dir)
{
    AppConfig settings = AppConfig::defaults();
    settings.vexmold_home = data_dir;
    std::vector<StoredReport> out;
    // Reads at most kMaxStoredEventLines events; a missing tag or detail becomes an empty string.
    for (const IssueEvent& event : load_recent_events(settings, kMaxStoredEventLines)) {
        auto tag = [&](const char* key) {
            auto it = event.tags.find(key);
            return it == event.tags.end() ? std::string() : it->second;
        };
        out.push_back({ tag("component"), tag("action"), event.detail.value_or("") });
    }
    return out;
}

std::vector<StoredReport> CommandHarness::reports() const
{
    return stored_reports(data_dir());
}

} // namespace brx::test
