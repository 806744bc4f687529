// The recorder's start, inside the traced program: loaded with LD_PRELOAD, it
// stands in front of __libc_start_main, so that it begins where the gdb tracer
// does, at main's first instruction, and sees main return as the tracer does.
// There it takes the log the runner handed over (ROAD_RECORDER_LOG, a
// descriptor), takes itself and its settings out of the program's
// environment, records the program's start and traps the system writes.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "calls.hpp"
#include "log.hpp"
#include "memory.hpp"
#include "recording.hpp"

struct _IO_FILE;
extern "C" {
extern _IO_FILE* stdin;
extern _IO_FILE* stdout;
extern _IO_FILE* stderr;
}

namespace road_recorder {
namespace {

constexpr char kLogVariable[] = "ROAD_RECORDER_LOG";
constexpr char kProgramVariable[] = "ROAD_RECORDER_PROGRAM";
constexpr char kMarksVariable[] = "ROAD_RECORDER_MARKS";
constexpr char kPreload[] = "LD_PRELOAD=";

constinit Header* log_header = nullptr;
constinit char* log_base = nullptr;
constinit pid_t traced_process = 0;
constinit bool in_child = false;  // a process the traced one forked, which runs untraced
constinit bool marking = false;   // the runner reads the writes from qemu's log
constinit std::atomic<bool> bound_reached{false};
constinit std::atomic<std::uint64_t> calls_returned{0};
constinit std::uintptr_t program_start = 0;
constinit std::uintptr_t program_end = 0;
constinit std::uintptr_t program_bias = 0;
constinit const std::uint64_t* zones = nullptr;  // sorted [start, end) pairs, offsets from the bias
constinit std::uint32_t zone_count = 0;

[[gnu::tls_model("initial-exec")]] constinit thread_local ThreadState state = {};

constexpr std::size_t kConstants = 4096;
constinit std::atomic<std::uintptr_t> constants[kConstants] = {};

using Main = int (*)(int, char**, char**);
constinit Main real_main = nullptr;

// The log's pages are made ahead, a run of them at a time: one system call,
// not a fault for each page.
constexpr std::uint64_t kPopulated = std::uint64_t{1} << 20;
constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE, Linux 5.14

void populate(std::uint64_t from) {
    if (from + kPopulated <= log_header->capacity) {
        const int saved = errno;
        madvise(log_base + from, kPopulated, kPopulateWrite);
        errno = saved;
    }
}

const char* variable(const char* name) {
    const std::size_t length = std::strlen(name);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
            return *entry + length + 1;
        }
    }
    return nullptr;
}

bool is_setting(const char* entry) {
    for (const char* name : {kLogVariable, kProgramVariable, kMarksVariable}) {
        const std::size_t length = std::strlen(name);
        if (std::strncmp(entry, name, length) == 0 && entry[length] == '=') {
            return true;
        }
    }
    return false;
}

// The program's environment as it would have been: the recorder's own
// settings gone, and LD_PRELOAD without the recorder, whose path the runner
// put first; each changed in place, for nothing may be allocated here.
void clean_environment() {
    char** kept = environ;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        char* text = *entry;
        if (is_setting(text)) {
            continue;
        }
        if (std::strncmp(text, kPreload, sizeof kPreload - 1) == 0) {
            char* value = text + sizeof kPreload - 1;
            char* rest = std::strpbrk(value, ": ");
            if (rest == nullptr) {
                continue;
            }
            std::memmove(value, rest + 1, std::strlen(rest + 1) + 1);
        }
        *kept++ = text;
    }
    if (kept != nullptr) {
        *kept = nullptr;
    }
}

// Whether this process runs the program the runner means: what starts it (a
// launcher such as setarch) loads the recorder too, and must leave the log
// and the environment alone.
bool is_the_program() {
    const char* wanted = variable(kProgramVariable);
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (wanted == nullptr || length <= 0) {
        return false;
    }
    path[length] = 0;
    return std::strcmp(path, wanted) == 0;
}

bool take_log() {
    const char* descriptor_text = variable(kLogVariable);
    if (descriptor_text == nullptr || !is_the_program()) {
        return false;
    }
    const int descriptor = std::atoi(descriptor_text);
    void* first = mmap(nullptr, kRecordsOffset, PROT_READ, MAP_SHARED, descriptor, 0);
    if (first == MAP_FAILED) {
        close(descriptor);
        return false;
    }
    const auto* header = static_cast<const Header*>(first);
    const bool ours = std::memcmp(header->magic, kMagic, sizeof kMagic) == 0 && header->version == kVersion;
    const std::uint64_t capacity = header->capacity;
    munmap(first, kRecordsOffset);
    void* whole =
        ours ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0) : MAP_FAILED;
    close(descriptor);
    if (whole == MAP_FAILED) {
        return false;
    }
    log_base = static_cast<char*>(whole);
    log_header = static_cast<Header*>(whole);
    zone_count = log_header->zone_count;
    zones = reinterpret_cast<const std::uint64_t*>(log_base + kZonesOffset);
    log_header->loaded.store(1, std::memory_order_release);
    populate(0);
    return true;
}

void learn_program() {
    for (int index = 0; index < object_count(); ++index) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        std::uintptr_t bias = 0;
        const char* path = nullptr;
        object_at(index, start, end, bias, path);
        if (index == 0) {
            program_start = start;
            program_end = end;
            program_bias = bias;
        }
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
}

void record_start(bool trapped) {
    RecordHead* head = reserve(sizeof(RecordHead) + 7 * kLogWord);
    if (head == nullptr) {
        return;
    }
    Out out{reinterpret_cast<char*>(head + 1)};
    out.word(static_cast<std::uint64_t>(traced_process));
    out.word(sizeof(void*));
    out.word(reinterpret_cast<std::uintptr_t>(stdin));
    out.word(reinterpret_cast<std::uintptr_t>(stdout));
    out.word(reinterpret_cast<std::uintptr_t>(stderr));
    out.word(trapped ? 1 : 0);
    out.word(sizeof(wchar_t));
    finish(head, Kind::start);
    mark(head);
}

void on_fork_child() { in_child = true; }

int recorded_main(int count, char** arguments, char** environment) {
    if (take_log()) {
        marking = variable(kMarksVariable) != nullptr;
        clean_environment();
        traced_process = getpid();
        state.thread = static_cast<std::uint32_t>(gettid());
        learn_mappings();
        resolve_functions();
        pthread_atfork(nullptr, nullptr, on_fork_child);
        learn_program();
        record_functions();
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
#if defined(__i386__)
        // 32-bit x86's C library enters the kernel through the vDSO's code.
        const std::uintptr_t entry = getauxval(AT_SYSINFO_EHDR);
#else
        const std::uintptr_t entry = real_write();
#endif
        const bool trapped = code_of(entry, start, end) && trap_system_writes(start, end);
        record_start(trapped);
    }
    const int result = real_main(count, arguments, environment);
    if (recording()) {
        RecordHead* head = reserve(sizeof(RecordHead));
        if (head != nullptr) {
            finish(head, Kind::main_returned);
            mark(head);
        }
    }
    return result;
}

// A thread's start, so that the thread is known from its first instruction:
// the runner numbers the threads in the order the kernel made them.
struct Start {
    void* (*routine)(void*);
    void* argument;
    std::atomic<int> used;
};
constexpr int kStarts = 64;
constinit Start starts[kStarts] = {};

void* begin_thread(void* slot) {
    auto* start = static_cast<Start*>(slot);
    void* (*routine)(void*) = start->routine;
    void* argument = start->argument;
    start->used.store(0, std::memory_order_release);
    set_stack_top(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
    state.thread = static_cast<std::uint32_t>(gettid());
    if (recording()) {
        RecordHead* head = reserve(sizeof(RecordHead));
        if (head != nullptr) {
            finish(head, Kind::thread);
        }
    }
    return routine(argument);
}

}  // namespace

ThreadState& this_thread() {
    if (state.thread == 0) {
        state.thread = static_cast<std::uint32_t>(gettid());
    }
    return state;
}

bool recording() {
    return log_header != nullptr && !in_child && !bound_reached.load(std::memory_order_relaxed);
}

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
    if ((at + size) / kPopulated != at / kPopulated) {
        populate((at + size) / kPopulated * kPopulated);
    }
    auto* head = reinterpret_cast<RecordHead*>(log_base + at);
    head->size = static_cast<std::uint32_t>(size);
    head->function = function;
    head->spare = 0;
    head->thread = this_thread().thread;
    head->count = count;
    return head;
}

void mark(const RecordHead* head) {
    if (marking && head != nullptr) {
        const int saved = errno;
        const auto offset = static_cast<long>((reinterpret_cast<const char*>(head) - log_base) / 8);
        syscall(SYS_close, -2 - offset);
        errno = saved;
    }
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
        const SpanEnd end = nul ? SpanEnd::nul : (length == kReadLimit ? SpanEnd::cut : SpanEnd::short_read);
        const SpanHead span{address, static_cast<std::uint32_t>(length), 0,
                            static_cast<std::uint32_t>(length), end};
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

bool traced_process_is(long process) { return process == traced_process && !in_child; }

}  // namespace road_recorder

// What the program and its libraries reach in its stead, by name.
#pragma GCC visibility push(default)
extern "C" {

int __libc_start_main(road_recorder::Main main, int count, char** arguments, void (*init)(), void (*fini)(),
                      void (*rtld_fini)(), void* stack_end) {
    using Start = int (*)(road_recorder::Main, int, char**, void (*)(), void (*)(), void (*)(), void*);
    auto real = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "__libc_start_main"));
    road_recorder::real_main = main;
    return real(road_recorder::recorded_main, count, arguments, init, fini, rtld_fini, stack_end);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                   void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static constinit std::atomic<Create> real{nullptr};
    Create create = real.load(std::memory_order_acquire);
    if (create == nullptr) {
        create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
        real.store(create, std::memory_order_release);
    }
    for (auto& start : road_recorder::starts) {
        int expected = 0;
        if (!start.used.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
            continue;
        }
        start.routine = routine;
        start.argument = argument;
        const int result = create(thread, attributes, road_recorder::begin_thread, &start);
        if (result != 0) {
            start.used.store(0, std::memory_order_release);
        }
        return result;
    }
    return create(thread, attributes, routine, argument);
}

}  // extern "C"
#pragma GCC visibility pop
