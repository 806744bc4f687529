// The recorder's start on Windows: loaded into the held program before it
// runs, by the launcher, it takes the log the launcher mapped for this
// process, records the program's start and turns the program's imports of
// msvcrt's stdio functions to its own. The CRT's startup has not run yet;
// the program's code, main's static constructors among it, comes after.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "../core/log.hpp"
#include "../core/memory.hpp"
#include "../core/recording.hpp"
#include "windows_recorder.hpp"

namespace road_recorder {
namespace {

// Attaching the DLL runs start, which claims a TLS slot and the log before it patches anything;
// without either it returns early and the imports stay as they were. It then notes the program's
// image range, turns the imports, and last records the start, so that record can say whether
// _write was trapped. import_slot finds an import's cell and redirect swaps it, handing back the
// old pointer. The facts copied by take_log decide whether patch_exit acts and which callers
// recorded_exit takes for main's return.
constinit std::uintptr_t base = 0;
constinit std::uintptr_t bias = 0;
constinit Facts facts = {};

// Each thread's state from a pool, found through a TLS slot: MinGW GCC's
// thread_local would allocate it on first use.
struct Thread {
    ThreadState state;
    CachedPlan plans[kCachedPlans];
    EntryShapes shapes;
};
constexpr int kThreads = 256;
constinit Thread threads[kThreads] = {};
constinit Thread spare_thread = {};  // shared by the threads past the pool: not recorded apart
constinit std::atomic<int> threads_used{0};
constinit DWORD slot = TLS_OUT_OF_INDEXES;

// TlsGetValue resets the last error even on success, so it is saved and put back; otherwise the
// program could lose an error it has yet to read.
Thread& current() {
    const DWORD saved = GetLastError();
    auto* found = static_cast<Thread*>(TlsGetValue(slot));
    if (found == nullptr) {
        // The count only grows and entries are not handed back, so the 256 are for threads over
        // the process's whole life, not at one time.
        const int index = threads_used.fetch_add(1, std::memory_order_relaxed);
        found = index < kThreads ? &threads[index] : &spare_thread;
        found->state.thread = GetCurrentThreadId();
        TlsSetValue(slot, found);
    }
    SetLastError(saved);
    return *found;
}

// Digits come out lowest first and are then reversed: 407 is stored as 7, 0, 4 and written as 407.
// The do loop makes 0 give one digit. out needs room for 11 bytes, ten digits and the terminator.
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
    // The id starts on the prefix's own terminator, hence the - 1, so the two join into one
    // string.
    unsigned_text(name + sizeof kMappingPrefix - 1, GetCurrentProcessId());
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
    if (mapping == nullptr) {
        return false;
    }
    // Only the part before the records is mapped at first, because the full size to map stands in
    // the header and is used only once is_our_log accepts it.
    auto* first = static_cast<const Header*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kRecordsOffset));
    const bool ours = first != nullptr && is_our_log(first);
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
    std::memcpy(&facts, static_cast<const char*>(whole) + kFactsOffset, sizeof facts);
    if (std::memcmp(facts.magic, kFactsMagic, sizeof kFactsMagic) != 0) {
        // An unknown magic still leaves the log usable; the zeroed facts just make patch_exit do
        // nothing.
        facts = {};
    }
    take_mapped_log(whole);
    return true;
}

void learn_program(HMODULE program) {
    base = reinterpret_cast<std::uintptr_t>(program);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const std::uintptr_t image_end = base + nt->OptionalHeader.SizeOfImage;
    bias = base - static_cast<std::uintptr_t>(nt->OptionalHeader.ImageBase);
    set_program(base, image_end, bias);
    char path[MAX_PATH * 2];
    const DWORD length = GetModuleFileNameA(program, path, sizeof path);
    // A path that fills the buffer was cut short, so it is recorded as empty rather than
    // truncated; a failed call, length 0, gives the same.
    path[length < sizeof path ? length : 0] = 0;
    record_module(base, image_end, bias, path);
}

using Exit = void(__cdecl*)(int);
constinit Exit real_exit = nullptr;

[[noreturn]] void __cdecl recorded_exit(int status) {
    const auto back = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::uint64_t offset = back - bias;
    if (facts.startup_start <= offset && offset < facts.startup_end) {
        record_main_returned();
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
    set_traced_process(static_cast<long>(GetCurrentProcessId()));
    // Gives the starting thread its pool entry before any patched call can ask for one.
    current();
    learn_program(program);
    learn_mappings();
    patch_calls(program);
    const bool trapped = patch_system_writes(program);
    patch_exit(program);
    std::uintptr_t streams[3] = {};
    for (int index = 0; index < 3; ++index) {
        streams[index] = reinterpret_cast<std::uintptr_t>(standard_stream(index));
    }
    record_start(streams, trapped);
}

}  // namespace

ThreadState& this_thread() { return current().state; }

CachedPlan* thread_plans() { return current().plans; }

// The spare is shared: a shape one thread is changing must not be another's.
EntryShapes* thread_shapes() {
    Thread& thread = current();
    return &thread == &spare_thread ? nullptr : &thread.shapes;
}

std::uintptr_t program_base() { return base; }

HMODULE msvcrt() {
    // A null result is not kept, so a call made before msvcrt is loaded is simply tried again by
    // the next.
    static constinit HMODULE found = nullptr;
    if (found == nullptr) {
        found = GetModuleHandleA("msvcrt.dll");
    }
    return found;
}

void patch_exit(HMODULE program) {
    void** exit_slot = import_slot(program, "msvcrt.dll", "exit");
    // startup_end is 0 when the facts were not recognised; exit then keeps its own slot.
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
        // The two tables run in parallel: the name at index 3 belongs to the slot at index 3, so
        // both pointers must advance together, also past ordinal imports, which have no name to
        // compare.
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
    // Import slots may lie in read-only pages, so the page is opened for the one store and its old
    // protection restored. On failure the slot is unchanged.
    if (VirtualProtect(slot_address, sizeof(void*), PAGE_READWRITE, &was) == 0) {
        return nullptr;
    }
    void* held = *slot_address;
    *slot_address = replacement;
    VirtualProtect(slot_address, sizeof(void*), was, &was);
    return held;
}

// Nothing reads the writes from another log here: msvcrt's are trapped.
void mark(const RecordHead*) {}
void mark_return(const RecordHead*, const FileState&, const FileState&, std::int64_t) {}

}  // namespace road_recorder

// Thread attaches need no work, as current sets up a thread on first use. TRUE is returned even
// when start gave up, since FALSE would make the load fail.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        road_recorder::start();
    }
    return TRUE;
}
