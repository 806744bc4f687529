// Whether a call on a glibc stream can have written, held to what glibc
// really did: each row's call is made on a stream over a pipe, and the pipe
// says whether a write(2) reached it. A call told to have written nothing
// never did; the calls that only fill a buffer are told so.
#include <call_writes.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace road_recorder {
namespace {

FileState state_of(FILE* stream) {
    const auto* file = reinterpret_cast<const unsigned char*>(stream);
    FileState state;
    state.readable = true;
    state.write_base = pointer_field(file, glibc_file::write_base);
    state.write_pointer = pointer_field(file, glibc_file::write_pointer);
    state.flags = int_field(file, glibc_file::flags);
    return state;
}

// The bytes the call gave the stream, as the recorder's interposers take
// them from its result: printf's count, one for a character, fwrite's
// items where it wrote them all, fputs's string; -1 where it failed.
enum class Call { print, character, block, string };

struct Row {
    const char* name;
    int mode;           // setvbuf's, or -1 to leave the stream as glibc makes it
    std::size_t ahead;  // bytes waiting in the buffer before the call
    Call call;
    std::size_t length;  // the call's bytes: a format's digits, a block's, a string's
    bool line_ended;
    bool others_run;
    bool marked;  // what may_have_written says
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

class CallWrites : public testing::TestWithParam<Row> {};

TEST_P(CallWrites, MarkedWhereAWriteCanHaveHappened) {
    const Row& row = GetParam();
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_NONBLOCK), 0);
    FILE* stream = fdopen(pipe_ends[1], "w");
    ASSERT_NE(stream, nullptr);
    static char buffer[256];
    if (row.mode >= 0) {
        ASSERT_EQ(setvbuf(stream, row.mode == _IONBF ? nullptr : buffer, row.mode, sizeof buffer), 0);
    }
    // A byte at a time, so that the bytes wait in the buffer: a first
    // block as long as a small buffer goes straight to the system.
    for (std::size_t index = 0; index < row.ahead; ++index) {
        ASSERT_EQ(fputc('a', stream), 'a');
    }
    char drained[1024];
    while (read(pipe_ends[0], drained, sizeof drained) > 0) {
    }
    std::string text(row.length, '7');
    if (row.line_ended) {
        text.back() = '\n';
    }
    const FileState before = state_of(stream);
    std::int64_t given = -1;
    switch (row.call) {
    case Call::print: {
        const int result = fprintf(stream, "%s", text.c_str());
        given = result >= 0 ? result : -1;
        break;
    }
    case Call::character: given = fputc(text[0], stream) != EOF ? 1 : -1; break;
    case Call::block:
        given = fwrite(text.data(), 1, text.size(), stream) == text.size() ? std::int64_t(text.size()) : -1;
        break;
    case Call::string: given = fputs(text.c_str(), stream) >= 0 ? std::int64_t(text.size()) : -1; break;
    }
    const FileState after = state_of(stream);
    const bool wrote = read(pipe_ends[0], drained, sizeof drained) > 0;
    const bool marked = may_have_written(before, after, given, row.others_run);
    EXPECT_EQ(marked, row.marked);
    EXPECT_TRUE(marked || !wrote) << "a write(2) during the call, told to have written none";
    fclose(stream);
    close(pipe_ends[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallWrites,
    testing::Values(Row{"printf_into_room", _IOFBF, 10, Call::print, 5, false, false, false},
                    Row{"fputc_into_room", _IOFBF, 10, Call::character, 1, false, false, false},
                    Row{"fwrite_into_room", _IOFBF, 1, Call::block, 30, false, false, false},
                    Row{"printf_to_the_last_byte", _IOFBF, 252, Call::print, 4, false, false, false},
                    Row{"printf_past_the_end", _IOFBF, 252, Call::print, 10, false, false, true},
                    Row{"fwrite_longer_than_the_buffer", _IOFBF, 1, Call::block, 600, false, false, true},
                    // The buffer filled and written, and the rest of the block kept in
                    // it: the call leaves the buffer fuller than it found it.
                    Row{"fwrite_refilling_past_where_it_began", _IOFBF, 10, Call::block, 300, false, false,
                        true},
                    Row{"line_buffered_newline", _IOLBF, 1, Call::print, 3, true, false, true},
                    Row{"line_buffered_line_not_ended", _IOLBF, 1, Call::print, 3, false, false, false},
                    Row{"unbuffered", _IONBF, 1, Call::character, 1, false, false, true},
                    Row{"first_write_before_a_buffer", -1, 0, Call::print, 3, false, false, true},
                    Row{"fputs_into_room", _IOFBF, 10, Call::string, 5, false, false, false},
                    Row{"fputs_past_the_end", _IOFBF, 252, Call::string, 10, false, false, true},
                    Row{"another_thread_or_handler", _IOFBF, 10, Call::print, 5, false, true, true}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace road_recorder
