// Where a shape lives in a thread's small table of the shapes it wrote last.
// Each hash may take either of two slots: two shapes a run alternates
// between (print_int's and print_newline's) that hash to one place keep a
// slot each, where one slot would have each write the other out, and its
// shape logged anew, at every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace road_recorder {

template <typename Shape>
struct ShapeSlot {
    Shape* shape;
    bool known;  // it holds the shape asked for; else it is to be filled
};

// matches(shape) tells a slot holding the shape asked for; a slot's number
// is 0 where it holds none. tick counts the uses, so that the pair's slot
// used longer ago is the one given up.
template <typename Shape, std::size_t count, typename Matches>
ShapeSlot<Shape> shape_slot(Shape (&table)[count], std::uint64_t hash, std::uint64_t& tick, Matches matches) {
    static_assert(count >= 2 && count % 2 == 0);
    Shape* pair = table + 2 * (((hash >> 32) * (count / 2)) >> 32);
    ++tick;
    for (Shape* slot : {pair, pair + 1}) {
        if (slot->number != 0 && matches(*slot)) {
            slot->used = tick;
            return {slot, true};
        }
    }
    Shape* given_up = pair[0].number == 0                                  ? pair
                      : pair[1].number == 0 || pair[1].used < pair[0].used ? pair + 1
                                                                           : pair;
    given_up->used = tick;
    return {given_up, false};
}

}  // namespace road_recorder
