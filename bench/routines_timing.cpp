// Each routine beside the direct C library call it stands for, timed by the
// clock alone, for the platforms that have no Google Benchmark: the Windows
// builds, run under Wine. Each repetition times a batch of calls of every
// routine and of its direct call, in an order shuffled anew each time, and
// writes the time per call as Google Benchmark's JSON would, so that
// bench/run.py reads both alike. The print routines write to a scratch file,
// which the C library buffers as it buffers any file (Wine's null device is
// unbuffered, and every byte would cost a trip to its server); the read
// routines read a file of numbers that the harness writes first and rewinds
// before each batch.
//
// Usage: vemla-routine-timing RESULTS.json SCRATCH-INPUT SCRATCH-OUTPUT [REPETITIONS]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>

#include <vemla/vemla.hpp>

namespace {

const char text[] = "some text of a line";
std::int32_t number_destination;
char char_destination;
char line_buffer[64];

constexpr int calls_per_batch = 2000;

struct routine_pair {
    const char* name;
    std::intptr_t (*kit)();
    std::intptr_t (*c)();
    bool reads;
};

std::intptr_t as_result(int result) { return result; }
std::intptr_t as_result(const char* result) { return reinterpret_cast<std::intptr_t>(result); }

const std::array<routine_pair, 8> pairs = {{
    {"print_char", [] { return as_result(vemla::print_char()); },
     [] { return as_result(std::printf("%c", 'x')); }, false},
    {"print_int", [] { return as_result(vemla::print_int()); },
     [] { return as_result(std::printf("%d", -1234567)); }, false},
    {"print_str", [] { return as_result(vemla::print_str()); },
     [] { return as_result(std::printf("%s", text)); }, false},
    {"print_newline", [] { return as_result(vemla::print_newline()); },
     [] { return as_result(std::printf("%s", "\r\n")); }, false},
    {"print_string", [] { return as_result(vemla::print_string(text)); },
     [] { return as_result(std::printf("%s", text)); }, false},
    {"read_char", [] { return as_result(vemla::read_char()); },
     [] { return as_result(std::scanf("%c", &char_destination)); }, true},
    {"read_int", [] { return as_result(vemla::read_int()); },
     [] { return as_result(std::scanf("%d", &number_destination)); }, true},
    {"read_str",
     [] {
         vemla::count = sizeof line_buffer;
         return as_result(vemla::read_str());
     },
     [] { return as_result(std::fgets(line_buffer, sizeof line_buffer, stdin)); }, true},
}};

// The operand each routine works on, set before its batch as a caller would.
void set_operand(const routine_pair& pair) {
    const std::string_view name = pair.name;
    if (name == "print_char") {
        vemla::operand = 'x';
    } else if (name == "print_int") {
        vemla::operand = -1234567;
    } else if (name == "print_str") {
        vemla::operand = text;
    } else if (name == "read_char") {
        vemla::operand = &char_destination;
    } else if (name == "read_int") {
        vemla::operand = &number_destination;
    } else if (name == "read_str") {
        vemla::operand = line_buffer;
    }
}

volatile std::intptr_t sink;

double nanoseconds_per_call(const routine_pair& pair, bool kit) {
    if (pair.reads) {
        std::rewind(stdin);
    }
    set_operand(pair);
    std::intptr_t (*call)() = kit ? pair.kit : pair.c;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls_per_batch; ++i) {
        sink = call();
    }
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(stop - start).count() / calls_per_batch;
}

bool write_input(const char* path) {
    std::FILE* input = std::fopen(path, "w");
    if (input == nullptr) {
        return false;
    }
    // Enough numbers for a batch of any read: white space between them, and
    // lines shorter than the line buffer.
    for (int line = 0; line < 20000; ++line) {
        std::fputs("-1234567 -1234567 -1234567\n", input);
    }
    return std::fclose(input) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || !write_input(argv[2])) {
        std::fprintf(stderr, "usage: %s RESULTS.json SCRATCH-INPUT SCRATCH-OUTPUT [REPETITIONS]\n", argv[0]);
        return 2;
    }
    const int repetitions = argc > 4 ? std::atoi(argv[4]) : 30;
    std::FILE* results = std::fopen(argv[1], "w");
    if (results == nullptr || std::freopen(argv[2], "r", stdin) == nullptr ||
        std::freopen(argv[3], "w", stdout) == nullptr) {
        std::fprintf(stderr, "%s: cannot open the results, the input or the output\n", argv[0]);
        return 1;
    }
    std::array<std::size_t, pairs.size()> order{};
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::mt19937 shuffle_with(20261222);
    std::fputs("{\"benchmarks\": [\n", results);
    const char* separator = "";
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        std::shuffle(order.begin(), order.end(), shuffle_with);
        for (const std::size_t index : order) {
            const routine_pair& pair = pairs[index];
            // Which side goes first alternates, so that neither always meets
            // a warm or a cold stream.
            const bool kit_first = repetition % 2 == 0;
            const double first = nanoseconds_per_call(pair, kit_first);
            const double second = nanoseconds_per_call(pair, !kit_first);
            const double kit = kit_first ? first : second;
            const double c = kit_first ? second : first;
            std::fprintf(results,
                         "%s{\"run_name\": \"vemla/%s\", \"run_type\": \"iteration\", \"cpu_time\": %.3f},\n"
                         "{\"run_name\": \"c/%s\", \"run_type\": \"iteration\", \"cpu_time\": %.3f}",
                         separator, pair.name, kit, pair.name, c);
            separator = ",\n";
        }
    }
    std::fputs("\n]}\n", results);
    return std::fclose(results) == 0 ? 0 : 1;
}
