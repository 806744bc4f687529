// A learner's mistake: scanf given the int, not its address. The prompt is
// printed, then scanf stores the number at address 0 and the program dies
// inside the call.
#include <cstdio>

int main() {
    int n = 0;
    std::printf("number? ");
#pragma GCC diagnostic ignored "-Wformat"
    std::scanf("%d", n);
    std::printf("%d\n", n);
    return 0;
}
