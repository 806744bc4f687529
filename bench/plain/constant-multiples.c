/* constant-multiples as a C programmer writes it: the same six printf calls. */
#include <stdio.h>

#define EQU_VALUE 100

int main(void) {
    printf("%d", EQU_VALUE);
    printf("%s", "\r\n");
    printf("%d", 2 * EQU_VALUE);
    printf("%s", "\r\n");
    printf("%d", 3 * EQU_VALUE);
    printf("%s", "\r\n");
    return 0;
}
