// ROAD_THREADS threads, each ten rounds of the kit's print_int and
// print_newline: the rows must come in the order their bytes reached the
// stream.
#include <thread>
#include <vector>

#include <vemla/vemla.hpp>

namespace {
void rounds(int first) {
    for (int i = 0; i < 10; ++i) {
        vemla::operand = first + i;
        vemla::print_int();
        vemla::print_newline();
    }
}
}  // namespace

int main() {
    std::vector<std::thread> threads;
    for (int t = 1; t <= ROAD_THREADS; ++t) {
        threads.emplace_back(rounds, t * 100);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return 0;
}
