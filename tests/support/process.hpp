// Runs a program as a child process with its standard streams set up as a
// test needs them, and collects what it wrote and how it ended.
#pragma once

#include <string>
#include <vector>

namespace vemla_test {

enum class child_input {
    null_device,  // reads end at once
    idle_pipe,    // an open pipe on which nothing is ever written
    closed,       // no standard input at all
};

enum class child_output {
    file,         // a scratch file, whose bytes are collected
    closed,       // no standard output at all
    full_device,  // a device on which every write fails for want of space
    broken_pipe,  // a pipe whose reader has gone before the program starts
};

struct child_result {
    bool started = false;
    bool exited = false;  // ended by returning from main or exit, not by a signal or the time limit
    int exit_status = -1;
    int signal = 0;  // the signal that ended it, where one did
    bool timed_out = false;
    std::string out;  // standard output, when it was a file
    std::string err;  // standard error, always a file
};

// Whether this platform has a device for child_output::full_device.
bool have_full_device();

// Starts program (through the launcher the tests were built with, if any:
// an emulator for a foreign instruction set) and waits for it to end.
child_result run_child(const std::string& program, const std::vector<std::string>& arguments,
                       child_input input = child_input::null_device, child_output output = child_output::file,
                       int time_limit_seconds = 30);

}  // namespace vemla_test
