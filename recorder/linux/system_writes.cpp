// The system writes, exactly: a seccomp filter traps each write(2) of the
// write family the C library makes (its code is the only place the filter
// traps them from) into a SIGSYS handler, which records the write, makes it
// from the recorder's own code, which the filter lets through, and records
// what it returned where that was not every byte. The C library's closes,
// dups and opens are trapped too, rare as they are, for after one of them
// standard output's descriptor may hold another file (freopen, dup2), where
// the bytes written on it then go.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <printf.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../core/memory.hpp"
#include "../core/platform.hpp"
#include "../core/recording.hpp"
#include "call_writes.hpp"

// glibc's sigaction under the name the recorder's own sigaction, below,
// does not stand in front of.
extern "C" int __sigaction(int number, const struct sigaction* action, struct sigaction* old);

namespace road_recorder {
namespace {

// The action the program has set for SIGSYS while the recorder's handler
// stands in its place (trapping): SIG_DFL until it sets one.
struct sigaction program_action {};
bool trapping = false;

// Whether the program has given the C library code of its own to run in
// the middle of a call, where it may write what the stream's state never
// shows: a signal's handler, or a conversion of printf's.
std::atomic<bool> runs_own_code{false};

void note_handler(sighandler_t handler) {
    if (handler != SIG_DFL && handler != SIG_IGN) {
        runs_own_code.store(true, std::memory_order_relaxed);
    }
}

template <class Function>
Function next_named(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_I386;
#endif

#if defined(__x86_64__) || defined(__i386__)

constexpr long kWrites[] = {SYS_write, SYS_writev, SYS_pwrite64, SYS_pwritev, SYS_pwritev2};
constexpr long kDescriptorCalls[] = {SYS_close, SYS_dup2, SYS_dup3, SYS_open, SYS_openat};
constexpr int kStandard = 2;  // descriptors 1 and 2

// What each standard descriptor held when last recorded: its device and
// inode, whether it held a file, and whether any was recorded yet.
struct Held {
    std::uint64_t device;
    std::uint64_t inode;
    bool open;
    bool known;
};
constinit Held held[kStandard] = {};

long system_call(long number, const long* arguments) {
    long result = 0;
#if defined(__x86_64__)
    register long fourth asm("r10") = arguments[3];
    register long fifth asm("r8") = arguments[4];
    register long sixth asm("r9") = arguments[5];
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(arguments[0]), "S"(arguments[1]), "d"(arguments[2]), "r"(fourth),
                   "r"(fifth), "r"(sixth)
                 : "rcx", "r11", "memory");
#else
    asm volatile(
        "pushl %%ebp\n\t"
        "pushl %%ebx\n\t"
        "movl 20(%%ecx), %%ebp\n\t"
        "movl 16(%%ecx), %%edi\n\t"
        "movl 12(%%ecx), %%esi\n\t"
        "movl 8(%%ecx), %%edx\n\t"
        "movl 0(%%ecx), %%ebx\n\t"
        "movl 4(%%ecx), %%ecx\n\t"
        "int $0x80\n\t"
        "popl %%ebx\n\t"
        "popl %%ebp\n\t"
        : "=a"(result)
        : "a"(number), "c"(arguments)
        : "edx", "esi", "edi", "memory");
#endif
    return result;
}

void arguments_of(const ucontext_t& context, long* arguments) {
    const auto& registers = context.uc_mcontext.gregs;
#if defined(__x86_64__)
    const int order[] = {REG_RDI, REG_RSI, REG_RDX, REG_R10, REG_R8, REG_R9};
#else
    const int order[] = {REG_EBX, REG_ECX, REG_EDX, REG_ESI, REG_EDI, REG_EBP};
#endif
    for (int index = 0; index < 6; ++index) {
        arguments[index] = static_cast<long>(registers[order[index]]);
    }
}

void set_result(ucontext_t& context, long result) {
#if defined(__x86_64__)
    context.uc_mcontext.gregs[REG_RAX] = result;
#else
    context.uc_mcontext.gregs[REG_EAX] = static_cast<int>(result);
#endif
}

bool gathers(long number) { return number == SYS_writev || number == SYS_pwritev || number == SYS_pwritev2; }

// What a write asks to write: a buffer's length, or its vectors' together.
std::uint64_t asked_of(long number, const long* arguments) {
    if (!gathers(number)) {
        return static_cast<std::uint64_t>(arguments[2]);
    }
    std::uint64_t total = 0;
    const auto vectors = static_cast<std::uintptr_t>(arguments[1]);
    for (long index = 0; index < arguments[2] && index < 1024; ++index) {
        iovec vector{};
        if (measure_readable(vectors + index * sizeof vector, sizeof vector) != sizeof vector) {
            break;
        }
        copy_readable(&vector, vectors + index * sizeof vector, sizeof vector);
        total += vector.iov_len;
    }
    return total;
}

// The readable bytes of what a write asks, at most limit: their count,
// copied to out where out is given.
std::size_t write_data(long number, const long* arguments, std::size_t limit, char* out) {
    if (!gathers(number)) {
        const auto buffer = static_cast<std::uintptr_t>(arguments[1]);
        const std::size_t wanted = static_cast<std::uint64_t>(arguments[2]) < limit ? arguments[2] : limit;
        const std::size_t readable = measure_readable(buffer, wanted);
        if (out != nullptr) {
            copy_readable(out, buffer, readable);
        }
        return readable;
    }
    std::size_t done = 0;
    const auto vectors = static_cast<std::uintptr_t>(arguments[1]);
    for (long index = 0; index < arguments[2] && index < 1024 && done < limit; ++index) {
        iovec vector{};
        if (measure_readable(vectors + index * sizeof vector, sizeof vector) != sizeof vector) {
            break;
        }
        copy_readable(&vector, vectors + index * sizeof vector, sizeof vector);
        const auto base = reinterpret_cast<std::uintptr_t>(vector.iov_base);
        const std::size_t wanted = vector.iov_len < limit - done ? vector.iov_len : limit - done;
        const std::size_t readable = measure_readable(base, wanted);
        if (out != nullptr) {
            copy_readable(out + done, base, readable);
        }
        done += readable;
        if (readable < wanted) {
            break;
        }
    }
    return done;
}

void record_write(long number, const long* arguments, std::uint64_t asked) {
    const int descriptor = static_cast<int>(arguments[0]);
    const std::size_t kept = write_data(number, arguments, write_limit(descriptor), nullptr);
    count_written(descriptor, kept);
    Out out{};
    RecordHead* head =
        reserve_write(0, static_cast<std::uint64_t>(static_cast<std::int64_t>(descriptor)), asked, kept, out);
    if (head == nullptr) {
        return;
    }
    write_data(number, arguments, kept, out.at);
    finish(head, Kind::write);
}

bool is_write(long number) {
    for (const long write : kWrites) {
        if (number == write) {
            return true;
        }
    }
    return false;
}

// Each standard descriptor whose file differs from the one last recorded,
// fstat made from the recorder's own code.
void record_descriptors() {
    for (int index = 0; index < kStandard; ++index) {
#if defined(__i386__)
        struct stat64 found {};
        constexpr long kStat = SYS_fstat64;
#else
        struct stat found {};
        constexpr long kStat = SYS_fstat;
#endif
        const long arguments[6] = {index + 1, reinterpret_cast<long>(&found)};
        const bool open = system_call(kStat, arguments) == 0;
        const Held now{open ? found.st_dev : 0, open ? found.st_ino : 0, open, true};
        Held& last = held[index];
        if (last.known && last.open == now.open && last.device == now.device && last.inode == now.inode) {
            continue;
        }
        last = now;
        RecordHead* head = reserve(sizeof(RecordHead) + 4 * kLogWord);
        if (head != nullptr) {
            Out out{reinterpret_cast<char*>(head + 1)};
            out.word(static_cast<std::uint64_t>(index) + 1);
            out.word(now.open ? 1 : 0);
            out.word(now.device);
            out.word(now.inode);
            finish(head, Kind::descriptor);
        }
    }
}

// The path of the file a descriptor the program opened holds, as the kernel
// names it, so that the report calls the stream by its file: the
// descriptor, then the path and its NUL.
void record_opened(long descriptor) {
    char link[32] = "/proc/self/fd/";
    std::size_t at = std::strlen(link);
    char digits[24];
    std::size_t count = 0;
    for (unsigned long rest = static_cast<unsigned long>(descriptor); count == 0 || rest != 0; rest /= 10) {
        digits[count++] = static_cast<char>('0' + rest % 10);
    }
    while (count > 0) {
        link[at++] = digits[--count];
    }
    link[at] = 0;
    char path[256];
    const long arguments[6] = {AT_FDCWD, reinterpret_cast<long>(link), reinterpret_cast<long>(path),
                               sizeof path - 1};
    const long length = system_call(SYS_readlinkat, arguments);
    if (length <= 0) {
        return;
    }
    path[length] = 0;
    const auto size = static_cast<std::size_t>(length) + 1;
    RecordHead* head = reserve(sizeof(RecordHead) + kLogWord + padded(size));
    if (head != nullptr) {
        Out out{reinterpret_cast<char*>(head + 1)};
        out.word(static_cast<std::uint64_t>(descriptor));
        out.bytes(path, size);
        finish(head, Kind::opened);
    }
}

// The recorder's filter traps with this number, which the kernel hands the
// handler as si_errno: a SIGSYS without it is no write of ours, and the
// program's (a filter of its own, a raise), for the handler it set.
constexpr std::uint16_t kTrapped = 0x5244;
constexpr int kSeccompCode = 1;  // SYS_SECCOMP

void forward(int number, siginfo_t* information, void* context) {
    const struct sigaction action = program_action;
    if ((action.sa_flags & SA_SIGINFO) != 0) {
        action.sa_sigaction(number, information, context);
    } else if (action.sa_handler == SIG_DFL) {
        // What the kernel would have done: end the program by SIGSYS.
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        __sigaction(SIGSYS, &plain, nullptr);
        raise(SIGSYS);
    } else if (action.sa_handler != SIG_IGN) {
        action.sa_handler(number);
    }
}

void on_system_call(int signal_number, siginfo_t* information, void* context_pointer) {
    if (information->si_code != kSeccompCode || information->si_errno != kTrapped) {
        forward(signal_number, information, context_pointer);
        return;
    }
    const int saved = errno;
    auto& context = *static_cast<ucontext_t*>(context_pointer);
    long arguments[6];
    arguments_of(context, arguments);
    const long number = information->si_syscall;
    const long no_arguments[6] = {};
    const bool recorded = traced_process_is(system_call(SYS_getpid, no_arguments)) && recording();
    if (!is_write(number)) {
        const long result = system_call(number, arguments);
        set_result(context, result);
        if (recorded) {
            record_descriptors();
            if ((number == SYS_open || number == SYS_openat) && result >= 0) {
                record_opened(result);
            }
        }
        errno = saved;
        return;
    }
    const std::uint64_t asked = recorded ? asked_of(number, arguments) : 0;
    std::uint64_t mask_before = 0;
    if (recorded) {
        record_write(number, arguments, asked);
        // A write to a pipe no one reads raises SIGPIPE as the kernel
        // returns, whose default ends the program before its result is
        // kept: held back until the result is in the log.
        const std::uint64_t pipe_signal = std::uint64_t{1} << (SIGPIPE - 1);
        const long masking[6] = {SIG_BLOCK, reinterpret_cast<long>(&pipe_signal),
                                 reinterpret_cast<long>(&mask_before), sizeof pipe_signal};
        system_call(SYS_rt_sigprocmask, masking);
    }
    const long result = system_call(number, arguments);
    set_result(context, result);
    if (recorded && static_cast<std::uint64_t>(result) != asked) {
        RecordHead* head = reserve(sizeof(RecordHead) + 8);
        if (head != nullptr) {
            Out out{reinterpret_cast<char*>(head + 1)};
            out.word(static_cast<std::uint64_t>(result));
            finish(head, Kind::write_result);
        }
    }
    if (recorded) {
        const long restoring[6] = {SIG_SETMASK, reinterpret_cast<long>(&mask_before), 0, sizeof mask_before};
        system_call(SYS_rt_sigprocmask, restoring);
    }
    errno = saved;
}

// A filter instruction that jumps over skip instructions where it holds.
sock_filter jump_if(std::uint16_t test, std::uint32_t value, std::uint8_t then_skip, std::uint8_t else_skip) {
    return BPF_JUMP(BPF_JMP | test | BPF_K, value, then_skip, else_skip);
}

#endif

}  // namespace

void mark_return(const RecordHead* head, const FileState& before, const FileState& after,
                 std::int64_t given) {
    const bool others_run = streams_shared() || runs_own_code.load(std::memory_order_relaxed);
    if (may_have_written(before, after, given, others_run)) {
        mark(head);
    }
}

bool trap_system_writes(std::uintptr_t library_start, std::uintptr_t library_end) {
#if defined(__x86_64__) || defined(__i386__)
    const std::uint64_t start = library_start;
    const std::uint64_t last = library_end - 1;
    if (start >> 32 != last >> 32) {
        return false;  // code across a 4 GiB line: the filter compares the address's halves apart
    }
    struct sigaction action {};
    action.sa_sigaction = on_system_call;
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (__sigaction(SIGSYS, &action, &program_action) != 0) {
        return false;
    }
    constexpr std::uint32_t kNumber = offsetof(seccomp_data, nr);
    constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
    constexpr std::uint32_t kLow = offsetof(seccomp_data, instruction_pointer);
    constexpr std::uint32_t kHigh = kLow + 4;
    constexpr std::uint8_t kWriteCalls = sizeof kWrites / sizeof kWrites[0];
    constexpr std::uint8_t kCalls = kWriteCalls + sizeof kDescriptorCalls / sizeof kDescriptorCalls[0];
    long trapped[kCalls];
    for (std::uint8_t index = 0; index < kCalls; ++index) {
        trapped[index] = index < kWriteCalls ? kWrites[index] : kDescriptorCalls[index - kWriteCalls];
    }
    sock_filter program[32];
    std::uint8_t count = 0;
    program[count++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch);
    program[count++] = jump_if(BPF_JEQ, kArchitecture, 0, kCalls + 7);
    program[count++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNumber);
    for (std::uint8_t index = 0; index < kCalls; ++index) {
        // To the address check where it matches; past the last, to allow.
        program[count++] = jump_if(BPF_JEQ, static_cast<std::uint32_t>(trapped[index]), kCalls - index, 0);
    }
    program[count++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    program[count++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kHigh);
    program[count++] = jump_if(BPF_JEQ, static_cast<std::uint32_t>(start >> 32), 0, 3);
    program[count++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kLow);
    program[count++] = jump_if(BPF_JGE, static_cast<std::uint32_t>(start), 0, 1);
    program[count++] = jump_if(BPF_JGT, static_cast<std::uint32_t>(last), 0, 1);
    program[count++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    program[count++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP | kTrapped);
    sock_fprog filter{count, program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) != 0) {
        return false;
    }
    record_descriptors();  // what they hold as main starts, which later changes are told against
    trapping = true;
    return true;
#else
    (void)library_start;
    (void)library_end;
    return false;
#endif
}

}  // namespace road_recorder

// The program's own SIGSYS: while the recorder's handler traps the writes,
// an action the program sets is kept for the signals that are not the
// recorder's, and the recorder's handler stays.
#pragma GCC visibility push(default)
extern "C" {

int sigaction(int number, const struct sigaction* action, struct sigaction* old) {
    using road_recorder::program_action;
    if (action != nullptr) {
        road_recorder::note_handler(action->sa_handler);
    }
    if (number != SIGSYS || !road_recorder::trapping) {
        return __sigaction(number, action, old);
    }
    if (old != nullptr) {
        *old = program_action;
    }
    if (action != nullptr) {
        program_action = *action;
    }
    return 0;
}

sighandler_t signal(int number, sighandler_t handler) {
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(number, &action, &old) != 0) {
        return SIG_ERR;
    }
    return old.sa_handler;
}

// The C library's other ways to set a handler, which reach its own
// sigaction and not the one above.
namespace {
sighandler_t set_handler_through(const char* name, int number, sighandler_t handler) {
    road_recorder::note_handler(handler);
    return road_recorder::next_named<sighandler_t (*)(int, sighandler_t)>(name)(number, handler);
}
}  // namespace

sighandler_t sigset(int number, sighandler_t handler) {
    return set_handler_through("sigset", number, handler);
}
sighandler_t sysv_signal(int number, sighandler_t handler) {
    return set_handler_through("sysv_signal", number, handler);
}
sighandler_t __sysv_signal(int number, sighandler_t handler) {
    return set_handler_through("__sysv_signal", number, handler);
}
sighandler_t bsd_signal(int number, sighandler_t handler) {
    return set_handler_through("bsd_signal", number, handler);
}
sighandler_t ssignal(int number, sighandler_t handler) {
    return set_handler_through("ssignal", number, handler);
}

// A conversion of the program's own runs its code inside printf.
int register_printf_specifier(int specifier, printf_function* function,
                              printf_arginfo_size_function* arginfo) {
    road_recorder::runs_own_code.store(true, std::memory_order_relaxed);
    using Register = int (*)(int, printf_function*, printf_arginfo_size_function*);
    return road_recorder::next_named<Register>("register_printf_specifier")(specifier, function, arginfo);
}

int register_printf_function(int specifier, printf_function* function, printf_arginfo_function* arginfo) {
    road_recorder::runs_own_code.store(true, std::memory_order_relaxed);
    using Register = int (*)(int, printf_function*, printf_arginfo_function*);
    return road_recorder::next_named<Register>("register_printf_function")(specifier, function, arginfo);
}

}  // extern "C"
#pragma GCC visibility pop
