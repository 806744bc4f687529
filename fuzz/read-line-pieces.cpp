// Standard input read to its end with read_str at changing capacities from 2
// to 301: the pieces, put together, are the input, nothing lost or doubled;
// no piece is longer than its capacity allows, and a piece stops short only
// at a line feed or at the end of input. The input's first byte gives the
// number of capacities, the bytes after it the capacities, and the rest is
// standard input, with NUL bytes made 0x01 so that a piece ends at its NUL.
#include <algorithm>
#include <cstring>
#include <string>

#include <vemla/vemla.hpp>

#include "feed_stdin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t capacities = std::min<std::size_t>(data[0] % 16 + 1, size - 1);
    if (capacities == 0) {
        return 0;
    }
    std::string input(reinterpret_cast<const char*>(data + 1 + capacities), size - 1 - capacities);
    std::replace(input.begin(), input.end(), '\0', '\1');
    feed_stdin(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());

    constexpr std::size_t guard = 32;
    char memory[guard + 301 + guard];
    std::string pieces;
    for (std::size_t call = 0;; ++call) {
        const int capacity = 2 + data[1 + call % capacities] % 300;
        std::memset(memory, 0x5A, sizeof memory);
        char* const buffer = memory + guard;
        vemla::operand = buffer;
        vemla::count = capacity;
        char* const line = vemla::read_str();
        FUZZ_CHECK(vemla::operand == vemla::detail::operand_word{buffer});
        FUZZ_CHECK(std::all_of(memory, buffer, [](char c) { return c == 0x5A; }));
        FUZZ_CHECK(std::all_of(buffer + capacity, memory + sizeof memory, [](char c) { return c == 0x5A; }));
        if (line == nullptr) {
            break;
        }
        FUZZ_CHECK(line == buffer);
        const char* const end =
            static_cast<const char*>(std::memchr(buffer, 0, static_cast<std::size_t>(capacity)));
        FUZZ_CHECK(end != nullptr);
        const std::string piece(buffer, static_cast<std::size_t>(end - buffer));
        FUZZ_CHECK(!piece.empty());
        const bool full = piece.size() == static_cast<std::size_t>(capacity - 1);
        const bool line_end = piece.back() == '\n';
        pieces += piece;
        FUZZ_CHECK(full || line_end || pieces.size() == input.size());
        FUZZ_CHECK(pieces.size() <= input.size());
    }
    FUZZ_CHECK(pieces == input);
    return 0;
}
