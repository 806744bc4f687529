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

#include "../core/calls.hpp"
#include "../core/log.hpp"
#include "../core/memory.hpp"
#include "../core/platform.hpp"
#include "../core/recording.hpp"

struct _IO_FILE;
extern "C" {
extern _IO_FILE* stdin;
extern _IO_FILE* stdout;
extern _IO_FILE* stderr;
}

namespace road_recorder {
namespace {

namespace setting {
// NOLINTNEXTLINE(bugprone-macro-parentheses): name is declared, not evaluated
#define SETTING(name, variable) constexpr char name[] = variable;
#include "../core/settings.def"
}  // namespace setting
constexpr char kPreload[] = "LD_PRELOAD=";

constinit bool marking = false;  // the runner reads the writes from qemu's log

[[gnu::tls_model("initial-exec")]] constinit thread_local ThreadState state = {};

using Main = int (*)(int, char**, char**);
constinit Main real_main = nullptr;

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
    for (const char* name : {
#define SETTING(name, variable) variable,
#include "../core/settings.def"
         }) {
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
    const char* wanted = variable(setting::program);
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (wanted == nullptr || length <= 0) {
        return false;
    }
    path[length] = 0;
    return std::strcmp(path, wanted) == 0;
}

bool take_log() {
    const char* descriptor_text = variable(setting::log);
    if (descriptor_text == nullptr || !is_the_program()) {
        return false;
    }
    const int descriptor = std::atoi(descriptor_text);
    void* first = mmap(nullptr, kRecordsOffset, PROT_READ, MAP_SHARED, descriptor, 0);
    if (first == MAP_FAILED) {
        close(descriptor);
        return false;
    }
    const bool ours = is_our_log(static_cast<const Header*>(first));
    const std::uint64_t capacity = static_cast<const Header*>(first)->capacity;
    munmap(first, kRecordsOffset);
    void* whole =
        ours ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0) : MAP_FAILED;
    close(descriptor);
    if (whole == MAP_FAILED) {
        return false;
    }
    take_mapped_log(whole);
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
            set_program(start, end, bias);
        }
        record_module(start, end, bias, path);
    }
}

int recorded_main(int count, char** arguments, char** environment) {
    if (take_log()) {
        marking = variable(setting::marks) != nullptr;
        const char* typed = variable(setting::typed_input);
        if (typed != nullptr) {
            input_typed_at_terminal(std::atoll(typed));
        }
        clean_environment();
        set_traced_process(getpid());
        state.thread = static_cast<std::uint32_t>(gettid());
        learn_mappings();
        resolve_functions();
        pthread_atfork(nullptr, nullptr, forked_child);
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
        const std::uintptr_t streams[3] = {reinterpret_cast<std::uintptr_t>(stdin),
                                           reinterpret_cast<std::uintptr_t>(stdout),
                                           reinterpret_cast<std::uintptr_t>(stderr)};
        record_start(streams, trapped);
    }
    const int result = real_main(count, arguments, environment);
    record_main_returned();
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
    record_plain(Kind::thread);
    return routine(argument);
}

}  // namespace

ThreadState& this_thread() {
    if (state.thread == 0) {
        state.thread = static_cast<std::uint32_t>(gettid());
    }
    return state;
}

void mark(const RecordHead* head) {
    if (marking && head != nullptr) {
        const int saved = errno;
        const auto offset = static_cast<long>(offset_in_log(head) / 8);
        syscall(SYS_close, -2 - offset);
        errno = saved;
    }
}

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
