// Works on a block of labelled data in memory and writes nothing.
//
// Every access goes through a volatile lvalue, so each read and write of the
// eight steps happens on the block, once and in order, although nothing reads
// what the block holds afterwards. 32-bit words are taken byte by byte in
// little-endian order, so the block ends the same on a host of either byte
// order and at any alignment.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>

namespace {

// Offsets of the labelled fields; a field runs up to the next label.
#define FIELD(label, offset, width, meaning, ...) [[maybe_unused]] constexpr std::size_t label = offset;
#define TRIPLED_WORD(label) constexpr std::size_t tripled_word = label;
#include "layout.def"
#undef FIELD
#undef TRIPLED_WORD

struct field {
    std::size_t offset;
    std::size_t width;
    std::size_t listed;  // bytes the table gives; the rest are zero
};

constexpr field fields[] = {
#define FIELD(label, offset, width, meaning, ...) \
    {offset, width, std::initializer_list<int>{__VA_ARGS__}.size()},
#define TRIPLED_WORD(label)
#include "layout.def"
#undef FIELD
#undef TRIPLED_WORD
};

constexpr std::size_t block_size = std::end(fields)[-1].offset + std::end(fields)[-1].width;

// The fields follow one another with no gap, and each but the last lists all
// its bytes, so that the table's bytes in order are the block's start.
constexpr bool laid_out_in_order() {
    for (std::size_t i = 0; i + 1 < std::size(fields); ++i) {
        if (fields[i].offset + fields[i].width != fields[i + 1].offset ||
            fields[i].listed != fields[i].width) {
            return false;
        }
    }
    return fields[0].offset == 0 && std::end(fields)[-1].listed <= std::end(fields)[-1].width;
}
static_assert(laid_out_in_order());
static_assert(block_size == 125);

// Not const: the block lies in writable static storage and starts, before
// main, with these bytes; the bytes of the last field not listed are zero.
volatile std::uint8_t data_block[block_size] = {
#define FIELD(label, offset, width, meaning, ...) __VA_ARGS__,
#define TRIPLED_WORD(label)
#include "layout.def"
#undef FIELD
#undef TRIPLED_WORD
};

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
    working_word = read_le32(tripled_word);
    working_word += read_le32(tripled_word);
    write_le32(tripled_word, read_le32(tripled_word) + working_word);

    working_word = with_low_byte(working_word, data_block[L6]);
    working_word = 0;
    return static_cast<int>(working_word);
}
