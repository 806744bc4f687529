// Starts a Windows program held, for the main job's tracer: with this
// launcher's own standard handles (Wine's debugger would give it a console
// of its own), suspended. It writes the program's process id to PID-FILE,
// waits until GO-FILE exists, so that the debugger can attach first, then
// lets the program run and ends with its exit status.
//
//   road-launcher PID-FILE GO-FILE PROGRAM
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: road-launcher PID-FILE GO-FILE PROGRAM\n", stderr);
        return 2;
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    char command[MAX_PATH + 3];
    std::snprintf(command, sizeof command, "\"%s\"", argv[3]);
    PROCESS_INFORMATION process{};
    if (CreateProcessA(argv[3], command, nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                       &process) == 0) {
        std::fprintf(stderr, "road-launcher: %s did not start (error %lu)\n", argv[3], GetLastError());
        return 3;
    }
    std::FILE* pid = std::fopen(argv[1], "w");
    if (pid == nullptr) {
        TerminateProcess(process.hProcess, 3);
        return 3;
    }
    std::fprintf(pid, "%lu\n", process.dwProcessId);
    std::fclose(pid);
    while (GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES) {
        Sleep(5);
    }
    ResumeThread(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}
