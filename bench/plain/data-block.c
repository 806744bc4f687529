/* data-block as a C programmer writes it: the same accesses on the same block. */
#include <stdint.h>

/* One table of fields, layout.def, is expanded three times here: into offsets, into a struct that
   gives the size, and into the starting bytes. main then runs its steps on the resulting block by
   offset. */
enum {
#define FIELD(label, offset, width, meaning, ...) label = (offset),
#define TRIPLED_WORD(label) TRIPLED_WORD = (label),
#include "../../data-block/layout.def"
#undef FIELD
#undef TRIPLED_WORD
};

/* The block's length: the widths of its fields, which follow one another. */
struct fields {
#define FIELD(label, offset, width, meaning, ...) uint8_t label[(width)];
#define TRIPLED_WORD(label)
#include "../../data-block/layout.def"
#undef FIELD
#undef TRIPLED_WORD
};

/* Volatile keeps each load and store in main, though the results go unused. */
static volatile uint8_t block[sizeof(struct fields)] = {
#define FIELD(label, offset, width, meaning, ...) __VA_ARGS__,
#define TRIPLED_WORD(label)
#include "../../data-block/layout.def"
#undef FIELD
#undef TRIPLED_WORD
};

static uint32_t read_le32(int offset) {
    uint32_t word = block[offset];
    word |= (uint32_t)block[offset + 1] << 8;
    word |= (uint32_t)block[offset + 2] << 16;
    word |= (uint32_t)block[offset + 3] << 24;
    return word;
}

static void write_le32(int offset, uint32_t value) {
    block[offset] = (uint8_t)value;
    block[offset + 1] = (uint8_t)(value >> 8);
    block[offset + 2] = (uint8_t)(value >> 16);
    block[offset + 3] = (uint8_t)(value >> 24);
}

int main(void) {
    uint32_t word = 0;
    word = (word & ~0xFFu) | block[L1];
    word = (uint32_t)(uintptr_t)&block[L1];
    /* Bits 8 to 15 of the address: one ending in 0x1234 stores 0x12. */
    block[L1] = (uint8_t)(word >> 8);
    word = read_le32(TRIPLED_WORD);
    word += read_le32(TRIPLED_WORD);
    /* word already holds twice the value, so 5 becomes 15; overflow wraps modulo 2^32. */
    write_le32(TRIPLED_WORD, read_le32(TRIPLED_WORD) + word);
    word = (word & ~0xFFu) | block[L6];
    word = 0;
    return (int)word;
}
