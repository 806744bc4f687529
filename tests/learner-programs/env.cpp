// Prints the variables a debugger is known to add, and one the caller sets.
#include <cstdio>
#include <cstdlib>

static void show(const char* name) {
    const char* value = std::getenv(name);
    std::printf("%s=%s\n", name, value != nullptr ? value : "(unset)");
}

int main() {
    show("LINES");
    show("COLUMNS");
    show("ROAD_TEST_VALUE");
    return 0;
}
