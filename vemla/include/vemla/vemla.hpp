// vemla: console input and output through one C library call per routine.
//
// A caller puts the value a routine works on into the operand slot (for
// read_str also the buffer's capacity into the count slot) and calls the
// routine with no arguments:
//
//     vemla::operand = 10;
//     vemla::print_int();        // printf("%d", 10)
//
// Every routine returns the result of its one C library call unchanged and
// leaves the operand slot holding what the caller put there. The count slot
// holds nothing a caller may rely on after any call.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>

namespace vemla {

namespace detail {

class operand_word;

// What the operand slot takes as a number: every integer type, characters
// included, and unscoped enumerations. Floating-point values and anything
// that is neither a number nor an object's address are refused.
template <class Value>
concept slot_enumeration =
    std::is_enum_v<Value> && std::is_convertible_v<Value, std::underlying_type_t<Value>>;
template <class Value>
concept slot_integer = std::integral<Value> || slot_enumeration<Value>;
template <class Value>
concept slot_floating = std::floating_point<std::remove_cvref_t<Value>>;
template <class Value>
concept slot_refused =
    !slot_integer<std::remove_cvref_t<Value>> && !slot_floating<Value> &&
    !std::is_convertible_v<Value, const void*> && !std::is_same_v<std::remove_cvref_t<Value>, operand_word>;

template <class Value>
inline constexpr bool rejected_by_slot = false;

// One machine word, as wide as an address. It takes an integer, a character or
// the address of an object, on every platform by one rule: an integer of any
// type is kept as its low 32 bits, the signed 32-bit integer print_int writes,
// so a std::size_t or a long is accepted alike where it is 32 and where it is
// 64 bits wide, and means the same number. Anything else is refused at
// compile time, with what to write instead.
class operand_word {
public:
    constexpr operand_word() noexcept = default;
    template <slot_integer Integer>
    constexpr operand_word(Integer value) noexcept
        : bits_(from_low_32_bits(static_cast<std::uint32_t>(value))) {}
    operand_word(const void* address) noexcept : bits_(reinterpret_cast<std::uintptr_t>(address)) {}

    template <slot_floating Other>
    operand_word(const Other&) noexcept {
        static_assert(
            rejected_by_slot<Other>,
            "the operand slot holds no floating-point value: it takes a 32-bit integer, a character or "
            "an address; write vemla::operand = static_cast<std::int32_t>(value)");
    }
    template <slot_refused Other>
    operand_word(const Other&) noexcept {
        static_assert(
            rejected_by_slot<Other>,
            "the operand slot takes a 32-bit integer, a character or the address of an object: write "
            "vemla::operand = static_cast<std::int32_t>(value) for a number, text.c_str() or &object "
            "for an address; a function or a volatile object has no address the slot takes");
    }

    // The low 32 bits as a signed integer: a word with all 32 bits set is -1.
    [[nodiscard]] constexpr std::int32_t integer() const noexcept {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits_));
    }
    // The word holds an integer or an address, one at a time; an address
    // comes back out of it as the integer it went in as.
    [[nodiscard]] const char* string() const noexcept {
        return reinterpret_cast<const char*>(bits_);  // NOLINT(performance-no-int-to-ptr)
    }
    [[nodiscard]] void* address() const noexcept {
        return reinterpret_cast<void*>(bits_);  // NOLINT(performance-no-int-to-ptr)
    }

    friend constexpr bool operator==(operand_word, operand_word) noexcept = default;

private:
    // Sign-extended, so that a word holds -1 alike from -1 and 0xFFFFFFFF.
    static constexpr std::uintptr_t from_low_32_bits(std::uint32_t bits) noexcept {
        return static_cast<std::uintptr_t>(static_cast<std::intptr_t>(static_cast<std::int32_t>(bits)));
    }

    std::uintptr_t bits_ = 0;
};

}  // namespace detail

// Both slots belong to the calling thread and are initialised before any code
// runs, so a routine reaches them without an initialisation check.
extern constinit thread_local detail::operand_word operand;
extern constinit thread_local std::int32_t count;

// Writes carriage return and line feed through print_str; the operand slot is
// borrowed and given back. Returns printf's result: 2 on success.
int print_newline() noexcept;

// Writes string, up to its NUL, through print_str; the operand slot is
// borrowed and given back. Returns printf's result.
int print_string(const char* string) noexcept;

// printf("%c", operand): one byte, the operand's low 8 bits.
int print_char() noexcept;

// printf("%d", operand): the operand's low 32 bits as a signed decimal.
int print_int() noexcept;

// printf("%s", operand): the NUL-terminated string at the operand's address.
int print_str() noexcept;

// scanf("%c", operand): the next character, white space included, into the
// byte at the operand's address. Returns 1, or -1 at end of input.
int read_char() noexcept;

// scanf("%d", operand): a decimal number after white space, into the signed
// 32-bit integer at the operand's address. Returns 1, 0 on a mismatch (the
// character stays in the input), or -1 at end of input.
int read_int() noexcept;

// fgets(operand, count, stdin): one line, at most count - 1 bytes and a NUL,
// into the buffer at the operand's address. Returns the buffer, or a null
// address at end of input or on a read error. count must be positive and no
// larger than the buffer.
char* read_str() noexcept;

}  // namespace vemla
