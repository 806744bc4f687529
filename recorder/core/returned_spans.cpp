// The bytes a call's return keeps of memory: those stdio_calls' produced()
// reads of a write's buffer, and what a read stored.
#include "traced.hpp"

namespace road_recorder {

void Traced::produced_span(const FileState& after, std::uint64_t written) {
    if (!after.readable) {
        return;
    }
    const Known buffer{after.buffer_start, after.buffer_end};
    const FileState& before = before_;
    if (!system_writes_trapped()) {
        untrapped_span(after, buffer);
        return;
    }
    if (written == 0 && before.readable && before.write_base == after.write_base && before.write_base != 0 &&
        after.write_pointer >= before.write_pointer) {
        const std::size_t total = after.write_pointer - before.write_pointer;
        const std::size_t kept = total < kReadLimit ? total : kReadLimit;
        const std::size_t readable = measure_readable(before.write_pointer, kept, buffer);
        add_span(before.write_pointer, readable < kept ? readable : total, 0, readable,
                 readable < kept ? SpanEnd::short_read : SpanEnd::window, buffer);
        return;
    }
    const std::uint64_t waiting =
        before.readable && before.write_base != 0 && before.write_pointer >= before.write_base
            ? before.write_pointer - before.write_base
            : 0;
    const std::uint64_t held = after.write_pointer - after.write_base;
    if (after.write_base == 0 || after.write_pointer < after.write_base || held > (std::uint64_t{1} << 24)) {
        return;
    }
    // produced is (written + held)[waiting:][:limit]: the held bytes in that window.
    const std::uint64_t from = waiting > written ? waiting - written : 0;
    const std::uint64_t shown_written = written > waiting ? written - waiting : 0;
    const std::uint64_t room = shown_written >= kReadLimit ? 0 : kReadLimit - shown_written;
    const std::uint64_t available = held > from ? held - from : 0;
    const std::size_t length = available < room ? available : room;
    const std::size_t readable = measure_readable(after.write_base + from, length, buffer);
    add_span(after.write_base, readable < length ? from + readable : held, from, readable,
             readable < length ? SpanEnd::short_read : SpanEnd::window, buffer);
}

void Traced::untrapped_span(const FileState& after, Known buffer) {
    const std::uint64_t held = after.write_pointer - after.write_base;
    if (after.write_base == 0 || after.write_pointer < after.write_base || held > (std::uint64_t{1} << 24)) {
        return;
    }
    // The runner learns the call's writes from qemu's log: it may take the
    // held bytes from the buffer's start, after a flush, or from where the
    // bytes waiting before the call ended, where nothing was flushed.
    const FileState& before = before_;
    const std::uint64_t waiting = before.readable && before.write_base == after.write_base &&
                                          before.write_pointer >= before.write_base &&
                                          before.write_pointer <= after.write_pointer
                                      ? before.write_pointer - before.write_base
                                      : 0;
    const std::uint64_t wanted = waiting + kReadLimit;
    const std::size_t length = held < wanted ? held : wanted;
    const std::size_t readable = measure_readable(after.write_base, length, buffer);
    add_span(after.write_base, readable < length ? readable : held, 0, readable,
             readable < length ? SpanEnd::short_read : SpanEnd::window, buffer);
}

void Traced::bytes_span(std::uintptr_t address, std::size_t length) {
    const std::size_t readable = measure_readable(address, length);
    add_span(address, readable, 0, readable, readable < length ? SpanEnd::short_read : SpanEnd::whole);
}

void Traced::string_and_bytes(std::uintptr_t address, std::size_t length, std::size_t limit) {
    bool nul = false;
    const std::size_t string = measure_string(address, kReadLimit, nul);
    const bool short_string = !nul && string < kReadLimit;
    const std::size_t wanted = length > string ? length : string;
    const std::size_t readable = short_string ? string : measure_readable(address, wanted);
    std::size_t total = readable;
    if (!nul && string == kReadLimit) {
        bool ended = false;
        const std::size_t whole = measure_string(address, limit, ended);
        total = ended && whole > total ? whole : total;
    }
    add_span(address, total, 0, readable, readable < wanted ? SpanEnd::short_read : SpanEnd::whole);
}

void Traced::stored_spans(std::uint64_t result, const FileState& after) {
    if (scanning_) {
        scanf_spans(static_cast<std::int64_t>(static_cast<int>(result)));
        return;
    }
    if (function_ != Function::fgets || result == 0) {
        return;
    }
    // What the read took from its buffer, as stdio_calls' consumed() reckons it.
    std::size_t wanted = 0;
    if (before_.readable && after.readable) {
        const std::uint64_t consumed =
            after.read_base == before_.read_base && after.read_end == before_.read_end &&
                    after.read_pointer >= before_.read_pointer
                ? after.read_pointer - before_.read_pointer
                : (before_.read_end - before_.read_pointer) + (after.read_pointer - after.read_base);
        const auto count = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<int>(count_)));
        if (static_cast<std::int64_t>(consumed) < static_cast<std::int64_t>(count)) {
            wanted = static_cast<std::size_t>(consumed) + 1;
        }
    }
    // fgets stores no more than its count, its NUL among them.
    const auto signed_count = static_cast<std::int64_t>(static_cast<int>(count_));
    string_and_bytes(static_cast<std::uintptr_t>(result), wanted,
                     signed_count > 0 ? static_cast<std::size_t>(signed_count) : 0);
}

void Traced::scanf_spans(std::int64_t result) {
    if (result <= 0) {
        return;
    }
    std::int64_t assigned = 0;
    for (int index = 0; index < scanf_.count; ++index) {
        const ScanfItem& item = scanf_.stored[index];
        if (!item.counts) {
            if (assigned == result) {
                break;
            }
            ++assigned;
        }
        std::uintptr_t address = pointers_[item.destination];
        if (item.allocates) {
            bytes_span(address, kWord);
            std::uintptr_t allocated = 0;
            if (measure_readable(address, kWord) == kWord) {
                copy_readable(&allocated, address, kWord);
            }
            address = allocated;
        }
        if (item.width != 0) {
            bytes_span(address, item.width);
        } else if (item.wide) {
            wide_string(address);
        } else {
            string(address);
        }
    }
}

}  // namespace road_recorder
