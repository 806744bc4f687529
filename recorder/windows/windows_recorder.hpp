// What the Windows recorder's parts share: the program's import slots it
// turns to its own interposers, msvcrt's functions it ends in, and the facts
// the runner put in the log beside the zones.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "../core/log.hpp"
#include "../core/platform.hpp"
#include "../core/recording.hpp"

namespace road_recorder {

// The runner's facts, in the last bytes before the records: the startup
// code that calls main (a call of exit from it is main's return), as
// link-time addresses.
inline constexpr std::size_t kFactsOffset = kRecordsOffset - 64;
inline constexpr char kFactsMagic[8] = {'r', 'o', 'a', 'd', 'w', 'i', 'n', '1'};
struct Facts {
    char magic[8];
    std::uint64_t startup_start;
    std::uint64_t startup_end;
};

// The name of the file mapping the launcher makes of the log, for the
// process of this id.
inline constexpr char kMappingPrefix[] = "road-recorder-log-";

// The program's import slot of function from module (as its import table
// names it, case aside), or nullptr.
void** import_slot(HMODULE importer, const char* module, const char* function);

// The slot pointed at replacement; what it held before, or nullptr.
void* redirect(void** slot, void* replacement);

HMODULE msvcrt();

// msvcrt's stdin, stdout and stderr, by their number.
File* standard_stream(int index);

// The interposers' real functions found, and the program's imports of them
// redirected; a function record for each.
void patch_calls(HMODULE program);

// msvcrt's _write entered through a trampoline, and the system writes of
// msvcrt and the program redirected: whether _write could be.
bool patch_system_writes(HMODULE program);

// Where exit is called from the startup code that called main.
void patch_exit(HMODULE program);

std::uintptr_t program_base();

}  // namespace road_recorder
