// Everything here compiles on every platform: the operand slot takes any
// integer as its low 32 bits, a character, or the address of an object.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vemla/vemla.hpp>

namespace {

enum colour { red = 7 };

std::int32_t number = 0;
char line[16];

void set_every_kind(const char* text) {
    vemla::operand = std::strlen(text);  // std::size_t: 32 or 64 bits wide
    vemla::operand = 10;
    vemla::operand = 'A';
    vemla::operand = 10L;
    vemla::operand = 10ULL;
    vemla::operand = std::uint32_t{0xFFFFFFFF};
    vemla::operand = std::int16_t{-5};
    vemla::operand = red;
    vemla::operand = &number;
    vemla::operand = line;
    vemla::operand = text;
    vemla::operand = "text";
    vemla::operand = nullptr;
}

using word = vemla::detail::operand_word;
static_assert(word{std::uint64_t{0x1'0000'0007}}.integer() == 7, "an integer keeps its low 32 bits");
static_assert(word{std::uint32_t{0xFFFFFFFF}} == word{-1}, "all 32 bits set is -1, whatever the type");
static_assert(word{std::int64_t{-1}} == word{-1});
static_assert(word{std::size_t{42}} == word{42});
static_assert(word{'A'}.integer() == 0x41);
static_assert(word{red}.integer() == 7);

}  // namespace

int main() {
    set_every_kind("some text");
    return 0;
}
