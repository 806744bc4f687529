// Works on a block of labelled data in memory and writes nothing.
//
// Every access goes through a volatile lvalue, so each read and write of the
// eight steps happens on the block, once and in order, although nothing reads
// what the block holds afterwards. 32-bit words are taken byte by byte in
// little-endian order, so the block ends the same on a host of either byte
// order and at any alignment.
#include <cstddef>
#include <cstdint>

namespace {

// Offsets of the labelled fields; a field runs up to the next label.
constexpr std::size_t L1 = 0;    // byte
constexpr std::size_t L2 = 1;    // 16-bit number 1000
constexpr std::size_t L3 = 3;    // the character '5'
constexpr std::size_t L4 = 4;    // byte 15
constexpr std::size_t L5 = 5;    // 32-bit number 6802
constexpr std::size_t L6 = 9;    // byte
constexpr std::size_t L7 = 10;   // the character 'A'
constexpr std::size_t L8 = 11;   // the bytes 0, 1, 2, 3
constexpr std::size_t L9 = 15;   // "word"
constexpr std::size_t L10 = 20;  // "word" again
constexpr std::size_t L11 = 25;  // 100 zero bytes
constexpr std::size_t block_size = 125;

// Not const: the block lies in writable static storage and starts, before
// main, with these bytes; the bytes of L11 not listed are zero.
volatile std::uint8_t data_block[block_size] = {
    0x00,                          // L1
    0xE8, 0x03,                    // L2
    0x35,                          // L3
    0x0F,                          // L4
    0x92, 0x1A, 0x00, 0x00,        // L5
    0x00,                          // L6
    0x41,                          // L7
    0x00, 0x01, 0x02, 0x03,        // L8
    0x77, 0x6F, 0x72, 0x64, 0x00,  // L9
    0x77, 0x6F, 0x72, 0x64, 0x00,  // L10
};
static_assert(L2 - L1 == 1 && L3 - L2 == 2 && L5 - L4 == 1 && L6 - L5 == 4);
static_assert(L8 - L7 == 1 && L9 - L8 == 4 && L10 - L9 == 5 && L11 - L10 == 5);
static_assert(block_size - L11 == 100);

// The four bytes are read one statement at a time, lowest first: volatile
// reads in one expression would be unsequenced.
std::uint32_t read_le32(std::size_t offset) {
    std::uint32_t word = data_block[offset];
    word |= static_cast<std::uint32_t>(data_block[offset + 1]) << 8;
    word |= static_cast<std::uint32_t>(data_block[offset + 2]) << 16;
    word |= static_cast<std::uint32_t>(data_block[offset + 3]) << 24;
    return word;
}

void write_le32(std::size_t offset, std::uint32_t value) {
    data_block[offset] = static_cast<std::uint8_t>(value);
    data_block[offset + 1] = static_cast<std::uint8_t>(value >> 8);
    data_block[offset + 2] = static_cast<std::uint8_t>(value >> 16);
    data_block[offset + 3] = static_cast<std::uint8_t>(value >> 24);
}

std::uint32_t with_low_byte(std::uint32_t word, std::uint8_t byte) {
    return (word & ~std::uint32_t{0xFF}) | byte;
}

}  // namespace

int main() {
    std::uint32_t working_word = 0;

    working_word = with_low_byte(working_word, data_block[L1]);
    working_word = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&data_block[L1]));
    data_block[L1] = static_cast<std::uint8_t>(working_word >> 8);

    // Three times the word at L6, through two additions.
    working_word = read_le32(L6);
    working_word += read_le32(L6);
    write_le32(L6, read_le32(L6) + working_word);

    working_word = with_low_byte(working_word, data_block[L6]);
    working_word = 0;
    return static_cast<int>(working_word);
}
