// One traced call, from the entry the recorder stands in front of to its
// return: its arguments taken by the format's conversions and recorded with
// the strings they point at; the stream locked around the real call, so that
// what its buffer gained is the call's own even beside other threads; what it
// produced or stored and its result, recorded before the stream is let go.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "calls.hpp"
#include "formats.hpp"
#include "memory.hpp"
#include "platform.hpp"
#include "recording.hpp"

namespace road_recorder {

inline constexpr int kMaxItems = 72;
inline constexpr int kMaxSpans = 64;

struct ItemValue {
    Item tag;
    std::uint64_t low;
    std::uint64_t high;
};

struct SpanSource {
    SpanHead head;
    Known known;
};

class Traced {
public:
    Traced(Function function, void* back, File* stream, bool reads);

    bool on() const { return on_; }

    void integer(std::uint64_t value) { add_item({Item::integer, value, 0}); }
    void stream(File* stream) { stream_ = reinterpret_cast<std::uintptr_t>(stream); }

    // The string at address: named by its address where it is a constant
    // already recorded, else kept.
    void string(std::uintptr_t address);

    void wide_string(std::uintptr_t address);

    // The format's arguments, each at the type its conversion reads.
    void printf_arguments(std::uintptr_t format, va_list arguments);

    void scanf_arguments(std::uintptr_t format, va_list arguments);

    void count(std::uint64_t value) { count_ = value; }

    // How many bytes the call gave its stream, where its result tells.
    void gave(std::uint64_t bytes) { given_ = static_cast<std::int64_t>(bytes); }

    // The entry recorded; the stream locked and its state read. errno is the
    // program's again.
    void enter();

    // The return recorded, the stream let go; errno left as the call left it.
    void leave(std::uint64_t result);

private:
    void add_item(ItemValue value);

    // The format's bytes, up to its NUL or the read limit.
    static std::size_t format_text(std::uintptr_t format, char* text);

    void take(Take taken, va_list& walk);

    std::size_t item_words() const;

    std::size_t spans_size() const;

    void write_spans(Out& out) const;

    // back, stream, descriptor; the frames, the constants named, the items'
    // tags and then their words, the spans kept.
    void write_entry(int descriptor);

    // The same as a shaped entry, its items' words alone, where it keeps no
    // spans and its shape fits: false where it was not written so.
    bool write_shaped_entry(int descriptor);

    // back, stream, descriptor; the frames, the constants named, the items'
    // tags: an entry's bytes up to its items' words, into out.
    void write_shape(Out& out, int descriptor) const;

    void write_item_words(Out& out) const;

    // The frames, items, spans and constants named an entry counts.
    std::uint32_t entry_counts() const;

    // result, which states were read, count; the stream's write state
    // before and after, or its read state and place; its flags and buffer's
    // size after; the spans kept.
    void write_return(std::uint64_t result, const FileState& after, bool reached_bound);

    // A write's return as a shaped return, where its shape's words are
    // those of one written before or a new shape's record fits: the head,
    // or nullptr where it was not written so.
    RecordHead* write_shaped_return(std::uint64_t result, const FileState& after);

    // The return's mark in qemu's log, and the bound after it where reached.
    void mark_returned(RecordHead* head, const FileState& after, bool reached_bound);

    void write_bound();

    void add_span(std::uintptr_t address, std::size_t total, std::size_t offset, std::size_t length,
                  SpanEnd end, Known known = {});

    // The bytes stdio_calls' produced() will read of the stream's buffer:
    // those it gained, where nothing was written on the way; else those it
    // holds that follow the call's written ones, past what waited before.
    void produced_span(const FileState& after, std::uint64_t written);
    // The same where the system writes are not trapped, and so not counted.
    void untrapped_span(const FileState& after, Known buffer);

    void bytes_span(std::uintptr_t address, std::size_t length);

    // At least length bytes at address, and the string there up to its NUL;
    // a string longer than the read limit is kept to the limit and counted,
    // as the span's total, to its NUL within limit bytes.
    void string_and_bytes(std::uintptr_t address, std::size_t length, std::size_t limit);

    void stored_spans(std::uint64_t result, const FileState& after);

    void scanf_spans(std::int64_t result);

    Function function_;
    bool reads_;
    bool on_ = false;
    bool locked_ = false;
    bool scanning_ = false;
    int saved_errno_ = 0;
    std::uintptr_t stream_;
    std::uint64_t count_ = 0;
    std::int64_t given_ = -1;
    Frames frames_;
    ItemValue items_[kMaxItems];
    int item_count_ = 0;
    SpanSource spans_[kMaxSpans];
    int span_count_ = 0;
    FileState before_;
    ScanfPlan scanf_;
    std::uintptr_t pointers_[kMaxScanned];
    std::uintptr_t constants_[kMaxSpans];
    int constant_count_ = 0;
};

}  // namespace road_recorder
