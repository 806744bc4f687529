/* data-block as a C programmer writes it: the same accesses on the same block. */
#include <stdint.h>

static volatile uint8_t block[125] = {
    0x00, 0xE8, 0x03, 0x35, 0x0F, 0x92, 0x1A, 0x00, 0x00, 0x00, 0x41, 0x00, 0x01,
    0x02, 0x03, 0x77, 0x6F, 0x72, 0x64, 0x00, 0x77, 0x6F, 0x72, 0x64, 0x00,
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
    word = (word & ~0xFFu) | block[0];
    word = (uint32_t)(uintptr_t)&block[0];
    block[0] = (uint8_t)(word >> 8);
    word = read_le32(9);
    word += read_le32(9);
    write_le32(9, read_le32(9) + word);
    word = (word & ~0xFFu) | block[9];
    word = 0;
    return (int)word;
}
