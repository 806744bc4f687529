// The interposers' bodies, the same on every platform: each stdio call
// traced (traced.hpp) where the recorder records it, its fixed arguments
// recorded as the decoder reads them, and made by call, which ends in the
// real function. Each platform's calls.cpp names the functions as its C
// library does, and passes its own return address and real functions.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "calls.hpp"
#include "traced.hpp"

namespace road_recorder {

inline std::uintptr_t address_of(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

inline std::uint64_t character(int value) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// printf's kin: the entry's fixed words, then the format's arguments.
template <class Call>
int formatted(Function function, void* back, File* stream, const char* format, va_list arguments,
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
    traced.leave(character(result));
    return result;
}

// scanf's kin: the entry's fixed words, then the destinations.
template <class Call>
int scanned(Function function, void* back, File* stream, const char* format, va_list arguments,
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
template <class Call>
int one_character(Function function, void* back, File* stream, bool reads,
                  std::initializer_list<std::uint64_t> fixed, Call call) {
    Traced traced(function, back, stream, reads);
    if (!traced.on()) {
        return call();
    }
    for (const std::uint64_t word : fixed) {
        traced.integer(word);
    }
    traced.enter();
    const int result = call();
    traced.leave(character(result));
    return result;
}

// puts, and fputs, which names its stream after the string.
template <class Call>
int string_written(Function function, void* back, const char* text, File* stream, bool names_stream,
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
    traced.leave(character(result));
    return result;
}

template <class Call>
std::size_t block_written(void* back, const void* data, std::size_t size, std::size_t count, File* stream,
                          Call call) {
    Traced traced(Function::fwrite, back, stream, false);
    if (!traced.on()) {
        return call();
    }
    for (const std::uint64_t word : {std::uint64_t{address_of(data)}, std::uint64_t{size},
                                     std::uint64_t{count}, std::uint64_t{address_of(stream)}}) {
        traced.integer(word);
    }
    traced.enter();
    const std::size_t result = call();
    traced.leave(result);
    return result;
}

template <class Call>
char* line_read(void* back, char* buffer, int count, File* stream, Call call) {
    Traced traced(Function::fgets, back, stream, true);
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

}  // namespace road_recorder
