// The C library calls themselves. This binary is linked with printf, scanf
// and fgets wrapped, so every call a routine makes lands here first: while a
// test records, a call is logged with its conversion string and operand and
// answered with a scripted result; otherwise it goes on to the C library.
#include <array>
#include <barrier>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vemla/vemla.hpp>

#include "internal.hpp"

namespace {

struct c_call {
    std::string_view function;
    const void* first;        // the conversion string, or fgets's buffer
    std::intptr_t second;     // the operand as printf or scanf takes it, or fgets's capacity
    const std::FILE* stream;  // fgets only
};

// Trivially destructible on purpose: MinGW's emulated thread-local storage
// frees a thread's copies at thread exit in no safe order for destructors.
struct call_log {
    std::array<c_call, 16> entries;
    std::size_t count;

    void clear() { count = 0; }
    [[nodiscard]] std::size_t size() const { return count; }
    void push_back(const c_call& call) {
        if (count < entries.size()) {
            entries[count] = call;
        }
        ++count;
    }
    const c_call& operator[](std::size_t index) const { return entries[index]; }
};

thread_local bool recording = false;
thread_local std::intptr_t scripted_result = 0;
thread_local call_log calls;

bool takes_string(const char* conversion) { return std::strcmp(conversion, "%s") == 0; }

}  // namespace

extern "C" {

char* __real_fgets(char* buffer, int capacity, std::FILE* stream);

int __wrap_printf(const char* conversion, ...) {
    std::va_list arguments;
    va_start(arguments, conversion);
    int result = 0;
    if (!recording) {
        result = std::vprintf(conversion, arguments);
    } else {
        const std::intptr_t operand = takes_string(conversion)
                                          ? reinterpret_cast<std::intptr_t>(va_arg(arguments, const char*))
                                          : va_arg(arguments, int);
        calls.push_back({"printf", conversion, operand, nullptr});
        result = static_cast<int>(scripted_result);
    }
    va_end(arguments);
    return result;
}

static int record_scanf(const char* conversion, std::va_list arguments) {
    if (!recording) {
        return std::vscanf(conversion, arguments);
    }
    const auto destination = reinterpret_cast<std::intptr_t>(va_arg(arguments, void*));
    calls.push_back({"scanf", conversion, destination, nullptr});
    return static_cast<int>(scripted_result);
}

// scanf is wrapped by the symbol a call of it reaches in this C library, found
// when the build is configured: __isoc99_scanf or __isoc23_scanf in glibc's
// headers, scanf itself in msvcrt.
#define VEMLA_JOIN_(first, second) first##second
#define VEMLA_JOIN(first, second) VEMLA_JOIN_(first, second)

int VEMLA_JOIN(__wrap_, VEMLA_SCANF_SYMBOL)(const char* conversion, ...) {
    std::va_list arguments;
    va_start(arguments, conversion);
    const int result = record_scanf(conversion, arguments);
    va_end(arguments);
    return result;
}

char* __wrap_fgets(char* buffer, int capacity, std::FILE* stream) {
    if (!recording) {
        return __real_fgets(buffer, capacity, stream);
    }
    calls.push_back({"fgets", buffer, capacity, stream});
    // The scripted result is a token the routine must hand back, never read.
    return reinterpret_cast<char*>(scripted_result);  // NOLINT(performance-no-int-to-ptr)
}

}  // extern "C"

namespace {

using word = vemla::detail::operand_word;
namespace detail = vemla::detail;

char byte_destination;
std::int32_t int_destination;
char line_buffer[16];
const char some_text[] = "some text";

struct call_case {
    const char* name;
    std::intptr_t (*routine)();
    word operand;
    std::int32_t capacity;
    c_call expected;
};

std::vector<call_case> call_cases() {
    const auto address = [](const void* p) { return reinterpret_cast<std::intptr_t>(p); };
    return {
        {"print_char",
         [] { return std::intptr_t{vemla::print_char()}; },
         0x141,
         0,
         {"printf", detail::sFormatLetter, 0x141, nullptr}},
        {"print_int",
         [] { return std::intptr_t{vemla::print_int()}; },
         -5,
         0,
         {"printf", detail::sFormatNumber, -5, nullptr}},
        {"print_int_all_bits",
         [] { return std::intptr_t{vemla::print_int()}; },
         0xFFFFFFFFu,
         0,
         {"printf", detail::sFormatNumber, -1, nullptr}},
        {"print_str",
         [] { return std::intptr_t{vemla::print_str()}; },
         some_text,
         0,
         {"printf", detail::sFormatString, address(some_text), nullptr}},
        {"print_newline",
         [] { return std::intptr_t{vemla::print_newline()}; },
         42,
         0,
         {"printf", detail::sFormatString, address(detail::cNewLine), nullptr}},
        {"print_string",
         [] { return std::intptr_t{vemla::print_string(some_text)}; },
         42,
         0,
         {"printf", detail::sFormatString, address(some_text), nullptr}},
        {"read_char",
         [] { return std::intptr_t{vemla::read_char()}; },
         &byte_destination,
         0,
         {"scanf", detail::sFormatLetter, address(&byte_destination), nullptr}},
        {"read_int",
         [] { return std::intptr_t{vemla::read_int()}; },
         &int_destination,
         0,
         {"scanf", detail::sFormatNumber, address(&int_destination), nullptr}},
        {"read_str",
         [] { return reinterpret_cast<std::intptr_t>(vemla::read_str()); },
         line_buffer,
         16,
         {"fgets", line_buffer, 16, stdin}},
    };
}

void PrintTo(const call_case& row, std::ostream* out) { *out << row.name; }

class routine_call : public testing::TestWithParam<call_case> {};

TEST_P(routine_call, is_one_c_library_call_whose_result_passes_through) {
    const call_case& row = GetParam();
    for (const std::intptr_t result : {std::intptr_t{-1}, std::intptr_t{0}, std::intptr_t{0x5EED}}) {
        SCOPED_TRACE("scripted result " + std::to_string(result));
        calls.clear();
        scripted_result = result;
        vemla::operand = row.operand;
        vemla::count = row.capacity;
        recording = true;
        const std::intptr_t returned = row.routine();
        recording = false;

        ASSERT_EQ(calls.size(), 1U);
        EXPECT_EQ(calls[0].function, row.expected.function);
        EXPECT_EQ(calls[0].first, row.expected.first);
        EXPECT_EQ(calls[0].second, row.expected.second);
        EXPECT_EQ(calls[0].stream, row.expected.stream);
        EXPECT_EQ(returned, result);
        EXPECT_EQ(vemla::operand, row.operand);
    }
}

INSTANTIATE_TEST_SUITE_P(routines, routine_call, testing::ValuesIn(call_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(private_strings, hold_exactly_their_three_bytes) {
    EXPECT_EQ(0, std::memcmp(detail::cNewLine, "\r\n", 3));
    EXPECT_EQ(0, std::memcmp(detail::sFormatLetter, "%c", 3));
    EXPECT_EQ(0, std::memcmp(detail::sFormatNumber, "%d", 3));
    EXPECT_EQ(0, std::memcmp(detail::sFormatString, "%s", 3));
}

// Under load every thread keeps its own slots: each call a thread makes hands
// the C library that thread's own operand, and each thread finds its operand
// as it left it, however the threads interleave.
TEST(slots, belong_to_the_calling_thread_under_load) {
    constexpr int thread_count = 32;
    constexpr int rounds = 5000;
    std::barrier all_set(thread_count);
    std::vector<std::string> failures(thread_count);
    std::vector<std::thread> threads;
    threads.reserve(thread_count);
    for (int index = 0; index < thread_count; ++index) {
        threads.emplace_back([&, index] {
            std::string& failure = failures[static_cast<std::size_t>(index)];
            vemla::count = index;
            all_set.arrive_and_wait();
            if (vemla::count != index) {
                failure = "count slot set by another thread";
            }
            recording = true;
            for (int round = 0; round < rounds && failure.empty(); ++round) {
                const std::int32_t own = index * 1000000 + round;
                vemla::operand = own;
                calls.clear();
                vemla::print_int();
                vemla::print_newline();
                if (calls.size() != 2 || calls[0].second != own ||
                    calls[1].second != reinterpret_cast<std::intptr_t>(detail::cNewLine)) {
                    failure = "round " + std::to_string(round) + ": the C library got another operand";
                } else if (vemla::operand != word{own}) {
                    failure = "round " + std::to_string(round) + ": the operand slot changed";
                }
            }
            recording = false;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int index = 0; index < thread_count; ++index) {
        EXPECT_EQ(failures[static_cast<std::size_t>(index)], "") << "thread " << index;
    }
}

}  // namespace
