#include "core/os_error.h"

#include <cerrno>
#include <cstring>

namespace brx {

std::string os_error_text(int errnum)
{
    char buf[256];
    // GNU strerror_r returns the message pointer (possibly static), not an int.
    const char* msg = strerror_r(errnum, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

std::string error_code_text(const std::error_code& ec)
{
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

} // namespace brx
