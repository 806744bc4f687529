// printf's and scanf's conversions, read as road.calls.conversions reads them, so
// that the recorder takes each argument with va_arg at the type the decoder
// will ask for it, in the same order: a printf format's arguments as
// printf_arguments lists them, a scanf format's destinations as
// scanf_destinations does, and what each stores as stored_width says.
#pragma once

#include <cstddef>
#include <cstdint>

namespace road_recorder {

// What the next argument is read as: a word, two words (an integer wider
// than one), a double, a long double, a string's address or a wide string's.
enum class Take : std::uint8_t { word, two_words, floating, long_double, string, wide_string };

inline constexpr int kMaxTaken = 64;

struct PrintfPlan {
    Take taken[kMaxTaken];
    int count = 0;
    bool too_many = false;  // past kMaxTaken: the rest are not taken
};

// The arguments a printf format takes, each once, in the order passed; up to
// the first whose kind is not known.
void plan_printf(const char* format, std::size_t length, PrintfPlan& plan);

struct ScanfItem {
    std::uint32_t width;  // the bytes it stores; 0 for a string, up to its NUL
    std::uint16_t position;
    char kind;  // d, s, c, [ and so on
    bool wide;
    bool allocates;            // %ms: the destination holds the address of the string
    bool counts;               // %n: stores without adding to the result
    std::uint8_t destination;  // the index of its pointer among those passed
};

inline constexpr int kMaxScanned = 64;

struct ScanfPlan {
    ScanfItem stored[kMaxScanned];  // the conversions that store, in the format's order
    int count = 0;
    int pointers = 0;  // the destinations passed, each once
};

void plan_scanf(const char* format, std::size_t length, ScanfPlan& plan);

}  // namespace road_recorder
