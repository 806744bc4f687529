#include "formats.hpp"
#include "platform.hpp"

#include <cfloat>
#include <cstring>
#include <initializer_list>
#include <iterator>

namespace road_recorder {
namespace {

constexpr int kWordBytes = static_cast<int>(sizeof(void*));
// A long is narrower than a word on 64-bit Windows.
constexpr int kLongBytes = static_cast<int>(sizeof(long));

namespace letters {
#define CONVERSION_LETTERS(name, letters) inline constexpr char name[] = letters;
#include "conversions.def"
}  // namespace letters

// The modifiers of conversions.def, and w, an exact width's.
enum class Length : std::uint8_t {
#define LENGTH(name, text, bytes, long_double) name,
#include "conversions.def"
    w
};

struct LengthRow {
    const char* text;
    Length length;
    int bytes;  // 0 for a word's
    bool long_double;
};

constexpr LengthRow kLengths[] = {
#define LENGTH(name, text, bytes, long_double) {text, Length::name, bytes, (long_double) != 0},
#include "conversions.def"
};

// A modifier's row, by its place among them; none for w.
constexpr const LengthRow* row_of(Length length) {
    const auto index = static_cast<std::size_t>(length);
    return index < std::size(kLengths) ? &kLengths[index] : nullptr;
}

constexpr bool rows_in_order() {
    for (std::size_t index = 0; index < std::size(kLengths); ++index) {
        if (static_cast<std::size_t>(kLengths[index].length) != index) {
            return false;
        }
    }
    return true;
}
static_assert(rows_in_order());

struct Conversion {
    char kind = '?';  // '?' for one that is not known, which ends the list
    Length length = Length::none;
    int exact_bits = 0;  // of w8 to w64 and wf8 to wf64
    bool width_star = false;
    bool precision_star = false;
    int position = 0;
    int width_position = 0;
    int precision_position = 0;
    std::size_t end = 0;
};

bool is_digit(char letter) { return letter >= '0' && letter <= '9'; }

// "[1-9]\d*\$" at index: its number, index moved past it; 0 where there is none.
int read_position(const char* text, std::size_t length, std::size_t& index) {
    if (index >= length || text[index] < '1' || text[index] > '9') {
        return 0;
    }
    std::size_t at = index;
    long value = 0;
    while (at < length && is_digit(text[at])) {
        value = value < 100000 ? value * 10 + (text[at] - '0') : value;
        ++at;
    }
    if (at >= length || text[at] != '$') {
        return 0;
    }
    index = at + 1;
    return static_cast<int>(value);
}

bool starts(const char* text, std::size_t length, std::size_t index, const char* word) {
    const std::size_t size = std::strlen(word);
    return index + size <= length && std::memcmp(text + index, word, size) == 0;
}

// The length modifiers in the order the decoder's pattern tries them.
Length read_length(const char* text, std::size_t length, std::size_t& index, int& exact_bits) {
    for (const LengthRow& named : kLengths) {
        if (named.text[0] != 0 && starts(text, length, index, named.text)) {
            index += std::strlen(named.text);
            return named.length;
        }
    }
    for (const char* prefix : {"wf", "w"}) {
        std::size_t at = index + std::strlen(prefix);
        if (starts(text, length, index, prefix) && at < length && is_digit(text[at])) {
            int bits = 0;
            while (at < length && is_digit(text[at])) {
                bits = bits < 100000 ? bits * 10 + (text[at] - '0') : bits;
                ++at;
            }
            index = at;
            exact_bits = bits;
            return Length::w;
        }
    }
    return Length::none;
}

int integer_bytes(Length length, int exact_bits) {
    if (length == Length::w) {
        return exact_bits / 8;
    }
    if (length == Length::l) {
        return kLongBytes;
    }
    const LengthRow* row = row_of(length);
    return row == nullptr ? 4 : row->bytes != 0 ? row->bytes : kWordBytes;
}

bool is_floating(char kind) { return kind != 0 && std::strchr(letters::floating, kind) != nullptr; }

bool long_double_length(Length length) {
    const LengthRow* row = row_of(length);
    return row != nullptr && row->long_double;
}

Conversion read_printf_conversion(const char* text, std::size_t length, std::size_t percent) {
    Conversion found;
    std::size_t index = percent + 1;
    found.position = read_position(text, length, index);
    while (index < length && std::strchr(letters::printf_flags, text[index]) != nullptr && text[index] != 0) {
        ++index;
    }
    if (index < length && text[index] == '*') {
        found.width_star = true;
        ++index;
        found.width_position = read_position(text, length, index);
    } else {
        while (index < length && is_digit(text[index])) {
            ++index;
        }
    }
    if (index < length && text[index] == '.') {
        ++index;
        if (index < length && text[index] == '*') {
            found.precision_star = true;
            ++index;
            found.precision_position = read_position(text, length, index);
        } else {
            while (index < length && is_digit(text[index])) {
                ++index;
            }
        }
    }
    found.length = read_length(text, length, index, found.exact_bits);
    if (index < length && text[index] != 0 && std::strchr(letters::printf_kinds, text[index]) != nullptr) {
        found.kind = text[index];
        found.end = index + 1;
    }
    return found;
}

Take value_take(const Conversion& item) {
    if (is_floating(item.kind)) {
        return long_double_length(item.length) ? Take::long_double : Take::floating;
    }
    if (item.kind == 's' || item.kind == 'S') {
        return item.kind == 'S' || item.length == Length::l ? Take::wide_string : Take::string;
    }
    if (std::strchr("pncC", item.kind) != nullptr) {
        return Take::word;
    }
    const int bytes = integer_bytes(item.length, item.exact_bits);
    return 8 * (bytes > 4 ? bytes : 4) > 8 * kWordBytes ? Take::two_words : Take::word;
}

void add(PrintfPlan& plan, Take take) {
    if (plan.count >= kMaxTaken) {
        plan.too_many = true;
        return;
    }
    plan.taken[plan.count++] = take;
}

constexpr int kRoles = 3;  // width, precision, value

void plan_positional(const Conversion* items, int count, PrintfPlan& plan) {
    // For each position, the conversion and role that named it first.
    struct Named {
        int item = -1;
        int role = 0;
    };
    Named named[kMaxTaken + 1];
    int highest = 0;
    for (int index = 0; index < count; ++index) {
        const Conversion& item = items[index];
        if (item.kind == '?' || item.position == 0) {
            break;
        }
        const int positions[kRoles] = {item.width_position, item.precision_position, item.position};
        for (int role = 0; role < kRoles; ++role) {
            const int position = positions[role];
            if (position > kMaxTaken) {
                plan.too_many = true;
            } else if (position != 0 && named[position].item < 0) {
                named[position] = {index, role};
                highest = position > highest ? position : highest;
            }
        }
    }
    for (int position = 1; position <= highest; ++position) {
        if (named[position].item < 0) {
            return;  // a position no conversion names: what it and the rest are is not known
        }
        const Conversion& item = items[named[position].item];
        add(plan, named[position].role == kRoles - 1 ? value_take(item) : Take::word);
    }
}

}  // namespace

void plan_printf(const char* format, std::size_t length, PrintfPlan& plan) {
    plan.count = 0;
    plan.too_many = false;
    Conversion items[kMaxTaken];
    int count = 0;
    const char* percent = static_cast<const char*>(std::memchr(format, '%', length));
    while (percent != nullptr && count < kMaxTaken) {
        const std::size_t at = static_cast<std::size_t>(percent - format);
        const Conversion item = read_printf_conversion(format, length, at);
        if (item.kind != '%' && item.kind != 'm') {
            items[count++] = item;
        }
        if (item.kind == '?') {
            break;
        }
        percent = static_cast<const char*>(std::memchr(format + item.end, '%', length - item.end));
    }
    if (count == kMaxTaken) {
        plan.too_many = true;
    }
    if (kPrintfTakesPositions && count > 0 && items[0].position != 0) {
        plan_positional(items, count, plan);
        return;
    }
    for (int index = 0; index < count; ++index) {
        const Conversion& item = items[index];
        const bool names_position =
            item.position != 0 || item.width_position != 0 || item.precision_position != 0;
        if (item.kind == '?' || (!kPrintfTakesPositions && names_position)) {
            return;
        }
        if (item.width_star) {
            add(plan, Take::word);
        }
        if (item.precision_star) {
            add(plan, Take::word);
        }
        add(plan, value_take(item));
    }
}

namespace {

struct Scanned {
    bool matched = false;
    std::size_t end = 0;
    char kind = 0;
    Length length = Length::none;
    int exact_bits = 0;
    std::uint32_t width = 0;
    int position = 0;
    bool suppressed = false;
    bool allocates = false;
};

// The end of a "[...]" set starting at index, or 0 where it does not close.
std::size_t set_end(const char* text, std::size_t length, std::size_t index) {
    std::size_t at = index + 1;
    if (at < length && text[at] == '^') {
        ++at;
    }
    if (at < length && text[at] == ']') {
        const void* close = std::memchr(text + at + 1, ']', length - at - 1);
        // A "]" first is one of the set, unless no other closes it.
        return close != nullptr ? static_cast<std::size_t>(static_cast<const char*>(close) - text) + 1
                                : at + 1;
    }
    const void* close = at < length ? std::memchr(text + at, ']', length - at) : nullptr;
    return close != nullptr ? static_cast<std::size_t>(static_cast<const char*>(close) - text) + 1 : 0;
}

Scanned read_scanf_conversion(const char* text, std::size_t length, std::size_t percent) {
    Scanned found;
    std::size_t index = percent + 1;
    found.position = read_position(text, length, index);
    if (index < length && text[index] == '*') {
        found.suppressed = true;
        ++index;
    }
    if (index < length && text[index] == '\'') {
        ++index;
    }
    while (index < length && is_digit(text[index])) {
        found.width = found.width < 100000 ? found.width * 10 + static_cast<std::uint32_t>(text[index] - '0')
                                           : found.width;
        ++index;
    }
    if (index < length && text[index] == 'm') {
        found.allocates = true;
        ++index;
    }
    found.length = read_length(text, length, index, found.exact_bits);
    if (index >= length || text[index] == 0) {
        return found;
    }
    if (text[index] == '[') {
        found.end = set_end(text, length, index);
        found.kind = '[';
        found.matched = found.end != 0;
    } else if (std::strchr(letters::scanf_kinds, text[index]) != nullptr) {
        found.kind = text[index];
        found.end = index + 1;
        found.matched = true;
    }
    return found;
}

std::uint32_t long_double_stored() {
    if (LDBL_MANT_DIG == 64) {
        return 10;  // the x87's number, not its slot's padding
    }
    return LDBL_MANT_DIG == 53 ? 8 : 16;
}

std::uint32_t stored_width(const Scanned& item, bool wide) {
    if (item.allocates || item.kind == 's' || item.kind == 'S' || item.kind == '[') {
        return 0;
    }
    if (item.kind == 'c' || item.kind == 'C') {
        return (item.width != 0 ? item.width : 1) * (wide ? sizeof(wchar_t) : 1);
    }
    if (is_floating(item.kind)) {
        if (long_double_length(item.length)) {
            return long_double_stored();
        }
        return item.length == Length::l ? 8 : 4;
    }
    if (item.kind == 'p') {
        return kWordBytes;
    }
    return static_cast<std::uint32_t>(integer_bytes(item.length, item.exact_bits));
}

}  // namespace

void plan_scanf(const char* format, std::size_t length, ScanfPlan& plan) {
    plan.count = 0;
    plan.pointers = 0;
    Scanned storing[kMaxScanned];
    int count = 0;
    std::size_t from = 0;
    while (from < length && count < kMaxScanned) {
        const void* percent = std::memchr(format + from, '%', length - from);
        if (percent == nullptr) {
            break;
        }
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(percent) - format);
        const Scanned item = read_scanf_conversion(format, length, at);
        if (!item.matched) {
            from = at + 1;
            continue;
        }
        if (item.kind != '%' && !item.suppressed) {
            storing[count++] = item;
        }
        from = item.end;
    }
    const bool positional = count > 0 && storing[0].position != 0;
    bool seen[kMaxScanned * 4 + 1] = {};
    for (int index = 0; index < count; ++index) {
        const Scanned& item = storing[index];
        if (positional && item.position == 0) {
            continue;  // among positions, one without is not passed where the decoder can tell
        }
        if (positional && item.position <= kMaxScanned * 4) {
            seen[item.position] = true;
        }
        const bool wide =
            item.kind == 'C' || item.kind == 'S' ||
            ((item.kind == 'c' || item.kind == 's' || item.kind == '[') && item.length == Length::l);
        ScanfItem& kept = plan.stored[plan.count++];
        kept = ScanfItem{stored_width(item, wide),
                         static_cast<std::uint16_t>(item.position),
                         item.kind,
                         wide,
                         item.allocates,
                         item.kind == 'n',
                         0};
    }
    if (!positional) {
        for (int index = 0; index < plan.count; ++index) {
            plan.stored[index].destination = static_cast<std::uint8_t>(index);
        }
        plan.pointers = plan.count;
        return;
    }
    // Each position is passed once, in the order of the positions.
    std::uint8_t order[kMaxScanned * 4 + 1] = {};
    for (int position = 1; position <= kMaxScanned * 4; ++position) {
        if (seen[position]) {
            order[position] = static_cast<std::uint8_t>(plan.pointers++);
        }
    }
    for (int index = 0; index < plan.count; ++index) {
        const int position = plan.stored[index].position;
        plan.stored[index].destination = position <= kMaxScanned * 4 ? order[position] : 0;
    }
}

}  // namespace road_recorder
