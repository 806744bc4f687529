// Greets the world through print_string, the one routine that takes an
// ordinary argument. The line feed is the greeting's own, not the runtime's
// carriage return and line feed.
#include <vemla/vemla.hpp>

namespace {

const char sHelloWorld[] = "Hello, world!\n";

}  // namespace

int main() {
    vemla::print_string(sHelloWorld);
    return 0;
}
