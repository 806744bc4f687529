// The routines against the real C library: the bytes they hand standard
// output, what they store from standard input, and the slot they leave.
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vemla/vemla.hpp>

#include "support/console.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

using vemla_test::feed_stdin;
using vemla_test::stdout_capture;
using word = vemla::detail::operand_word;

// The rows below store the addresses of these arrays, which are read only when a test runs, after
// the table has been built; static storage keeps them valid until then.
const char empty_text[] = "";
const char percent_d_text[] = "%d";
const char greeting_text[] = "Hello";

#ifdef _WIN32
// A constant instead of an #ifdef at each use, so that the expectations for both platforms are
// compiled on either one.
constexpr bool windows = true;
#else
constexpr bool windows = false;
#endif

// The rows are filled by position, so the order of the fields matters; windows_bytes comes last
// with a null default so that a row may leave it out.
struct print_case {
    const char* name;
    int (*routine)();
    // Put in the slot before the call even for routines that print something else, so that the
    // test can see the slot unchanged afterwards.
    word operand;
    std::string bytes;  // what the routine hands the C library
    int result;
    // What reaches the file instead where the Windows C runtime's text mode
    // writes a line feed as 0D 0A; its result still counts the bytes handed over.
    const char* windows_bytes = nullptr;

    // Null means that both platforms write the same bytes. The conversion from a C string stops at
    // the first NUL, so output holding a NUL can be given in bytes only.
    [[nodiscard]] std::string bytes_in_file() const {
        return windows && windows_bytes != nullptr ? windows_bytes : bytes;
    }
};

// print_string takes its text as an argument; this wrapper gives it the parameterless signature
// that print_case::routine needs.
int print_greeting() { return vemla::print_string(greeting_text); }

std::vector<print_case> print_cases() {
    using namespace std::string_literals;
    // 0x141 has the low byte 0x41, which is 'A'. The s suffix keeps the NUL as a string of length
    // 1, where a plain literal would convert to an empty one. The newline routine hands over 0D
    // 0A, and text mode expands only the 0A, giving 0D 0D 0A with a result that is still 2.
    return {
        {"char_keeps_low_byte", vemla::print_char, 0x141, "A", 1},
        {"char_line_feed", vemla::print_char, 0x0A, "\n", 1, "\r\n"},
        {"char_nul", vemla::print_char, 0, "\0"s, 1},
        {"int_negative", vemla::print_int, -5, "-5", 2},
        {"int_zero", vemla::print_int, 0, "0", 1},
        {"int_ten", vemla::print_int, 10, "10", 2},
        {"int_most_negative", vemla::print_int, INT32_MIN, "-2147483648", 11},
        {"int_all_bits_set", vemla::print_int, 0xFFFFFFFFu, "-1", 2},
        {"str_empty", vemla::print_str, empty_text, "", 0},
        {"str_percent_is_text", vemla::print_str, percent_d_text, "%d", 2},
        {"newline", vemla::print_newline, 7, "\r\n", 2, "\r\r\n"},
        {"string_argument", print_greeting, 7, "Hello", 5},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// print_case.
void PrintTo(const print_case& row, std::ostream* out) { *out << row.name; }

class print_routine : public testing::TestWithParam<print_case> {};

// The inner block ends the capture before the expectations run: a failure message printed earlier
// would go into the scratch file. The result and the bytes are declared outside it to outlive the
// capture.
TEST_P(print_routine, writes_exact_bytes_returns_count_and_keeps_operand) {
    const print_case& row = GetParam();
    vemla::operand = row.operand;
    int result = 0;
    std::string bytes;
    {
        stdout_capture capture;
        result = row.routine();
        bytes = capture.take();
    }
    EXPECT_EQ(bytes, row.bytes_in_file());
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(vemla::operand, row.operand);
}

// GoogleTest takes only letters, digits and underscores in these names, and each must be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(conversions, print_routine, testing::ValuesIn(print_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(print_sequence, operand_survives_newline_and_print_string) {
    std::string bytes;
    {
        stdout_capture capture;
        vemla::operand = 10;
        vemla::print_int();
        vemla::print_newline();
        // No new operand is set here: the second 10 appears only if print_int and print_newline
        // both left the slot alone. The 7 further down checks the same for print_string.
        vemla::print_int();
        vemla::operand = 7;
        vemla::print_string(" and ");
        vemla::print_int();
        bytes = capture.take();
    }
    EXPECT_EQ(bytes, windows ? "10\r\r\n10 and 7" : "10\r\n10 and 7");
}

// One read on standard input, and what its destination must hold afterwards.
enum class reader { character, integer, line };

struct read_step {
    reader routine;
    int capacity;            // the count slot, for read_str
    int result;              // scanf's result; for read_str 1 = the buffer, 0 = null
    std::string stored;      // the destination's first bytes afterwards; empty = untouched
    bool any_value = false;  // read_int: whatever the C library makes of it, in the 4 bytes
    // Where the Windows C runtime gives otherwise: its text mode reads carriage
    // return and line feed as one line feed, and its fgets with capacity 1
    // reads nothing and returns a null address.
    std::optional<std::string> windows_stored = {};
    std::optional<int> windows_result = {};
};

// The braces build a string of exactly one character, so a stored NUL has length 1 and is not
// mistaken for the empty string that means untouched.
read_step char_read(int result, char stored) { return {reader::character, 0, result, {stored}}; }
read_step char_read_nothing(int result) { return {reader::character, 0, result, {}}; }
read_step int_read_nothing(int result) { return {reader::integer, 0, result, {}}; }
// The value's bytes are copied in the machine's own order, because the test compares memory byte
// by byte.
read_step int_read(std::int32_t value) {
    std::string stored(sizeof value, '\0');
    std::memcpy(stored.data(), &value, sizeof value);
    return {reader::integer, 0, 1, stored};
}
read_step int_read_any_value() { return {reader::integer, 0, 1, {}, true}; }
// Adds the terminating NUL that read_str stores: "hello\n" becomes 7 expected bytes, and an empty
// line becomes a single NUL.
read_step line_read(int capacity, std::string line) {
    return {reader::line, capacity, 1, line.append(1, '\0')};
}
read_step line_read_nothing(int capacity) { return {reader::line, capacity, 0, {}}; }

// Here stored must carry its own NUL, unlike in line_read. An empty string still counts as a
// difference, namely that nothing is stored; a result left out means the same result as elsewhere.
read_step on_windows(read_step step, const std::string& stored, std::optional<int> result = {}) {
    step.windows_stored = stored;
    step.windows_result = result;
    return step;
}

// The steps share one input, each starting at the byte where the step before it stopped.
struct read_case {
    const char* name;
    std::string input;
    std::vector<read_step> steps;
};

std::vector<read_case> read_cases() {
    using namespace std::string_literals;
    const std::string twenty = "abcdefghijklmnopqrst";
    // In "-x+\n5" the first read_int consumes the '-' and fails at 'x', which stays for read_char;
    // the next consumes '+' and fails at the line feed, which the last one skips as white space
    // before 5. The literal "\0" is kept apart from "5" because "\05" would be a single octal
    // escape.
    return {
        {"int_cut_off_by_end_of_input", "12", {int_read(12), int_read_nothing(-1)}},
        {"sign_without_digits",
         "-x+\n5",
         {int_read_nothing(0), char_read(1, 'x'), int_read_nothing(0), int_read(5)}},
        {"nul_byte_is_not_white_space",
         "\0"s
         "5",
         {int_read_nothing(0), char_read(1, '\0'), int_read(5)}},
        {"nul_byte_inside_a_line", "ab\0cd\nz"s, {line_read(16, "ab\0cd\n"s), char_read(1, 'z')}},
        {"every_kind_of_white_space", " \t\n\r\v\f7", {int_read(7), char_read_nothing(-1)}},
        {"int_beyond_32_bits",
         "99999999999 -99999999999 1",
         {int_read_any_value(), int_read_any_value(), int_read(1)}},
        {"crlf_lines",
         "12\r\n34\r\nab\r\n",
         {int_read(12), int_read(34), on_windows(line_read(16, "\r\n"), "\n"s + '\0'),
          on_windows(line_read(16, "ab\r\n"), "ab\n"s + '\0'), line_read_nothing(16)}},
        {"capacity_one_reads_nothing", "xy\n", {on_windows(line_read(1, ""), "", 0), char_read(1, 'x')}},
        {"int_then_its_line_feed", "42\n", {int_read(42), char_read(1, '\n'), char_read_nothing(-1)}},
        {"int_after_blanks_tabs_line_feeds", " \n\t 17 x", {int_read(17), char_read(1, ' ')}},
        {"int_signed_stops_at_non_digit", "-123,+9", {int_read(-123), char_read(1, ','), int_read(9)}},
        {"int_mismatch_leaves_the_letter",
         "x5",
         {int_read_nothing(0), int_read_nothing(0), char_read(1, 'x'), int_read(5)}},
        {"end_of_input", "", {char_read_nothing(-1), int_read_nothing(-1), line_read_nothing(16)}},
        {"char_takes_white_space",
         "a \n",
         {char_read(1, 'a'), char_read(1, ' '), char_read(1, '\n'), char_read_nothing(-1)}},
        {"line_shorter_than_capacity",
         "hello\nrest",
         {line_read(16, "hello\n"), line_read(16, "rest"), line_read_nothing(16)}},
        {"line_longer_than_capacity",
         twenty + "\n",
         {line_read(16, twenty.substr(0, 15)), line_read(16, twenty.substr(15) + "\n"),
          line_read_nothing(16)}},
    };
}

void PrintTo(const read_case& row, std::ostream* out) { *out << row.name; }

class read_routine : public testing::TestWithParam<read_case> {};

// The input is fed once, before the loop. Each step then gets a fresh region, so a write outside
// its destination shows in that step.
TEST_P(read_routine, stores_only_into_its_destination_and_keeps_operand) {
    constexpr std::size_t guard = 16;
    constexpr unsigned char fill = 0xA5;
    feed_stdin(GetParam().input);
    int step_number = 0;
    for (const read_step& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(++step_number));
        // The most bytes the routine may store at its destination.
        const std::size_t size = step.routine == reader::character ? 1
                                 : step.routine == reader::integer ? sizeof(std::int32_t)
                                                                   : static_cast<std::size_t>(step.capacity);
        // The destination lies 16 bytes in, so it keeps the 8-byte alignment and an int can be
        // stored there. The middle part limits a row's capacity to 64.
        alignas(8) std::array<unsigned char, guard + 64 + guard> region;
        region.fill(fill);
        unsigned char* const destination = region.data() + guard;

        vemla::operand = destination;
        int result = 0;
        switch (step.routine) {
        case reader::character: result = vemla::read_char(); break;
        case reader::integer: result = vemla::read_int(); break;
        case reader::line:
            vemla::count = step.capacity;
            char* const line = vemla::read_str();
            // 2 stands for an address that is neither the buffer nor null; no row expects it, so
            // it fails.
            result = line == reinterpret_cast<char*>(destination) ? 1 : line == nullptr ? 0 : 2;
            break;
        }

        const std::string& stored = windows && step.windows_stored ? *step.windows_stored : step.stored;
        std::array<unsigned char, guard + 64 + guard> expected;
        expected.fill(fill);
        std::memcpy(expected.data() + guard, stored.data(), stored.size());
        if (step.any_value) {
            // Copying the actual bytes exempts just these four from the comparison; the guards
            // around them are still checked.
            std::memcpy(expected.data() + guard, destination, size);
        }
        // Checks the row itself: 15 letters with their NUL just fill a capacity of 16.
        ASSERT_LE(stored.size(), size);
        EXPECT_EQ(result, windows && step.windows_result ? *step.windows_result : step.result);
        EXPECT_EQ(vemla::operand, word{destination});
        // Strings built from ranges compare the whole region, guards included, and do not stop at
        // a NUL.
        EXPECT_EQ(std::string(region.begin(), region.end()), std::string(expected.begin(), expected.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(inputs, read_routine, testing::ValuesIn(read_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// With no standard input at all, every read meets end of input and leaves
// its destination alone.
class closed_stdin : public testing::Test {
protected:
    // Input still buffered from an earlier test could satisfy a read without touching the
    // descriptor, so it is flushed first. The descriptor must be duplicated before it is closed,
    // or TearDown could not restore it.
    void SetUp() override {
        std::fflush(stdin);
        saved_ = dup(0);
        close(0);
        std::clearerr(stdin);
    }
    // The failed reads leave indicators set on stdin, which would carry over into later tests.
    void TearDown() override {
        dup2(saved_, 0);
        close(saved_);
        std::clearerr(stdin);
    }

private:
    int saved_ = -1;
};

TEST_F(closed_stdin, every_read_ends_at_once) {
    char byte = 'b';
    std::int32_t number = 17;
    char line[8] = "abcdefg";
    vemla::operand = &byte;
    EXPECT_EQ(vemla::read_char(), -1);
    vemla::operand = &number;
    EXPECT_EQ(vemla::read_int(), -1);
    vemla::operand = line;
    vemla::count = sizeof line;
    EXPECT_EQ(vemla::read_str(), nullptr);
    EXPECT_EQ(byte, 'b');
    EXPECT_EQ(number, 17);
    EXPECT_STREQ(line, "abcdefg");
    EXPECT_EQ(vemla::operand, word{line});
}

// A line of a megabyte comes through a 16-byte buffer in pieces of at most
// 15 bytes, each NUL-terminated, to its very end.
TEST(read_str_pieces, megabyte_line_arrives_whole) {
    std::string input;
    // Stops at 1048576 letters; the line feed makes 1048577 bytes.
    for (int i = 0; input.size() < (1U << 20); ++i) {
        input += static_cast<char>('a' + i % 26);
    }
    input += '\n';
    feed_stdin(input);

    std::string pieces;
    std::size_t calls = 0;
    // Collected in one flag, checked after the loop, instead of an expectation in each of some
    // 70000 turns.
    bool intact = true;
    for (;;) {
        // Four guard bytes on either side of the 16-byte buffer, which therefore ends at offset
        // 20.
        char region[4 + 16 + 4];
        std::memset(region, '#', sizeof region);
        vemla::operand = region + 4;
        vemla::count = 16;
        if (vemla::read_str() == nullptr) {
            break;
        }
        ++calls;
        const std::size_t length = std::strlen(region + 4);
        intact = intact && length <= 15 && std::string(region, 4) == "####" &&
                 std::string(region + 20, 4) == "####";
        pieces.append(region + 4, length);
    }
    EXPECT_TRUE(intact);
    // Division rounded up: 1048577 bytes in pieces of 15 take 69906 calls, the last one bringing 2
    // bytes.
    EXPECT_EQ(calls, (input.size() + 14) / 15);
    // Compared inside EXPECT_TRUE so that a failure prints two sizes, not two strings of a
    // megabyte.
    EXPECT_TRUE(pieces == input) << "lost or changed bytes: " << pieces.size() << " of " << input.size();
}

}  // namespace
