// Registration of the application and system commands (start-up recovery guards, start-up, web
// address, restart, browser and folder links) and of the consent commands.
#pragma once

#include "commands/dispatcher.h"

#include <string>

namespace brx::commands {

void register_app_commands(CommandTable& table);
void register_consent_commands(CommandTable& table);

// The maker's download page: the https origin set when the shell is built, and "/download.html".
std::string download_page_url();

} // namespace brx::commands
