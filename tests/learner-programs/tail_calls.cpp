// Built at -O2, so that each function's last call is a jump: a signal
// handler's printf, a destructor's puts and a recursive function's last
// printf enter the C library with a return address that is not theirs.
#include <csignal>
#include <cstdio>

namespace {

void on_signal(int number) { std::printf("signal %d\n", number); }

struct Farewell {
    Farewell() = default;
    Farewell(const Farewell&) = delete;
    Farewell& operator=(const Farewell&) = delete;
    ~Farewell() { std::puts("goodbye"); }
};

Farewell farewell;

// Recursive on purpose: its last printf is reached by a jump at -O2.
// NOLINTNEXTLINE(misc-no-recursion)
void hanoi(int disks, char from, char to, char via) {
    if (disks > 1) {
        hanoi(disks - 1, from, via, to);
        std::printf("disk %d: %c to %c\n", disks, from, to);
        hanoi(disks - 1, via, to, from);
        return;
    }
    std::printf("disk 1: %c to %c\n", from, to);
}

}  // namespace

int main() {
    std::signal(SIGUSR1, on_signal);
    std::raise(SIGUSR1);
    hanoi(2, 'a', 'c', 'b');
    return 0;
}
