// The recorder's plans of printf's and scanf's formats, on their own: which
// argument each conversion takes and at what type, in the order passed, and
// what each scanf conversion stores and where. A wrong plan reads the
// arguments after it at the wrong types, so each row is a whole format's.
#include <formats.hpp>
#include <platform.hpp>

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

namespace road_recorder {
namespace {

// A plan as letters: w a word, q a 64-bit integer (a word on 64-bit, two
// on 32-bit), d a double, L a long double (taken as a double where the C
// library's is one), s a string's address, S a wide string's.
std::string letters_of(const PrintfPlan& plan) {
    std::string found;
    for (int index = 0; index < plan.count; ++index) {
        switch (plan.taken[index]) {
        case Take::word: found += 'w'; break;
        case Take::two_words: found += 'q'; break;
        case Take::floating: found += 'd'; break;
        case Take::long_double: found += 'L'; break;
        case Take::string: found += 's'; break;
        case Take::wide_string: found += 'S'; break;
        }
    }
    return found;
}

// The letters a plan is expected to hold on this platform.
std::string expected_here(const std::string& letters) {
    std::string found;
    for (const char letter : letters) {
        if (letter == 'q') {
            found += sizeof(void*) == 8 ? 'w' : 'q';
        } else {
            found += letter;
        }
    }
    return found;
}

struct PrintfRow {
    const char* format;
    const char* taken;
    bool positional = false;  // msvcrt's printf takes no argument by position: nothing is planned
};

class PrintfPlans : public testing::TestWithParam<PrintfRow> {};

TEST_P(PrintfPlans, TakeEachArgumentAtItsType) {
    const PrintfRow& row = GetParam();
    PrintfPlan plan;
    plan_printf(row.format, std::strlen(row.format), plan);
    const std::string expected = row.positional && !kPrintfTakesPositions ? "" : expected_here(row.taken);
    EXPECT_EQ(letters_of(plan), expected) << row.format;
    EXPECT_FALSE(plan.too_many);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PrintfPlans,
    testing::Values(PrintfRow{"%d|%i|%u|%x|%o", "wwwww"}, PrintfRow{"%hhd %hd %ld %lu", "wwww"},
                    PrintfRow{"%lld %llx %jd %qd %I64d", "qqqqq"},
                    PrintfRow{"%zd %Zd %td %I32d %Id", "wwwww"},
                    PrintfRow{"%f %e %g %a %A %F %G %E", "dddddddd"}, PrintfRow{"%Lf %Lg %lf", "LLd"},
                    PrintfRow{"%c %lc %C %p %n", "wwwww"}, PrintfRow{"%s %ls %S", "sSS"},
                    PrintfRow{"%*d %.*f %*.*s", "wwwdwws"}, PrintfRow{"%-10s|%5.2f|%+08d|% d|%#x", "sdwww"},
                    PrintfRow{"%% %d %%", "w"}, PrintfRow{"%m %d", "w"}, PrintfRow{"%w64d %w32d %w8d", "qww"},
                    PrintfRow{"%wf64d %wf16d", "qw"}, PrintfRow{"%lld %s %Lf %d", "qsLw"},
                    PrintfRow{"%d %y %d", "w"}, PrintfRow{"no conversion", ""},
                    PrintfRow{"%2$d %1$s", "sw", true}, PrintfRow{"%2$3d|%1$d", "ww", true},
                    PrintfRow{"%1$.2f %1$5.1f", "d", true}, PrintfRow{"%1$*2$d", "ww", true},
                    PrintfRow{"%1$-10s %2$lld", "sq", true}, PrintfRow{"%3$d %1$d", "w", true}));

TEST(PrintfPlans, MoreArgumentsThanKeptAreSaid) {
    std::string format;
    for (int index = 0; index <= kMaxTaken; ++index) {
        format += "%d";
    }
    PrintfPlan plan;
    plan_printf(format.c_str(), format.size(), plan);
    EXPECT_EQ(plan.count, kMaxTaken);
    EXPECT_TRUE(plan.too_many);
}

std::uint32_t long_double_bytes() {
    if (LDBL_MANT_DIG == 64) {
        return 10;
    }
    return LDBL_MANT_DIG == 53 ? 8 : 16;
}

struct Stored {
    std::uint32_t width;
    char kind;
    bool wide = false;
    bool allocates = false;
    std::uint8_t destination = 0;
};

struct ScanfRow {
    const char* format;
    std::vector<Stored> stored;
    int pointers;
};

class ScanfPlans : public testing::TestWithParam<ScanfRow> {};

TEST_P(ScanfPlans, StoreEachConversionAtItsDestination) {
    const ScanfRow& row = GetParam();
    ScanfPlan plan;
    plan_scanf(row.format, std::strlen(row.format), plan);
    ASSERT_EQ(plan.count, static_cast<int>(row.stored.size())) << row.format;
    EXPECT_EQ(plan.pointers, row.pointers) << row.format;
    for (int index = 0; index < plan.count; ++index) {
        const ScanfItem& found = plan.stored[index];
        const Stored& expected = row.stored[static_cast<std::size_t>(index)];
        EXPECT_EQ(found.width, expected.width) << row.format << " #" << index;
        EXPECT_EQ(found.kind, expected.kind) << row.format << " #" << index;
        EXPECT_EQ(found.wide, expected.wide) << row.format << " #" << index;
        EXPECT_EQ(found.allocates, expected.allocates) << row.format << " #" << index;
        EXPECT_EQ(found.counts, expected.kind == 'n') << row.format << " #" << index;
        EXPECT_EQ(found.destination, expected.destination) << row.format << " #" << index;
    }
}

constexpr auto kLong = static_cast<std::uint32_t>(sizeof(long));
constexpr auto kWide = static_cast<std::uint32_t>(sizeof(wchar_t));
constexpr auto kPointer = static_cast<std::uint32_t>(sizeof(void*));

INSTANTIATE_TEST_SUITE_P(
    Formats, ScanfPlans,
    testing::Values(
        ScanfRow{"%d", {{4, 'd'}}, 1},
        ScanfRow{"%hhd %hd %ld %lld %jd %zd",
                 {{1, 'd'},
                  {2, 'd', false, false, 1},
                  {kLong, 'd', false, false, 2},
                  {8, 'd', false, false, 3},
                  {8, 'd', false, false, 4},
                  {kPointer, 'd', false, false, 5}},
                 6},
        ScanfRow{"%f %lf %Lf",
                 {{4, 'f'}, {8, 'f', false, false, 1}, {long_double_bytes(), 'f', false, false, 2}},
                 3},
        ScanfRow{"%s %5s %[a-z] %ms",
                 {{0, 's'}, {0, 's', false, false, 1}, {0, '[', false, false, 2}, {0, 's', false, true, 3}},
                 4},
        ScanfRow{"%c %3c %lc %2lc",
                 {{1, 'c'},
                  {3, 'c', false, false, 1},
                  {kWide, 'c', true, false, 2},
                  {2 * kWide, 'c', true, false, 3}},
                 4},
        ScanfRow{" %2lc", {{2 * kWide, 'c', true}}, 1},
        ScanfRow{"%ls %l[a-z]", {{0, 's', true}, {0, '[', true, false, 1}}, 2},
        ScanfRow{"%d%n", {{4, 'd'}, {4, 'n', false, false, 1}}, 2}, ScanfRow{"%*d %d %*s", {{4, 'd'}}, 1},
        ScanfRow{"%p", {{kPointer, 'p'}}, 1}, ScanfRow{"%%%d", {{4, 'd'}}, 1},
        ScanfRow{"%[]a] %d", {{0, '['}, {4, 'd', false, false, 1}}, 2},
        ScanfRow{"%[^]] %d", {{0, '['}, {4, 'd', false, false, 1}}, 2},
        ScanfRow{"%2$d %1$s", {{4, 'd', false, false, 1}, {0, 's'}}, 2},
        ScanfRow{"%1$d %1$d", {{4, 'd'}, {4, 'd'}}, 1},
        ScanfRow{"%lf %s", {{8, 'f'}, {0, 's', false, false, 1}}, 2}));

}  // namespace
}  // namespace road_recorder
