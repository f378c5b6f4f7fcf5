// Operating-system error texts in one form everywhere: the system's message followed by
// " (os error N)", e.g. "No such file or directory (os error 2)".
#pragma once

#include <string>
#include <system_error>

namespace brx {

std::string os_error_text(int errnum);
// The text of the calling thread's current errno.
std::string last_os_error_text();
std::string error_code_text(const std::error_code& ec);

} // namespace brx
