// The recorder's reads of the program's memory on Linux: what it takes for a
// constant string (a read-only segment's, which it records once), and
// strings and runs at the edges of mapped pages, which it reads without ever
// faulting, directly where it knows the memory and through the kernel
// elsewhere (mincore's answer under qemu-user).
#include <memory.hpp>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace road_recorder {
namespace {

const char kLiteral[] = "a string literal";
char writable[] = "a writable array";

std::uintptr_t address_of(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

class Memory : public testing::Test {
protected:
    static void SetUpTestSuite() { learn_mappings(); }

    void SetUp() override {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Two readable pages, the third unmapped for the reader: no read may fault.
        void* pages = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(pages, MAP_FAILED);
        pages_ = static_cast<char*>(pages);
        std::memset(pages_, 'x', 2 * page_);
        ASSERT_EQ(mprotect(pages_ + 2 * page_, page_, PROT_NONE), 0);
    }

    void TearDown() override { munmap(pages_, 3 * page_); }

    // The second page's first byte, and the byte past the readable ones.
    char* second() const { return pages_ + page_; }
    char* readable_end() const { return pages_ + 2 * page_; }

    std::size_t page_ = 0;
    char* pages_ = nullptr;
};

TEST_F(Memory, OnlyAReadOnlySegmentIsConstant) {
    char on_stack[] = "on the stack";
    void* on_heap = std::malloc(16);
    struct Row {
        const char* what;
        std::uintptr_t address;
        bool constant;
    };
    const Row rows[] = {
        {"a string literal", address_of(kLiteral), true},
        {"a writable array", address_of(writable), false},
        {"the stack", address_of(on_stack), false},
        {"the heap", address_of(on_heap), false},
        {"a page the program mapped", address_of(second()), false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(is_constant(row.address), row.constant) << row.what;
    }
    std::free(on_heap);
}

TEST_F(Memory, StringsAtThePagesEdges) {
    std::memcpy(second(), "start\0", 6);         // at a page's first byte
    std::memcpy(second() - 3, "spanning\0", 9);  // across two pages
    std::memcpy(readable_end() - 3, "end", 3);   // its NUL would be past the readable bytes
    struct Row {
        const char* what;
        std::uintptr_t address;
        std::size_t limit;
        std::size_t length;
        bool nul;
    };
    const Row rows[] = {
        {"at a page's first byte", address_of(second() + 0), 64, 6, true},
        {"across two pages", address_of(second() - 3), 64, 9, true},
        {"up to unreadable memory", address_of(readable_end() - 3), 64, 3, false},
        {"cut at the limit", address_of(pages_), 10, 10, false},
        {"in unreadable memory", address_of(readable_end()), 64, 0, false},
        {"address 0", 0, 64, 0, false},
        {"a small number", 8, 64, 0, false},
    };
    for (const Row& row : rows) {
        bool nul = true;
        EXPECT_EQ(measure_string(row.address, row.limit, nul), row.length) << row.what;
        EXPECT_EQ(nul, row.nul) << row.what;
    }
}

TEST_F(Memory, RunsStopWhereTheReadableBytesDo) {
    std::memcpy(readable_end() - 4, "tail", 4);
    EXPECT_EQ(measure_readable(address_of(readable_end() - 4), 100), 4U);
    EXPECT_EQ(measure_readable(address_of(pages_), 2 * page_ + 1), 2 * page_);
    char copied[4] = {};
    copy_readable(copied, address_of(readable_end() - 4), 4);
    EXPECT_EQ(std::string(copied, 4), "tail");
    // What the recorder is told is a stream's buffer it reads directly.
    const Known buffer{address_of(second()), address_of(readable_end())};
    EXPECT_EQ(measure_readable(address_of(second()), 2 * page_, buffer), page_);
}

TEST_F(Memory, ReadDirectlyOnlyWhatIsKnownToBeMapped) {
    char on_stack[8] = "stack";
    EXPECT_EQ(directly_readable(address_of(on_stack), sizeof on_stack), on_stack);
    EXPECT_EQ(directly_readable(address_of(kLiteral), sizeof kLiteral), kLiteral);
    EXPECT_EQ(directly_readable(address_of(second()), 4), nullptr);  // a mapping learnt of no object
}

TEST_F(Memory, WideStringsStopAtAWholeZeroCharacter) {
    const wchar_t text[] = L"wide";
    bool nul = false;
    EXPECT_EQ(measure_wide_string(address_of(text), sizeof(wchar_t), 64 * sizeof(wchar_t), nul), sizeof text);
    EXPECT_TRUE(nul);
    std::memcpy(readable_end() - 2 * sizeof(wchar_t), L"ab", 2 * sizeof(wchar_t));
    EXPECT_EQ(measure_wide_string(address_of(readable_end() - 2 * sizeof(wchar_t)), sizeof(wchar_t),
                                  64 * sizeof(wchar_t), nul),
              2 * sizeof(wchar_t));
    EXPECT_FALSE(nul);
}

}  // namespace
}  // namespace road_recorder
