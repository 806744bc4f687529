// Writes a build-time constant and its double and triple, one per line.
#include <cstdint>

#include <vemla/vemla.hpp>

namespace {

constexpr std::int32_t EQU_VALUE = 100;

}  // namespace

int main() {
    vemla::operand = EQU_VALUE;
    vemla::print_int();
    vemla::print_newline();
    vemla::operand = 2 * EQU_VALUE;
    vemla::print_int();
    vemla::print_newline();
    vemla::operand = 3 * EQU_VALUE;
    vemla::print_int();
    vemla::print_newline();
    return 0;
}
