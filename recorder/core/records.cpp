// The log's records as every platform writes them: each reserved by one
// atomic add, the bound counted, the constants named once, and the records
// of the run's own facts (its start, its objects, its functions, its writes).
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "log.hpp"
#include "memory.hpp"
#include "platform.hpp"
#include "recording.hpp"

namespace road_recorder {
namespace {

constinit Header* log_header = nullptr;
constinit char* log_base = nullptr;
constinit long traced_process = 0;
constinit bool in_child = false;  // a process the traced one forked, which runs untraced
constinit bool writes_trapped = false;
constinit std::atomic<bool> bound_reached{false};
constinit std::atomic<std::uint64_t> calls_returned{0};
constinit std::uintptr_t program_start = 0;
constinit std::uintptr_t program_end = 0;
constinit std::uintptr_t program_bias = 0;
constinit const std::uint64_t* zones = nullptr;  // sorted [start, end) pairs, offsets from the bias
constinit std::uint32_t zone_count = 0;

constinit std::atomic<std::uint32_t> shapes_numbered{0};

constexpr std::size_t kConstants = 4096;
constinit std::atomic<std::uintptr_t> constants[kConstants] = {};

}  // namespace

bool is_our_log(const Header* header) {
    return std::memcmp(header->magic, kMagic, sizeof header->magic) == 0 && header->version == kVersion;
}

void take_mapped_log(void* whole) {
    log_base = static_cast<char*>(whole);
    log_header = static_cast<Header*>(whole);
    zone_count = log_header->zone_count;
    zones = reinterpret_cast<const std::uint64_t*>(log_base + kZonesOffset);
    log_header->loaded.store(1, std::memory_order_release);
    make_log_pages(0);
}

char* log_pages_at(std::uint64_t offset) {
    return offset + kLogPagesAhead <= log_header->capacity ? log_base + offset : nullptr;
}

std::uint64_t offset_in_log(const void* at) {
    return static_cast<std::uint64_t>(static_cast<const char*>(at) - log_base);
}

void set_traced_process(long process) { traced_process = process; }

void forked_child() { in_child = true; }

bool traced_process_is(long process) { return process == traced_process && !in_child; }

void set_program(std::uintptr_t start, std::uintptr_t end, std::uintptr_t bias) {
    program_start = start;
    program_end = end;
    program_bias = bias;
}

bool recording() {
    return log_header != nullptr && !in_child && !bound_reached.load(std::memory_order_relaxed);
}

Counted count_call() {
    const std::uint64_t limit = log_header->max_calls;
    const std::uint64_t number = calls_returned.fetch_add(1, std::memory_order_relaxed) + 1;
    if (limit == 0 || number < limit) {
        return Counted::counted;
    }
    if (number > limit) {
        return Counted::past_bound;
    }
    bound_reached.store(true, std::memory_order_relaxed);
    return Counted::reached_bound;
}

RecordHead* reserve(std::size_t size, std::uint8_t function, std::uint32_t count) {
    if (log_header == nullptr) {
        return nullptr;
    }
    size = padded(size);
    const std::uint64_t at = log_header->end.fetch_add(size, std::memory_order_relaxed);
    if (at + size > log_header->capacity) {
        log_header->full.store(1, std::memory_order_relaxed);
        return nullptr;
    }
    if ((at + size) / kLogPagesAhead != at / kLogPagesAhead) {
        make_log_pages((at + size) / kLogPagesAhead * kLogPagesAhead);
    }
    auto* head = reinterpret_cast<RecordHead*>(log_base + at);
    head->size = static_cast<std::uint32_t>(size);
    head->function = function;
    head->spare = 0;
    head->thread = this_thread().thread;
    head->count = count;
    return head;
}

std::uint32_t new_shape_number() { return shapes_numbered.fetch_add(1, std::memory_order_relaxed) + 1; }

void record_plain(Kind kind, bool marked) {
    if (!recording()) {
        return;
    }
    RecordHead* head = reserve(sizeof(RecordHead));
    if (head != nullptr) {
        finish(head, kind);
        if (marked) {
            mark(head);
        }
    }
}

void record_main_returned() {
    if (!recording()) {
        return;
    }
    RecordHead* head = reserve(sizeof(RecordHead) + kLogWord);
    if (head == nullptr) {
        return;
    }
    const int saved = errno;
    FileState input = stream_state(reinterpret_cast<std::uintptr_t>(stdin));
    find_place(input);
    errno = saved;
    Out out{reinterpret_cast<char*>(head + 1)};
    out.word(static_cast<std::uint64_t>(input.place));
    finish(head, Kind::main_returned);
    mark(head);
}

void record_module(std::uintptr_t start, std::uintptr_t end, std::uintptr_t bias, const char* path) {
    const std::size_t length = std::strlen(path) + 1;
    RecordHead* head = reserve(sizeof(RecordHead) + 3 * kLogWord + padded(length));
    if (head == nullptr) {
        return;
    }
    Out out{reinterpret_cast<char*>(head + 1)};
    out.word(start);
    out.word(end);
    out.word(bias);
    out.bytes(path, length);
    finish(head, Kind::module);
}

bool system_writes_trapped() { return writes_trapped; }

void record_start(const std::uintptr_t (&streams)[3], bool trapped) {
    writes_trapped = trapped;
    RecordHead* head = reserve(sizeof(RecordHead) + 7 * kLogWord);
    if (head == nullptr) {
        return;
    }
    Out out{reinterpret_cast<char*>(head + 1)};
    out.word(static_cast<std::uint64_t>(traced_process));
    out.word(sizeof(void*));
    for (const std::uintptr_t stream : streams) {
        out.word(stream);
    }
    out.word(trapped ? 1 : 0);
    out.word(sizeof(wchar_t));
    finish(head, Kind::start);
    mark(head);
}

void record_function(std::uint8_t function, const char* name, std::uintptr_t address) {
    const std::size_t length = std::strlen(name) + 1;
    RecordHead* head = reserve(sizeof(RecordHead) + kLogWord + padded(length), function);
    if (head == nullptr) {
        return;
    }
    Out out{reinterpret_cast<char*>(head + 1)};
    out.word(address);
    out.bytes(name, length);
    finish(head, Kind::function);
}

std::size_t write_limit(int descriptor) {
    const ThreadState& self = this_thread();
    for (int index = 0; index < self.depth; ++index) {
        if (self.pending[index].descriptor == descriptor) {
            return kWriteReadLimit;
        }
    }
    return kReadLimit;
}

void count_written(int descriptor, std::size_t kept) {
    ThreadState& self = this_thread();
    for (int index = 0; index < self.depth; ++index) {
        if (self.pending[index].descriptor == descriptor) {
            self.pending[index].written += kept;
        }
    }
}

RecordHead* reserve_write(std::uint8_t function, std::uint64_t target, std::uint64_t asked, std::size_t kept,
                          Out& out) {
    RecordHead* head = reserve(sizeof(RecordHead) + 4 * kLogWord + padded(kept), function);
    if (head == nullptr) {
        return nullptr;
    }
    out.at = reinterpret_cast<char*>(head + 1);
    out.word(target);
    out.word(asked);
    out.word(this_thread().depth > 0 ? 1 : 0);
    out.word(kept);
    return head;
}

bool in_program(std::uintptr_t address) { return program_start <= address && address < program_end; }

bool needs_frames(std::uintptr_t address) {
    if (!in_program(address)) {
        return true;
    }
    const std::uint64_t offset = address - program_bias;
    std::size_t low = 0;
    std::size_t high = zone_count;
    while (low < high) {
        const std::size_t middle = (low + high) / 2;
        if (zones[2 * middle + 1] <= offset) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low < zone_count && zones[2 * low] <= offset;
}

bool constant_recorded(std::uintptr_t address) {
    if (!is_constant(address)) {
        return false;
    }
    const std::size_t first = (address >> 2) * 0x9E3779B97F4A7C15ULL % kConstants;
    std::size_t slot = first;
    for (int probe = 0; probe < 16; ++probe, slot = (slot + 1) % kConstants) {
        const std::uintptr_t held = constants[slot].load(std::memory_order_acquire);
        if (held == address) {
            return true;
        }
        if (held != 0) {
            continue;
        }
        // Recorded before it is made known, so that no record can name it first.
        bool nul = false;
        const std::size_t length = measure_string(address, kReadLimit, nul);
        RecordHead* head = reserve(sizeof(RecordHead) + sizeof(SpanHead) + padded(length));
        if (head == nullptr) {
            return false;
        }
        const SpanHead span{address, static_cast<std::uint32_t>(length), 0,
                            static_cast<std::uint32_t>(length), string_end(length, kReadLimit, nul)};
        char* out = reinterpret_cast<char*>(head + 1);
        std::memcpy(out, &span, sizeof span);
        copy_readable(out + sizeof span, address, length);
        finish(head, Kind::constant);
        std::uintptr_t expected = 0;
        if (constants[slot].compare_exchange_strong(expected, address) || expected == address) {
            return true;
        }
    }
    return false;
}

}  // namespace road_recorder
