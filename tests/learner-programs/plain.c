/* A program of plain C: a character constant is an int in C (one byte in
   C++), so its size says which language built it. */
#include <stdio.h>

int main(void) {
    printf("'a' is %d bytes\n", (int)sizeof 'a');
    return 0;
}
