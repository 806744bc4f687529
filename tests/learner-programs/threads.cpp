// Four threads, each three rounds of print_int and print_newline, and one
// round in main: every call on the thread that made it.
#include <thread>
#include <vector>

#include <vemla/vemla.hpp>

namespace {
void rounds(int first) {
    for (int i = 0; i < 3; ++i) {
        vemla::operand = first + i;
        vemla::print_int();
        vemla::print_newline();
    }
}
}  // namespace

int main() {
    std::vector<std::thread> threads;
    for (int t = 1; t <= 4; ++t) {
        threads.emplace_back(rounds, t * 10);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    rounds(0);
    return 0;
}
