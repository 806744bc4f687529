// msvcrt's stdio functions of functions.def, stood in front of by the
// program's own import slots: each call traced (interposers.hpp) where the
// recorder records it, and made by the real function. msvcrt has no vscanf:
// scanf and fscanf are given the destinations again, as many words as their
// plan counts, at most kForwarded.
#include <windows.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "../core/calls.hpp"
#include "../core/interposers.hpp"
#include "windows_recorder.hpp"

namespace road_recorder {

constinit AnyFunction reals[static_cast<std::size_t>(Function::count)] = {};

namespace {

using Word = std::uintptr_t;
constexpr int kForwarded = kMaxScanned;

// 0 is standard input, used by scanf and getchar; 1 is standard output, used by printf, puts and
// putchar.
constinit File* standard[3] = {};
constinit bool found_all = false;

// The destinations passed, and as many words after them as make kForwarded.
void destinations(va_list arguments, Word* out) {
    va_list walk;
    // A copy is walked, so the caller's list still stands at the first destination. Each
    // destination is a pointer, so one word a step fits both 32-bit and 64-bit code.
    va_copy(walk, arguments);
    for (int index = 0; index < kForwarded; ++index) {
        out[index] = va_arg(walk, Word);
    }
    va_end(walk);
}

template <std::size_t... Index>
int scan_with(Function function, const char* format, const Word* words, std::index_sequence<Index...>) {
    return real<int(const char*, ...)>(function)(format, words[Index]...);
}

template <std::size_t... Index>
int file_scan_with(Function function, File* stream, const char* format, const Word* words,
                   std::index_sequence<Index...>) {
    return real<int(File*, const char*, ...)>(function)(stream, format, words[Index]...);
}

}  // namespace

int scan_ends(Function function, const char* format, va_list arguments) {
    Word words[kForwarded];
    destinations(arguments, words);
    return scan_with(function, format, words, std::make_index_sequence<kForwarded>{});
}

int scan_ends(Function function, File* stream, const char* format, va_list arguments) {
    Word words[kForwarded];
    destinations(arguments, words);
    return file_scan_with(function, stream, format, words, std::make_index_sequence<kForwarded>{});
}

File* implied_stdout() { return standard[1]; }
File* implied_stdin() { return standard[0]; }

}  // namespace road_recorder

using road_recorder::File;

// What the program's import slots are turned to: msvcrt's functions alone.
#define ROAD_SYMBOL(name)
#define ROAD_CALLING __cdecl
extern "C" {
#define TRACED(id, name, shape, kind, stream, glibc, glibc_real, msvcrt, ...) \
    ROAD_INTERPOSE_##kind##_##shape(id, msvcrt, ROAD_STREAM_##stream)
#define TRACED_GLIBC(...)
#include "../core/functions.def"
#undef TRACED
#undef TRACED_GLIBC
}  // extern "C"

namespace road_recorder {
namespace {

// Each function of msvcrt's, in the order of their ids: its name there, and
// the real one its call is made by.
struct Interposed {
    Function function;
    const char* name;
    const char* real;
};

constexpr Interposed kKnown[] = {
#define TRACED(id, name, shape, kind, stream, glibc, glibc_real, msvcrt, msvcrt_real) \
    {Function::id, msvcrt, msvcrt_real},
#define TRACED_GLIBC(...)
#include "../core/functions.def"
#undef TRACED
#undef TRACED_GLIBC
};

void* interposer_of(Function function) {
    switch (function) {
#define TRACED(id, ...) \
    case Function::id:  \
        return reinterpret_cast<void*>(recorded_##id);
#define TRACED_GLIBC(...)
#include "../core/functions.def"
#undef TRACED
#undef TRACED_GLIBC
    default: return nullptr;
    }
}

}  // namespace

void resolve_functions() {
    HMODULE library = msvcrt();
    for (const Interposed& entry : kKnown) {
        reals[static_cast<std::size_t>(entry.function)] =
            reinterpret_cast<AnyFunction>(GetProcAddress(library, entry.real));
    }
    for (int stream = 0; stream < 3; ++stream) {
        standard[stream] = standard_stream(stream);
    }
    found_all = true;
}

bool functions_resolved() { return found_all; }

// Nothing to do here: patch_calls records each function on its way through the table.
void record_functions() {}

std::uintptr_t real_write() { return 0; }

void patch_calls(HMODULE program) {
    resolve_functions();
    for (const Interposed& entry : kKnown) {
        record_function(static_cast<std::uint8_t>(entry.function), entry.name,
                        reinterpret_cast<std::uintptr_t>(GetProcAddress(msvcrt(), entry.name)));
        void** slot = import_slot(program, "msvcrt.dll", entry.name);
        if (slot != nullptr) {
            redirect(slot, interposer_of(entry.function));
        }
    }
}

}  // namespace road_recorder
