/* two-numbers as a C programmer writes it: the same four printf calls. */
#include <stdio.h>

int main(void) {
    printf("%d", 10);
    printf("%s", "\r\n");
    printf("%d", 20);
    printf("%s", "\r\n");
    return 0;
}
