// The recorder's log: a file the runner makes and hands over by descriptor,
// mapped shared, so that what a program recorded is there even when it was
// killed. A header, the runner's table of zones, then records one after
// another, each reserved by one atomic add and marked done by its kind,
// stored last. Every number of it is log.def's, which the runner reads too
// (road.calls.recorder_tables): here its rows are made C++.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace road_recorder {

// How a span of memory ends (log.def says what each means).
enum class SpanEnd : std::uint32_t {
#define SPAN_END(name, number) name = number,
#include "log.def"
};

enum class Kind : std::uint8_t {
#define RECORD_KIND(name, number) name = number,
#include "log.def"
};

// An argument as the calling convention passed it.
enum class Item : std::uint64_t {
#define ITEM_TAG(name, number) name = number,
#include "log.def"
};

namespace log_type {
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using chars8 = char[8];
using span_end = SpanEnd;
using atomic_u8 = std::atomic<u8>;
using atomic_u16 = std::atomic<u16>;
using atomic_u32 = std::atomic<u32>;
using atomic_u64 = std::atomic<u64>;
#define LOG_TYPE(name, bytes) static_assert(sizeof(name) == (bytes));
#include "log.def"
}  // namespace log_type

namespace log_number {
#define LOG_NUMBER(name, value) inline constexpr std::size_t name = value;
#include "log.def"
}  // namespace log_number

inline constexpr char kMagic[] =
#define LOG_MAGIC(text) text
#include "log.def"
    ;
inline constexpr std::uint32_t kVersion = log_number::version;
// Records start here; the zones lie between the header and this offset.
inline constexpr std::size_t kRecordsOffset = log_number::records_offset;
inline constexpr std::size_t kZonesOffset = log_number::zones_offset;

struct Header {
#define HEADER_FIELD(name, type) log_type::type name;
#include "log.def"
};

// Every record starts so.
struct RecordHead {
#define RECORD_FIELD(name, type) log_type::type name;
#include "log.def"
};

struct SpanHead {
#define SPAN_FIELD(name, type) log_type::type name;
#include "log.def"
};

// Each struct as wide as its fields together: no padding between them,
// where the runner reads them packed.
static_assert(sizeof(Header) == 0
#define HEADER_FIELD(name, type) +sizeof(log_type::type)
#include "log.def"
);
static_assert(sizeof(RecordHead) == 0
#define RECORD_FIELD(name, type) +sizeof(log_type::type)
#include "log.def"
);
static_assert(sizeof(SpanHead) == 0
#define SPAN_FIELD(name, type) +sizeof(log_type::type)
#include "log.def"
);
static_assert(sizeof kMagic - 1 == sizeof(Header::magic));

}  // namespace road_recorder
