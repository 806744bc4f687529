// Reads a file by a relative path, as a learner's program reads its data:
// found only where the program runs in the folder it was started from.
#include <cstdio>

int main() {
    std::FILE* data = std::fopen("scores.txt", "r");
    if (data == nullptr) {
        std::puts("no scores.txt here");
        return 1;
    }
    char line[64];
    while (std::fgets(line, sizeof line, data) != nullptr) {
        std::fputs(line, stdout);
    }
    std::fclose(data);
    return 0;
}
