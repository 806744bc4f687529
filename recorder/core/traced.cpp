#include "traced.hpp"

#include "shape_slots.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace road_recorder {

Traced::Traced(Function function, void* back, File* stream, bool reads)
    : function_(function), reads_(reads), stream_(reinterpret_cast<std::uintptr_t>(stream)) {
    saved_errno_ = errno;
    frames_.count = 0;
    frames_.reached = false;
    if (!functions_resolved()) {
        resolve_functions();
    }
    on_ = recording();
    if (!on_) {
        return;
    }
    ThreadState& self = this_thread();
    frames_.back = reinterpret_cast<std::uintptr_t>(back);
    const bool from_library = needs_frames(frames_.back);
    // A library's own call inside a traced one (the C library's, the C++
    // library's) is that call's.
    if (self.depth >= kMaxDepth || (self.depth > 0 && from_library)) {
        on_ = false;
        return;
    }
    if (from_library) {
        find_frames(frames_, reinterpret_cast<std::uintptr_t>(this + 1));
    }
    if (frames_.count == 0) {
        frames_.found[0] = frames_.back;
        frames_.count = 1;
    }
}

void Traced::add_span(std::uintptr_t address, std::size_t total, std::size_t offset, std::size_t length,
                      SpanEnd end, Known known) {
    if (span_count_ < kMaxSpans) {
        spans_[span_count_++] = {
            {address, static_cast<std::uint32_t>(total), static_cast<std::uint32_t>(offset),
             static_cast<std::uint32_t>(length), end},
            known};
    }
}

void Traced::string(std::uintptr_t address) {
    if (address == 0 || span_count_ >= kMaxSpans) {
        return;
    }
    if (constant_recorded(address)) {
        constants_[constant_count_++] = address;
        return;
    }
    SpanSource& span = spans_[span_count_++];
    bool nul = false;
    const std::size_t length = measure_string(address, kReadLimit, nul);
    span.head = {address, static_cast<std::uint32_t>(length), 0, static_cast<std::uint32_t>(length),
                 string_end(length, kReadLimit, nul)};
    span.known = {};
}

void Traced::wide_string(std::uintptr_t address) {
    if (address == 0 || span_count_ >= kMaxSpans) {
        return;
    }
    SpanSource& span = spans_[span_count_++];
    bool nul = false;
    const std::size_t length =
        measure_wide_string(address, sizeof(wchar_t), kWideLimit * sizeof(wchar_t), nul);
    span.head = {address, static_cast<std::uint32_t>(length), 0, static_cast<std::uint32_t>(length),
                 string_end(length, kWideLimit * sizeof(wchar_t), nul)};
    span.known = {};
}

void Traced::printf_arguments(std::uintptr_t format, va_list arguments) {
    const int constants_before = constant_count_;
    string(format);
    const bool constant = constant_count_ > constants_before;
    // Formats lie next to each other, a few bytes apart: every bit of the address picks the slot.
    CachedPlan& cached = thread_plans()[(std::uint64_t{format} * 0x9E3779B97F4A7C15ULL) >> 60];
    PrintfPlan local;
    PrintfPlan* plan = &local;
    if (constant && cached.format == format) {
        plan = &cached.plan;
    } else {
        char text[kReadLimit];
        const std::size_t length = format_text(format, text);
        if (length == 0) {
            return;
        }
        plan_printf(text, length, local);
        if (constant) {
            cached.format = format;
            cached.plan = local;
        }
    }
    va_list walk;
    va_copy(walk, arguments);
    for (int index = 0; index < plan->count; ++index) {
        take(plan->taken[index], walk);
    }
    va_end(walk);
}

void Traced::scanf_arguments(std::uintptr_t format, va_list arguments) {
    string(format);
    char text[kReadLimit];
    const std::size_t length = format_text(format, text);
    if (length == 0) {
        return;
    }
    plan_scanf(text, length, scanf_);
    scanning_ = true;
    va_list walk;
    va_copy(walk, arguments);
    for (int index = 0; index < scanf_.pointers; ++index) {
        pointers_[index] = va_arg(walk, std::uintptr_t);
        integer(pointers_[index]);
    }
    va_end(walk);
}

void Traced::enter() {
    const FileState state = stream_state(stream_);
    write_entry(state.descriptor);
    ThreadState& self = this_thread();
    self.pending[self.depth++] = {state.descriptor, 0};
    // With one thread, nothing can move the stream between the entry's read
    // and the call: that read serves, and there is no other to keep out.
    if (state.readable && streams_shared()) {
        lock_stream(reinterpret_cast<File*>(stream_));  // NOLINT(performance-no-int-to-ptr)
        locked_ = true;
        before_ = stream_state(stream_);
    } else {
        before_ = state;
    }
    if (reads_) {
        find_place(before_);
    }
    errno = saved_errno_;
}

void Traced::leave(std::uint64_t result) {
    saved_errno_ = errno;
    ThreadState& self = this_thread();
    const std::uint64_t written = self.pending[self.depth - 1].written;
    FileState after = stream_state(stream_);
    if (reads_) {
        find_place(after);
    }
    span_count_ = 0;
    if (reads_) {
        stored_spans(result, after);
    } else {
        produced_span(after, written);
    }
    const Counted counted = count_call();
    if (counted != Counted::past_bound) {
        write_return(result, after, counted == Counted::reached_bound);
    }
    if (locked_) {
        unlock_stream(reinterpret_cast<File*>(stream_));  // NOLINT(performance-no-int-to-ptr)
    }
    --self.depth;
    errno = saved_errno_;
}

void Traced::add_item(ItemValue value) {
    if (item_count_ < kMaxItems) {
        items_[item_count_++] = value;
    }
}

std::size_t Traced::format_text(std::uintptr_t format, char* text) {
    bool nul = false;
    const std::size_t length = measure_string(format, kReadLimit, nul);
    copy_readable(text, format, length);
    return nul ? length - 1 : length;
}

void Traced::take(Take taken, va_list& walk) {
    switch (taken) {
    case Take::word: integer(va_arg(walk, std::uintptr_t)); return;
    case Take::two_words:
        if (kWord == 4) {
            const unsigned long long both = va_arg(walk, unsigned long long);
            integer(both & 0xffffffffULL);
            integer(both >> 32);
        } else {
            integer(va_arg(walk, std::uintptr_t));
            integer(va_arg(walk, std::uintptr_t));
        }
        return;
    case Take::long_double:
        if constexpr (!kLongDoubleIsDouble) {
            const long double value = va_arg(walk, long double);
            std::uint64_t halves[2] = {0, 0};
            std::memcpy(halves, &value, sizeof value < sizeof halves ? sizeof value : sizeof halves);
            add_item({Item::long_double, halves[0], halves[1]});
            return;
        }
        [[fallthrough]];
    case Take::floating: {
        const double value = va_arg(walk, double);
        std::uint64_t bits = 0;
        __builtin_memcpy(&bits, &value, sizeof bits);
        add_item({Item::floating, bits, 0});
        return;
    }
    case Take::string: {
        const auto address = va_arg(walk, std::uintptr_t);
        integer(address);
        string(address);
        return;
    }
    case Take::wide_string: {
        const auto address = va_arg(walk, std::uintptr_t);
        integer(address);
        wide_string(address);
        return;
    }
    }
}

std::size_t Traced::item_words() const {
    std::size_t words = 0;
    for (int index = 0; index < item_count_; ++index) {
        words += items_[index].tag == Item::long_double ? 2 : 1;
    }
    return words;
}

std::size_t Traced::spans_size() const {
    std::size_t size = 0;
    for (int index = 0; index < span_count_; ++index) {
        size += sizeof(SpanHead) + padded(spans_[index].head.length);
    }
    return size;
}

void Traced::write_spans(Out& out) const {
    for (int index = 0; index < span_count_; ++index) {
        const SpanSource& span = spans_[index];
        __builtin_memcpy(out.at, &span.head, sizeof span.head);
        out.at += sizeof span.head;
        copy_readable(out.at, span.head.address + span.head.offset, span.head.length, span.known);
        out.at += padded(span.head.length);
    }
}

void Traced::write_shape(Out& out, int descriptor) const {
    out.word(frames_.back);
    out.word(stream_);
    out.word(static_cast<std::uint64_t>(static_cast<std::int64_t>(descriptor)));
    for (int index = 0; index < frames_.count; ++index) {
        out.word(frames_.found[index]);
    }
    for (int index = 0; index < constant_count_; ++index) {
        out.word(constants_[index]);
    }
    std::uint8_t tags[kMaxItems];
    for (int index = 0; index < item_count_; ++index) {
        tags[index] = static_cast<std::uint8_t>(items_[index].tag);
    }
    out.bytes(tags, static_cast<std::size_t>(item_count_));
}

void Traced::write_item_words(Out& out) const {
    for (int index = 0; index < item_count_; ++index) {
        out.word(items_[index].low);
        if (items_[index].tag == Item::long_double) {
            out.word(items_[index].high);
        }
    }
}

std::uint32_t Traced::entry_counts() const {
    return static_cast<std::uint32_t>(frames_.count) | static_cast<std::uint32_t>(item_count_) << 8 |
           static_cast<std::uint32_t>(span_count_) << 16 | static_cast<std::uint32_t>(constant_count_) << 24;
}

bool Traced::write_shaped_entry(int descriptor) {
    EntryShapes* shapes = thread_shapes();
    const std::size_t size =
        kLogWord * (3 + static_cast<std::size_t>(frames_.count + constant_count_)) + padded(item_count_);
    if (span_count_ != 0 || shapes == nullptr || shapes->busy || size > kShapeBytes) {
        return false;
    }
    unsigned char bytes[kShapeBytes];
    std::memset(bytes, 0, size);  // the tags' padding too, which the shape is compared by
    Out out{reinterpret_cast<char*>(bytes)};
    write_shape(out, descriptor);
    const std::uint32_t counts = entry_counts();
    std::uint64_t hash =
        (std::uint64_t{counts} << 8 | static_cast<std::uint8_t>(function_)) * 0x9E3779B97F4A7C15ULL;
    for (std::size_t at = 0; at < size; at += kLogWord) {
        std::uint64_t word = 0;
        __builtin_memcpy(&word, bytes + at, sizeof word);
        hash = (hash ^ word) * 0x9E3779B97F4A7C15ULL;
    }
    shapes->busy = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const auto [slot, known] = shape_slot(shapes->shapes, hash, shapes->tick, [&](const EntryShape& held) {
        return held.hash == hash && held.size == size && held.counts == counts &&
               held.function == static_cast<std::uint8_t>(function_) &&
               std::memcmp(held.bytes, bytes, size) == 0;
    });
    EntryShape& shape = *slot;
    if (!known) {
        RecordHead* head =
            reserve(sizeof(RecordHead) + kLogWord + size, static_cast<std::uint8_t>(function_), counts);
        if (head == nullptr) {
            shape.number = 0;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            shapes->busy = false;
            return false;
        }
        shape.number = new_shape_number();
        shape.hash = hash;
        shape.size = static_cast<std::uint32_t>(size);
        shape.counts = counts;
        shape.function = static_cast<std::uint8_t>(function_);
        std::memcpy(shape.bytes, bytes, size);
        Out body{reinterpret_cast<char*>(head + 1)};
        body.word(shape.number);
        std::memcpy(body.at, bytes, size);
        finish(head, Kind::entry_shape);
    }
    const std::uint32_t number = shape.number;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    shapes->busy = false;
    RecordHead* head =
        reserve(sizeof(RecordHead) + kLogWord * item_words(), static_cast<std::uint8_t>(function_), number);
    if (head == nullptr) {
        return true;  // the log is full: the entry goes unrecorded, as any would
    }
    Out words{reinterpret_cast<char*>(head + 1)};
    write_item_words(words);
    finish(head, Kind::shaped_entry);
    mark(head);
    return true;
}

void Traced::write_entry(int descriptor) {
    if (write_shaped_entry(descriptor)) {
        return;
    }
    const std::size_t size =
        sizeof(RecordHead) +
        kLogWord * (3 + static_cast<std::size_t>(frames_.count + constant_count_) + item_words()) +
        padded(item_count_) + spans_size();
    RecordHead* head = reserve(size, static_cast<std::uint8_t>(function_), entry_counts());
    if (head == nullptr) {
        return;
    }
    Out out{reinterpret_cast<char*>(head + 1)};
    write_shape(out, descriptor);
    write_item_words(out);
    write_spans(out);
    finish(head, Kind::entry);
    mark(head);
}

RecordHead* Traced::write_shaped_return(std::uint64_t result, const FileState& after) {
    EntryShapes* shapes = thread_shapes();
    if (reads_ || shapes == nullptr || shapes->busy) {
        return nullptr;
    }
    const std::uint64_t words[kReturnShapeWords] = {
        (before_.readable ? 1U : 0U) | (after.readable ? 2U : 0U),
        count_,
        before_.write_base,
        after.write_base,
        static_cast<std::uint64_t>(static_cast<unsigned>(after.flags)),
        after.buffer_size,
        static_cast<std::uint64_t>(span_count_)};
    std::uint64_t hash = static_cast<std::uint8_t>(function_) * 0x9E3779B97F4A7C15ULL;
    for (const std::uint64_t word : words) {
        hash = (hash ^ word) * 0x9E3779B97F4A7C15ULL;
    }
    shapes->busy = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const auto [slot, known] = shape_slot(shapes->returns, hash, shapes->tick, [&](const ReturnShape& held) {
        return held.function == static_cast<std::uint8_t>(function_) &&
               std::memcmp(held.words, words, sizeof words) == 0;
    });
    ReturnShape& shape = *slot;
    if (!known) {
        RecordHead* head =
            reserve(sizeof(RecordHead) + kLogWord * (1 + kReturnShapeWords - 1),
                    static_cast<std::uint8_t>(function_), static_cast<std::uint32_t>(span_count_));
        if (head == nullptr) {
            shape.number = 0;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            shapes->busy = false;
            return nullptr;
        }
        shape.number = new_shape_number();
        shape.function = static_cast<std::uint8_t>(function_);
        std::memcpy(shape.words, words, sizeof words);
        Out body{reinterpret_cast<char*>(head + 1)};
        body.word(shape.number);
        for (std::size_t index = 0; index + 1 < kReturnShapeWords; ++index) {
            body.word(words[index]);
        }
        finish(head, Kind::return_shape);
    }
    const std::uint32_t number = shape.number;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    shapes->busy = false;
    RecordHead* head = reserve(sizeof(RecordHead) + kLogWord * 3 + spans_size(),
                               static_cast<std::uint8_t>(function_), number);
    if (head != nullptr) {
        Out out{reinterpret_cast<char*>(head + 1)};
        out.word(result);
        out.word(before_.write_pointer);
        out.word(after.write_pointer);
        write_spans(out);
        finish(head, Kind::shaped_return);
    }
    return head;
}

void Traced::write_return(std::uint64_t result, const FileState& after, bool reached_bound) {
    if (RecordHead* shaped = write_shaped_return(result, after); shaped != nullptr) {
        mark_returned(shaped, after, reached_bound);
        return;
    }
    const std::size_t size = sizeof(RecordHead) + kLogWord * (5 + (reads_ ? 8 : 4)) + spans_size();
    RecordHead* head =
        reserve(size, static_cast<std::uint8_t>(function_), static_cast<std::uint32_t>(span_count_));
    if (head == nullptr) {
        return;
    }
    Out out{reinterpret_cast<char*>(head + 1)};
    out.word(result);
    out.word((before_.readable ? 1U : 0U) | (after.readable ? 2U : 0U));
    out.word(count_);
    for (const FileState* state : {static_cast<const FileState*>(&before_), &after}) {
        if (reads_) {
            out.word(state->read_pointer);
            out.word(state->read_end);
            out.word(state->read_base);
            out.word(static_cast<std::uint64_t>(state->place));
        } else {
            out.word(state->write_base);
            out.word(state->write_pointer);
        }
    }
    out.word(static_cast<std::uint64_t>(static_cast<unsigned>(after.flags)));
    out.word(after.buffer_size);
    write_spans(out);
    finish(head, Kind::returned);
    mark_returned(head, after, reached_bound);
}

// Under qemu the return's mark places the writes made during the call: it is
// left out only where none can have been made; the bound's return is always
// marked, as the writes after the bound go unrecorded.
void Traced::mark_returned(RecordHead* head, const FileState& after, bool reached_bound) {
    if (reached_bound) {
        mark(head);
        write_bound();
    } else {
        mark_return(head, before_, after, given_);
    }
}

void Traced::write_bound() {
    RecordHead* bound = reserve(sizeof(RecordHead));
    if (bound != nullptr) {
        finish(bound, Kind::bound);
        mark(bound);  // the writes after it go unrecorded, as the tracer's do
    }
}

}  // namespace road_recorder
