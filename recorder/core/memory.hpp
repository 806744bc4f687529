// Reads of the program's own memory that never fault: an address the program
// passed may be anything (a number where a string was wanted), and the
// recorder reads it before the C library does. Memory known to be mapped (the
// loaded objects' segments, the main thread's stack, the heap) is read
// directly; anything else through the kernel, which says where it ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace road_recorder {

// Learns the loaded objects' segments and the main thread's stack; once, at
// the start, before the program's own code runs.
void learn_mappings();

// Whether address lies in a read-only segment of a loaded object, where a
// string cannot change.
bool is_constant(std::uintptr_t address);

// Where this thread's stack ends, above every frame: set on the thread's
// start, so that what lies on its stack is read directly.
void set_stack_top(std::uintptr_t top);

// A span the caller knows to be mapped, read directly: a stream's own buffer;
// {} for none. Left trivial, so that a call's table of spans costs nothing to make.
struct Known {
    std::uintptr_t start;
    std::uintptr_t end;
};

// address itself, where all length bytes there lie in memory known to be
// mapped (a module's, this thread's stack, the heap); else nullptr, and they
// must be measured and copied.
const void* directly_readable(std::uintptr_t address, std::size_t length);

// How many of length bytes at address can be read.
std::size_t measure_readable(std::uintptr_t address, std::size_t length, Known known = {});

// The bytes of the string at address: up to its NUL (counted), or limit
// bytes, or as far as memory can be read; nul says whether the NUL was reached.
std::size_t measure_string(std::uintptr_t address, std::size_t limit, bool& nul);

// The same for a string of unit bytes a character, up to a character of
// all-zero bytes, itself counted.
std::size_t measure_wide_string(std::uintptr_t address, std::size_t unit, std::size_t limit, bool& nul);

// length bytes at address, which measure_readable found readable, into out.
void copy_readable(void* out, std::uintptr_t address, std::size_t length, Known known = {});

// The loaded objects, for the start record: their count, and each one's
// extent, load bias and path.
int object_count();
void object_at(int index, std::uintptr_t& start, std::uintptr_t& end, std::uintptr_t& bias,
               const char*& path);

// The executable segment of the object holding address, or false.
bool code_of(std::uintptr_t address, std::uintptr_t& start, std::uintptr_t& end);

}  // namespace road_recorder
