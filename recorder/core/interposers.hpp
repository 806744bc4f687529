// The interposers, the same on every platform, one for each kind and shape
// of functions.def: each stdio call traced (traced.hpp) where the recorder
// records it, its fixed arguments recorded as the decoder reads them (the
// shape's letters, in order), and made by the real function. Each platform's
// calls.cpp expands a row's ROAD_INTERPOSE_kind_shape under its C library's
// name for it, and keeps the real functions.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "calls.hpp"
#include "traced.hpp"

namespace road_recorder {

// Each body below is made part of its interposer: the traced call's frame
// then lies right below the interposer's return address, with no copy of
// that address between them (a body's argument, on i686's stack) for the
// frame walk of 32-bit Windows to take for a frame of the program's.
#define ROAD_BODY [[gnu::always_inline]] inline

inline std::uintptr_t address_of(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

// A function of any type: the one every other converts to and back.
using AnyFunction = void (*)();

// The function each call is made by, by id: each platform's calls.cpp finds
// them (functions.def's real), and keeps them here.
extern AnyFunction reals[static_cast<std::size_t>(Function::count)];

template <class Signature>
Signature* real(Function function) {
    return reinterpret_cast<Signature*>(reals[static_cast<std::size_t>(function)]);
}

// How scanf's kin are made by the real one, which differs by platform:
// msvcrt has no vscanf.
int scan_ends(Function function, const char* format, va_list arguments);
int scan_ends(Function function, File* stream, const char* format, va_list arguments);

// The streams a function implies (functions.def's stdout and stdin), as
// each platform holds them.
File* implied_stdout();
File* implied_stdin();

inline std::uint64_t character(int value) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// printf's kin: the entry's fixed words, then the format's arguments.
template <class Call>
ROAD_BODY int formatted(Function function, void* back, File* stream, const char* format, va_list arguments,
                        std::initializer_list<std::uint64_t> fixed, Call call) {
    Traced traced(function, back, stream, false);
    if (!traced.on()) {
        return call(arguments);
    }
    for (const std::uint64_t word : fixed) {
        traced.integer(word);
    }
    traced.printf_arguments(address_of(format), arguments);
    traced.enter();
    const int result = call(arguments);
    if (result >= 0) {
        traced.gave(static_cast<std::uint64_t>(result));
    }
    traced.leave(character(result));
    return result;
}

// scanf's kin: the entry's fixed words, then the destinations.
template <class Call>
ROAD_BODY int scanned(Function function, void* back, File* stream, const char* format, va_list arguments,
                      std::initializer_list<std::uint64_t> fixed, Call call) {
    Traced traced(function, back, stream, true);
    if (!traced.on()) {
        return call(arguments);
    }
    for (const std::uint64_t word : fixed) {
        traced.integer(word);
    }
    traced.scanf_arguments(address_of(format), arguments);
    traced.enter();
    const int result = call(arguments);
    traced.leave(character(result));
    return result;
}

// A character written or read: c, and the stream where it is passed.
// gives: the bytes the call gives its stream where it does not fail (one
// character's), or -1 for none known (a read, a flush).
template <class Call>
ROAD_BODY int one_character(Function function, void* back, File* stream, bool reads,
                            std::initializer_list<std::uint64_t> fixed, Call call, std::int64_t gives = -1) {
    Traced traced(function, back, stream, reads);
    if (!traced.on()) {
        return call();
    }
    for (const std::uint64_t word : fixed) {
        traced.integer(word);
    }
    traced.enter();
    const int result = call();
    if (gives >= 0 && result != EOF) {
        traced.gave(static_cast<std::uint64_t>(gives));
    }
    traced.leave(character(result));
    return result;
}

// puts, and fputs, which names its stream after the string.
template <class Call>
ROAD_BODY int string_written(Function function, void* back, const char* text, File* stream, bool names_stream,
                             Call call) {
    Traced traced(function, back, stream, false);
    if (!traced.on()) {
        return call();
    }
    traced.integer(address_of(text));
    traced.string(address_of(text));
    if (names_stream) {
        traced.integer(address_of(stream));
    }
    traced.enter();
    const int result = call();
    if (result >= 0) {
        // Only once it has read the string whole does it succeed: its bytes
        // are there to count, and puts's line break after them.
        traced.gave(std::strlen(text) + (names_stream ? 0 : 1));
    }
    traced.leave(character(result));
    return result;
}

template <class Call>
ROAD_BODY std::size_t block_written(Function function, void* back, const void* data, std::size_t size,
                                    std::size_t count, File* stream, Call call) {
    Traced traced(function, back, stream, false);
    if (!traced.on()) {
        return call();
    }
    for (const std::uint64_t word : {std::uint64_t{address_of(data)}, std::uint64_t{size},
                                     std::uint64_t{count}, std::uint64_t{address_of(stream)}}) {
        traced.integer(word);
    }
    traced.enter();
    const std::size_t result = call();
    if (result == count) {
        traced.gave(std::uint64_t{count} * size);  // an item cut short gave bytes its result does not count
    }
    traced.leave(result);
    return result;
}

template <class Call>
ROAD_BODY char* line_read(Function function, void* back, char* buffer, int count, File* stream, Call call) {
    Traced traced(function, back, stream, true);
    if (!traced.on()) {
        return call();
    }
    traced.integer(address_of(buffer));
    traced.integer(character(count));
    traced.integer(address_of(stream));
    traced.count(character(count));
    traced.enter();
    char* result = call();
    traced.leave(address_of(result));
    return result;
}

// Each kind and shape's body: traced names the stream the call is traced
// on, the one it implies or the one it takes.

template <Function id>
ROAD_BODY int print_F(void* back, File* traced, const char* format, va_list arguments) {
    return formatted(id, back, traced, format, arguments, {address_of(format)},
                     [format](va_list list) { return real<int(const char*, va_list)>(id)(format, list); });
}

template <Function id>
ROAD_BODY int print_XF(void* back, File* traced, int flag, const char* format, va_list arguments) {
    return formatted(id, back, traced, format, arguments,
                     {static_cast<std::uint64_t>(flag), address_of(format)}, [flag, format](va_list list) {
                         return real<int(int, const char*, va_list)>(id)(flag, format, list);
                     });
}

template <Function id>
ROAD_BODY int print_TF(void* back, File* traced, File* stream, const char* format, va_list arguments) {
    return formatted(id, back, traced, format, arguments, {address_of(stream), address_of(format)},
                     [stream, format](va_list list) {
                         return real<int(File*, const char*, va_list)>(id)(stream, format, list);
                     });
}

template <Function id>
ROAD_BODY int print_TXF(void* back, File* traced, File* stream, int flag, const char* format,
                        va_list arguments) {
    return formatted(id, back, traced, format, arguments,
                     {address_of(stream), static_cast<std::uint64_t>(flag), address_of(format)},
                     [stream, flag, format](va_list list) {
                         return real<int(File*, int, const char*, va_list)>(id)(stream, flag, format, list);
                     });
}

template <Function id>
ROAD_BODY int scan_F(void* back, File* traced, const char* format, va_list arguments) {
    return scanned(id, back, traced, format, arguments, {address_of(format)},
                   [format](va_list list) { return scan_ends(id, format, list); });
}

template <Function id>
ROAD_BODY int scan_TF(void* back, File* traced, File* stream, const char* format, va_list arguments) {
    return scanned(id, back, traced, format, arguments, {address_of(stream), address_of(format)},
                   [stream, format](va_list list) { return scan_ends(id, stream, format, list); });
}

template <Function id>
ROAD_BODY int write_S(void* back, File* traced, const char* text) {
    return string_written(id, back, text, traced, false, [text] { return real<int(const char*)>(id)(text); });
}

template <Function id>
ROAD_BODY int write_ST(void* back, File* traced, const char* text, File* stream) {
    return string_written(id, back, text, traced, true,
                          [text, stream] { return real<int(const char*, File*)>(id)(text, stream); });
}

template <Function id>
ROAD_BODY int write_C(void* back, File* traced, int letter) {
    return one_character(
        id, back, traced, false, {character(letter)}, [letter] { return real<int(int)>(id)(letter); }, 1);
}

template <Function id>
ROAD_BODY int write_CT(void* back, File* traced, int letter, File* stream) {
    return one_character(
        id, back, traced, false, {character(letter), address_of(stream)},
        [letter, stream] { return real<int(int, File*)>(id)(letter, stream); }, 1);
}

template <Function id>
ROAD_BODY std::size_t write_BZZT(void* back, File* traced, const void* data, std::size_t size,
                                 std::size_t count, File* stream) {
    return block_written(id, back, data, size, count, traced, [data, size, count, stream] {
        return real<std::size_t(const void*, std::size_t, std::size_t, File*)>(id)(data, size, count, stream);
    });
}

template <Function id>
ROAD_BODY int buffer_T(void* back, File* traced, File* stream) {
    return one_character(id, back, traced, false, {address_of(stream)},
                         [stream] { return real<int(File*)>(id)(stream); });
}

template <Function id>
ROAD_BODY int buffer_TBNZ(void* back, File* traced, File* stream, char* buffer, int mode, std::size_t size) {
    return one_character(id, back, traced, false,
                         {address_of(stream), address_of(buffer), character(mode), std::uint64_t{size}},
                         [stream, buffer, mode, size] {
                             return real<int(File*, char*, int, std::size_t)>(id)(stream, buffer, mode, size);
                         });
}

template <Function id>
ROAD_BODY int read_void(void* back, File* traced) {
    return one_character(id, back, traced, true, {}, [] { return real<int()>(id)(); });
}

template <Function id>
ROAD_BODY int read_T(void* back, File* traced, File* stream) {
    return one_character(id, back, traced, true, {address_of(stream)},
                         [stream] { return real<int(File*)>(id)(stream); });
}

template <Function id>
ROAD_BODY char* read_BNT(void* back, File* traced, char* buffer, int count, File* stream) {
    return line_read(id, back, buffer, count, traced, [buffer, count, stream] {
        return real<char*(char*, int, File*)>(id)(buffer, count, stream);
    });
}

}  // namespace road_recorder

// What the program reaches in a function's stead: recorded_ID, named
// SYMBOL where the platform gives it a name (ROAD_SYMBOL), its arguments
// handed to its kind and shape's body with the stream it implies or takes.
// A function of a format hands its body the format's arguments.
#define ROAD_FORMATTED(id, symbol, body, parameters, ...)                                                \
    int ROAD_CALLING recorded_##id parameters ROAD_SYMBOL(symbol);                                       \
    int ROAD_CALLING recorded_##id parameters {                                                          \
        va_list arguments;                                                                               \
        va_start(arguments, format);                                                                     \
        const int result = road_recorder::body<road_recorder::Function::id>(__builtin_return_address(0), \
                                                                            __VA_ARGS__, arguments);     \
        va_end(arguments);                                                                               \
        return result;                                                                                   \
    }
#define ROAD_FIXED(id, symbol, body, result, parameters, ...)                                              \
    result ROAD_CALLING recorded_##id parameters ROAD_SYMBOL(symbol);                                      \
    result ROAD_CALLING recorded_##id parameters {                                                         \
        return road_recorder::body<road_recorder::Function::id>(__builtin_return_address(0), __VA_ARGS__); \
    }

// ROAD_INTERPOSE_kind_shape(id, symbol, implied), for each kind and shape
// of functions.def: implied is the stream traced, the one the row implies
// or, for the shapes that take one, that argument, stream.
#define ROAD_INTERPOSE_print_F(id, symbol, implied) \
    ROAD_FORMATTED(id, symbol, print_F, (const char* format, ...), implied, format)
#define ROAD_INTERPOSE_print_XF(id, symbol, implied) \
    ROAD_FORMATTED(id, symbol, print_XF, (int flag, const char* format, ...), implied, flag, format)
#define ROAD_INTERPOSE_print_TF(id, symbol, implied) \
    ROAD_FORMATTED(id, symbol, print_TF, (File * stream, const char* format, ...), implied, stream, format)
#define ROAD_INTERPOSE_print_TXF(id, symbol, implied)                                                  \
    ROAD_FORMATTED(id, symbol, print_TXF, (File * stream, int flag, const char* format, ...), implied, \
                   stream, flag, format)
#define ROAD_INTERPOSE_scan_F(id, symbol, implied) \
    ROAD_FORMATTED(id, symbol, scan_F, (const char* format, ...), implied, format)
#define ROAD_INTERPOSE_scan_TF(id, symbol, implied) \
    ROAD_FORMATTED(id, symbol, scan_TF, (File * stream, const char* format, ...), implied, stream, format)
#define ROAD_INTERPOSE_write_S(id, symbol, implied) \
    ROAD_FIXED(id, symbol, write_S, int, (const char* text), implied, text)
#define ROAD_INTERPOSE_write_ST(id, symbol, implied) \
    ROAD_FIXED(id, symbol, write_ST, int, (const char* text, File* stream), implied, text, stream)
#define ROAD_INTERPOSE_write_C(id, symbol, implied) \
    ROAD_FIXED(id, symbol, write_C, int, (int letter), implied, letter)
#define ROAD_INTERPOSE_write_CT(id, symbol, implied) \
    ROAD_FIXED(id, symbol, write_CT, int, (int letter, File* stream), implied, letter, stream)
#define ROAD_INTERPOSE_write_BZZT(id, symbol, implied)                                                     \
    ROAD_FIXED(id, symbol, write_BZZT, std::size_t,                                                        \
               (const void* data, std::size_t size, std::size_t count, File* stream), implied, data, size, \
               count, stream)
#define ROAD_INTERPOSE_buffer_T(id, symbol, implied) \
    ROAD_FIXED(id, symbol, buffer_T, int, (File * stream), implied, stream)
#define ROAD_INTERPOSE_buffer_TBNZ(id, symbol, implied)                                                 \
    ROAD_FIXED(id, symbol, buffer_TBNZ, int, (File * stream, char* buffer, int mode, std::size_t size), \
               implied, stream, buffer, mode, size)
#define ROAD_INTERPOSE_read_void(id, symbol, implied) ROAD_FIXED(id, symbol, read_void, int, (), implied)
#define ROAD_INTERPOSE_read_T(id, symbol, implied) \
    ROAD_FIXED(id, symbol, read_T, int, (File * stream), implied, stream)
#define ROAD_INTERPOSE_read_BNT(id, symbol, implied)                                                         \
    ROAD_FIXED(id, symbol, read_BNT, char*, (char* buffer, int count, File* stream), implied, buffer, count, \
               stream)

// The stream functions.def's stream column names.
#define ROAD_STREAM_stdout road_recorder::implied_stdout()
#define ROAD_STREAM_stdin road_recorder::implied_stdin()
#define ROAD_STREAM_passed stream
