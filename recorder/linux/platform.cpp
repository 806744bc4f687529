// glibc's side of a traced call: its FILE read at its own offsets, its
// stream lock, the frames found by the unwinder, a thread's plans in its
// static TLS, the log's pages made by the kernel ahead of the records.
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/single_threaded.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <cerrno>
#include <cstring>

#include "../core/memory.hpp"
#include "../core/platform.hpp"
#include "../core/recording.hpp"
#include "frame_rules.hpp"

namespace road_recorder {
namespace {

[[gnu::tls_model("initial-exec")]] constinit thread_local CachedPlan plans[kCachedPlans] = {};
[[gnu::tls_model("initial-exec")]] constinit thread_local EntryShapes shapes = {};

_Unwind_Reason_Code add_frame(_Unwind_Context* context, void* argument) {
    auto& frames = *static_cast<Frames*>(argument);
    const auto address = static_cast<std::uintptr_t>(_Unwind_GetIP(context));
    // The recorder's own frames come first: the caller's starts at the return address.
    frames.reached = frames.reached || address == frames.back;
    if (address == 0) {
        return _URC_END_OF_STACK;  // past a thread's first frame
    }
    if (!frames.reached) {
        return _URC_NO_REASON;
    }
    frames.found[frames.count++] = address;
    const bool done = frames.count >= kMaxFrames || (frames.count > 1 && !needs_frames(address));
    return done ? _URC_END_OF_STACK : _URC_NO_REASON;
}

constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE, Linux 5.14

std::uintptr_t span(std::uintptr_t start, std::uintptr_t end) { return end > start ? end - start : 0; }

}  // namespace

FileState stream_state(std::uintptr_t stream) {
    FileState state;
    // Up to the word that holds _fileno, read at once.
    constexpr std::size_t kSize = at(glibc_file::descriptor) + kWord;
    unsigned char file[kSize];
    if (const void* direct = stream != 0 ? directly_readable(stream, kSize) : nullptr) {
        __builtin_memcpy(file, direct, kSize);
    } else if (stream == 0 || measure_readable(stream, kSize) != kSize) {
        return state;
    } else {
        copy_readable(file, stream, kSize);
    }
    state.readable = true;
    state.read_pointer = pointer_field(file, glibc_file::read_pointer);
    state.read_end = pointer_field(file, glibc_file::read_end);
    state.read_base = pointer_field(file, glibc_file::read_base);
    state.write_base = pointer_field(file, glibc_file::write_base);
    state.write_pointer = pointer_field(file, glibc_file::write_pointer);
    state.buffer_start = pointer_field(file, glibc_file::buffer_start);
    state.buffer_end = pointer_field(file, glibc_file::buffer_end);
    state.descriptor = int_field(file, glibc_file::descriptor);
    state.flags = int_field(file, glibc_file::flags);
    state.buffer_size = state.buffer_start != 0 ? span(state.buffer_start, state.buffer_end) : 0;
    state.unread = span(state.read_pointer, state.read_end);
    if ((state.flags & glibc_flag::in_backup) != 0) {
        state.unread +=
            span(pointer_field(file, glibc_file::save_base), pointer_field(file, glibc_file::save_end));
    }
    return state;
}

namespace {

// The bytes typed into standard input's terminal, or -1; and that terminal,
// so that a descriptor 0 reopened on another file is not taken for it.
constinit std::int64_t typed_input = -1;
constinit dev_t typed_terminal = 0;

bool is_typed_terminal(int descriptor) {
    struct stat held = {};
    return fstat(descriptor, &held) == 0 && S_ISCHR(held.st_mode) && held.st_rdev == typed_terminal;
}

}  // namespace

void input_typed_at_terminal(std::int64_t bytes) {
    struct stat held = {};
    if (bytes >= 0 && fstat(0, &held) == 0 && S_ISCHR(held.st_mode)) {
        typed_terminal = held.st_rdev;
        typed_input = bytes;
    }
}

std::int64_t descriptor_offset(int descriptor) {
    const auto offset = static_cast<std::int64_t>(lseek64(descriptor, 0, SEEK_CUR));
    if (offset >= 0 || descriptor != 0 || typed_input < 0 || !is_typed_terminal(descriptor)) {
        return offset;
    }
    // What the terminal queues in canonical mode: the whole lines no read has taken.
    int queued = 0;
    if (ioctl(descriptor, FIONREAD, &queued) != 0 || queued < 0 || queued > typed_input) {
        return -1;
    }
    return typed_input - queued;
}

bool streams_shared() { return __libc_single_threaded == 0; }

void lock_stream(File* stream) { flockfile(stream); }

void unlock_stream(File* stream) { funlockfile(stream); }

// Walked from this function's caller, whose registers and stack are as they
// were at the call: what the rules follow, libgcc's unwinder where they decline.
[[gnu::noinline]] void find_frames(Frames& frames, std::uintptr_t) {
    const auto address =
        reinterpret_cast<std::uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0)));
    const auto stack = reinterpret_cast<std::uintptr_t>(__builtin_dwarf_cfa());
    if (!walk_by_rules(frames, address, stack)) {
        _Unwind_Backtrace(add_frame, &frames);
    }
}

CachedPlan* thread_plans() { return plans; }

EntryShapes* thread_shapes() { return &shapes; }

void make_log_pages(std::uint64_t offset) {
    char* pages = log_pages_at(offset);
    if (pages != nullptr) {
        const int saved = errno;
        madvise(pages, kLogPagesAhead, kPopulateWrite);
        errno = saved;
    }
}

}  // namespace road_recorder
