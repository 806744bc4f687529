// A thread's lambda whose last call is a jump into printf: the C library is
// entered with the C++ library's thread runner as its caller, the lambda's
// own frame gone.
#include <cstdio>
#include <thread>

int main() {
    std::puts("before");
    std::thread thread([] {
        std::puts("in thread");
        std::printf("%d\n", 7);
    });
    thread.join();
    std::puts("after");
    return 0;
}
