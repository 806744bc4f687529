// Starts a Windows program held, for the main job's tracer: with this
// launcher's own standard handles (Wine's debugger would give it a console
// of its own), suspended, with the arguments given after it. It writes the
// program's process id to PID-FILE, waits until GO-FILE exists, so that the
// debugger can attach first, then lets the program run and ends with its
// exit status.
//
//   road-launcher PID-FILE GO-FILE PROGRAM [ARGUMENT...]
#include <windows.h>

#include <cstddef>
#include <cstdio>

namespace {

// The longest command line CreateProcess takes, in characters.
constexpr std::size_t command_limit = 32767;

// Appends one argument as the C runtime's start-up splits a command line
// back into argv: in quotes, a quote escaped by a backslash, and the
// backslashes before a quote or the closing quote doubled.
bool append_quoted(char* command, std::size_t& length, const char* argument) {
    auto put = [&](char letter) {
        if (length + 1 >= command_limit) {
            return false;
        }
        command[length++] = letter;
        return true;
    };
    if (length > 0 && !put(' ')) {
        return false;
    }
    if (!put('"')) {
        return false;
    }
    std::size_t backslashes = 0;
    for (const char* letter = argument; *letter != '\0'; ++letter) {
        if (*letter == '\\') {
            ++backslashes;
            continue;
        }
        const std::size_t doubled = *letter == '"' ? 2 * backslashes + 1 : backslashes;
        for (std::size_t i = 0; i < doubled; ++i) {
            if (!put('\\')) {
                return false;
            }
        }
        backslashes = 0;
        if (!put(*letter)) {
            return false;
        }
    }
    for (std::size_t i = 0; i < 2 * backslashes; ++i) {
        if (!put('\\')) {
            return false;
        }
    }
    if (!put('"')) {
        return false;
    }
    command[length] = '\0';
    return true;
}

char command[command_limit];

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: road-launcher PID-FILE GO-FILE PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    std::size_t length = 0;
    for (int i = 3; i < argc; ++i) {
        if (!append_quoted(command, length, argv[i])) {
            std::fputs("road-launcher: the program's command line is longer than Windows takes\n", stderr);
            return 2;
        }
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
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
