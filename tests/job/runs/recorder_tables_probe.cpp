// The recorder's tables as its compiler laid them out, one fact a line, for
// tests/recorder_tables_test.py to hold against road.calls.recorder_tables: a
// struct padded, a type of another width or an enum written by hand would
// make the two read the log apart; and its plans of the formats the test
// names, which the decoder must read argument for argument.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "formats.hpp"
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

// Each field as a program of either word lays it.
void file_facts() {
#define FILE_FIELD(library, field, words, bytes)                                                      \
    for (const std::size_t word : {4, 8}) {                                                           \
        std::printf("file %s %zu %s %zu\n", #library, word, #field, at(library##_file::field, word)); \
    }
#define FILE_FLAG(library, name, bit) std::printf("flag %s %s %d\n", #library, #name, library##_flag::name);
#include "files.def"
}

// What the recorder's plans make of each letter after a "%", and of each
// length modifier: the letters and widths as formats.cpp reads them.
void conversion_facts() {
    PrintfPlan printf_plan;
    ScanfPlan scanf_plan;
    char format[16];
    for (char letter = '!'; letter <= '~'; ++letter) {
        // A letter not known ends the plan before the %d after it.
        std::snprintf(format, sizeof format, "%%%c%%d", letter);
        plan_printf(format, std::strlen(format), printf_plan);
        const bool floating = printf_plan.count > 0 && printf_plan.taken[0] == Take::floating;
        std::printf("printf %c %s%s\n", letter, printf_plan.count > 0 ? "known" : "not known",
                    floating ? " floating" : "");
        std::snprintf(format, sizeof format, "%%%c", letter);
        plan_scanf(format, std::strlen(format), scanf_plan);
        std::printf("scanf %c %s\n", letter, scanf_plan.count > 0 ? "stores" : "stores nothing");
    }
    // Each modifier of the table, and exact widths and a letter that is none.
    for (const char* length : {
#define LENGTH(name, text, bytes, long_double) text,
#include "conversions.def"
             "w8", "w16", "wf32", "w64", "k"}) {
        std::snprintf(format, sizeof format, "%%%sd", length);
        plan_scanf(format, std::strlen(format), scanf_plan);
        std::snprintf(format, sizeof format, "%%%sf", length);
        plan_printf(format, std::strlen(format), printf_plan);
        const bool long_double = printf_plan.count > 0 && printf_plan.taken[0] == Take::long_double;
        std::printf("length \"%s\" %u%s\n", length, scanf_plan.count > 0 ? scanf_plan.stored[0].width : 0U,
                    long_double ? " long double" : "");
    }
}

// The settings as the recorder looks for them in the environment.
void setting_facts() {
#define SETTING(name, variable) std::printf("setting %s %s\n", #name, variable);
#include "settings.def"
}

// The arguments the recorder takes for each format the test names, in order:
// "plan INDEX word floating ...". By index, as a format may hold a space.
void plan_facts(int count, char** formats) {
    static constexpr const char* kTakes[] = {"word",        "two_words", "floating",
                                             "long_double", "string",    "wide_string"};
    PrintfPlan plan;
    for (int index = 0; index < count; ++index) {
        plan_printf(formats[index], std::strlen(formats[index]), plan);
        std::printf("plan %d", index);
        for (int taken = 0; taken < plan.count; ++taken) {
            std::printf(" %s", kTakes[static_cast<int>(plan.taken[taken])]);
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int count, char** formats) {
    log_facts();
    file_facts();
    conversion_facts();
    setting_facts();
    plan_facts(count - 1, formats + 1);
    return 0;
}
