// msvcrt's side of a traced call: its FILE read at its own offsets, its
// stream lock, and the frames above the call, found by the system's unwinder
// on 64-bit Windows and on the stack on 32-bit Windows.
#include <io.h>
#include <windows.h>

#include <cstring>

#include "../core/memory.hpp"
#include "../core/platform.hpp"
#include "../core/recording.hpp"
#include "windows_recorder.hpp"

namespace road_recorder {
namespace {

using LockFile = void(__cdecl*)(File*);

struct Locks {
    LockFile lock;
    LockFile unlock;
};

Locks locks() {
    static constinit Locks found = {};
    if (found.lock == nullptr) {
        found.unlock =
            reinterpret_cast<LockFile>(reinterpret_cast<void*>(GetProcAddress(msvcrt(), "_unlock_file")));
        found.lock =
            reinterpret_cast<LockFile>(reinterpret_cast<void*>(GetProcAddress(msvcrt(), "_lock_file")));
    }
    return found;
}

// Whether address follows a call instruction of the program's: a direct
// call, or one through a slot or a register.
bool after_call(std::uintptr_t address) {
    if (!in_program(address - 6) || !in_program(address - 1)) {
        return false;
    }
    const auto* code = reinterpret_cast<const unsigned char*>(address);
    return code[-5] == 0xE8 || (code[-6] == 0xFF && (code[-5] & 0x38) == 0x10) ||
           (code[-2] == 0xFF && (code[-1] & 0xF8) == 0xD0) || (code[-3] == 0xFF && (code[-2] & 0x38) == 0x10);
}

constexpr int kOwnFramesKept = 3;

}  // namespace

// msvcrt's FILE: the read ahead ends _cnt past _ptr, the buffer _bufsiz
// past _base.
FileState stream_state(std::uintptr_t stream) {
    FileState state;
    constexpr std::size_t kSize = at(msvcrt_file::buffer_size) + sizeof(int);
    unsigned char file[kSize];
    if (stream == 0 || measure_readable(stream, kSize) != kSize) {
        return state;
    }
    copy_readable(file, stream, kSize);
    const int count = int_field(file, msvcrt_file::count);
    const int size = int_field(file, msvcrt_file::buffer_size);
    state.readable = true;
    state.read_pointer = pointer_field(file, msvcrt_file::read_pointer);
    state.read_end = state.read_pointer + static_cast<std::uintptr_t>(count > 0 ? count : 0);
    state.read_base = pointer_field(file, msvcrt_file::read_base);
    state.write_base = pointer_field(file, msvcrt_file::write_base);
    state.write_pointer = pointer_field(file, msvcrt_file::write_pointer);
    state.buffer_start = pointer_field(file, msvcrt_file::buffer_start);
    state.buffer_end = state.buffer_start + static_cast<std::uintptr_t>(size > 0 ? size : 0);
    state.descriptor = int_field(file, msvcrt_file::descriptor);
    state.flags = int_field(file, msvcrt_file::flags);
    state.buffer_size = state.buffer_start != 0 ? static_cast<std::uintptr_t>(size > 0 ? size : 0) : 0;
    state.unread = static_cast<std::uintptr_t>(count > 0 ? count : 0);
    return state;
}

std::int64_t descriptor_offset(int descriptor) { return _lseeki64(descriptor, 0, SEEK_CUR); }

// The frames above the recorder's own, from the return address on, up to
// the first in the program's code outside the zones. 64-bit code is
// unwound by its tables; 32-bit code keeps no frame pointers, and its
// return addresses are found on the stack, each one a word that follows a
// call of the program's, from above on: past the Traced, whose frames
// would be read back as they are found.
void find_frames(Frames& frames, std::uintptr_t above) {
    if constexpr (sizeof(void*) == 8) {
        void* found[kMaxFrames + 8];
        const USHORT count = RtlCaptureStackBackTrace(1, kMaxFrames + 8, found, nullptr);
        for (USHORT index = 0; index < count && frames.count < kMaxFrames; ++index) {
            const auto address = reinterpret_cast<std::uintptr_t>(found[index]);
            frames.reached = frames.reached || address == frames.back;
            if (!frames.reached) {
                continue;
            }
            frames.found[frames.count++] = address;
            if (frames.count > 1 && !needs_frames(address)) {
                return;
            }
        }
        return;
    }
    std::uintptr_t top = 0;  // the thread's stack base, the TIB's second word
#if defined(__i386__)
    asm("movl %%fs:4, %0" : "=r"(top));
#endif
    // A word that follows a call may be an older call's return address left
    // on the stack: the runner, which reads the calls, drops those whose
    // call reaches no frame's function, and so a few of the program's own
    // are kept past the first.
    int own = 0;
    for (std::uintptr_t at = (above + sizeof(std::uintptr_t) - 1) & ~(sizeof(std::uintptr_t) - 1);
         at + sizeof(std::uintptr_t) <= top && frames.count < kMaxFrames; at += sizeof(std::uintptr_t)) {
        std::uintptr_t word = 0;
        std::memcpy(&word, reinterpret_cast<const void*>(at), sizeof word);
        frames.reached = frames.reached || word == frames.back;
        if (!frames.reached || (frames.count > 0 && !after_call(word))) {
            continue;
        }
        frames.found[frames.count++] = word;
        if (frames.count > 1 && !needs_frames(word) && ++own == kOwnFramesKept) {
            return;
        }
    }
}

File* standard_stream(int index) {
    const auto iob = reinterpret_cast<std::uintptr_t>(GetProcAddress(msvcrt(), "_iob"));
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return iob == 0
               ? nullptr
               : reinterpret_cast<File*>(iob + static_cast<std::uintptr_t>(index) * at(msvcrt_file::size));
}

bool streams_shared() { return true; }

void lock_stream(File* stream) { locks().lock(stream); }

void unlock_stream(File* stream) { locks().unlock(stream); }

// Nothing to make ahead: the launcher's mapping is committed whole.
void make_log_pages(std::uint64_t) {}

}  // namespace road_recorder
