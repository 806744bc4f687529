// A learner's ordinary C++: a std::string grown and numbers made text,
// which link the C++ library's exceptions and the unwinder behind them.
#include <cstdio>
#include <string>

int main() {
    std::string line = "counted:";
    for (int i = 1; i <= 3; ++i) {
        line += ' ' + std::to_string(i);
    }
    std::puts(line.c_str());
    return 0;
}
