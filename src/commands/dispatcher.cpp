/*
 * Implements the dispatcher declared in dispatcher.h: Reply's once-only answer, CommandContext's
 * argument readers and their rejection texts, the CommandTable, and the running of each call as a
 * task. Reply copies share one State through a shared_ptr; its atomic flag lets only the first
 * answer reach the sink, and its destructor rejects a call that was never answered. dispatch looks
 * the name up, moves the invocation into a task on the pool named by the command's kind, and
 * run_command builds the context there, runs the handler and answers, turning a panic into a
 * rejection.
 */
#include "commands/dispatcher.h"

#include "core/panic.h"

#include <atomic>
#include <exception>
#include <mutex>

namespace brx::commands {

struct Reply::State {
    std::string command;
    Sink sink;
    // Set by the first deliver; every later answer, the destructor's included, sees it set and is
    // dropped.
    std::atomic<bool> answered { false };

    void deliver(Result<Json> outcome)
    {
        // exchange reads and sets the flag in one step, so when two threads answer at once only
        // one reaches the sink.
        if (answered.exchange(true))
            return;
        // A State without a sink still counts as answered, so its destructor delivers nothing
        // more.
        if (sink)
            sink(std::move(outcome));
    }

    ~State()
    {
        // The last copy of an unanswered call is gone: the task ended without an answer, most
        // likely by a panic. Rejecting keeps the page's promise from hanging for ever.
        if (!answered.load())
            deliver(fail("command " + command + " failed: the task ended without an answer"));
    }
};

// Each Reply built here starts a new call; copies made later share this State, which is destroyed
// only with the last copy.
Reply::Reply(std::string command, Sink sink)
    : m_state(std::make_shared<State>())
{
    m_state->command = std::move(command);
    m_state->sink = std::move(sink);
}

void Reply::resolve(Json value) const
{
    answer(std::move(value));
}
void Reply::reject(std::string error) const
{
    answer(fail(std::move(error)));
}

void Reply::answer(Result<Json> outcome) const
{
    // A default-constructed Reply has no State, so answering it does nothing.
    if (m_state)
        m_state->deliver(std::move(outcome));
}

bool Reply::answered() const
{
    // A Reply without State reports answered, so no caller waits on a call that has nowhere to go.
    return !m_state || m_state->answered.load();
}

namespace {

    // Describes a wrongly typed argument: booleans, strings and numbers show their value, e.g.
    // true gives "boolean `true`" and "hi" gives "string \"hi\"", while arrays and objects show
    // only their kind.
    std::string json_kind(const Json& value)
    {
        switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::string:
            return "string " + value.dump();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "number " + value.dump();
        case Json::value_t::array:
            return "array";
        case Json::value_t::object:
            return "object";
        default:
            return "value";
        }
    }

} // namespace

// For command play and key path: "invalid args `path` for command `play`: command play missing
// required key path".
std::string missing_key_text(std::string_view command, std::string_view key)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command)
        + "`: command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_type_text(
    std::string_view command, std::string_view key, std::string_view expected, const Json& found)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command)
        + "`: invalid type: " + json_kind(found) + ", expected " + std::string(expected);
}

std::string state_not_managed_text(std::string_view command, std::string_view parameter)
{
    return "state not managed for field `" + std::string(parameter) + "` on command `"
        + std::string(command) + "`. You must call `.manage()` before using this command";
}

// Answers null when the args are not an object, the key is absent or its value is JSON null, so
// each required reader treats null as missing. It never fails; the Result lets the readers use
// TRY_ASSIGN.
Result<const Json*> CommandContext::present(std::string_view key) const
{
    const Json& args = m_invocation.args;
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end() && !it->is_null())
            return &*it;
    }
    return static_cast<const Json*>(nullptr);
}

Result<std::string> CommandContext::string_arg(std::string_view key) const
{
    TRY_ASSIGN(const Json* value, present(key));
    if (!value)
        return fail(missing_key_text(command(), key));
    if (!value->is_string())
        return fail(invalid_type_text(command(), key, "a string", *value));
    return value->get<std::string>();
}

// Unlike string_arg, an absent or null key gives an empty optional; a present non-string value
// still rejects.
Result<std::optional<std::string>> CommandContext::optional_string_arg(std::string_view key) const
{
    TRY_ASSIGN(const Json* value, present(key));
    if (!value)
        return std::optional<std::string>();
    if (!value->is_string())
        return fail(invalid_type_text(command(), key, "a string", *value));
    return std::optional<std::string>(value->get<std::string>());
}

Result<bool> CommandContext::bool_arg(std::string_view key) const
{
    TRY_ASSIGN(const Json* value, present(key));
    if (!value)
        return fail(missing_key_text(command(), key));
    if (!value->is_boolean())
        return fail(invalid_type_text(command(), key, "a boolean", *value));
    return value->get<bool>();
}

// Any JSON number passes, integers included, and is read as a double.
Result<double> CommandContext::number_arg(std::string_view key) const
{
    TRY_ASSIGN(const Json* value, present(key));
    if (!value)
        return fail(missing_key_text(command(), key));
    if (!value->is_number())
        return fail(invalid_type_text(command(), key, "f64", *value));
    return value->get<double>();
}

Result<Json> CommandContext::json_arg(std::string_view key) const
{
    TRY_ASSIGN(const Json* value, present(key));
    if (!value)
        return fail(missing_key_text(command(), key));
    return *value;
}

Result<Json> CommandContext::object_arg(std::string_view key) const
{
    TRY_ASSIGN(const Json* value, present(key));
    if (!value)
        return fail(missing_key_text(command(), key));
    if (!value->is_object())
        return fail(invalid_type_text(command(), key, "an object", *value));
    return *value;
}

Result<Json> CommandContext::array_arg(std::string_view key) const
{
    TRY_ASSIGN(const Json* value, present(key));
    if (!value)
        return fail(missing_key_text(command(), key));
    if (!value->is_array())
        return fail(invalid_type_text(command(), key, "a sequence", *value));
    return *value;
}

// A channel is an object whose __brxChannel member is an unsigned integer from 1 to UINT32_MAX;
// {"__brxChannel": 7} gives channel 7 sending through the invocation's channel_sender, while 0, a
// negative or fractional id, or any other shape rejects as an invalid type.
Result<Channel> CommandContext::channel_arg(std::string_view key) const
{
    TRY_ASSIGN(const Json* value, present(key));
    if (!value)
        return fail(missing_key_text(command(), key));
    if (value->is_object()) {
        auto it = value->find("__brxChannel");
        if (it != value->end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 0
            && it->get<std::uint64_t>() <= UINT32_MAX)
            return Channel(
                static_cast<std::uint32_t>(it->get<std::uint64_t>()), m_invocation.channel_sender);
    }
    return fail(invalid_type_text(command(), key, "a channel", *value));
}

// Registration mistakes panic instead of failing: an empty name, an empty handler or a second add
// of one name. emplace leaves the first entry in place, so the panic text names the duplicate.
void CommandTable::add(std::string name, Handler handler, CommandKind kind)
{
    if (name.empty() || !handler)
        panic("a command needs a name and a handler");
    auto [it, inserted] = m_entries.emplace(std::move(name), Entry { std::move(handler), kind });
    if (!inserted)
        panic("command registered twice: " + it->first);
}

const Handler* CommandTable::find(std::string_view name) const
{
    // std::map with a transparent comparator compares whole strings byte by byte: no prefix,
    // suffix or case folding can match.
    auto it = m_entries.find(name);
    return it == m_entries.end() ? nullptr : &it->second.handler;
}

// dispatch asks only after find succeeded, so the Blocking answer for an unknown name serves other
// callers.
CommandKind CommandTable::kind(std::string_view name) const
{
    auto it = m_entries.find(name);
    return it == m_entries.end() ? CommandKind::Blocking : it->second.kind;
}

// Names come out in the map's order, sorted by bytes.
std::vector<std::string> CommandTable::names() const
{
    std::vector<std::string> out;
    out.reserve(m_entries.size());
    for (const auto& [name, entry] : m_entries)
        out.push_back(name);
    return out;
}

std::string could_not_run_text(std::string_view command, std::string_view reason)
{
    return "command " + std::string(command) + " could not be run: " + std::string(reason);
}

// The context is built inside catch_panic and refers to the invocation; a panic rejects with its
// message, otherwise the handler's Result becomes the answer with its error text unchanged.
void run_command(const Handler& handler, Invocation& invocation)
{
    std::optional<Result<Json>> outcome;
    PanicOutcome panicked = catch_panic([&] {
        CommandContext context(invocation);
        outcome = handler(context);
    });
    if (panicked.panicked) {
        invocation.reply.reject("command " + invocation.command + " panicked: " + panicked.message);
        return;
    }
    if (outcome)
        invocation.reply.answer(std::move(*outcome));
}

// The table moves into a shared const copy that every task holds, so it outlives the dispatcher
// while tasks run; the runtime is only pointed to, not owned.
Dispatcher::Dispatcher(CommandTable table, TaskRuntime& runtime)
    : m_table(std::make_shared<const CommandTable>(std::move(table)))
    , m_runtime(&runtime)
{
}

bool Dispatcher::dispatch(Invocation invocation) const
{
    const Handler* handler = m_table->find(invocation.command);
    if (!handler)
        return false;
    const CommandKind kind = m_table->kind(invocation.command);
    // The task keeps the table alive; the dispatcher returns before the handler runs. A runtime
    // that is shutting down drops the task, and the dropped Reply rejects the call.
    const std::string command = invocation.command;
    // The name and a copy of the Reply are taken before the invocation moves into the task, so a
    // failed spawn can still name the command and answer the same call.
    const Reply reply = invocation.reply;
    auto task = [table = m_table, handler, invocation = std::move(invocation)]() mutable {
        run_command(*handler, invocation);
    };
    // Only the blocking spawn's outcome is checked here; when it fails the call is rejected at
    // once and dispatch still answers true.
    if (kind == CommandKind::Quick) {
        m_runtime->spawn(std::move(task));
    } else if (auto spawned = m_runtime->spawn_blocking(std::move(task)); !spawned) {
        // Dispatch runs on the GTK thread: the call is answered, the shell goes on.
        reply.reject(could_not_run_text(command, spawned.error()));
    }
    return true;
}

void register_core_commands(CommandTable& table)
{
    // Kept for the page's upgrade path from older shells: there is nothing to migrate any more,
    // so the answer is always null, whatever the data directory holds.
    table.add(
        "check_migration", [](CommandContext&) -> Result<Json> { return Json(nullptr); },
        CommandKind::Quick);
}

} // namespace brx::commands
