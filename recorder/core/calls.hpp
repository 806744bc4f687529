// The stdio functions the recorder stands in front of, by their ids in
// functions.def's order: each one's function record names it, with the real
// one's address, so that the decoder needs no copy of the ids.
#pragma once

#include <cstdint>

namespace road_recorder {

enum class Function : std::uint8_t {
#define TRACED(id, ...) id,
#define TRACED_GLIBC(id, ...) id,
#include "functions.def"
#undef TRACED
#undef TRACED_GLIBC
    count,
};

// The real functions, found where the dynamic linker would have found them;
// once, before main, and on a first call before that.
void resolve_functions();
bool functions_resolved();

// A function record for each: its id, its name and the real one's address.
void record_functions();

// The address of the C library's write(2), whose object's code is what the
// system writes filter traps.
std::uintptr_t real_write();

}  // namespace road_recorder
