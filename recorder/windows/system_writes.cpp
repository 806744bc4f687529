// The system writes: msvcrt's _write, entered through a trampoline at its
// first instruction (msvcrt calls it from within, by no import slot), and
// what reaches the system, through msvcrt's and the program's import slots
// of kernel32's WriteFile and console writes. A _write record is the Linux
// recorder's write record; a system write's is one too, its function the
// system function's number, its descriptor the handle.
#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../core/memory.hpp"
#include "../core/recording.hpp"
#include "windows_recorder.hpp"

namespace road_recorder {
namespace {

enum class SystemFunction : std::uint8_t {
    write = 0,
    write_file = 1,
    write_console_w = 2,
    write_console_a = 3
};

void record(SystemFunction function, std::uint64_t target, std::uintptr_t data, std::uint64_t asked,
            std::size_t size, bool counts_written) {
    const int descriptor = static_cast<int>(target);
    const std::size_t limit = counts_written ? write_limit(descriptor) : kReadLimit;
    const std::size_t kept = measure_readable(data, size < limit ? size : limit);
    if (counts_written) {
        count_written(descriptor, kept);
    }
    Out out{};
    RecordHead* head = reserve_write(static_cast<std::uint8_t>(function), target, asked, kept, out);
    if (head == nullptr) {
        return;
    }
    copy_readable(out.at, data, kept);
    finish(head, Kind::write);
}

// What a write returned where it was not every byte asked: _write's count
// or -1, or a system write's GetLastError once it returned FALSE.
void record_result(SystemFunction function, std::uint64_t value) {
    RecordHead* head = reserve(sizeof(RecordHead) + kLogWord, static_cast<std::uint8_t>(function));
    if (head != nullptr) {
        Out out{reinterpret_cast<char*>(head + 1)};
        out.word(value);
        finish(head, Kind::write_result);
    }
}

using Write = int(__cdecl*)(int, const void*, unsigned int);
using WriteFileFunction = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
using WriteConsoleFunction = BOOL(WINAPI*)(HANDLE, const void*, DWORD, LPDWORD, LPVOID);

constinit Write write_trampoline = nullptr;
constinit WriteFileFunction real_write_file = nullptr;
constinit WriteConsoleFunction real_write_console_w = nullptr;
constinit WriteConsoleFunction real_write_console_a = nullptr;

int __cdecl recorded_write(int descriptor, const void* data, unsigned int count) {
    const bool recorded = recording();
    if (recorded) {
        const DWORD saved = GetLastError();
        record(SystemFunction::write, static_cast<std::uint64_t>(static_cast<std::int64_t>(descriptor)),
               reinterpret_cast<std::uintptr_t>(data), count, count, true);
        SetLastError(saved);
    }
    const int result = write_trampoline(descriptor, data, count);
    if (recorded && result != static_cast<int>(count)) {
        const DWORD saved = GetLastError();
        const int error = errno;
        // A failure as the Linux kernel returns one, -errno: msvcrt's low
        // numbers (EBADF, EPIPE, ENOSPC) are Linux's.
        const std::int64_t value = result < 0 ? -static_cast<std::int64_t>(error) : result;
        record_result(SystemFunction::write, static_cast<std::uint64_t>(value));
        errno = error;
        SetLastError(saved);
    }
    return result;
}

bool system_write(SystemFunction function, HANDLE handle, const void* data, DWORD length, std::size_t unit) {
    if (!recording()) {
        return false;
    }
    const DWORD saved = GetLastError();
    record(function, reinterpret_cast<std::uintptr_t>(handle), reinterpret_cast<std::uintptr_t>(data), length,
           std::size_t{length} * unit, false);
    SetLastError(saved);
    return true;
}

BOOL system_result(SystemFunction function, bool recorded, BOOL result) {
    if (recorded && result == FALSE) {
        const DWORD error = GetLastError();
        record_result(function, error);
        SetLastError(error);
    }
    return result;
}

BOOL WINAPI recorded_write_file(HANDLE handle, LPCVOID data, DWORD length, LPDWORD written,
                                LPOVERLAPPED overlapped) {
    const bool recorded = system_write(SystemFunction::write_file, handle, data, length, 1);
    return system_result(SystemFunction::write_file, recorded,
                         real_write_file(handle, data, length, written, overlapped));
}

BOOL WINAPI recorded_write_console_w(HANDLE handle, const void* data, DWORD length, LPDWORD written,
                                     LPVOID reserved) {
    const bool recorded = system_write(SystemFunction::write_console_w, handle, data, length, 2);
    return system_result(SystemFunction::write_console_w, recorded,
                         real_write_console_w(handle, data, length, written, reserved));
}

BOOL WINAPI recorded_write_console_a(HANDLE handle, const void* data, DWORD length, LPDWORD written,
                                     LPVOID reserved) {
    const bool recorded = system_write(SystemFunction::write_console_a, handle, data, length, 1);
    return system_result(SystemFunction::write_console_a, recorded,
                         real_write_console_a(handle, data, length, written, reserved));
}

// The length of a prologue's instruction at code, where it is one that may
// be moved elsewhere as it is (nothing relative to where it lies); 0 else.
std::size_t movable_length(const unsigned char* code) {
    std::size_t at = 0;
    bool wide = false;
    if (sizeof(void*) == 8 && (code[at] & 0xF0) == 0x40) {
        wide = (code[at] & 0x08) != 0;
        ++at;
    }
    const unsigned char opcode = code[at++];
    if (opcode >= 0x50 && opcode <= 0x5F) {
        return at;  // push, pop
    }
    if (opcode >= 0xB8 && opcode <= 0xBF) {
        return at + (wide ? 8 : 4);  // mov register, immediate
    }
    std::size_t immediate = 0;
    switch (opcode) {
    case 0x89:
    case 0x8B:
    case 0x8D:
    case 0x29:
    case 0x2B:
    case 0x31:
    case 0x33:
    case 0x85: break;
    case 0x83: immediate = 1; break;
    case 0x81: immediate = 4; break;
    case 0xFF:
        if (((code[at] >> 3) & 7) != 6) {
            return 0;  // of FF's, push alone
        }
        break;
    default: return 0;
    }
    const unsigned char modrm = code[at++];
    const unsigned mod = modrm >> 6;
    const unsigned rm = modrm & 7;
    if (mod != 3 && rm == 4) {
        const unsigned char sib = code[at++];
        if (mod == 0 && (sib & 7) == 5) {
            at += 4;
        }
    }
    if (mod == 0 && rm == 5) {
        if (sizeof(void*) == 8) {
            return 0;  // relative to the instruction
        }
        at += 4;
    }
    at += mod == 1 ? 1 : (mod == 2 ? 4 : 0);
    return at + immediate;
}

#if defined(__x86_64__)
constexpr std::size_t kJump = 14;  // jmp [rip+0], then the address
void put_jump(unsigned char* at, std::uintptr_t target) {
    const unsigned char code[6] = {0xFF, 0x25, 0, 0, 0, 0};
    std::memcpy(at, code, sizeof code);
    std::memcpy(at + 6, &target, sizeof target);
}
#else
constexpr std::size_t kJump = 5;  // jmp rel32
void put_jump(unsigned char* at, std::uintptr_t target) {
    at[0] = 0xE9;
    const auto relative = static_cast<std::uint32_t>(target - (reinterpret_cast<std::uintptr_t>(at) + 5));
    std::memcpy(at + 1, &relative, sizeof relative);
}
#endif

// The function at entry made to jump to hook; a trampoline that does what
// its first instructions did and goes on past them, or nullptr where those
// cannot be moved.
void* enter_through(void* entry, void* hook) {
    auto* code = static_cast<unsigned char*>(entry);
    std::size_t moved = 0;
    while (moved < kJump) {
        const std::size_t length = movable_length(code + moved);
        if (length == 0) {
            return nullptr;
        }
        moved += length;
    }
    auto* trampoline = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    if (trampoline == nullptr) {
        return nullptr;
    }
    std::memcpy(trampoline, code, moved);
    put_jump(trampoline + moved, reinterpret_cast<std::uintptr_t>(code + moved));
    DWORD was = 0;
    if (VirtualProtect(code, moved, PAGE_EXECUTE_READWRITE, &was) == 0) {
        return nullptr;
    }
    put_jump(code, reinterpret_cast<std::uintptr_t>(hook));
    VirtualProtect(code, moved, was, &was);
    FlushInstructionCache(GetCurrentProcess(), code, moved);
    return trampoline;
}

template <class Pointer>
void redirect_in(HMODULE importer, const char* function, void* replacement, Pointer& real) {
    void** slot = import_slot(importer, "kernel32.dll", function);
    if (slot == nullptr) {
        return;
    }
    void* held = redirect(slot, replacement);
    if (real == nullptr) {
        real = reinterpret_cast<Pointer>(held);
    }
}

}  // namespace

bool patch_system_writes(HMODULE program) {
    for (HMODULE importer : {msvcrt(), program}) {
        redirect_in(importer, "WriteFile", reinterpret_cast<void*>(recorded_write_file), real_write_file);
        redirect_in(importer, "WriteConsoleW", reinterpret_cast<void*>(recorded_write_console_w),
                    real_write_console_w);
        redirect_in(importer, "WriteConsoleA", reinterpret_cast<void*>(recorded_write_console_a),
                    real_write_console_a);
    }
    void* write = reinterpret_cast<void*>(GetProcAddress(msvcrt(), "_write"));
    if (write == nullptr) {
        return false;
    }
    write_trampoline = reinterpret_cast<Write>(enter_through(write, reinterpret_cast<void*>(recorded_write)));
    return write_trampoline != nullptr;
}

}  // namespace road_recorder
