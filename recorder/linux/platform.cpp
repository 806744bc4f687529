// glibc's side of a traced call: its FILE read at its own offsets, its
// stream lock, the frames found by the unwinder, a thread's plans in its
// static TLS, the log's pages made by the kernel ahead of the records.
#include <stdio.h>
#include <sys/mman.h>
#include <sys/single_threaded.h>
#include <unwind.h>

#include <cerrno>
#include <cstring>

#include "../core/memory.hpp"
#include "../core/platform.hpp"
#include "../core/recording.hpp"

namespace road_recorder {
namespace {

[[gnu::tls_model("initial-exec")]] constinit thread_local CachedPlan plans[kCachedPlans] = {};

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

}  // namespace

FileState stream_state(std::uintptr_t stream) {
    FileState state;
    constexpr std::size_t kFields = 15;
    std::uintptr_t words[kFields];
    if (const void* direct = stream != 0 ? directly_readable(stream, sizeof words) : nullptr) {
        std::memcpy(words, direct, sizeof words);
    } else if (stream == 0 || measure_readable(stream, sizeof words) != sizeof words) {
        return state;
    } else {
        copy_readable(words, stream, sizeof words);
    }
    state.readable = true;
    state.read_pointer = words[1];
    state.read_end = words[2];
    state.read_base = words[3];
    state.write_base = words[4];
    state.write_pointer = words[5];
    state.buffer_start = words[7];
    state.buffer_end = words[8];
    int descriptor = 0;
    std::memcpy(&descriptor, reinterpret_cast<const char*>(words) + 14 * kWord, sizeof descriptor);
    state.descriptor = descriptor;
    return state;
}

bool streams_shared() { return __libc_single_threaded == 0; }

void lock_stream(File* stream) { flockfile(stream); }

void unlock_stream(File* stream) { funlockfile(stream); }

void find_frames(Frames& frames, std::uintptr_t) { _Unwind_Backtrace(add_frame, &frames); }

CachedPlan* thread_plans() { return plans; }

void make_log_pages(std::uint64_t offset) {
    char* pages = log_pages_at(offset);
    if (pages != nullptr) {
        const int saved = errno;
        madvise(pages, kLogPagesAhead, kPopulateWrite);
        errno = saved;
    }
}

}  // namespace road_recorder
