// Each routine beside the direct C library call it stands for. The print
// routines write to /dev/null; the read routines read a file of inputs,
// rewound (outside the timing) when it runs out. Results go to the file
// named by --benchmark_out, since standard output is /dev/null.
#include <cstdint>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <vemla/vemla.hpp>

namespace {

// Benchmarks are defined in pairs, one side calling a vemla routine and the other the C library,
// both with the same text, numbers and destinations. A vemla routine finds its operand in the
// global vemla::operand, so a benchmark that needs one stores it before entering measure or
// measure_reading, outside the timed loop. main has to redirect both standard streams before the
// benchmarks run.
const char text[] = "some text of a line";
std::int32_t number_destination;
char char_destination;
char line_buffer[64];

// DoNotOptimize keeps the result of each call alive, so the compiler cannot discard it as unused.
template <class Call>
void measure(benchmark::State& state, Call call) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(call());
    }
}

// Reads until the input runs out, then rewinds it without the clock running.
template <class Call>
void measure_reading(benchmark::State& state, Call call, bool (*at_end)(decltype(call()))) {
    // The benchmark before this one may have left the stream anywhere, even at its end; rewind
    // also clears the end-of-file mark.
    std::rewind(stdin);
    for (auto _ : state) {
        auto result = call();
        benchmark::DoNotOptimize(result);
        // The call that meets the end is timed like the others; the rewind alone is left out.
        if (at_end(result)) {
            state.PauseTiming();
            std::rewind(stdin);
            state.ResumeTiming();
        }
    }
}

// Besides end of input (-1) this catches a mismatch (0), where scanf leaves the offending
// character unread and would fail on it again at every later call.
bool formatted_read_ended(int result) { return result != 1; }
bool line_read_ended(char* result) { return result == nullptr; }

void vemla_print_char(benchmark::State& s) {
    vemla::operand = 'x';
    measure(s, vemla::print_char);
}
void c_print_char(benchmark::State& s) {
    measure(s, [] { return std::printf("%c", 'x'); });
}
void vemla_print_int(benchmark::State& s) {
    vemla::operand = -1234567;
    measure(s, vemla::print_int);
}
void c_print_int(benchmark::State& s) {
    measure(s, [] { return std::printf("%d", -1234567); });
}
void vemla_print_str(benchmark::State& s) {
    vemla::operand = text;
    measure(s, vemla::print_str);
}
void c_print_str(benchmark::State& s) {
    measure(s, [] { return std::printf("%s", text); });
}
void vemla_print_newline(benchmark::State& s) { measure(s, vemla::print_newline); }
void c_print_newline(benchmark::State& s) {
    measure(s, [] { return std::printf("%s", "\r\n"); });
}
void vemla_print_string(benchmark::State& s) {
    measure(s, [] { return vemla::print_string(text); });
}
void c_print_string(benchmark::State& s) {
    measure(s, [] { return std::printf("%s", text); });
}

void vemla_read_char(benchmark::State& s) {
    vemla::operand = &char_destination;
    measure_reading(s, vemla::read_char, formatted_read_ended);
}
void c_read_char(benchmark::State& s) {
    measure_reading(
        s, [] { return std::scanf("%c", &char_destination); }, formatted_read_ended);
}
void vemla_read_int(benchmark::State& s) {
    vemla::operand = &number_destination;
    measure_reading(s, vemla::read_int, formatted_read_ended);
}
void c_read_int(benchmark::State& s) {
    measure_reading(
        s, [] { return std::scanf("%d", &number_destination); }, formatted_read_ended);
}
void vemla_read_str(benchmark::State& s) {
    vemla::operand = line_buffer;
    measure_reading(
        s,
        [] {
            // Set within the timed call, as fgets on the other side is also given its size each
            // time.
            vemla::count = sizeof line_buffer;
            return vemla::read_str();
        },
        line_read_ended);
}
void c_read_str(benchmark::State& s) {
    measure_reading(
        s, [] { return std::fgets(line_buffer, sizeof line_buffer, stdin); }, line_read_ended);
}

}  // namespace

// The part after the slash is the same on both sides of a pair, and the part before it tells them
// apart.
BENCHMARK(vemla_print_char)->Name("vemla/print_char");
BENCHMARK(c_print_char)->Name("c/print_char");
BENCHMARK(vemla_print_int)->Name("vemla/print_int");
BENCHMARK(c_print_int)->Name("c/print_int");
BENCHMARK(vemla_print_str)->Name("vemla/print_str");
BENCHMARK(c_print_str)->Name("c/print_str");
BENCHMARK(vemla_print_newline)->Name("vemla/print_newline");
BENCHMARK(c_print_newline)->Name("c/print_newline");
BENCHMARK(vemla_print_string)->Name("vemla/print_string");
BENCHMARK(c_print_string)->Name("c/print_string");
BENCHMARK(vemla_read_char)->Name("vemla/read_char");
BENCHMARK(c_read_char)->Name("c/read_char");
BENCHMARK(vemla_read_int)->Name("vemla/read_int");
BENCHMARK(c_read_int)->Name("c/read_int");
BENCHMARK(vemla_read_str)->Name("vemla/read_str");
BENCHMARK(c_read_str)->Name("c/read_str");

// Usage: vemla-routine-bench INPUT-FILE [benchmark options]
int main(int argc, char** argv) {
    // The tests run left to right, so argv[1] is opened only when it exists. The message goes to
    // stderr, which is not redirected.
    if (argc < 2 || std::freopen(argv[1], "r", stdin) == nullptr ||
        std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::fprintf(stderr, "usage: %s INPUT-FILE [benchmark options]\n", argv[0]);
        return 2;
    }
    // Takes the input file out of the arguments before the library parses them: {bench,
    // numbers.txt, --x} with argc 3 becomes {bench, --x} with argc 2.
    argv[1] = argv[0];
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
