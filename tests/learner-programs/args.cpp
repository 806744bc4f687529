// Prints its arguments, one a line, each between brackets.
#include <cstdio>

int main(int argc, char** argv) {
    std::printf("%d\n", argc);
    for (int i = 1; i < argc; ++i) {
        std::printf("[%s]\n", argv[i]);
    }
    return 0;
}
