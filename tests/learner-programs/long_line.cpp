// One print_str of 5000 bytes: more than stdout's buffer holds, so that the
// call flushes inside itself.
#include <vemla/vemla.hpp>

namespace {
char text[5001];
}

int main() {
    for (int i = 0; i < 5000; ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    vemla::operand = text;
    vemla::print_str();
    vemla::print_newline();
    return 0;
}
