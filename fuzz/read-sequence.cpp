// Any sequence of read_char, read_int and read_str, with capacities from 1
// to 320, on any standard input. The input's first byte gives the number of
// calls, the next two bytes per call the routine and its capacity, and the
// rest is standard input. Every destination lies between guard bytes.
#include <algorithm>
#include <array>
#include <cstring>

#include <vemla/vemla.hpp>

#include "feed_stdin.hpp"

namespace {

constexpr std::size_t guard = 32;
constexpr std::size_t largest_capacity = 320;
constexpr unsigned char fill = 0xA5;

using region = std::array<unsigned char, guard + largest_capacity + guard>;

bool filled(const unsigned char* begin, std::size_t size) {
    return std::all_of(begin, begin + size, [](unsigned char byte) { return byte == fill; });
}

void check_one_call(unsigned routine, int capacity) {
    region memory;
    memory.fill(fill);
    unsigned char* const destination = memory.data() + guard;
    const std::size_t size = routine == 0 ? 1 : routine == 1 ? 4 : static_cast<std::size_t>(capacity);
    const vemla::detail::operand_word operand = destination;

    vemla::operand = operand;
    if (routine == 2) {
        vemla::count = capacity;
        char* const line = vemla::read_str();
        FUZZ_CHECK(line == reinterpret_cast<char*>(destination) || line == nullptr);
        if (line != nullptr) {
            FUZZ_CHECK(std::memchr(destination, 0, size) != nullptr);
        } else {
            FUZZ_CHECK(filled(destination, size));  // end of input: the buffer untouched
        }
    } else {
        const int result = routine == 0 ? vemla::read_char() : vemla::read_int();
        FUZZ_CHECK(result == -1 || result == 0 || result == 1);
        FUZZ_CHECK(routine == 1 || result != 0);  // "%c" cannot mismatch
        if (result != 1) {
            FUZZ_CHECK(filled(destination, size));
        }
    }
    FUZZ_CHECK(vemla::operand == operand);
    FUZZ_CHECK(filled(memory.data(), guard));
    FUZZ_CHECK(filled(destination + size, memory.size() - guard - size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t calls = std::min<std::size_t>(data[0] % 32 + 1, (size - 1) / 2);
    const std::uint8_t* const program = data + 1;
    const std::size_t program_size = 2 * calls;
    feed_stdin(program + program_size, size - 1 - program_size);
    for (std::size_t call = 0; call < calls; ++call) {
        const unsigned first = program[2 * call];
        const unsigned second = program[2 * call + 1];
        const int capacity = static_cast<int>(1 + (first / 3 * 256 + second) % largest_capacity);
        check_one_call(first % 3, capacity);
    }
    return 0;
}
