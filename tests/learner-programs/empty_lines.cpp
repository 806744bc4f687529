// Lines at a terminal, each written inside the puts that ends it: an empty
// line is puts's line break alone, the one byte the write takes out of the
// buffer.
#include <cstdio>

int main() {
    std::puts("");
    std::puts("two");
    std::puts("");
    return 0;
}
