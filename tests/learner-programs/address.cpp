// Prints where a local variable lies: an address, which a run under gdb
// shows unmoved and a plain run moves.
#include <cstdio>

int main() {
    int local = 5;
    std::printf("local at %p holds %d\n", static_cast<void*>(&local), local);
    return 0;
}
