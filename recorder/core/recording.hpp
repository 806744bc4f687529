// What the recorder's parts share: the log being written, the state of each
// thread, and the run's own facts (is it recording, has the bound been
// reached, is this the traced process or a child it made).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "log.hpp"

namespace road_recorder {

// The most a string or a byte run is kept, as the gdb tracer reads them.
inline constexpr std::size_t kReadLimit = 4096;
// The most of one write(2) kept while a call on its descriptor is in flight:
// the call's own bytes may come after as many of its buffer's earlier ones.
inline constexpr std::size_t kWriteReadLimit = std::size_t{1} << 20;
inline constexpr std::size_t kWideLimit = 1024;
// The log's words are 64 bits on every platform.
inline constexpr std::size_t kLogWord = 8;

struct Pending {
    int descriptor;
    std::uint64_t written;  // bytes kept of the writes on descriptor while in flight
};

inline constexpr int kMaxDepth = 8;

struct ThreadState {
    std::uint32_t thread;  // the kernel's id, once asked
    int depth;             // traced calls in flight
    Pending pending[kMaxDepth];
};

ThreadState& this_thread();

// How a string's span of length bytes ends: at its NUL, kept; at limit, with
// no NUL; or where readable memory did.
inline SpanEnd string_end(std::size_t length, std::size_t limit, bool nul) {
    if (nul) {
        return SpanEnd::nul;
    }
    return length == limit ? SpanEnd::cut : SpanEnd::short_read;
}

inline std::size_t padded(std::size_t size) { return (size + 7) & ~std::size_t{7}; }

// A writer over a reserved record's bytes. The recorder is built with
// -fno-builtin, under which every memcpy is a call: a copy of a size known
// here is asked of the compiler by its builtin's name, and made in place.
struct Out {
    char* at;
    void word(std::uint64_t value) {
        __builtin_memcpy(at, &value, sizeof value);
        at += sizeof value;
    }
    void bytes(const void* data, std::size_t size) {
        std::memcpy(at, data, size);
        at += padded(size);
    }
};

// Whether header is a log this recorder writes: its magic and version.
bool is_our_log(const Header* header);
// The log, mapped whole for writing, taken: the runner is told so.
void take_mapped_log(void* whole);
// The log's first bytes from offset on, where as many as are made ahead at
// once lie in it; else nullptr.
inline constexpr std::uint64_t kLogPagesAhead = std::uint64_t{1} << 20;
char* log_pages_at(std::uint64_t offset);
std::uint64_t offset_in_log(const void* at);

// The process traced; a child it forks runs untraced.
void set_traced_process(long process);
void forked_child();

// The executable's extent and its load bias, by which the zones are read.
void set_program(std::uintptr_t start, std::uintptr_t end, std::uintptr_t bias);

// Whether calls are recorded now: the log is taken, this is the traced
// process, and the bound has not been reached.
bool recording();

enum class Counted { past_bound, counted, reached_bound };
// A returned call counted, where it came before the bound.
Counted count_call();

// A record of size bytes (its head included), or nullptr where none is
// recorded now or the log is full. Its head is filled but for kind, which
// finish stores last.
RecordHead* reserve(std::size_t size, std::uint8_t function = 0, std::uint32_t count = 0);
inline void finish(RecordHead* head, Kind kind) {
    head->kind.store(static_cast<std::uint8_t>(kind), std::memory_order_release);
}

// A number no entry shape of the run had before.
std::uint32_t new_shape_number();

// A record of its head alone, where calls are recorded now; marked (below)
// where the runner places the writes by it.
void record_plain(Kind kind, bool marked = false);

// main's return, with standard input's place: how far its reads had taken.
void record_main_returned();

// A loaded object, its path up to its NUL.
void record_module(std::uintptr_t start, std::uintptr_t end, std::uintptr_t bias, const char* path);

// The process's start: the standard streams stdin, stdout and stderr, and
// whether the system writes are trapped.
void record_start(const std::uintptr_t (&streams)[3], bool trapped);

// Whether record_start was told the system writes are trapped: where they
// are not, a call's writes are not counted to it here.
bool system_writes_trapped();

// An interposed function by its id: its name and the real one's address.
void record_function(std::uint8_t function, const char* name, std::uintptr_t address);

// A system write's record: how many of its bytes to keep, where a traced
// call on its descriptor in flight may have its produced bytes in it; those
// kept, counted to each such call; the record's head and words, its bytes to
// be copied at out before finish(head, Kind::write).
std::size_t write_limit(int descriptor);
void count_written(int descriptor, std::size_t kept);
RecordHead* reserve_write(std::uint8_t function, std::uint64_t target, std::uint64_t asked, std::size_t kept,
                          Out& out);

// Where the C library's writes cannot be trapped (qemu-user, which has no
// seccomp), the runner reads them from qemu's log of the program's system
// calls; a call's entry and return records are marked there, so that each
// write finds its place among the calls: a close of a descriptor no file can
// have, which names the record's offset in the log.
void mark(const RecordHead* head);

// A return record, marked unless no write(2) can have happened since the
// call's entry record: then the writes logged after that record's mark all
// came after this one, which the runner knows by its lacking a mark. given:
// the bytes the call gave its stream, where known, else -1.
struct FileState;
void mark_return(const RecordHead* head, const FileState& before, const FileState& after, std::int64_t given);

// The executable's extent, and whether a return address needs the frames
// outside it read: it lies outside the program, or in a zone the runner
// named (the kit's routines others call, the libraries linked in).
bool in_program(std::uintptr_t address);
bool needs_frames(std::uintptr_t address);

// Whether a string at address was recorded once already, as a constant; if
// not, records it, where it lies in read-only memory.
bool constant_recorded(std::uintptr_t address);

// The system writes: a filter that traps the C library's write(2) family,
// where the platform has one.
bool trap_system_writes(std::uintptr_t library_start, std::uintptr_t library_end);

// Whether process is the one traced, not a child it made.
bool traced_process_is(long process);

}  // namespace road_recorder
