// The four programs as separate processes, built as the README builds them.
#include <array>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

using vemla_test::child_input;
using vemla_test::child_output;
using vemla_test::run_child;

struct program_case {
    const char* name;
    const char* path;
    std::string bytes;
};

const program_case programs[] = {
    {"two_numbers", VEMLA_TWO_NUMBERS, "10\r\n20\r\n"},
    {"hello", VEMLA_HELLO, "Hello, world!\n"},
    {"constant_multiples", VEMLA_CONSTANT_MULTIPLES, "100\r\n200\r\n300\r\n"},
    {"data_block", VEMLA_DATA_BLOCK, ""},
};

struct situation {
    const char* name;
    std::vector<std::string> arguments;
    child_input input;
    child_output output;
};

std::vector<std::string> many_arguments() {
    std::vector<std::string> arguments;
    for (int i = 0; i < 200; ++i) {
        arguments.push_back(i % 2 == 0 ? "--flag" + std::to_string(i) : "%d %s \"quoted\" *");
    }
    return arguments;
}

const situation situations[] = {
    {"plain", {}, child_input::null_device, child_output::file},
    {"many_arguments", many_arguments(), child_input::null_device, child_output::file},
    {"stdin_idle_pipe", {}, child_input::idle_pipe, child_output::file},
    {"stdin_closed", {}, child_input::closed, child_output::file},
    {"stdout_closed", {}, child_input::null_device, child_output::closed},
    {"stdout_full_device", {}, child_input::null_device, child_output::full_device},
};

void PrintTo(const program_case& row, std::ostream* out) { *out << row.name; }
void PrintTo(const situation& row, std::ostream* out) { *out << row.name; }

class program_run : public testing::TestWithParam<std::tuple<program_case, situation>> {};

TEST_P(program_run, writes_its_bytes_says_nothing_else_and_exits_0) {
    const auto& [program, how] = GetParam();
    const auto result = run_child(program.path, how.arguments, how.input, how.output);
    EXPECT_FALSE(result.timed_out) << "still running: did it wait for standard input?";
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    if (how.output == child_output::file) {
        EXPECT_EQ(result.out, program.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    programs, program_run, testing::Combine(testing::ValuesIn(programs), testing::ValuesIn(situations)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// The data block of the real data-block program, read by the debugger when
// main starts and once it has returned.
constexpr std::array<unsigned, 25> block_start = {
    0x00, 0xE8, 0x03, 0x35, 0x0F, 0x92, 0x1A, 0x00, 0x00, 0x00, 0x41, 0x00, 0x01,
    0x02, 0x03, 0x77, 0x6F, 0x72, 0x64, 0x00, 0x77, 0x6F, 0x72, 0x64, 0x00};
constexpr std::size_t block_size = 125;

std::vector<unsigned> parse_bytes(std::istringstream& line) {
    std::vector<unsigned> bytes;
    unsigned byte = 0;
    while (line >> std::hex >> byte) {
        bytes.push_back(byte);
    }
    return bytes;
}

TEST(data_block, final_block_read_from_the_running_program) {
    if (std::string(VEMLA_GDB).empty()) {
        GTEST_SKIP() << "gdb not found: install Debian's gdb package";
    }
    const auto result = run_child(VEMLA_GDB, {"-batch", "-nx", "-x", VEMLA_INSPECT_BLOCK, VEMLA_DATA_BLOCK});
    ASSERT_TRUE(result.exited) << result.err;

    std::vector<unsigned> before;
    std::vector<unsigned> after;
    unsigned long long address = 0;
    std::istringstream lines(result.out);
    for (std::string text; std::getline(lines, text);) {
        std::istringstream line(text);
        std::string label;
        line >> label;
        if (label == "before") {
            before = parse_bytes(line);
        } else if (label == "after") {
            after = parse_bytes(line);
        } else if (label == "address") {
            line >> std::hex >> address;
        }
    }
    ASSERT_EQ(before.size(), block_size) << result.out << result.err;
    ASSERT_EQ(after.size(), block_size) << result.out << result.err;
    ASSERT_NE(address, 0U);

    std::vector<unsigned> expected(block_size, 0);
    std::copy(block_start.begin(), block_start.end(), expected.begin());
    EXPECT_EQ(before, expected);

    expected[0] = (address >> 8) & 0xFF;
    expected[10] = 0xC3;
    expected[12] = 0x03;
    EXPECT_EQ(after, expected);
}

}  // namespace
