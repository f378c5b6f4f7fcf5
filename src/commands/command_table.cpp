#include "command_areas.inc"
#include "commands/dispatcher.h"

namespace brx::commands {

// Each area joins the table once its file is part of the build (see CMakeLists.txt); until then its
// names are unknown and refused like any other unknown name.
CommandTable build_command_table()
{
    CommandTable table;
    register_core_commands(table);
    register_command_areas(table);
    return table;
}

} // namespace brx::commands
