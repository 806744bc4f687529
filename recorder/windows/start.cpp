// The recorder's start on Windows: loaded into the held program before it
// runs, by the launcher, it takes the log the launcher mapped for this
// process, records the program's start and turns the program's imports of
// msvcrt's stdio functions to its own. The CRT's startup has not run yet;
// the program's code, main's static constructors among it, comes after.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "../log.hpp"
#include "../memory.hpp"
#include "../recording.hpp"
#include "windows_recorder.hpp"

namespace road_recorder {
namespace {

constinit Header* log_header = nullptr;
constinit char* log_base = nullptr;
constinit std::atomic<bool> bound_reached{false};
constinit std::atomic<std::uint64_t> calls_returned{0};
constinit std::uintptr_t base = 0;
constinit std::uintptr_t image_end = 0;
constinit std::uintptr_t bias = 0;
constinit const std::uint64_t* zones = nullptr;
constinit std::uint32_t zone_count = 0;
constinit Facts facts = {};

constexpr std::size_t kConstants = 4096;
constinit std::atomic<std::uintptr_t> constants[kConstants] = {};

// Each thread's state from a pool, found through a TLS slot: MinGW GCC's
// thread_local would allocate it on first use.
struct Thread {
    ThreadState state;
    CachedPlan plans[kCachedPlans];
};
constexpr int kThreads = 256;
constinit Thread threads[kThreads] = {};
constinit Thread spare_thread = {};  // shared by the threads past the pool: not recorded apart
constinit std::atomic<int> threads_used{0};
constinit DWORD slot = TLS_OUT_OF_INDEXES;

Thread& current() {
    const DWORD saved = GetLastError();
    auto* found = static_cast<Thread*>(TlsGetValue(slot));
    if (found == nullptr) {
        const int index = threads_used.fetch_add(1, std::memory_order_relaxed);
        found = index < kThreads ? &threads[index] : &spare_thread;
        found->state.thread = GetCurrentThreadId();
        TlsSetValue(slot, found);
    }
    SetLastError(saved);
    return *found;
}

void unsigned_text(char* out, std::uint32_t value) {
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        *out++ = digits[--count];
    }
    *out = 0;
}

bool take_log() {
    char name[sizeof kMappingPrefix + 12];
    std::memcpy(name, kMappingPrefix, sizeof kMappingPrefix);
    unsigned_text(name + sizeof kMappingPrefix - 1, GetCurrentProcessId());
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
    if (mapping == nullptr) {
        return false;
    }
    auto* first = static_cast<const Header*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kRecordsOffset));
    const bool ours = first != nullptr && std::memcmp(first->magic, kMagic, sizeof kMagic) == 0 &&
                      first->version == kVersion;
    const std::uint64_t capacity = ours ? first->capacity : 0;
    if (first != nullptr) {
        UnmapViewOfFile(first);
    }
    void* whole =
        ours ? MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(capacity))
             : nullptr;
    CloseHandle(mapping);  // the view holds the mapping
    if (whole == nullptr) {
        return false;
    }
    log_base = static_cast<char*>(whole);
    log_header = static_cast<Header*>(whole);
    zone_count = log_header->zone_count;
    zones = reinterpret_cast<const std::uint64_t*>(log_base + kZonesOffset);
    std::memcpy(&facts, log_base + kFactsOffset, sizeof facts);
    if (std::memcmp(facts.magic, kFactsMagic, sizeof kFactsMagic) != 0) {
        facts = {};
    }
    log_header->loaded.store(1, std::memory_order_release);
    return true;
}

void learn_program(HMODULE program) {
    base = reinterpret_cast<std::uintptr_t>(program);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    image_end = base + nt->OptionalHeader.SizeOfImage;
    bias = base - static_cast<std::uintptr_t>(nt->OptionalHeader.ImageBase);
    char path[MAX_PATH * 2];
    const DWORD length = GetModuleFileNameA(program, path, sizeof path);
    const std::size_t kept = (length < sizeof path ? length : 0) + 1;
    path[kept - 1] = 0;
    RecordHead* head = reserve(sizeof(RecordHead) + 3 * kLogWord + padded(kept));
    if (head == nullptr) {
        return;
    }
    Out out{reinterpret_cast<char*>(head + 1)};
    out.word(base);
    out.word(image_end);
    out.word(bias);
    out.bytes(path, kept);
    finish(head, Kind::module);
}

void record_start(bool trapped) {
    RecordHead* head = reserve(sizeof(RecordHead) + 7 * kLogWord);
    if (head == nullptr) {
        return;
    }
    const auto iob = reinterpret_cast<std::uintptr_t>(GetProcAddress(msvcrt(), "_iob"));
    const std::size_t file_size = sizeof(void*) == 8 ? 48 : 32;
    Out out{reinterpret_cast<char*>(head + 1)};
    out.word(GetCurrentProcessId());
    out.word(sizeof(void*));
    for (int stream = 0; stream < 3; ++stream) {
        out.word(iob == 0 ? 0 : iob + stream * file_size);
    }
    out.word(trapped ? 1 : 0);
    out.word(sizeof(wchar_t));
    finish(head, Kind::start);
}

using Exit = void(__cdecl*)(int);
constinit Exit real_exit = nullptr;

[[noreturn]] void __cdecl recorded_exit(int status) {
    const auto back = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::uint64_t offset = back - bias;
    if (recording() && facts.startup_start <= offset && offset < facts.startup_end) {
        RecordHead* head = reserve(sizeof(RecordHead));
        if (head != nullptr) {
            finish(head, Kind::main_returned);
        }
    }
    real_exit(status);
    __builtin_unreachable();
}

void start() {
    slot = TlsAlloc();
    if (slot == TLS_OUT_OF_INDEXES || !take_log()) {
        return;
    }
    HMODULE program = GetModuleHandleA(nullptr);
    current();
    learn_program(program);
    learn_mappings();
    patch_calls(program);
    const bool trapped = patch_system_writes(program);
    patch_exit(program);
    record_start(trapped);
}

}  // namespace

ThreadState& this_thread() { return current().state; }

CachedPlan* thread_plans() { return current().plans; }

std::uintptr_t program_base() { return base; }
std::uintptr_t program_bias() { return bias; }

HMODULE msvcrt() {
    static constinit HMODULE found = nullptr;
    if (found == nullptr) {
        found = GetModuleHandleA("msvcrt.dll");
    }
    return found;
}

void patch_exit(HMODULE program) {
    void** exit_slot = import_slot(program, "msvcrt.dll", "exit");
    if (exit_slot != nullptr && facts.startup_end != 0) {
        real_exit = reinterpret_cast<Exit>(redirect(exit_slot, reinterpret_cast<void*>(recorded_exit)));
    }
}

void** import_slot(HMODULE importer, const char* module, const char* function) {
    const auto at = reinterpret_cast<std::uintptr_t>(importer);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(at);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(at + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) {
        return nullptr;
    }
    for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(at + directory.VirtualAddress);
         entry->Name != 0; ++entry) {
        if (lstrcmpiA(reinterpret_cast<const char*>(at + entry->Name), module) != 0 ||
            entry->OriginalFirstThunk == 0) {
            continue;
        }
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(at + entry->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(at + entry->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* named = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(at + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(named->Name), function) == 0) {
                return reinterpret_cast<void**>(&slots->u1.Function);
            }
        }
    }
    return nullptr;
}

void* redirect(void** slot_address, void* replacement) {
    DWORD was = 0;
    if (VirtualProtect(slot_address, sizeof(void*), PAGE_READWRITE, &was) == 0) {
        return nullptr;
    }
    void* held = *slot_address;
    *slot_address = replacement;
    VirtualProtect(slot_address, sizeof(void*), was, &was);
    return held;
}

bool recording() { return log_header != nullptr && !bound_reached.load(std::memory_order_relaxed); }

bool bounded() { return bound_reached.load(std::memory_order_relaxed); }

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
    auto* head = reinterpret_cast<RecordHead*>(log_base + at);
    head->size = static_cast<std::uint32_t>(size);
    head->function = function;
    head->spare = 0;
    head->thread = this_thread().thread;
    head->count = count;
    return head;
}

// Nothing reads the writes from another log here: msvcrt's are trapped.
void mark(const RecordHead*) {}

bool in_program(std::uintptr_t address) { return base <= address && address < image_end; }

bool needs_frames(std::uintptr_t address) {
    if (!in_program(address)) {
        return true;
    }
    const std::uint64_t offset = address - bias;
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
    std::size_t at = first;
    for (int probe = 0; probe < 16; ++probe, at = (at + 1) % kConstants) {
        const std::uintptr_t held = constants[at].load(std::memory_order_acquire);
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
        const SpanEnd end = nul ? SpanEnd::nul : (length == kReadLimit ? SpanEnd::cut : SpanEnd::short_read);
        const SpanHead span{address, static_cast<std::uint32_t>(length), 0,
                            static_cast<std::uint32_t>(length), end};
        char* out = reinterpret_cast<char*>(head + 1);
        std::memcpy(out, &span, sizeof span);
        copy_readable(out + sizeof span, address, length);
        finish(head, Kind::constant);
        std::uintptr_t expected = 0;
        if (constants[at].compare_exchange_strong(expected, address) || expected == address) {
            return true;
        }
    }
    return false;
}

bool traced_process_is(long) { return true; }

}  // namespace road_recorder

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        road_recorder::start();
    }
    return TRUE;
}
