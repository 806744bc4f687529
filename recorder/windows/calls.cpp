// msvcrt's stdio functions the gdb tracer breaks on, stood in front of by
// the program's own import slots: each call traced (traced.hpp) where the
// recorder records it, and made by the function the slot held. msvcrt has no
// vscanf: scanf and fscanf are given the destinations again, as many words
// as their plan counts, at most kForwarded.
#include <windows.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "../core/calls.hpp"
#include "../core/interposers.hpp"
#include "windows_recorder.hpp"

namespace road_recorder {
namespace {

using Word = std::uintptr_t;
constexpr int kForwarded = kMaxScanned;

struct Reals {
    int(__cdecl* vprintf)(const char*, va_list);
    int(__cdecl* vfprintf)(File*, const char*, va_list);
    int(__cdecl* puts)(const char*);
    int(__cdecl* putchar)(int);
    int(__cdecl* putc)(int, File*);
    int(__cdecl* fputc)(int, File*);
    int(__cdecl* fputs)(const char*, File*);
    std::size_t(__cdecl* fwrite)(const void*, std::size_t, std::size_t, File*);
    int(__cdecl* scanf)(const char*, ...);
    int(__cdecl* fscanf)(File*, const char*, ...);
    int(__cdecl* getchar)();
    int(__cdecl* getc)(File*);
    int(__cdecl* fgetc)(File*);
    char*(__cdecl* fgets)(char*, int, File*);
};

constinit Reals real = {};
constinit File* standard[3] = {};
constinit bool found_all = false;

// The destinations passed, and as many words after them as make kForwarded.
void destinations(va_list arguments, Word* out) {
    va_list walk;
    va_copy(walk, arguments);
    for (int index = 0; index < kForwarded; ++index) {
        out[index] = va_arg(walk, Word);
    }
    va_end(walk);
}

template <std::size_t... Index>
int scan_with(const char* format, const Word* words, std::index_sequence<Index...>) {
    return real.scanf(format, words[Index]...);
}

template <std::size_t... Index>
int file_scan_with(File* stream, const char* format, const Word* words, std::index_sequence<Index...>) {
    return real.fscanf(stream, format, words[Index]...);
}

int scan_forwarded(const char* format, va_list arguments) {
    Word words[kForwarded];
    destinations(arguments, words);
    return scan_with(format, words, std::make_index_sequence<kForwarded>{});
}

int file_scan_forwarded(File* stream, const char* format, va_list arguments) {
    Word words[kForwarded];
    destinations(arguments, words);
    return file_scan_with(stream, format, words, std::make_index_sequence<kForwarded>{});
}

}  // namespace
}  // namespace road_recorder

using road_recorder::File;
using road_recorder::Function;
using road_recorder::real;

extern "C" {

int __cdecl recorded_printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = road_recorder::formatted(
        Function::printf, __builtin_return_address(0), road_recorder::standard[1], format, arguments,
        {road_recorder::address_of(format)}, [format](va_list list) { return real.vprintf(format, list); });
    va_end(arguments);
    return result;
}

int __cdecl recorded_fprintf(File* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = road_recorder::formatted(
        Function::fprintf, __builtin_return_address(0), stream, format, arguments,
        {road_recorder::address_of(stream), road_recorder::address_of(format)},
        [stream, format](va_list list) { return real.vfprintf(stream, format, list); });
    va_end(arguments);
    return result;
}

int __cdecl recorded_puts(const char* text) {
    return road_recorder::string_written(Function::puts, __builtin_return_address(0), text,
                                         road_recorder::standard[1], false,
                                         [text] { return real.puts(text); });
}

int __cdecl recorded_fputs(const char* text, File* stream) {
    return road_recorder::string_written(Function::fputs, __builtin_return_address(0), text, stream, true,
                                         [text, stream] { return real.fputs(text, stream); });
}

std::size_t __cdecl recorded_fwrite(const void* data, std::size_t size, std::size_t count, File* stream) {
    return road_recorder::block_written(
        __builtin_return_address(0), data, size, count, stream,
        [data, size, count, stream] { return real.fwrite(data, size, count, stream); });
}

int __cdecl recorded_putchar(int letter) {
    return road_recorder::one_character(Function::putchar, __builtin_return_address(0),
                                        road_recorder::standard[1], false, {road_recorder::character(letter)},
                                        [letter] { return real.putchar(letter); });
}

int __cdecl recorded_putc(int letter, File* stream) {
    return road_recorder::one_character(Function::putc, __builtin_return_address(0), stream, false,
                                        {road_recorder::character(letter), road_recorder::address_of(stream)},
                                        [letter, stream] { return real.putc(letter, stream); });
}

int __cdecl recorded_fputc(int letter, File* stream) {
    return road_recorder::one_character(Function::fputc, __builtin_return_address(0), stream, false,
                                        {road_recorder::character(letter), road_recorder::address_of(stream)},
                                        [letter, stream] { return real.fputc(letter, stream); });
}

int __cdecl recorded_getchar() {
    return road_recorder::one_character(Function::getchar, __builtin_return_address(0),
                                        road_recorder::standard[0], true, {}, [] { return real.getchar(); });
}

int __cdecl recorded_getc(File* stream) {
    return road_recorder::one_character(Function::getc, __builtin_return_address(0), stream, true,
                                        {road_recorder::address_of(stream)},
                                        [stream] { return real.getc(stream); });
}

int __cdecl recorded_fgetc(File* stream) {
    return road_recorder::one_character(Function::fgetc, __builtin_return_address(0), stream, true,
                                        {road_recorder::address_of(stream)},
                                        [stream] { return real.fgetc(stream); });
}

char* __cdecl recorded_fgets(char* buffer, int count, File* stream) {
    return road_recorder::line_read(__builtin_return_address(0), buffer, count, stream,
                                    [buffer, count, stream] { return real.fgets(buffer, count, stream); });
}

int __cdecl recorded_scanf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = road_recorder::scanned(
        Function::scanf, __builtin_return_address(0), road_recorder::standard[0], format, arguments,
        {road_recorder::address_of(format)},
        [format](va_list list) { return road_recorder::scan_forwarded(format, list); });
    va_end(arguments);
    return result;
}

int __cdecl recorded_fscanf(File* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = road_recorder::scanned(
        Function::fscanf, __builtin_return_address(0), stream, format, arguments,
        {road_recorder::address_of(stream), road_recorder::address_of(format)},
        [stream, format](va_list list) { return road_recorder::file_scan_forwarded(stream, format, list); });
    va_end(arguments);
    return result;
}

}  // extern "C"

namespace road_recorder {
namespace {

// Each function by its id: its name in msvcrt, where the real one is kept,
// and its interposer.
struct Interposed {
    Function function;
    const char* name;
    void** real;
    void* interposer;
};

template <class Pointer>
void** slot_of(Pointer& pointer) {
    return reinterpret_cast<void**>(&pointer);
}

const Interposed* table(std::size_t& count) {
    static constinit Interposed known[] = {
        {Function::printf, "printf", nullptr, nullptr},   {Function::fprintf, "fprintf", nullptr, nullptr},
        {Function::puts, "puts", nullptr, nullptr},       {Function::putchar, "putchar", nullptr, nullptr},
        {Function::putc, "putc", nullptr, nullptr},       {Function::fputc, "fputc", nullptr, nullptr},
        {Function::fputs, "fputs", nullptr, nullptr},     {Function::fwrite, "fwrite", nullptr, nullptr},
        {Function::scanf, "scanf", nullptr, nullptr},     {Function::fscanf, "fscanf", nullptr, nullptr},
        {Function::getchar, "getchar", nullptr, nullptr}, {Function::getc, "getc", nullptr, nullptr},
        {Function::fgetc, "fgetc", nullptr, nullptr},     {Function::fgets, "fgets", nullptr, nullptr},
    };
    if (known[0].real == nullptr) {
        void** reals[] = {nullptr,
                          nullptr,
                          slot_of(real.puts),
                          slot_of(real.putchar),
                          slot_of(real.putc),
                          slot_of(real.fputc),
                          slot_of(real.fputs),
                          slot_of(real.fwrite),
                          slot_of(real.scanf),
                          slot_of(real.fscanf),
                          slot_of(real.getchar),
                          slot_of(real.getc),
                          slot_of(real.fgetc),
                          slot_of(real.fgets)};
        void* interposers[] = {
            reinterpret_cast<void*>(recorded_printf),  reinterpret_cast<void*>(recorded_fprintf),
            reinterpret_cast<void*>(recorded_puts),    reinterpret_cast<void*>(recorded_putchar),
            reinterpret_cast<void*>(recorded_putc),    reinterpret_cast<void*>(recorded_fputc),
            reinterpret_cast<void*>(recorded_fputs),   reinterpret_cast<void*>(recorded_fwrite),
            reinterpret_cast<void*>(recorded_scanf),   reinterpret_cast<void*>(recorded_fscanf),
            reinterpret_cast<void*>(recorded_getchar), reinterpret_cast<void*>(recorded_getc),
            reinterpret_cast<void*>(recorded_fgetc),   reinterpret_cast<void*>(recorded_fgets)};
        for (std::size_t index = 0; index < sizeof known / sizeof known[0]; ++index) {
            known[index].real = reals[index];
            known[index].interposer = interposers[index];
        }
    }
    count = sizeof known / sizeof known[0];
    return known;
}

}  // namespace

void resolve_functions() {
    HMODULE library = msvcrt();
    std::size_t count = 0;
    const Interposed* known = table(count);
    for (std::size_t index = 0; index < count; ++index) {
        if (known[index].real != nullptr) {
            *known[index].real = reinterpret_cast<void*>(GetProcAddress(library, known[index].name));
        }
    }
    real.vprintf =
        reinterpret_cast<decltype(real.vprintf)>(reinterpret_cast<void*>(GetProcAddress(library, "vprintf")));
    real.vfprintf = reinterpret_cast<decltype(real.vfprintf)>(
        reinterpret_cast<void*>(GetProcAddress(library, "vfprintf")));
    for (int stream = 0; stream < 3; ++stream) {
        standard[stream] = standard_stream(stream);
    }
    found_all = true;
}

bool functions_resolved() { return found_all; }

void record_functions() {}

std::uintptr_t real_write() { return 0; }

void patch_calls(HMODULE program) {
    resolve_functions();
    std::size_t count = 0;
    const Interposed* known = table(count);
    for (std::size_t index = 0; index < count; ++index) {
        const Interposed& entry = known[index];
        record_function(static_cast<std::uint8_t>(entry.function), entry.name,
                        reinterpret_cast<std::uintptr_t>(GetProcAddress(msvcrt(), entry.name)));
        void** slot = import_slot(program, "msvcrt.dll", entry.name);
        if (slot != nullptr) {
            redirect(slot, entry.interposer);
        }
    }
}

}  // namespace road_recorder
