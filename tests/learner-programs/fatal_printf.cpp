// A number where printf's %s wants a string: the program dies inside the call.
#include <cstdio>

int main() {
    std::puts("first");
#pragma GCC diagnostic ignored "-Wformat"
    std::printf("%s\n", 12345);
    return 0;
}
