// Starts a Windows program held, for the main job's tracer: with this
// launcher's own standard handles (Wine's debugger would give it a console
// of its own), suspended, with the arguments given after it. It writes the
// program's process id to PID-FILE, waits until GO-FILE exists, so that the
// debugger can attach first, then lets the program run and ends with its
// exit status.
//
// With --recorder, no debugger: the recorder's DLL is loaded into the held
// program before any of its own code runs (an APC of LoadLibrary on its
// first thread, which runs once the loader has made the program's imports),
// and the log file is mapped under a name the DLL finds by its process id.
//
//   road-launcher PID-FILE GO-FILE PROGRAM [ARGUMENT...]
//   road-launcher --recorder DLL LOG PROGRAM [ARGUMENT...]
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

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

// The recorder's name for the mapping of its log, as recorder/windows
// finds it: road-recorder-log- and the process id.
constexpr char mapping_prefix[] = "road-recorder-log-";

// The log mapped under the program's name for it, and the recorder's DLL
// loaded into the held program as it starts; the mapping's handle, which
// must outlive the program's start, or nullptr.
HANDLE load_recorder(const PROCESS_INFORMATION& process, const char* library, const char* log) {
    HANDLE file = CreateFileA(log, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "road-launcher: the log %s cannot be opened (error %lu)\n", log, GetLastError());
        return nullptr;
    }
    char name[sizeof mapping_prefix + 16];
    std::snprintf(name, sizeof name, "%s%lu", mapping_prefix, process.dwProcessId);
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 0, name);
    CloseHandle(file);
    const std::size_t size = std::strlen(library) + 1;
    void* path = VirtualAllocEx(process.hProcess, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    // The same kernel32 lies at the same address in every process of a session.
    auto* load = reinterpret_cast<PAPCFUNC>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "LoadLibraryA")));
    if (mapping == nullptr || path == nullptr || load == nullptr ||
        WriteProcessMemory(process.hProcess, path, library, size, nullptr) == 0 ||
        QueueUserAPC(load, process.hThread, reinterpret_cast<ULONG_PTR>(path)) == 0) {
        std::fprintf(stderr, "road-launcher: the recorder cannot be loaded (error %lu)\n", GetLastError());
        if (mapping != nullptr) {
            CloseHandle(mapping);
        }
        return nullptr;
    }
    return mapping;
}

bool write_pid(const char* file_name, DWORD process_id) {
    std::FILE* pid = std::fopen(file_name, "w");
    if (pid == nullptr) {
        return false;
    }
    std::fprintf(pid, "%lu\n", process_id);
    std::fclose(pid);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool recorded = argc >= 2 && std::strcmp(argv[1], "--recorder") == 0;
    const int first = recorded ? 4 : 3;
    if (argc <= first) {
        std::fputs(
            "usage: road-launcher PID-FILE GO-FILE PROGRAM [ARGUMENT...]\n"
            "       road-launcher --recorder DLL LOG PROGRAM [ARGUMENT...]\n",
            stderr);
        return 2;
    }
    std::size_t length = 0;
    for (int i = first; i < argc; ++i) {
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
    if (CreateProcessA(argv[first], command, nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                       &startup, &process) == 0) {
        std::fprintf(stderr, "road-launcher: %s did not start (error %lu)\n", argv[first], GetLastError());
        return 3;
    }
    HANDLE mapping = nullptr;
    if (recorded) {
        mapping = load_recorder(process, argv[2], argv[3]);
        if (mapping == nullptr) {
            TerminateProcess(process.hProcess, 3);
            return 3;
        }
    } else {
        if (!write_pid(argv[1], process.dwProcessId)) {
            TerminateProcess(process.hProcess, 3);
            return 3;
        }
        while (GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES) {
            Sleep(5);
        }
    }
    ResumeThread(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    if (mapping != nullptr) {
        CloseHandle(mapping);
    }
    return static_cast<int>(status);
}
