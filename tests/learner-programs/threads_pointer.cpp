// Three threads, each a lambda printing the address of a local of its own
// twenty times, and the same with %.3f of a number of its own: text no one
// can predict from the arguments alone, on a stream the threads share.
#include <cstdio>
#include <thread>
#include <vector>

int main() {
    constexpr int count = 3;
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([t] {
            int local = t;
            for (int i = 0; i < 20; ++i) {
#ifdef ROAD_FIXED
                std::printf("%.3f\n", local + i / 7.0);
#else
                std::printf("%p\n", static_cast<void*>(&local));
#endif
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return 0;
}
