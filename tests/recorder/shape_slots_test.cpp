// The slots of a thread's shapes: which uses of a sequence of shapes find
// theirs kept and which log it anew. Each row is a sequence of (shape,
// hash) uses and the uses that must find their shape known.
#include <shape_slots.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace road_recorder {
namespace {

struct TestShape {
    std::uint32_t number;
    std::uint64_t used;
    char name;
};

struct Use {
    char name;
    std::uint64_t hash;
};

struct Row {
    const char* what;
    std::vector<Use> uses;
    std::string known;  // for each use, 'k' where its shape was kept, '-' where it was logged anew
};

// Two hashes of one pair of an eight-slot table, and one of another pair.
constexpr std::uint64_t kFirstPair = 0x0000000100000000ULL;
constexpr std::uint64_t kAlsoFirstPair = 0x0000000200000000ULL;
constexpr std::uint64_t kLastPair = 0xFFFFFFFF00000000ULL;

class ShapeSlots : public testing::TestWithParam<Row> {};

TEST_P(ShapeSlots, KeepTheShapesUsedLast) {
    TestShape table[8] = {};
    std::uint64_t tick = 0;
    std::uint32_t numbers = 0;
    std::string found;
    for (const Use& use : GetParam().uses) {
        const auto [slot, known] =
            shape_slot(table, use.hash, tick, [&](const TestShape& held) { return held.name == use.name; });
        found += known ? 'k' : '-';
        if (!known) {
            slot->number = ++numbers;
            slot->name = use.name;
        }
    }
    EXPECT_EQ(found, GetParam().known) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ShapeSlots,
    testing::Values(
        Row{"two_shapes_of_one_hash_alternating_each_keep_a_slot",
            {{'a', kFirstPair}, {'b', kFirstPair}, {'a', kFirstPair}, {'b', kFirstPair}, {'a', kFirstPair}},
            "--kkk"},
        Row{"two_hashes_of_one_pair_alternating",
            {{'a', kFirstPair}, {'b', kAlsoFirstPair}, {'a', kFirstPair}, {'b', kAlsoFirstPair}},
            "--kk"},
        Row{"a_third_shape_gives_up_the_one_used_longer_ago",
            {{'a', kFirstPair},
             {'b', kFirstPair},
             {'a', kFirstPair},
             {'c', kFirstPair},
             {'a', kFirstPair},
             {'b', kFirstPair}},
            "--k-k-"},
        Row{"another_pair_is_apart",
            {{'a', kFirstPair},
             {'b', kFirstPair},
             {'c', kLastPair},
             {'a', kFirstPair},
             {'b', kFirstPair},
             {'c', kLastPair}},
            "---kkk"},
        Row{"a_shape_the_slots_do_not_hold_is_never_taken_for_one_they_do",
            {{'a', kFirstPair}, {'b', kFirstPair}, {'c', kFirstPair}, {'c', kFirstPair}},
            "---k"}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace road_recorder
