/* hello as a C programmer writes it: the same printf call. */
#include <stdio.h>

static const char greeting[] = "Hello, world!\n";

int main(void) {
    printf("%s", greeting);
    return 0;
}
