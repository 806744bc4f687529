// Two numbers read by scanf and their sum printed, built as a learner's own
// program is: MinGW's scanf and printf linked in, which read and write a
// character at a time through msvcrt.
#include <cstdio>

int main() {
    int first = 0;
    int second = 0;
    if (std::scanf("%d %d", &first, &second) != 2) {
        return 1;
    }
    std::printf("%d\n", first + second);
    return 0;
}
