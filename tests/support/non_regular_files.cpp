/*
 * Creates three non-regular files for tests: a FIFO in the given directory, the slave device of a
 * fresh pseudo-terminal, and /dev/null. Each is stored with a label, a path and a callback that
 * unblocks a read stuck on that file; the one for /dev/null does nothing. returns_without_waiting
 * runs a call on its own thread and invokes such a callback only when the call has not finished
 * within 60 seconds.
 */
#include "support/non_regular_files.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace brx::test {

SpecialFiles::SpecialFiles(const std::filesystem::path& dir)
{
    const auto fifo = (dir / "fifo.wav").string();
    if (::mkfifo(fifo.c_str(), 0600) != 0)
        throw std::runtime_error("cannot make a FIFO");
    // A writer that comes and goes lets a waiting open return; the read that follows finds the end.
    m_files.push_back({ "fifo", fifo, [fifo] {
                           // A non-blocking open for writing fails when no reader has the FIFO
                           // open, hence the check before closing.
                           const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                           if (writer >= 0)
                               ::close(writer);
                       } });

    // grantpt and unlockpt must succeed before ptsname names a usable slave device.
    m_terminal_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_terminal_master < 0 || ::grantpt(m_terminal_master) != 0
        || ::unlockpt(m_terminal_master) != 0 || !::ptsname(m_terminal_master))
        throw std::runtime_error("cannot open a pseudo-terminal");
    // Closing the other side makes a waiting read of the terminal fail.
    m_files.push_back({ "terminal", ::ptsname(m_terminal_master), [this] {
                           if (m_terminal_master >= 0)
                               ::close(std::exchange(m_terminal_master, -1));
                       } });

    m_files.push_back({ "null device", "/dev/null", [] {} });
}

SpecialFiles::~SpecialFiles()
{
    if (m_terminal_master >= 0)
        ::close(m_terminal_master);
}

bool returns_without_waiting(
    const std::function<void()>& call, const std::function<void()>& release)
{
    std::promise<void> done;
    auto finished = done.get_future();
    // The thread captures by reference; joining below keeps call and the promise alive until it
    // ends.
    std::thread runner([&] {
        call();
        done.set_value();
    });
    const bool by_itself = finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!by_itself)
        release();
    // The join waits for call to finish, so release must actually unblock it.
    runner.join();
    return by_itself;
}

} // namespace brx::test
