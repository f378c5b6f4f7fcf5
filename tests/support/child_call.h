// Runs a piece of a test in a forked child process: for what must not touch the test process
// itself (its working directory, its user, its descriptor limit, its signal dispositions) or may
// crash it.
#pragma once

#include <functional>
#include <string>

namespace brx::test {

// Runs `call` in a child process and answers the text it returned, or "died by signal N" /
// "exited with status N" when the child did not get to answer.
std::string call_in_child(const std::function<std::string()>& call);

} // namespace brx::test
