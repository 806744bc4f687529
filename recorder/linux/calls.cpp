// Each stdio function of functions.def, stood in front of under its own name
// in glibc, its call traced (interposers.hpp) where the recorder records it,
// and made by the real function, found where the dynamic linker would have.
#include "../core/calls.hpp"

#include <dlfcn.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "../core/interposers.hpp"

namespace road_recorder {

constinit AnyFunction reals[static_cast<std::size_t>(Function::count)] = {};

namespace {

constinit std::uintptr_t write_address = 0;
constinit bool found_all = false;

// Each function's name in glibc, by its id, and the real one its call is made by.
constexpr const char* kNames[] = {
#define TRACED(id, name, shape, kind, stream, glibc, ...) glibc,
#define TRACED_GLIBC TRACED
#include "../core/functions.def"
#undef TRACED
#undef TRACED_GLIBC
};
constexpr const char* kReals[] = {
#define TRACED(id, name, shape, kind, stream, glibc, glibc_real, ...) glibc_real,
#define TRACED_GLIBC TRACED
#include "../core/functions.def"
#undef TRACED
#undef TRACED_GLIBC
};
static_assert(sizeof kNames / sizeof kNames[0] == static_cast<std::size_t>(Function::count));

AnyFunction found(const char* name) { return reinterpret_cast<AnyFunction>(dlsym(RTLD_NEXT, name)); }

}  // namespace

void resolve_functions() {
    for (std::size_t index = 0; index < static_cast<std::size_t>(Function::count); ++index) {
        reals[index] = found(kReals[index]);
    }
    write_address = reinterpret_cast<std::uintptr_t>(dlsym(RTLD_NEXT, "write"));
    found_all = true;
}

bool functions_resolved() { return found_all; }

void record_functions() {
    for (std::size_t index = 0; index < static_cast<std::size_t>(Function::count); ++index) {
        record_function(static_cast<std::uint8_t>(index), kNames[index],
                        reinterpret_cast<std::uintptr_t>(dlsym(RTLD_NEXT, kNames[index])));
    }
}

std::uintptr_t real_write() { return write_address; }

File* implied_stdout() { return stdout; }
File* implied_stdin() { return stdin; }

int scan_ends(Function function, const char* format, va_list arguments) {
    return real<int(const char*, va_list)>(function)(format, arguments);
}

int scan_ends(Function function, File* stream, const char* format, va_list arguments) {
    return real<int(File*, const char*, va_list)>(function)(stream, format, arguments);
}

}  // namespace road_recorder

using road_recorder::File;

// What the program and its libraries reach in its stead, by the C library's
// names: given as the symbols, for the C library's header renames some of
// them (scanf is __isoc99_scanf there).
#define ROAD_SYMBOL(name) __asm__(name)
#define ROAD_CALLING
#pragma GCC visibility push(default)
extern "C" {
#define TRACED(id, name, shape, kind, stream, glibc, ...) \
    ROAD_INTERPOSE_##kind##_##shape(id, glibc, ROAD_STREAM_##stream)
#define TRACED_GLIBC TRACED
#include "../core/functions.def"
#undef TRACED
#undef TRACED_GLIBC
}  // extern "C"
#pragma GCC visibility pop
