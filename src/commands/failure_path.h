// How a command reports a failure that the user could act on before it rejects the call.
//
// Three ways to get the settings a report is made with:
//   - standard: the settings are loaded when the handler starts; a load failure is itself reported
//     (with default settings, under the command's load action) and rejects the call with the load
//     error's own text;
//   - at failure: nothing is loaded at the start; the first report loads the settings, and a load
//     failure there falls back to the defaults without a report of its own;
//   - quiet: loaded at the start, defaults on failure, nothing reported for the load.
// Every report happens inside the task, before the page receives the rejection, and the rejection
// text is the reported text unchanged: `return fail(path.report("audio_engine", "play", error));`
//
// The settings type, its loader and the reporter are parameters so the path does not depend on the
// configuration or issue-reporting modules; the command areas bind them (CommandFailurePath).
#pragma once

#include "core/json.h"
#include "core/result.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brx::commands {

template <class Settings> class FailurePath {
public:
    using Loader = std::function<Result<Settings>()>;
    using Reporter = std::function<void(const Settings& settings, std::string_view component,
        std::string_view action, std::string_view error, const Json& tags)>;

    struct Bindings {
        Loader load;
        Reporter report;
        // The default settings a report falls back to; value-initialised when absent.
        std::function<Settings()> defaults;
    };

    // Standard path: on a load failure the report has been made and the error is the load's text.
    static Result<FailurePath> standard(
        Bindings bindings, std::string_view component, std::string_view load_action)
    {
        auto settings = bindings.load();
        if (!settings) {
            if (bindings.report)
                bindings.report(defaults_of(bindings), component, load_action, settings.error(),
                    Json::object());
            return fail(std::move(settings).error());
        }
        return FailurePath(std::move(bindings), std::move(*settings));
    }

    static FailurePath at_failure(Bindings bindings)
    {
        return FailurePath(std::move(bindings), std::nullopt);
    }

    static FailurePath quiet(Bindings bindings)
    {
        auto settings = bindings.load();
        Settings chosen = settings ? std::move(*settings) : defaults_of(bindings);
        return FailurePath(std::move(bindings), std::move(chosen));
    }

    // The settings this path reports with; loads them now on the at-failure path.
    const Settings& settings()
    {
        if (!m_settings) {
            auto loaded = m_bindings.load ? m_bindings.load() : Result<Settings>(fail("no loader"));
            m_settings = loaded ? std::move(*loaded) : defaults_of(m_bindings);
        }
        return *m_settings;
    }

    // Reports the failure and answers its text for the rejection.
    std::string report(std::string_view component, std::string_view action, std::string error,
        const Json& tags = Json::object())
    {
        if (m_bindings.report)
            m_bindings.report(settings(), component, action, error, tags);
        return error;
    }

private:
    static Settings defaults_of(const Bindings& bindings)
    {
        return bindings.defaults ? bindings.defaults() : Settings {};
    }

    FailurePath(Bindings bindings, std::optional<Settings> settings)
        : m_bindings(std::move(bindings))
        , m_settings(std::move(settings))
    {
    }

    Bindings m_bindings;
    std::optional<Settings> m_settings;
};

} // namespace brx::commands
