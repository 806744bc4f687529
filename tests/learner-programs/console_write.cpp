// A console write on standard output, which the job gives a file: Windows
// refuses it, and none of its bytes reach the system.
#include <cstdio>

#include <windows.h>

int main() {
    DWORD written = 0;
    const BOOL done = WriteConsoleA(GetStdHandle(STD_OUTPUT_HANDLE), "hello world\n", 12, &written, nullptr);
    std::puts(done ? "written" : "refused");
    return 0;
}
