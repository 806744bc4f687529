// A stream to a command that stops reading: its flushes fill the pipe,
// the command ends, and the next write fails with EPIPE as SIGPIPE ends the
// program.
#include <cstdio>

int main() {
    std::FILE* command = popen("head -c 5 > /dev/null", "w");
    if (command == nullptr) {
        return 1;
    }
    for (int line = 0; line < 100000; ++line) {
        std::fprintf(command, "line %d\n", line);
    }
    return pclose(command) == 0 ? 0 : 2;
}
