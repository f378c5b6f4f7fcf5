/*
 * Forks a child that runs the given call and writes the text it returns into a pipe, while the
 * parent reads that pipe to its end and then reaps the child. When the child exits non-zero or
 * dies by a signal, a description of how it ended replaces the text.
 */
#include "support/child_call.h"

#include <cerrno>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace brx::test {

std::string call_in_child(const std::function<std::string()>& call)
{
    int out[2];
    if (::pipe(out) != 0)
        throw std::runtime_error("cannot make a pipe");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("cannot fork");
    if (pid == 0) {
        ::close(out[0]);
        const std::string text = call();
        const char* at = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t n = ::write(out[1], at, left);
            // A failed write ends the child with status 3, which the parent reports as "exited
            // with status 3".
            if (n <= 0)
                ::_exit(3);
            at += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    // The pipe is drained before waiting, so a child whose text overflows the pipe buffer is not
    // left blocked while the parent waits; read returns 0 only once the parent's own write end,
    // closed above, and the child's are both gone.
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    // An interrupted wait is retried; any other errno becomes the answer.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return "cannot wait for the child: " + std::to_string(errno);
    }
    if (WIFSIGNALED(status))
        return "died by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0)
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    return text;
}

} // namespace brx::test
