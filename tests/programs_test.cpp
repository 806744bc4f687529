// The four programs as separate processes, built as the README builds them.
#include <csignal>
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
    std::string bytes;  // what the program hands the C library
};

// Generated from programs.txt and expected-output.txt, where CI reads the
// same bytes.
const program_case programs[] = {
#include "program_cases.inc"
};

// What reaches a file through the Windows C runtime's text mode: every line
// feed the program hands it is written as 0D 0A.
std::string through_text_mode(const std::string& bytes) {
    std::string written;
    for (const char byte : bytes) {
        if (byte == '\n') {
            written += '\r';
        }
        written += byte;
    }
    return written;
}

#ifdef _WIN32
constexpr bool windows = true;
constexpr int broken_pipe_signal = 0;
#else
constexpr bool windows = false;
constexpr int broken_pipe_signal = SIGPIPE;
#endif

struct situation {
    const char* name;
    std::vector<std::string> arguments;
    child_input input;
    child_output output;
};

std::vector<std::string> many_arguments() {
    constexpr int count = 200;
    std::vector<std::string> arguments;
    arguments.reserve(count);
    for (int i = 0; i < count; ++i) {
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
    {"stdout_reader_gone", {}, child_input::null_device, child_output::broken_pipe},
};

void PrintTo(const program_case& row, std::ostream* out) { *out << row.name; }
void PrintTo(const situation& row, std::ostream* out) { *out << row.name; }

class program_run : public testing::TestWithParam<std::tuple<program_case, situation>> {};

TEST_P(program_run, writes_its_bytes_says_nothing_else_and_exits_0) {
    const auto& [program, how] = GetParam();
    if (how.output == child_output::full_device && !vemla_test::have_full_device()) {
        GTEST_SKIP() << "this system has no full device (/dev/full, or Z:\\dev\\full under Wine)";
    }
    const auto result = run_child(program.path, how.arguments, how.input, how.output);
    EXPECT_FALSE(result.timed_out) << "still running: did it wait for standard input?";
    ASSERT_TRUE(result.started) << program.path;
    EXPECT_EQ(result.err, "");
    // A write to a pipe whose reader has gone raises SIGPIPE where there is
    // one, and its default action ends the program; the kit leaves it so.
    // Windows has no such signal: the write fails like any other.
    if (how.output == child_output::broken_pipe && !program.bytes.empty() && !windows) {
        EXPECT_FALSE(result.exited);
        EXPECT_EQ(result.signal, broken_pipe_signal);
        return;
    }
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 0);
    if (how.output == child_output::file) {
        EXPECT_EQ(result.out, windows ? through_text_mode(program.bytes) : program.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(programs, program_run,
                         testing::Combine(testing::ValuesIn(programs), testing::ValuesIn(situations)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
