// The frames above a traced call, walked by each return address's unwinding
// rule, read once from its function's call frame information and kept: where
// the frame's CFA lies (a register and an offset) and the slots its return
// address and saved registers were stored in. libgcc's unwinder reads the
// same information again at every call, and that was most of the recorder's
// time a call.
//
// The walk is libgcc's, made by the same rules from the same registers and
// the same stack slots, so it finds what libgcc would find or it declines and
// libgcc walks: a rule it does not follow (an expression, a register saved in
// another, a signal frame, the stack pointer saved), a register a rule needs
// whose value it does not know (only the stack pointer is known at the start,
// and what the walked frames restored from their slots), a function outside
// the program and the recorder (a library can be unloaded and another loaded
// where it lay, under the same addresses with other rules), a frame further
// than the walk goes.
#pragma once

#include <cstdint>

#include "../core/platform.hpp"

namespace road_recorder {

// The frames as add_frame would find them walking from the caller of the
// function calling this one; false where the walk declined (frames is then
// as it was given), and libgcc's unwinder must walk.
bool walk_by_rules(Frames& frames, std::uintptr_t start_address, std::uintptr_t start_stack);

}  // namespace road_recorder
