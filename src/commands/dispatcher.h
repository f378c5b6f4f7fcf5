// The command dispatcher: the one entry through which the page reaches the shell's native features.
//
// Flow: the desktop host has already checked the caller's grant; it hands the dispatcher an
// Invocation (name, JSON arguments, a Reply). The dispatcher looks the name up in the CommandTable
// by exact byte equality; an unknown name is not handled (the host refuses the call itself). A
// known name starts its handler as a new task and returns at once. The handler decodes its
// arguments through CommandContext (framework-supplied state first, then the JSON arguments under
// their camelCase keys), does its work and returns Result<Json>; the task answers the call once.
//
// Where a command runs: a blocking command (the default) runs on the task runtime's blocking pool
// and answers from there, since it may wait on files, children, HTTP or a lock that long work
// holds (the service slot during a two-minute stop, the audio engine during a load). Only commands
// that answer from memory without waiting are registered as quick and run on the quick workers,
// which therefore never wait and stay free for them however many long commands are in flight.
//
// Failure rule: a handler's error text is the rejection text, unchanged. A handler that ends by a
// panic, or that drops its Reply without answering, rejects with "command <name> failed: ...".
//
// Adding commands: each area has one function `void register_<area>_commands(CommandTable&)` in
// src/commands/<area>_commands.cpp (the function name must follow the file name). The CMakeLists
// of this folder finds the file and makes build_command_table() call it; no edit is needed here. An
// area function adds its commands with `table.add("audio_play", [](CommandContext& ctx) ->
// Result<Json> { ... });`, and a command that never waits with `table.add(name, handler,
// CommandKind::Quick)`.
#pragma once

#include "commands/app_handle.h"
#include "core/json.h"
#include "core/result.h"
#include "core/task_runtime.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brx::commands {

// The answer of a poisoned managed-state lock, as every command reports it.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

// Answers one call exactly once. Copies share the same call; the first answer wins and later ones
// are dropped. When the last copy goes away unanswered (the task panicked or forgot), the call is
// rejected so the page never waits forever.
class Reply {
public:
    using Sink = std::function<void(Result<Json>)>;

    Reply() = default;
    Reply(std::string command, Sink sink);

    void resolve(Json value) const;
    void reject(std::string error) const;
    void answer(Result<Json> outcome) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Sends messages on a channel the page passed as an argument.
class Channel {
public:
    using Sender = std::function<void(std::uint32_t id, const Json& message)>;

    Channel(std::uint32_t id, Sender sender)
        : m_id(id)
        , m_sender(std::move(sender))
    {
    }
    std::uint32_t id() const { return m_id; }
    void send(const Json& message) const
    {
        if (m_sender)
            m_sender(m_id, message);
    }

private:
    std::uint32_t m_id;
    Sender m_sender;
};

struct Invocation {
    std::string command;
    Json args = Json::object();
    Reply reply;
    AppHandle* app = nullptr;
    Channel::Sender channel_sender;
};

// The framework's rejection texts; both name the command and the key or parameter.
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_type_text(
    std::string_view command, std::string_view key, std::string_view expected, const Json& found);
std::string state_not_managed_text(std::string_view command, std::string_view parameter);

// What a running handler sees of its call.
class CommandContext {
public:
    explicit CommandContext(Invocation& invocation)
        : m_invocation(invocation)
    {
    }

    std::string_view command() const { return m_invocation.command; }
    const Json& args() const { return m_invocation.args; }
    AppHandle& app() const { return *m_invocation.app; }
    bool has_app() const { return m_invocation.app != nullptr; }

    // Managed state by type; `parameter` names it in the rejection text.
    template <class T> Result<std::shared_ptr<T>> state(std::string_view parameter) const
    {
        std::shared_ptr<T> value;
        if (m_invocation.app)
            value = m_invocation.app->states().try_get<T>();
        if (!value)
            return fail(state_not_managed_text(command(), parameter));
        return value;
    }

    // JSON arguments under their camelCase keys. Optional readers treat an absent key and null
    // alike: the handler receives no value.
    Result<std::string> string_arg(std::string_view key) const;
    Result<std::optional<std::string>> optional_string_arg(std::string_view key) const;
    Result<bool> bool_arg(std::string_view key) const;
    Result<double> number_arg(std::string_view key) const;
    // Any JSON value that is present (a record argument such as `feedback`, or an array).
    Result<Json> json_arg(std::string_view key) const;
    Result<Json> object_arg(std::string_view key) const;
    Result<Json> array_arg(std::string_view key) const;
    Result<Channel> channel_arg(std::string_view key) const;

private:
    Result<const Json*> present(std::string_view key) const;
    Invocation& m_invocation;
};

using Handler = std::function<Result<Json>(CommandContext&)>;

// Where a command's task runs (see the comment at the top).
enum class CommandKind {
    // May wait on files, children, HTTP or a lock held by long work: the blocking pool.
    Blocking,
    // Answers from memory and never waits on anything but a lock that is only held briefly: the
    // quick workers.
    Quick,
};

// The fixed table of command names. Names compare by exact bytes; adding a name twice panics.
class CommandTable {
public:
    void add(std::string name, Handler handler, CommandKind kind = CommandKind::Blocking);
    const Handler* find(std::string_view name) const;
    // The kind of a known name; Blocking for an unknown one.
    CommandKind kind(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    std::vector<std::string> names() const;
    std::size_t size() const { return m_entries.size(); }

private:
    struct Entry {
        Handler handler;
        CommandKind kind;
    };
    std::map<std::string, Entry, std::less<>> m_entries;
};

class Dispatcher {
public:
    // The runtime must outlive the dispatcher; the host passes TaskRuntime::global().
    Dispatcher(CommandTable table, TaskRuntime& runtime);

    // True when the name is one of the table's: its task has been started, on the pool its kind
    // names. False otherwise; the invocation is dropped without answering and the caller refuses
    // the call.
    bool dispatch(Invocation invocation) const;

    const CommandTable& table() const { return *m_table; }

private:
    std::shared_ptr<const CommandTable> m_table;
    TaskRuntime* m_runtime;
};

// The rejection of a call whose task could not be handed to a blocking worker (no thread could be
// started for it): "command <cmd> could not be run: <reason>".
std::string could_not_run_text(std::string_view command, std::string_view reason);

// Runs one handler in place, converting a panic or an escaped exception into a rejection. Used by
// the dispatcher's tasks; exposed for tests.
void run_command(const Handler& handler, Invocation& invocation);

// Commands of this folder that belong to no area module.
void register_core_commands(CommandTable& table);

// Area registration functions; each lives in src/commands/<area>_commands.cpp and is found by
// the build from the file name (register_<area>_commands).
void register_audio_commands(CommandTable& table);
void register_service_commands(CommandTable& table);

// The full table of this build: core commands plus every area whose file is present.
CommandTable build_command_table();

} // namespace brx::commands
