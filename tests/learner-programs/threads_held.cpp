// A thread holds standard output by flockfile while main prints: main's
// printf waits for it, so the job cannot let main run alone, and cannot tell
// the two threads' bytes apart.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

int main() {
    std::atomic<bool> holding{false};
    std::thread holder([&holding] {
        flockfile(stdout);
        holding = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::printf("held %d\n", 2);
        funlockfile(stdout);
    });
    while (!holding) {
    }
    std::printf("main %d\n", 1);
    holder.join();
    return 0;
}
