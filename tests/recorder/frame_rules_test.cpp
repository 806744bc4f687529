// The recorder's walk of the frames by their unwinding rules, held to
// libgcc's unwinder walking the same stack: chains of many shapes (plain
// frames, frames of alloca whose CFA is their frame pointer, frames keeping
// many registers, the same frame under different callers, a signal handler's),
// each walked twice, so that the second walk reads every rule the first kept.
// Wherever the walk does not decline, it finds exactly the frames libgcc does.
#include <gtest/gtest.h>
#include <unwind.h>
#include <frame_rules.hpp>
#include <memory.hpp>
#include <recording.hpp>

#include <alloca.h>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

namespace road_recorder {

// Every frame of this program's own needs the one above, so that the walk
// goes the whole way (kMaxFrames); this program's code is the program's.
bool in_program(std::uintptr_t address) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    return code_of(reinterpret_cast<std::uintptr_t>(&in_program), start, end) && start <= address &&
           address < end;
}
bool needs_frames(std::uintptr_t) { return true; }

namespace {

struct Walked {
    Frames by_rules;
    bool walked;
    Frames by_libgcc;
};

_Unwind_Reason_Code add_frame(_Unwind_Context* context, void* argument) {
    auto& frames = *static_cast<Frames*>(argument);
    const auto address = static_cast<std::uintptr_t>(_Unwind_GetIP(context));
    frames.reached = frames.reached || address == frames.back;
    if (address == 0) {
        return _URC_END_OF_STACK;
    }
    if (!frames.reached) {
        return _URC_NO_REASON;
    }
    frames.found[frames.count++] = address;
    return frames.count >= kMaxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// As the recorder's find_frames walks, from its caller.
[[gnu::noinline]] void walk_both(std::uintptr_t back, Walked& walked) {
    const auto address =
        reinterpret_cast<std::uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0)));
    const auto stack = reinterpret_cast<std::uintptr_t>(__builtin_dwarf_cfa());
    walked.by_rules = {back, {}, 0, false};
    walked.by_libgcc = {back, {}, 0, false};
    walked.walked = walk_by_rules(walked.by_rules, address, stack);
    _Unwind_Backtrace(add_frame, &walked.by_libgcc);
}

// A traced call's interposer: the frames from its return address on.
[[gnu::noinline]] int probe(Walked& walked) {
    walk_both(reinterpret_cast<std::uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0))),
              walked);
    asm volatile("" ::: "memory");
    return 1;
}

using Shape = int (*)(int, Walked&);

// NOLINTBEGIN(misc-no-recursion): each shape calls itself, or the others, down
// to the depth asked, for a chain of its frames the walks are held to.

[[gnu::noinline]] int plain(int depth, Walked& walked) {
    const int below = depth == 0 ? probe(walked) : plain(depth - 1, walked);
    asm volatile("" ::: "memory");
    return below + 1;
}

[[gnu::noinline]] int with_alloca(int depth, Walked& walked) {
    auto* room = static_cast<volatile char*>(alloca(static_cast<std::size_t>(depth) * 24 + 8));
    room[0] = static_cast<char>(depth);
    const int below = depth == 0 ? probe(walked) : with_alloca(depth - 1, walked);
    return below + room[0];
}

[[gnu::noinline]] int many_registers(int depth, Walked& walked) {
    volatile int seed = depth;
    const int a = seed * 3;
    const int b = seed * 5;
    const int c = seed * 7;
    const int d = seed * 11;
    const int e = seed * 13;
    const int f = seed * 17;
    const int below = depth == 0 ? probe(walked) : many_registers(depth - 1, walked);
    asm volatile("" ::: "memory");
    return below + a + b + c + d + e + f;
}

int alternating(int depth, Walked& walked);

[[gnu::noinline]] int alloca_then(int depth, Walked& walked) {
    auto* room = static_cast<volatile char*>(alloca(static_cast<std::size_t>(depth) + 1));
    room[0] = 1;
    return alternating(depth - 1, walked) + room[0];
}

[[gnu::noinline]] int alternating(int depth, Walked& walked) {
    if (depth <= 0) {
        return probe(walked);
    }
    const int below = depth % 2 == 0 ? alloca_then(depth, walked) : alternating(depth - 1, walked);
    asm volatile("" ::: "memory");
    return below + 1;
}

// The same frame, at the same stack pointer, under two callers: a rule kept
// from one must not give the other's frames.
[[gnu::noinline]] int shared_middle(Walked& walked) {
    const int below = probe(walked);
    asm volatile("" ::: "memory");
    return below + 1;
}
[[gnu::noinline]] int first_caller(int depth, Walked& walked) {
    const int below = depth == 0 ? shared_middle(walked) : first_caller(depth - 1, walked);
    asm volatile("" ::: "memory");
    return below + 1;
}
[[gnu::noinline]] int second_caller(int depth, Walked& walked) {
    const int below = depth == 0 ? shared_middle(walked) : second_caller(depth - 1, walked);
    asm volatile("" ::: "memory");
    return below + 2;
}

// A handler's frames, above which lies the C library's signal trampoline.
Walked* in_handler = nullptr;
void handler(int) { probe(*in_handler); }
[[gnu::noinline]] int through_signal(int depth, Walked& walked) {
    if (depth > 0) {
        const int below = through_signal(depth - 1, walked);
        asm volatile("" ::: "memory");
        return below + 1;
    }
    in_handler = &walked;
    struct sigaction action = {};
    action.sa_handler = handler;
    sigaction(SIGUSR1, &action, nullptr);
    raise(SIGUSR1);
    signal(SIGUSR1, SIG_DFL);
    return 0;
}
// NOLINTEND(misc-no-recursion)

struct Row {
    const char* name;
    Shape shape;
    int depth;
    bool walks;  // the rules serve it where they were seen to; s390x's frames save the stack pointer, which
                 // they leave to libgcc
};

const Row kRows[] = {
    {"plain frames", plain, kMaxFrames + 2, true},
    {"frames of alloca", with_alloca, kMaxFrames + 2, false},
    {"frames keeping many registers", many_registers, kMaxFrames + 2, true},
    {"plain frames and alloca's", alternating, kMaxFrames + 4, false},
    {"a shared frame under its first caller", first_caller, kMaxFrames, true},
    {"a shared frame under its second caller", second_caller, kMaxFrames, true},
    {"a shared frame under its first caller, short", first_caller, 1, false},
    {"a shared frame under its second caller, short", second_caller, 1, false},
    {"a signal handler's", through_signal, 2, false},
};

class FrameRules : public testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() { learn_mappings(); }
};

std::string shown(const Frames& frames) {
    std::string text;
    for (int index = 0; index < frames.count; ++index) {
        text += std::to_string(frames.found[index] - frames.found[0]) + " ";
    }
    return text;
}

TEST_P(FrameRules, FindsTheFramesLibgccFinds) {
    const Row& row = GetParam();
    for (const char* walk : {"first walk", "rules kept"}) {
        Walked walked{};
        row.shape(row.depth, walked);
        ASSERT_GT(walked.by_libgcc.count, 0) << walk;
        if (!walked.walked) {
            // As given, for libgcc's walk to start from.
            EXPECT_EQ(walked.by_rules.count, 0) << walk;
            EXPECT_FALSE(walked.by_rules.reached) << walk;
        }
        if (walked.walked) {
            EXPECT_EQ(shown(walked.by_rules), shown(walked.by_libgcc)) << walk;
            EXPECT_EQ(walked.by_rules.count, walked.by_libgcc.count) << walk;
            EXPECT_EQ(std::memcmp(walked.by_rules.found, walked.by_libgcc.found,
                                  sizeof(std::uintptr_t) * static_cast<std::size_t>(walked.by_libgcc.count)),
                      0)
                << walk;
        }
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__riscv)
        if (row.walks) {
            EXPECT_TRUE(walked.walked) << walk << ": the rules of plain frames are followed";
        }
#endif
    }
}

INSTANTIATE_TEST_SUITE_P(Chains, FrameRules, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                             std::string name = info.param.name;
                             for (char& letter : name) {
                                 letter =
                                     std::isalnum(static_cast<unsigned char>(letter)) != 0 ? letter : '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace road_recorder
