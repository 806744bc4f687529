// Linked first into the routine benchmark, this shifts all the code and
// read-only data after it by VEMLA_BENCH_SHIFT bytes. Where the linker puts a
// loop, a call target or a string moves its time by several per cent on its
// own, as much as the differences being measured; the benchmark is built in
// several layouts and its ratios are taken across them.
#ifndef VEMLA_BENCH_SHIFT
#define VEMLA_BENCH_SHIFT 0
#endif
#define VEMLA_STRINGIFY(x) #x
#define VEMLA_SKIP(bytes) ".skip " VEMLA_STRINGIFY(bytes)

extern "C" {
[[gnu::used]] void vemla_bench_layout_shift() { asm volatile(VEMLA_SKIP(VEMLA_BENCH_SHIFT)); }
[[gnu::used]] extern const char vemla_bench_layout_shift_data[VEMLA_BENCH_SHIFT + 1] = {};
}
