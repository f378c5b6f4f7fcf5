/*
 * Binds FailurePath's loader, defaults and reporter for AppConfig to the settings file in the
 * default home and to report_actionable_command_failure, turning the report's JSON tags into a
 * string map.
 */
#include "commands/command_failure.h"

#include "issues/emission.h"

#include <map>

namespace brx::commands {

CommandFailurePath::Bindings command_failure_bindings()
{
    CommandFailurePath::Bindings bindings;
    bindings.load = [] { return load_or_create_from(default_vexmold_home()); };
    bindings.defaults = [] { return AppConfig::defaults(); };
    bindings.report = [](const AppConfig& config, std::string_view component,
                          std::string_view action, std::string_view error, const Json& tags) {
        std::map<std::string, std::string> extra;
        // Only object tags become extras; a string value is kept as is and any other value as its
        // dump, so {"n":3} gives extra["n"] = "3".
        if (tags.is_object()) {
            for (auto it = tags.begin(); it != tags.end(); ++it)
                extra[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
        }
        report_actionable_command_failure(config, component, action, error, std::move(extra));
    };
    return bindings;
}

} // namespace brx::commands
