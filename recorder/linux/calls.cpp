// Each stdio function the gdb tracer breaks on, stood in front of under its
// own name, its call traced (traced.hpp) where the recorder records it, and
// made by the real function, found where the dynamic linker would have.
#include "../core/calls.hpp"

#include <dlfcn.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "../core/interposers.hpp"

namespace road_recorder {
namespace {

struct Reals {
    int (*vprintf)(const char*, va_list);
    int (*vprintf_chk)(int, const char*, va_list);
    int (*vfprintf)(File*, const char*, va_list);
    int (*vfprintf_chk)(File*, int, const char*, va_list);
    int (*puts)(const char*);
    int (*putchar)(int);
    int (*putc)(int, File*);
    int (*io_putc)(int, File*);
    int (*fputc)(int, File*);
    int (*fputs)(const char*, File*);
    std::size_t (*fwrite)(const void*, std::size_t, std::size_t, File*);
    int (*vscanf)(const char*, va_list);
    int (*vfscanf)(File*, const char*, va_list);
    int (*isoc99_vfscanf)(File*, const char*, va_list);
    int (*isoc23_vfscanf)(File*, const char*, va_list);
    int (*getchar)();
    int (*getc)(File*);
    int (*io_getc)(File*);
    int (*fgetc)(File*);
    char* (*fgets)(char*, int, File*);
    int (*isoc99_vscanf)(const char*, va_list);
    int (*isoc23_vscanf)(const char*, va_list);
    std::uintptr_t write;
};

constinit Reals real = {};
constinit bool found_all = false;

// The name of each interposed function, by its id, and the real one it ends in.
constexpr const char* kNames[] = {
    "printf", "__printf_chk",    "fprintf",         "__fprintf_chk",  "puts",   "putchar",
    "putc",   "_IO_putc",        "fputc",           "fputs",          "fwrite", "scanf",
    "fscanf", "__isoc99_fscanf", "__isoc23_fscanf", "getchar",        "getc",   "_IO_getc",
    "fgetc",  "fgets",           "__isoc99_scanf",  "__isoc23_scanf",
};
static_assert(sizeof kNames / sizeof kNames[0] == static_cast<std::size_t>(Function::count));

template <class Pointer>
void find(Pointer& pointer, const char* name) {
    pointer = reinterpret_cast<Pointer>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void resolve_functions() {
    find(real.vprintf, "vprintf");
    find(real.vprintf_chk, "__vprintf_chk");
    find(real.vfprintf, "vfprintf");
    find(real.vfprintf_chk, "__vfprintf_chk");
    find(real.puts, "puts");
    find(real.putchar, "putchar");
    find(real.putc, "putc");
    find(real.io_putc, "_IO_putc");
    find(real.fputc, "fputc");
    find(real.fputs, "fputs");
    find(real.fwrite, "fwrite");
    find(real.vscanf, "vscanf");
    find(real.vfscanf, "vfscanf");
    find(real.isoc99_vfscanf, "__isoc99_vfscanf");
    find(real.isoc23_vfscanf, "__isoc23_vfscanf");
    find(real.getchar, "getchar");
    find(real.getc, "getc");
    find(real.io_getc, "_IO_getc");
    find(real.fgetc, "fgetc");
    find(real.fgets, "fgets");
    find(real.isoc99_vscanf, "__isoc99_vscanf");
    find(real.isoc23_vscanf, "__isoc23_vscanf");
    find(real.write, "write");
    found_all = true;
}

bool functions_resolved() { return found_all; }

void record_functions() {
    for (std::size_t index = 0; index < static_cast<std::size_t>(Function::count); ++index) {
        record_function(static_cast<std::uint8_t>(index), kNames[index],
                        reinterpret_cast<std::uintptr_t>(dlsym(RTLD_NEXT, kNames[index])));
    }
}

std::uintptr_t real_write() { return real.write; }

}  // namespace road_recorder

using road_recorder::File;
using road_recorder::Function;
using road_recorder::real;

// The functions, as the program and its other libraries reach them.
// What the program and its libraries reach in its stead, by the C library's
// names: given as the symbols, for the C library's header renames some of
// them (scanf is __isoc99_scanf there).
#pragma GCC visibility push(default)
extern "C" {

int recorded_printf(const char* format, ...) __asm__("printf");
int recorded_printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = road_recorder::formatted(
        Function::printf, __builtin_return_address(0), stdout, format, arguments,
        {road_recorder::address_of(format)}, [format](va_list list) { return real.vprintf(format, list); });
    va_end(arguments);
    return result;
}

int recorded___printf_chk(int flag, const char* format, ...) __asm__("__printf_chk");
int recorded___printf_chk(int flag, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = road_recorder::formatted(
        Function::printf_chk, __builtin_return_address(0), stdout, format, arguments,
        {static_cast<std::uint64_t>(flag), road_recorder::address_of(format)},
        [flag, format](va_list list) { return real.vprintf_chk(flag, format, list); });
    va_end(arguments);
    return result;
}

int recorded_fprintf(File* stream, const char* format, ...) __asm__("fprintf");
int recorded_fprintf(File* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = road_recorder::formatted(
        Function::fprintf, __builtin_return_address(0), stream, format, arguments,
        {road_recorder::address_of(stream), road_recorder::address_of(format)},
        [stream, format](va_list list) { return real.vfprintf(stream, format, list); });
    va_end(arguments);
    return result;
}

int recorded___fprintf_chk(File* stream, int flag, const char* format, ...) __asm__("__fprintf_chk");
int recorded___fprintf_chk(File* stream, int flag, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = road_recorder::formatted(
        Function::fprintf_chk, __builtin_return_address(0), stream, format, arguments,
        {road_recorder::address_of(stream), static_cast<std::uint64_t>(flag),
         road_recorder::address_of(format)},
        [stream, flag, format](va_list list) { return real.vfprintf_chk(stream, flag, format, list); });
    va_end(arguments);
    return result;
}

int recorded_puts(const char* text) __asm__("puts");
int recorded_puts(const char* text) {
    return road_recorder::string_written(Function::puts, __builtin_return_address(0), text, stdout, false,
                                         [text] { return real.puts(text); });
}

int recorded_fputs(const char* text, File* stream) __asm__("fputs");
int recorded_fputs(const char* text, File* stream) {
    return road_recorder::string_written(Function::fputs, __builtin_return_address(0), text, stream, true,
                                         [text, stream] { return real.fputs(text, stream); });
}

std::size_t recorded_fwrite(const void* data, std::size_t size, std::size_t count,
                            File* stream) __asm__("fwrite");
std::size_t recorded_fwrite(const void* data, std::size_t size, std::size_t count, File* stream) {
    return road_recorder::block_written(
        __builtin_return_address(0), data, size, count, stream,
        [data, size, count, stream] { return real.fwrite(data, size, count, stream); });
}

int recorded_putchar(int letter) __asm__("putchar");
int recorded_putchar(int letter) {
    return road_recorder::one_character(Function::putchar, __builtin_return_address(0), stdout, false,
                                        {road_recorder::character(letter)},
                                        [letter] { return real.putchar(letter); });
}

int recorded_putc(int letter, File* stream) __asm__("putc");
int recorded_putc(int letter, File* stream) {
    return road_recorder::one_character(Function::putc, __builtin_return_address(0), stream, false,
                                        {road_recorder::character(letter), road_recorder::address_of(stream)},
                                        [letter, stream] { return real.putc(letter, stream); });
}

int recorded__IO_putc(int letter, File* stream) __asm__("_IO_putc");
int recorded__IO_putc(int letter, File* stream) {
    return road_recorder::one_character(Function::io_putc, __builtin_return_address(0), stream, false,
                                        {road_recorder::character(letter), road_recorder::address_of(stream)},
                                        [letter, stream] { return real.io_putc(letter, stream); });
}

int recorded_fputc(int letter, File* stream) __asm__("fputc");
int recorded_fputc(int letter, File* stream) {
    return road_recorder::one_character(Function::fputc, __builtin_return_address(0), stream, false,
                                        {road_recorder::character(letter), road_recorder::address_of(stream)},
                                        [letter, stream] { return real.fputc(letter, stream); });
}

int recorded_getchar() __asm__("getchar");
int recorded_getchar() {
    return road_recorder::one_character(Function::getchar, __builtin_return_address(0), stdin, true, {},
                                        [] { return real.getchar(); });
}

int recorded_getc(File* stream) __asm__("getc");
int recorded_getc(File* stream) {
    return road_recorder::one_character(Function::getc, __builtin_return_address(0), stream, true,
                                        {road_recorder::address_of(stream)},
                                        [stream] { return real.getc(stream); });
}

int recorded__IO_getc(File* stream) __asm__("_IO_getc");
int recorded__IO_getc(File* stream) {
    return road_recorder::one_character(Function::io_getc, __builtin_return_address(0), stream, true,
                                        {road_recorder::address_of(stream)},
                                        [stream] { return real.io_getc(stream); });
}

int recorded_fgetc(File* stream) __asm__("fgetc");
int recorded_fgetc(File* stream) {
    return road_recorder::one_character(Function::fgetc, __builtin_return_address(0), stream, true,
                                        {road_recorder::address_of(stream)},
                                        [stream] { return real.fgetc(stream); });
}

char* recorded_fgets(char* buffer, int count, File* stream) __asm__("fgets");
char* recorded_fgets(char* buffer, int count, File* stream) {
    return road_recorder::line_read(__builtin_return_address(0), buffer, count, stream,
                                    [buffer, count, stream] { return real.fgets(buffer, count, stream); });
}

int recorded_scanf(const char* format, ...) __asm__("scanf");
int recorded_scanf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = road_recorder::scanned(Function::scanf, __builtin_return_address(0), stdin, format,
                                              arguments, {road_recorder::address_of(format)},
                                              [format](va_list list) { return real.vscanf(format, list); });
    va_end(arguments);
    return result;
}

int recorded___isoc99_scanf(const char* format, ...) __asm__("__isoc99_scanf");
int recorded___isoc99_scanf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result =
        road_recorder::scanned(Function::isoc99_scanf, __builtin_return_address(0), stdin, format, arguments,
                               {road_recorder::address_of(format)},
                               [format](va_list list) { return real.isoc99_vscanf(format, list); });
    va_end(arguments);
    return result;
}

int recorded___isoc23_scanf(const char* format, ...) __asm__("__isoc23_scanf");
int recorded___isoc23_scanf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result =
        road_recorder::scanned(Function::isoc23_scanf, __builtin_return_address(0), stdin, format, arguments,
                               {road_recorder::address_of(format)},
                               [format](va_list list) { return real.isoc23_vscanf(format, list); });
    va_end(arguments);
    return result;
}

int recorded_fscanf(File* stream, const char* format, ...) __asm__("fscanf");
int recorded_fscanf(File* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result =
        road_recorder::scanned(Function::fscanf, __builtin_return_address(0), stream, format, arguments,
                               {road_recorder::address_of(stream), road_recorder::address_of(format)},
                               [stream, format](va_list list) { return real.vfscanf(stream, format, list); });
    va_end(arguments);
    return result;
}

int recorded___isoc99_fscanf(File* stream, const char* format, ...) __asm__("__isoc99_fscanf");
int recorded___isoc99_fscanf(File* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = road_recorder::scanned(
        Function::isoc99_fscanf, __builtin_return_address(0), stream, format, arguments,
        {road_recorder::address_of(stream), road_recorder::address_of(format)},
        [stream, format](va_list list) { return real.isoc99_vfscanf(stream, format, list); });
    va_end(arguments);
    return result;
}

int recorded___isoc23_fscanf(File* stream, const char* format, ...) __asm__("__isoc23_fscanf");
int recorded___isoc23_fscanf(File* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = road_recorder::scanned(
        Function::isoc23_fscanf, __builtin_return_address(0), stream, format, arguments,
        {road_recorder::address_of(stream), road_recorder::address_of(format)},
        [stream, format](va_list list) { return real.isoc23_vfscanf(stream, format, list); });
    va_end(arguments);
    return result;
}

}  // extern "C"
#pragma GCC visibility pop
