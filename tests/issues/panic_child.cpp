// A process that dies of a failure nobody catches, for the tests of the fatal-event path: it
// installs the issue reporting panic hook and then either panics on a thread that has no boundary,
// or lets an ordinary exception escape main. Either way the process ends through std::terminate.
#include "core/panic.h"
#include "issues/emission.h"

#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <thread>

int main(int argc, char** argv)
{
    brx::install_issue_reporting_panic_hook();
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "panic-on-thread") {
        std::thread worker([] {
            brx::set_current_thread_name("child-worker");
            brx::panic("child boom");
        });
        worker.join();
    } else if (mode == "uncaught-exception") {
        throw std::runtime_error("escaped main");
    }
    std::fputs("usage: issues_panic_child panic-on-thread|uncaught-exception\n", stderr);
    return 2;
}
