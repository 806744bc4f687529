// What the recorder's shared parts ask of the platform it runs on: the C
// library's FILE, read at that library's own offsets (glibc's or msvcrt's,
// files.def's, as road.calls.streams reads them too), and its lock; the frames above a
// traced call; each thread's plan cache; where the log's pages are made. Each
// platform's files define these (platform_linux.cpp, windows/platform.cpp).
#pragma once

#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "formats.hpp"

namespace road_recorder {

using File = FILE;
inline constexpr std::size_t kWord = sizeof(void*);
inline constexpr int kMaxFrames = 16;

// msvcrt's long double is a double: a printf of one takes a double's slot.
// Its printf takes no argument by position ("%2$d"): it writes such a
// conversion as text, and reads nothing from there on.
#if defined(_WIN32)
inline constexpr bool kLongDoubleIsDouble = true;
inline constexpr bool kPrintfTakesPositions = false;
#else
inline constexpr bool kLongDoubleIsDouble = false;
inline constexpr bool kPrintfTakesPositions = true;
#endif

// Where a field of a C library's FILE lies: words of the program's, and
// bytes past them. glibc_file::read_pointer and the like, one namespace a
// library, each of its rows in files.def.
struct FileField {
    std::size_t words;
    std::size_t bytes;
};
inline constexpr std::size_t at(FileField field, std::size_t word = kWord) {
    return field.words * word + field.bytes;
}
#define FILE_FIELD(library, field, words, bytes)        \
    namespace library##_file {                          \
        inline constexpr FileField field{words, bytes}; \
    }
#define FILE_FLAG(library, name, bit)    \
    namespace library##_flag {           \
        inline constexpr int name = bit; \
    }
#include "files.def"

// A FILE's pointer and int fields, from its bytes read at once.
inline std::uintptr_t pointer_field(const unsigned char* file, FileField field) {
    std::uintptr_t value = 0;
    __builtin_memcpy(&value, file + at(field), sizeof value);
    return value;
}
inline int int_field(const unsigned char* file, FileField field) {
    int value = 0;
    __builtin_memcpy(&value, file + at(field), sizeof value);
    return value;
}

// A FILE's fields as words: what stdio_calls reads of it.
struct FileState {
    bool readable = false;
    std::uintptr_t read_pointer = 0;
    std::uintptr_t read_end = 0;
    std::uintptr_t read_base = 0;
    std::uintptr_t write_base = 0;
    std::uintptr_t write_pointer = 0;
    std::uintptr_t buffer_start = 0;
    std::uintptr_t buffer_end = 0;
    // The library's flags (files.def's FILE_FLAG rows say what they mean),
    // and its buffer's size once it has one.
    int flags = 0;
    std::uintptr_t buffer_size = 0;
    // The bytes read ahead that no read has taken yet, a pushed-back byte's
    // included.
    std::uintptr_t unread = 0;
    int descriptor = -1;
    // How far into its file the stream's reads have taken: the descriptor's
    // offset less the bytes read ahead; -1 where not known (a pipe, a
    // terminal). Found for reads only.
    std::int64_t place = -1;
};

FileState stream_state(std::uintptr_t stream);

// The descriptor's offset in its file, or -1 where it has none; errno may
// be changed.
std::int64_t descriptor_offset(int descriptor);

// Standard input is the terminal the runner typed bytes of input into, all
// queued there before the program started: a terminal has no offset, but
// what it still queues of them says how far the reads have taken (Linux).
void input_typed_at_terminal(std::int64_t bytes);

inline void find_place(FileState& state) {
    if (!state.readable || state.descriptor < 0) {
        return;
    }
    const std::int64_t offset = descriptor_offset(state.descriptor);
    const auto unread = static_cast<std::int64_t>(state.unread);
    state.place = offset >= unread ? offset - unread : -1;
}

// Whether another thread may move a stream between two reads of it, so that
// a call's stream must be locked around it.
bool streams_shared();
void lock_stream(File* stream);
void unlock_stream(File* stream);

struct Frames {
    std::uintptr_t back;
    std::uintptr_t found[kMaxFrames];
    int count;
    bool reached;
};

// The return addresses above the recorder's own frames, from frames.back on,
// up to the first in the program's code that needs no more (needs_frames);
// above is where the traced call's own state ends on the stack.
void find_frames(Frames& frames, std::uintptr_t above);

// The plans of the constant formats this thread used last, by address.
struct CachedPlan {
    std::uintptr_t format;
    PrintfPlan plan;
};
inline constexpr std::size_t kCachedPlans = 16;  // the top four bits of the address's hash
CachedPlan* thread_plans();

// The shapes of the entries this thread wrote last: all of an entry but its
// items' words, which the entries of one shape write alone after it. busy
// while one is being changed, so that a signal handler's call meanwhile
// leaves them alone.
inline constexpr std::size_t kShapeBytes = 160;
inline constexpr std::size_t kEntryShapes = 16;  // eight pairs (shape_slots.hpp)
struct EntryShape {
    std::uint32_t number;  // 0: none
    std::uint64_t used;    // the table's tick at its last use
    std::uint32_t size;
    std::uint32_t counts;
    std::uint8_t function;
    std::uint64_t hash;
    unsigned char bytes[kShapeBytes];
};
// A write's return: which states were read, count, the write bases before
// and after, the flags and buffer's size after, the spans kept.
inline constexpr std::size_t kReturnShapeWords = 7;
inline constexpr std::size_t kReturnShapes = 8;  // four pairs
struct ReturnShape {
    std::uint32_t number;  // 0: none
    std::uint64_t used;
    std::uint8_t function;
    std::uint64_t words[kReturnShapeWords];
};
struct EntryShapes {
    bool busy;
    std::uint64_t tick;  // the uses of its shapes, counted
    EntryShape shapes[kEntryShapes];
    ReturnShape returns[kReturnShapes];
};
// nullptr where the thread has none of its own (Windows' threads past its pool).
EntryShapes* thread_shapes();

// The log's pages from offset on made ahead of the records, where the
// platform gains by it.
void make_log_pages(std::uint64_t offset);

}  // namespace road_recorder
