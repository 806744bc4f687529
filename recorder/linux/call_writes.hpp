// Whether a write(2) can have happened during a call on a glibc stream,
// told from the stream's state before and after it. Under qemu-user a
// call's return is marked in qemu's log of the system calls only where one
// can have: the writes logged after its entry's mark all came after a
// return left unmarked.
#pragma once

#include <cstdint>

#include "../core/platform.hpp"

namespace road_recorder {

// Every write(2) glibc makes for a stream it makes out of the stream's
// buffer, which it then empties (or out of the bytes given, once it is
// emptied), or fails and empties it all the same: a call that left exactly
// the bytes it gave added to the buffer it found wrote none. given: the
// bytes the call gave the stream, where its result tells, else -1.
// others_run: code other than the call's can have run meanwhile (another
// thread, a signal's handler, a printf conversion of the program's), which
// may write what the stream's state never shows.
inline bool may_have_written(const FileState& before, const FileState& after, std::int64_t given,
                             bool others_run) {
    if (given < 0 || others_run || !before.readable || !after.readable || before.flags != after.flags ||
        (after.flags & glibc_flag::unbuffered) != 0) {
        return true;
    }
    // A buffer emptied below where the call found it wraps around: no count given.
    return before.write_base == 0 || before.write_base != after.write_base ||
           after.write_pointer - before.write_pointer != static_cast<std::uint64_t>(given);
}

}  // namespace road_recorder
