// Writes beside standard output: a file by fprintf and by write(2) on its
// descriptor, and a descriptor of its own made by dup2.
#include <cstdio>

#include <unistd.h>

int main() {
    std::printf("to stdout\n");
    std::FILE* file = std::tmpfile();
    std::fprintf(file, "%d lines\n", 3);
    std::fflush(file);
    write(fileno(file), "raw\n", 4);
    dup2(fileno(file), 9);
    write(9, "on nine\n", 8);
    std::fclose(file);
    return 0;
}
