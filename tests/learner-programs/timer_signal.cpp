// Writes a number, then dies by the timer signal its argument names
// (ALRM, VTALRM, PROF), which gdb lets pass without a stop.
#include <csignal>
#include <cstring>

#include <vemla/vemla.hpp>

int main(int count, char** arguments) {
    vemla::operand = 1;
    vemla::print_int();
    const char* name = count > 1 ? arguments[1] : "ALRM";
    std::raise(std::strcmp(name, "PROF") == 0     ? SIGPROF
               : std::strcmp(name, "VTALRM") == 0 ? SIGVTALRM
                                                  : SIGALRM);
    return 0;
}
