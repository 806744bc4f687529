// The environment a program is given, as far as the main job touches it:
// its own PYTHONPATH, and none of the tracer's settings gdb carries.
#include <cstdio>
#include <cstring>

#include <unistd.h>

int main() {
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "ROAD_", 5) == 0 || std::strncmp(*variable, "PYTHONPATH=", 11) == 0) {
            std::puts(*variable);
        }
    }
    return 0;
}
