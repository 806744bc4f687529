// The recorder's tables as its compiler laid them out, one fact a line, for
// tests/recorder_tables_test.py to hold against road.recorder_tables: a
// struct padded, a type of another width or an enum written by hand would
// make the two read the log apart.
#include <cstddef>
#include <cstdio>

#include "log.hpp"
#include "platform.hpp"

namespace {

using namespace road_recorder;

void log_facts() {
    std::printf("magic %s\n", kMagic);
    std::printf("number version %u\n", kVersion);
    std::printf("number zones_offset %zu\n", kZonesOffset);
    std::printf("number records_offset %zu\n", kRecordsOffset);
#define HEADER_FIELD(name, type) \
    std::printf("header %s %zu %zu\n", #name, offsetof(Header, name), sizeof(Header::name));
#define RECORD_FIELD(name, type) \
    std::printf("record_head %s %zu %zu\n", #name, offsetof(RecordHead, name), sizeof(RecordHead::name));
#define SPAN_FIELD(name, type) \
    std::printf("span_head %s %zu %zu\n", #name, offsetof(SpanHead, name), sizeof(SpanHead::name));
#define RECORD_KIND(name, number) std::printf("kind %s %d\n", #name, static_cast<int>(Kind::name));
#define ITEM_TAG(name, number) std::printf("item %s %d\n", #name, static_cast<int>(Item::name));
#define SPAN_END(name, number) std::printf("span_end %s %d\n", #name, static_cast<int>(SpanEnd::name));
#include "log.def"
    std::printf("size header %zu\nsize record_head %zu\nsize span_head %zu\n", sizeof(Header),
                sizeof(RecordHead), sizeof(SpanHead));
}

// Each field as a program of this machine's word lays it.
void file_facts() {
#define FILE_FIELD(library, field, words, bytes) \
    std::printf("file %s %s %zu\n", #library, #field, at(library##_file::field));
#include "files.def"
}

}  // namespace

int main() {
    log_facts();
    file_facts();
    return 0;
}
