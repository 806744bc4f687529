// The processes a program makes, as the gdb tracer's catchpoints see them: a
// child made (fork, or the C library's spawn behind system and popen), which
// runs untraced; and the program becoming another by exec, with the real path
// of what it runs, as gdb names the new program. An exec that returns failed,
// and the program goes on as it was.
#include <dlfcn.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "../core/recording.hpp"

namespace road_recorder {
namespace {

template <class Pointer>
Pointer real(const char* name) {
    return reinterpret_cast<Pointer>(dlsym(RTLD_NEXT, name));
}

// The file an exec of name runs: name itself where it holds a slash, else the
// first executable of that name on PATH, as execvp looks; its real path.
void executed_path(const char* name, bool search, char* out) {
    char candidate[PATH_MAX];
    out[0] = 0;
    const char* chosen = name;
    if (search && std::strchr(name, '/') == nullptr) {
        const char* path = getenv("PATH");
        const char* entries = path != nullptr ? path : "/bin:/usr/bin";
        chosen = nullptr;
        while (*entries != 0 && chosen == nullptr) {
            const char* end = std::strchr(entries, ':');
            const std::size_t length =
                end != nullptr ? static_cast<std::size_t>(end - entries) : std::strlen(entries);
            if (length + std::strlen(name) + 2 < sizeof candidate) {
                std::memcpy(candidate, entries, length);
                candidate[length] = '/';
                std::strcpy(candidate + length + 1, name);
                if (access(candidate, X_OK) == 0) {
                    chosen = candidate;
                }
            }
            entries += length + (end != nullptr ? 1 : 0);
        }
    }
    if (chosen == nullptr || realpath(chosen, out) == nullptr) {
        out[0] = 0;
    }
}

void record_exec(const char* name, bool search) {
    if (!recording()) {
        return;
    }
    const int saved = errno;
    char path[PATH_MAX];
    executed_path(name, search, path);
    errno = saved;
    const std::size_t length = std::strlen(path) + 1;
    RecordHead* head = reserve(sizeof(RecordHead) + padded(length));
    if (head != nullptr) {
        Out out{reinterpret_cast<char*>(head + 1)};
        out.bytes(path, length);
        finish(head, Kind::executing);
    }
}

int exec_failed(int result) {
    const int saved = errno;
    record_plain(Kind::exec_failed);
    errno = saved;
    return result;
}

// How many arguments execl's list holds before its null, its first counted.
std::size_t count_arguments(va_list arguments) {
    std::size_t count = 1;
    while (va_arg(arguments, char*) != nullptr) {
        ++count;
    }
    return count;
}

// Puts first and the arguments after it, up to their null, into list,
// which holds one more than there are.
void list_arguments(char** list, const char* first, va_list& arguments, std::size_t count) {
    list[0] = const_cast<char*>(first);
    for (std::size_t index = 1; index <= count; ++index) {
        list[index] = va_arg(arguments, char*);
    }
}

}  // namespace
}  // namespace road_recorder

using road_recorder::Kind;
using road_recorder::real;

#pragma GCC visibility push(default)
extern "C" {

pid_t fork() {
    const pid_t child = real<pid_t (*)()>("fork")();
    if (child > 0) {
        road_recorder::record_plain(Kind::forked);
    }
    return child;
}

int system(const char* command) {
    road_recorder::record_plain(Kind::forked);
    return real<int (*)(const char*)>("system")(command);
}

FILE* popen(const char* command, const char* mode) {
    road_recorder::record_plain(Kind::forked);
    return real<FILE* (*)(const char*, const char*)>("popen")(command, mode);
}

int posix_spawn(pid_t* child, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const arguments[], char* const environment[]) {
    road_recorder::record_plain(Kind::forked);
    using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                          char* const[], char* const[]);
    return real<Spawn>("posix_spawn")(child, path, actions, attributes, arguments, environment);
}

int posix_spawnp(pid_t* child, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const arguments[], char* const environment[]) {
    road_recorder::record_plain(Kind::forked);
    using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                          char* const[], char* const[]);
    return real<Spawn>("posix_spawnp")(child, file, actions, attributes, arguments, environment);
}

int execve(const char* path, char* const arguments[], char* const environment[]) {
    road_recorder::record_exec(path, false);
    using Exec = int (*)(const char*, char* const[], char* const[]);
    return road_recorder::exec_failed(real<Exec>("execve")(path, arguments, environment));
}

int execv(const char* path, char* const arguments[]) {
    road_recorder::record_exec(path, false);
    return road_recorder::exec_failed(real<int (*)(const char*, char* const[])>("execv")(path, arguments));
}

int execvp(const char* file, char* const arguments[]) {
    road_recorder::record_exec(file, true);
    return road_recorder::exec_failed(real<int (*)(const char*, char* const[])>("execvp")(file, arguments));
}

int execvpe(const char* file, char* const arguments[], char* const environment[]) {
    road_recorder::record_exec(file, true);
    using Exec = int (*)(const char*, char* const[], char* const[]);
    return road_recorder::exec_failed(real<Exec>("execvpe")(file, arguments, environment));
}

// execl's kin: their arguments, up to the null, as execv takes them, on the
// stack, for nothing may be allocated; the exec recorded by the v-form. The
// list is made in the caller's own frame (alloca), so it is a macro's.
// NOLINTBEGIN(bugprone-macro-parentheses): list is declared, not evaluated
#define ROAD_LISTED_ARGUMENTS(list, first, arguments)                                 \
    va_list counting;                                                                 \
    va_copy(counting, arguments);                                                     \
    const std::size_t count = road_recorder::count_arguments(counting);               \
    va_end(counting);                                                                 \
    auto** list = static_cast<char**>(__builtin_alloca((count + 1) * sizeof(char*))); \
    road_recorder::list_arguments(list, first, arguments, count)
// NOLINTEND(bugprone-macro-parentheses)

int execl(const char* path, const char* first, ...) {
    va_list arguments;
    va_start(arguments, first);
    ROAD_LISTED_ARGUMENTS(list, first, arguments);
    va_end(arguments);
    return execv(path, list);
}

int execlp(const char* file, const char* first, ...) {
    va_list arguments;
    va_start(arguments, first);
    ROAD_LISTED_ARGUMENTS(list, first, arguments);
    va_end(arguments);
    return execvp(file, list);
}

int execle(const char* path, const char* first, ...) {
    va_list arguments;
    va_start(arguments, first);
    ROAD_LISTED_ARGUMENTS(list, first, arguments);
    char* const* environment = va_arg(arguments, char* const*);
    va_end(arguments);
    return execve(path, list, environment);
}

}  // extern "C"
#pragma GCC visibility pop
