// The recorder's log: a file the runner makes and hands over by descriptor,
// mapped shared, so that what a program recorded is there even when it was
// killed. A header, the runner's table of zones, then records one after
// another, each reserved by one atomic add and marked done by its kind,
// stored last. tools/road/recorder_log.py reads it; the two must agree on
// every number here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace road_recorder {

inline constexpr char kMagic[8] = {'r', 'o', 'a', 'd', 'l', 'o', 'g', '1'};
inline constexpr std::uint32_t kVersion = 1;
// Records start here; the zones lie between the header and this offset.
inline constexpr std::size_t kRecordsOffset = 65536;
inline constexpr std::size_t kZonesOffset = 4096;

struct Header {
    char magic[8];
    std::uint32_t version;
    std::uint32_t zone_count;  // the runner's: [start, end) pairs of 64-bit offsets from the program's base
    std::uint64_t capacity;    // the file's size, the runner's
    std::uint64_t max_calls;   // the runner's: 0 for no bound
    std::atomic<std::uint64_t> end;     // the next free byte
    std::atomic<std::uint32_t> full;    // a record did not fit: the rest of the run went unrecorded
    std::atomic<std::uint32_t> loaded;  // the recorder took the log
};

enum class Kind : std::uint8_t {
    start = 1,
    module = 2,
    function = 3,
    constant = 4,
    thread = 5,
    entry = 6,
    returned = 7,
    write = 8,
    write_result = 9,
    main_returned = 10,
    bound = 11,
    forked = 13,
    executing = 14,    // an exec about to be made, with the real path of what it runs
    exec_failed = 15,  // the exec before it returned: the program goes on
};

// Every record starts so; its size is a multiple of 8.
struct RecordHead {
    std::uint32_t size;
    std::atomic<std::uint8_t> kind;
    std::uint8_t function;
    std::uint16_t spare;
    std::uint32_t thread;  // the kernel's thread id
    std::uint32_t count;   // what the kind counts: frames, items, spans
};
static_assert(sizeof(RecordHead) == 16);

// An argument as the calling convention passed it.
enum class Item : std::uint64_t { integer = 1, floating = 2, long_double = 3 };

// How a span of memory ends: every byte asked read; a string's NUL reached,
// and kept; the read limit reached with no NUL; unreadable memory reached;
// a window of known bytes in a run whose other bytes are not kept; the bytes
// lie in an earlier constant record.
enum class SpanEnd : std::uint32_t { whole = 0, nul = 1, cut = 2, short_read = 3, window = 4, constant = 5 };

struct SpanHead {
    std::uint64_t address;
    std::uint32_t total;   // the run's length; for a window, more than the bytes kept
    std::uint32_t offset;  // where the kept bytes start in the run
    std::uint32_t length;  // the bytes kept, which follow, padded to 8
    SpanEnd end;
};
static_assert(sizeof(SpanHead) == 24);

}  // namespace road_recorder
