// print_str of a null address, which glibc's printf writes as "(null)".
#include <vemla/vemla.hpp>

int main() {
    vemla::operand = static_cast<const char*>(nullptr);
    vemla::print_str();
    vemla::print_newline();
    return 0;
}
