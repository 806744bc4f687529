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
// With --stdout FILE and --stderr FILE, the program's output and error go
// to files of their own, opened here: Wine writes what it says (a new
// prefix's set-up, a crash's report) to this launcher's own standard error
// and output, which the program would otherwise share.
//
// With --recorder the launcher is also the program's debugger, and no more:
// Wine would otherwise start its own on a crash, whose report lands in the
// program's standard output. The launcher says on its own standard error
// which exception ended the program, as the line exception_line makes.
//
//   road-launcher [--stdout FILE] [--stderr FILE] PID-FILE GO-FILE PROGRAM [ARGUMENT...]
//   road-launcher [--stdout FILE] [--stderr FILE] --recorder DLL LOG PROGRAM [ARGUMENT...]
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

// The program's handle for a file named on the command line, inherited by
// it; own, this launcher's, where none is named.
HANDLE own_file(const char* path, HANDLE own) {
    if (path == nullptr) {
        return own;
    }
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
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

// What the launcher says of an exception that ended its program, the one
// line road.readers.program_run reads back.
constexpr char exception_line[] = "road-launcher: the program was ended by exception 0x%08lx at address %p\n";

// Lets the program run as no debugger were there, the launcher's status the
// program's; an exception the program left unhandled is said, and ends it.
DWORD debug_until_exit(const PROCESS_INFORMATION& process) {
    bool started = false;
    for (;;) {
        DEBUG_EVENT event{};
        if (WaitForDebugEvent(&event, INFINITE) == 0) {
            WaitForSingleObject(process.hProcess, INFINITE);
            DWORD status = 0;
            GetExitCodeProcess(process.hProcess, &status);
            return status;
        }
        DWORD answer = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT: CloseHandle(event.u.CreateProcessInfo.hFile); break;
        case LOAD_DLL_DEBUG_EVENT: CloseHandle(event.u.LoadDll.hFile); break;
        case EXCEPTION_DEBUG_EVENT: {
            const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
            // The loader's breakpoint, which any debugger's start meets, is the
            // launcher's; every other the program's own handlers see first.
            if (!started && record.ExceptionCode == EXCEPTION_BREAKPOINT) {
                started = true;
                break;
            }
            answer = DBG_EXCEPTION_NOT_HANDLED;
            if (event.u.Exception.dwFirstChance == 0) {
                std::fprintf(stderr, exception_line, record.ExceptionCode, record.ExceptionAddress);
                std::fflush(stderr);
            }
            break;
        }
        case EXIT_PROCESS_DEBUG_EVENT:
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
            return event.u.ExitProcess.dwExitCode;
        default: break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer);
    }
}

// The --stdout and --stderr files named before the rest, and where the rest begins.
int outputs_named(int argc, char** argv, const char* (&outputs)[2]) {
    int at = 1;
    for (; at + 1 < argc; at += 2) {
        const bool out = std::strcmp(argv[at], "--stdout") == 0;
        if (!out && std::strcmp(argv[at], "--stderr") != 0) {
            break;
        }
        outputs[out ? 0 : 1] = argv[at + 1];
    }
    return at;
}

// Starts the program held, or says why not; its handles and the command line built.
bool start_held(const char* program, const char* (&outputs)[2], bool recorded, PROCESS_INFORMATION& process) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = own_file(outputs[0], GetStdHandle(STD_OUTPUT_HANDLE));
    startup.hStdError = own_file(outputs[1], GetStdHandle(STD_ERROR_HANDLE));
    if (startup.hStdOutput == INVALID_HANDLE_VALUE || startup.hStdError == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "road-launcher: the program's output cannot be opened (error %lu)\n",
                     GetLastError());
        return false;
    }
    const DWORD flags = CREATE_SUSPENDED | (recorded ? DEBUG_ONLY_THIS_PROCESS : 0);
    if (CreateProcessA(program, command, nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup,
                       &process) == 0) {
        std::fprintf(stderr, "road-launcher: %s did not start (error %lu)\n", program, GetLastError());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* outputs[2] = {nullptr, nullptr};
    const int named = outputs_named(argc, argv, outputs) - 1;
    argv += named;
    argc -= named;
    const bool recorded = argc >= 2 && std::strcmp(argv[1], "--recorder") == 0;
    const int first = recorded ? 4 : 3;
    if (argc <= first) {
        std::fputs(
            "usage: road-launcher [--stdout FILE] [--stderr FILE] PID-FILE GO-FILE PROGRAM [ARGUMENT...]\n"
            "       road-launcher [--stdout FILE] [--stderr FILE] --recorder DLL LOG PROGRAM [ARGUMENT...]\n",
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
    PROCESS_INFORMATION process{};
    if (!start_held(argv[first], outputs, recorded, process)) {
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
    DWORD status = 0;
    if (recorded) {
        status = debug_until_exit(process);
    } else {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &status);
    }
    if (mapping != nullptr) {
        CloseHandle(mapping);
    }
    return static_cast<int>(status);
}
