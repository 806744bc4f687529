// Each kind of call whose source line the main job names: the C library
// called directly, a routine of the kit's (print_newline through print_str
// besides), std::cout's operator<< and a lambda on a thread of its own. The
// test finds each line by the word in its comment, so that an edit above
// moves no expected line.
#include <cstdio>
#include <iostream>
#include <thread>

#include <vemla/vemla.hpp>

int main() {
    std::printf("direct\n");  // line: direct
    vemla::operand = 7;
    vemla::print_int();                        // line: routine
    vemla::print_newline();                    // line: nested routine
    std::cout << "through the C++ library\n";  // line: library
    std::cout.flush();
    std::thread thread([] {
        std::printf("in the lambda\n");  // line: lambda
        std::fflush(stdout);
    });
    thread.join();
    return 0;
}
