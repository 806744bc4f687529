#include "frame_rules.hpp"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "../core/memory.hpp"
#include "../core/recording.hpp"

// libgcc's own lookup of the frame description entry holding an address,
// the one its unwinder makes (unwind-dw2-fde.h): func is the function's start.
struct dwarf_eh_bases {
    void* tbase;
    void* dbase;
    void* func;
};
extern "C" const void* _Unwind_Find_FDE(void* pc, dwarf_eh_bases* bases);

namespace road_recorder {
namespace {

// The registers a rule is followed for: the general ones, numbered below
// 64 on every architecture the recorder runs on; a rule naming another
// (a vector register) declines.
constexpr int kTracked = 64;
constexpr int kMostSaved = 20;
constexpr int kSlots = 32;
constexpr int kMostSteps = kMaxFrames + 8;
constexpr int kStates = 4;  // remember_state's depth

// One return address's rule: its frame's CFA, and where each register the
// frame restores lies from it (the return address's column among them).
struct Rule {
    std::uintptr_t address;  // 0: an empty slot
    std::intptr_t cfa_offset;
    std::uint8_t cfa_register;
    std::uint8_t return_column;
    std::uint8_t followed;  // 0: the walk declines at this address
    std::uint8_t saved_count;
    std::uint8_t saved_register[kMostSaved];
    std::int32_t saved_offset[kMostSaved];
};

[[gnu::tls_model("initial-exec")]] constinit thread_local Rule rules[kSlots] = {};
// A walk under way: a signal handler's call walking meanwhile leaves the
// table alone, and libgcc walks.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool rules_busy = false;
[[gnu::tls_model("initial-exec")]] constinit thread_local std::uintptr_t recorder_start = 0;
[[gnu::tls_model("initial-exec")]] constinit thread_local std::uintptr_t recorder_end = 0;

// Where an address's rule can never change: the program's code and the
// recorder's, which stay loaded for the whole run.
bool lasts(std::uintptr_t address) {
    if (recorder_end == 0) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        if (!code_of(reinterpret_cast<std::uintptr_t>(&walk_by_rules), start, end)) {
            return false;
        }
        recorder_start = start;
        recorder_end = end;
    }
    return in_program(address) || (recorder_start <= address && address < recorder_end);
}

struct Reader {
    const unsigned char* at;
    const unsigned char* end;
    bool failed = false;

    std::uint8_t byte() {
        if (at >= end) {
            failed = true;
            return 0;
        }
        return *at++;
    }
    std::uint64_t unsigned_leb() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t next = byte();
            value |= std::uint64_t{next & 0x7fU} << shift;
            if ((next & 0x80U) == 0) {
                return value;
            }
        }
        failed = true;
        return value;
    }
    std::int64_t signed_leb() {
        std::uint64_t value = 0;
        int shift = 0;
        std::uint8_t next = 0;
        do {
            next = byte();
            if (shift >= 64) {
                failed = true;
                return 0;
            }
            value |= std::uint64_t{next & 0x7fU} << shift;
            shift += 7;
        } while ((next & 0x80U) != 0 && !failed);
        if (shift < 64 && (next & 0x40U) != 0) {
            value |= ~std::uint64_t{0} << shift;
        }
        return static_cast<std::int64_t>(value);
    }
    std::uint64_t fixed(std::size_t size) {
        if (static_cast<std::size_t>(end - at) < size) {
            failed = true;
            return 0;
        }
        std::uint64_t value = 0;
        if (size == 2) {
            std::uint16_t held = 0;
            std::memcpy(&held, at, size);
            value = held;
        } else if (size == 4) {
            std::uint32_t held = 0;
            std::memcpy(&held, at, size);
            value = held;
        } else {
            __builtin_memcpy(&value, at, sizeof value);
        }
        at += size;
        return value;
    }
    // A pointer of a DW_EH_PE encoding passed over; false for one the
    // walk does not read (aligned, omitted).
    bool skip_encoded(std::uint8_t encoding) {
        switch (encoding & 0x0fU) {
        case 0x00: fixed(sizeof(void*)); break;
        case 0x01: unsigned_leb(); break;
        case 0x09: signed_leb(); break;
        case 0x02:
        case 0x0a: fixed(2); break;
        case 0x03:
        case 0x0b: fixed(4); break;
        case 0x04:
        case 0x0c: fixed(8); break;
        default: return false;
        }
        return (encoding & 0x70U) != 0x50 && !failed;
    }
};

// The size of a frame description's address and range, as libgcc's
// size_of_encoded_value reads them; 0 for one it cannot read.
std::size_t encoded_size(std::uint8_t encoding) {
    switch (encoding & 0x07U) {
    case 0x00: return sizeof(void*);
    case 0x02: return 2;
    case 0x03: return 4;
    case 0x04: return 8;
    default: return 0;
    }
}

enum class How : std::uint8_t { unsaved, offset, declined };

struct Row {
    How how[kTracked];
    std::int32_t offset[kTracked];
    std::intptr_t cfa_offset;
    std::uint64_t cfa_register;
    bool cfa_declined;
};

struct Program {
    std::uint64_t code_align;
    std::int64_t data_align;
};

// The call frame instructions from reader on, while the row's address is
// below target, as libgcc's execute_cfa_program runs them: DW_CFA_restore
// makes a register unsaved as libgcc does, not the CIE's rule. False for an
// instruction the walk does not follow.
bool run_instructions(Reader& reader, const Program& program, std::uintptr_t target,
                      std::uintptr_t& row_address, Row& row) {
    Row remembered[kStates];
    int depth = 0;
    const auto set_offset = [&row](std::uint64_t reg, std::int64_t offset) {
        if (reg < kTracked) {
            row.how[reg] = How::offset;
            row.offset[reg] = static_cast<std::int32_t>(offset);
            if (offset != row.offset[reg]) {
                row.how[reg] = How::declined;
            }
        }
    };
    const auto set_how = [&row](std::uint64_t reg, How how) {
        if (reg < kTracked) {
            row.how[reg] = how;
        }
    };
    while (reader.at < reader.end && row_address < target && !reader.failed) {
        const std::uint8_t op = reader.byte();
        const std::uint8_t low = op & 0x3fU;
        switch (op & 0xc0U) {
        case 0x40: row_address += low * program.code_align; continue;
        case 0x80:
            set_offset(low, static_cast<std::int64_t>(reader.unsigned_leb()) * program.data_align);
            continue;
        case 0xc0: set_how(low, How::unsaved); continue;
        default: break;
        }
        switch (op) {
        case 0x00: break;  // DW_CFA_nop
        case 0x02: row_address += reader.byte() * program.code_align; break;
        case 0x03: row_address += reader.fixed(2) * program.code_align; break;
        case 0x04: row_address += reader.fixed(4) * program.code_align; break;
        case 0x05: {  // DW_CFA_offset_extended
            const std::uint64_t reg = reader.unsigned_leb();
            set_offset(reg, static_cast<std::int64_t>(reader.unsigned_leb()) * program.data_align);
            break;
        }
        case 0x06:  // DW_CFA_restore_extended
        case 0x07:  // DW_CFA_undefined
        case 0x08:  // DW_CFA_same_value
            set_how(reader.unsigned_leb(), How::unsaved);
            break;
        case 0x09: {  // DW_CFA_register
            const std::uint64_t reg = reader.unsigned_leb();
            reader.unsigned_leb();
            set_how(reg, How::declined);
            break;
        }
        case 0x0a:  // DW_CFA_remember_state
            if (depth == kStates) {
                return false;
            }
            remembered[depth++] = row;
            break;
        case 0x0b: {  // DW_CFA_restore_state: the rows' CFA too, as libgcc keeps it
            if (depth == 0) {
                return false;
            }
            row = remembered[--depth];
            break;
        }
        case 0x0c:  // DW_CFA_def_cfa
            row.cfa_register = reader.unsigned_leb();
            row.cfa_offset = static_cast<std::intptr_t>(reader.unsigned_leb());
            row.cfa_declined = false;
            break;
        case 0x0d:  // DW_CFA_def_cfa_register
            row.cfa_register = reader.unsigned_leb();
            row.cfa_declined = false;
            break;
        case 0x0e: row.cfa_offset = static_cast<std::intptr_t>(reader.unsigned_leb()); break;
        case 0x0f: {  // DW_CFA_def_cfa_expression
            const std::uint64_t length = reader.unsigned_leb();
            if (length > static_cast<std::uint64_t>(reader.end - reader.at)) {
                return false;
            }
            reader.at += length;
            row.cfa_declined = true;
            break;
        }
        case 0x10:    // DW_CFA_expression
        case 0x16: {  // DW_CFA_val_expression
            const std::uint64_t reg = reader.unsigned_leb();
            const std::uint64_t length = reader.unsigned_leb();
            if (length > static_cast<std::uint64_t>(reader.end - reader.at)) {
                return false;
            }
            reader.at += length;
            set_how(reg, How::declined);
            break;
        }
        case 0x11: {  // DW_CFA_offset_extended_sf
            const std::uint64_t reg = reader.unsigned_leb();
            set_offset(reg, reader.signed_leb() * program.data_align);
            break;
        }
        case 0x12:  // DW_CFA_def_cfa_sf
            row.cfa_register = reader.unsigned_leb();
            row.cfa_offset = static_cast<std::intptr_t>(reader.signed_leb() * program.data_align);
            row.cfa_declined = false;
            break;
        case 0x13:
            row.cfa_offset = static_cast<std::intptr_t>(reader.signed_leb() * program.data_align);
            break;
        case 0x14:    // DW_CFA_val_offset
        case 0x15: {  // DW_CFA_val_offset_sf
            const std::uint64_t reg = reader.unsigned_leb();
            if (op == 0x14) {
                reader.unsigned_leb();
            } else {
                reader.signed_leb();
            }
            set_how(reg, How::declined);
            break;
        }
        case 0x2e: reader.unsigned_leb(); break;  // DW_CFA_GNU_args_size: for landing pads only
        default: return false;  // set_loc, window_save (a signed return address), and any other
        }
    }
    return !reader.failed;
}

// The rule at a return address, from its frame description entry and that
// entry's CIE, as libgcc's uw_frame_state_for finds it; false where the walk
// does not follow it.
bool read_rule(std::uintptr_t address, Rule& rule) {
    dwarf_eh_bases bases{};
    const auto* fde = static_cast<const unsigned char*>(
        _Unwind_Find_FDE(reinterpret_cast<void*>(address - 1), &bases));  // NOLINT(performance-no-int-to-ptr)
    if (fde == nullptr) {
        return false;
    }
    std::uint32_t fde_length = 0;
    std::int32_t cie_distance = 0;
    std::memcpy(&fde_length, fde, 4);
    std::memcpy(&cie_distance, fde + 4, 4);
    if (fde_length == 0xffffffffU || cie_distance <= 0) {
        return false;
    }
    const unsigned char* cie = fde + 4 - cie_distance;
    std::uint32_t cie_length = 0;
    std::memcpy(&cie_length, cie, 4);
    if (cie_length == 0xffffffffU) {
        return false;
    }
    Reader reader{cie + 8, cie + 4 + cie_length};
    const std::uint8_t version = reader.byte();
    if (version != 1 && version != 3) {
        return false;
    }
    const char* augmentation = reinterpret_cast<const char*>(reader.at);
    const void* nul = std::memchr(reader.at, 0, static_cast<std::size_t>(reader.end - reader.at));
    if (nul == nullptr) {
        return false;
    }
    reader.at = static_cast<const unsigned char*>(nul) + 1;
    Program program{reader.unsigned_leb(), reader.signed_leb()};
    const std::uint64_t return_column = version == 1 ? reader.byte() : reader.unsigned_leb();
    std::uint8_t fde_encoding = 0;  // DW_EH_PE_absptr
    if (augmentation[0] == 'z') {
        const std::uint64_t length = reader.unsigned_leb();
        if (reader.failed || length > static_cast<std::uint64_t>(reader.end - reader.at)) {
            return false;
        }
        Reader data{reader.at, reader.at + length};
        reader.at += length;
        for (const char* letter = augmentation + 1; *letter != 0; ++letter) {
            if (*letter == 'R') {
                fde_encoding = data.byte();
            } else if (*letter == 'L') {
                data.byte();
            } else if (*letter == 'P') {
                if (!data.skip_encoded(data.byte())) {
                    return false;
                }
            } else {
                return false;  // 'S', a signal frame; 'B' and 'G', pointer authentication and tags
            }
        }
        if (data.failed) {
            return false;
        }
    } else if (augmentation[0] != 0) {
        return false;
    }
    const std::size_t pointer_size = encoded_size(fde_encoding);
    if (reader.failed || return_column >= kTracked || pointer_size == 0) {
        return false;
    }
    Row row{};
    auto row_address = reinterpret_cast<std::uintptr_t>(bases.func);
    if (!run_instructions(reader, program, address, row_address, row)) {
        return false;
    }
    Reader entry{fde + 8 + 2 * pointer_size, fde + 4 + fde_length};
    if (augmentation[0] == 'z') {
        const std::uint64_t length = entry.unsigned_leb();
        if (entry.failed || length > static_cast<std::uint64_t>(entry.end - entry.at)) {
            return false;
        }
        entry.at += length;
    }
    if (!run_instructions(entry, program, address, row_address, row)) {
        return false;
    }
    const auto stack_column = static_cast<std::uint64_t>(__builtin_dwarf_sp_column());
    if (row.cfa_declined || row.cfa_register >= kTracked || row.how[return_column] != How::offset ||
        row.how[stack_column] != How::unsaved) {
        return false;
    }
    rule.cfa_offset = row.cfa_offset;
    rule.cfa_register = static_cast<std::uint8_t>(row.cfa_register);
    rule.return_column = static_cast<std::uint8_t>(return_column);
    rule.saved_count = 0;
    for (int reg = 0; reg < kTracked; ++reg) {
        if (row.how[reg] == How::declined) {
            return false;
        }
        if (row.how[reg] == How::offset) {
            if (rule.saved_count == kMostSaved) {
                return false;
            }
            rule.saved_register[rule.saved_count] = static_cast<std::uint8_t>(reg);
            rule.saved_offset[rule.saved_count++] = row.offset[reg];
        }
    }
    rule.followed = 1;
    return true;
}

const Rule* rule_at(std::uintptr_t address) {
    Rule& slot = rules[(std::uint64_t{address} * 0x9E3779B97F4A7C15ULL) >> 59];
    if (slot.address == address) {
        return slot.followed != 0 ? &slot : nullptr;
    }
    if (!lasts(address)) {
        return nullptr;
    }
    slot.address = address;
    slot.followed = read_rule(address, slot) ? 1 : 0;
    return slot.followed != 0 ? &slot : nullptr;
}

bool walk(Frames& frames, std::uintptr_t start_address, std::uintptr_t start_stack) {
    std::uintptr_t values[kTracked];
    std::uint64_t known = 0;
    const auto stack_column = static_cast<unsigned>(__builtin_dwarf_sp_column());
    std::uintptr_t address = start_address;
    std::uintptr_t stack = start_stack;
    for (int step = 0; step < kMostSteps; ++step) {
        // add_frame's reading of each frame, in its order.
        if (address == 0) {
            return false;
        }
        frames.reached = frames.reached || address == frames.back;
        if (frames.reached) {
            frames.found[frames.count++] = address;
            if (frames.count >= kMaxFrames || (frames.count > 1 && !needs_frames(address))) {
                return true;
            }
        }
        const Rule* rule = rule_at(address);
        if (rule == nullptr) {
            return false;
        }
        std::uintptr_t base = stack;
        if (rule->cfa_register != stack_column) {
            if ((known >> rule->cfa_register & 1U) == 0) {
                return false;
            }
            base = values[rule->cfa_register];
        }
        const std::uintptr_t cfa = base + static_cast<std::uintptr_t>(rule->cfa_offset);
        for (int index = 0; index < rule->saved_count; ++index) {
            std::uintptr_t value = 0;
            __builtin_memcpy(
                &value,
                reinterpret_cast<const void*>(  // NOLINT(performance-no-int-to-ptr)
                    cfa + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(rule->saved_offset[index]))),
                sizeof value);
            values[rule->saved_register[index]] = value;
            known |= std::uint64_t{1} << rule->saved_register[index];
        }
        address = values[rule->return_column];
        stack = cfa;
    }
    return false;
}

}  // namespace

bool walk_by_rules(Frames& frames, std::uintptr_t start_address, std::uintptr_t start_stack) {
    if (rules_busy) {
        return false;
    }
    rules_busy = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const int count = frames.count;
    const bool reached = frames.reached;
    const bool walked = walk(frames, start_address, start_stack);
    if (!walked) {
        frames.count = count;  // as given, for libgcc's walk
        frames.reached = reached;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    rules_busy = false;
    return walked;
}

}  // namespace road_recorder
