#include "app/shell_entry.h"

// The executable takes no arguments of its own (an automation driver may pass some; they are
// ignored).
int main()
{
    return brx::app::run();
}
