// Reads of the program's memory that never fault, on Windows: what the
// system says of each region (committed, readable, no guard page) decides
// how far a read may go; the program's own image and a stream's buffer are
// read directly.
#include "../core/memory.hpp"

#include <windows.h>

#include <cstring>

#include "windows_recorder.hpp"

namespace road_recorder {
namespace {

// PAGE_EXECUTE is left out, as it doesn't grant reading. Guard pages carry an extra bit beside one
// of these, so they are tested for apart.
constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

constinit std::uintptr_t image_start = 0;
constinit std::uintptr_t image_end = 0;

// The end of the readable run of regions from address, as far as wanted.
std::uintptr_t readable_end(std::uintptr_t address, std::uintptr_t wanted) {
    // Example: from 0x11F00 with 0x12100 wanted, a readable region ending at 0x12000 moves at
    // there. If the next is unreadable, the result is 0x12000, 0x100 bytes on; if it is readable,
    // at passes wanted and wanted is returned. An unreadable first region gives address itself.
    std::uintptr_t at = address;
    while (at < wanted) {
        MEMORY_BASIC_INFORMATION region;
        if (VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) == 0) {
            break;
        }
        const bool readable = region.State == MEM_COMMIT && (region.Protect & kReadable) != 0 &&
                              (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) == 0;
        if (!readable) {
            break;
        }
        at = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    }
    return at < wanted ? at : wanted;
}

// length is compared with what remains before end, as address + length could wrap; address <= end
// must hold first, or the subtraction would.
bool inside(std::uintptr_t address, std::size_t length, std::uintptr_t start, std::uintptr_t end) {
    return start <= address && address <= end && length <= end - address;
}

}  // namespace

void learn_mappings() {
    image_start = program_base();
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image_start);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image_start + dos->e_lfanew);
    image_end = image_start + nt->OptionalHeader.SizeOfImage;
}

// Protect is compared whole, not by bits, so a writable or copy-on-write page doesn't count: a
// string there could change after it was recorded.
bool is_constant(std::uintptr_t address) {
    MEMORY_BASIC_INFORMATION region;
    if (address == 0 || VirtualQuery(reinterpret_cast<const void*>(address), &region, sizeof region) == 0) {
        return false;
    }
    return region.Type == MEM_IMAGE && region.State == MEM_COMMIT &&
           (region.Protect == PAGE_READONLY || region.Protect == PAGE_EXECUTE_READ);
}

// Nothing to keep: the stack is measured through VirtualQuery like other regions.
void set_stack_top(std::uintptr_t) {}

std::size_t measure_readable(std::uintptr_t address, std::size_t length, Known known) {
    if (length == 0 || address == 0) {
        return 0;
    }
    if (inside(address, length, known.start, known.end) || inside(address, length, image_start, image_end)) {
        return length;
    }
    // A sum that wraps is cut to the top of the address space: in 32 bits, 0xFFFFFFF0 plus 0x20
    // gives 0x10, below address.
    const std::uintptr_t wanted = address + length < address ? UINTPTR_MAX : address + length;
    return readable_end(address, wanted) - address;
}

std::size_t measure_string(std::uintptr_t address, std::size_t limit, bool& nul) {
    return measure_wide_string(address, 1, limit, nul);
}

// limit and the result are in bytes, and the NUL is counted: three letters at unit 2 give 8. With
// no NUL in 7 readable bytes, the result is 6, whole units alone, and nul stays false.
std::size_t measure_wide_string(std::uintptr_t address, std::size_t unit, std::size_t limit, bool& nul) {
    nul = false;
    if (address == 0) {
        return 0;
    }
    const std::size_t readable = measure_readable(address, limit);
    const auto* bytes = reinterpret_cast<const unsigned char*>(address);
    for (std::size_t at = 0; at + unit <= readable; at += unit) {
        bool zero = true;
        for (std::size_t byte = 0; byte < unit; ++byte) {
            zero = zero && bytes[at + byte] == 0;
        }
        if (zero) {
            nul = true;
            return at + unit;
        }
    }
    return readable - readable % unit;
}

// Checks nothing itself: length must first have come from a measure of the same address.
void copy_readable(void* out, std::uintptr_t address, std::size_t length, Known) {
    if (length != 0) {
        std::memcpy(out, reinterpret_cast<const void*>(address), length);
    }
}

int object_count() { return 0; }

void object_at(int, std::uintptr_t& start, std::uintptr_t& end, std::uintptr_t& bias, const char*& path) {
    start = end = bias = 0;
    path = "";
}

bool code_of(std::uintptr_t, std::uintptr_t& start, std::uintptr_t& end) {
    start = end = 0;
    return false;
}

}  // namespace road_recorder
