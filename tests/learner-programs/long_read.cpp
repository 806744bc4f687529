// Reads a line far longer than the job keeps of a call's bytes into a
// buffer larger still, writes it back and then numbers, one a line: the read
// stores past what is kept, and the number that fills stdout's buffer
// flushes it inside its call, the line's last bytes waiting there.
#include <vemla/vemla.hpp>

namespace {
char line[100000];
}

int main() {
    vemla::operand = line;
    vemla::count = sizeof line;
    vemla::read_str();
    vemla::print_str();
    for (int i = 0; i < 200; ++i) {
        vemla::operand = i;
        vemla::print_int();
        vemla::print_newline();
    }
    return 0;
}
