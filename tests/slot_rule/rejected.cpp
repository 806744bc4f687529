// Each REJECT block on its own must fail to compile, and the compiler's
// message must say what to write instead. The test defines one REJECT_n at a
// time.
#include <cstdint>
#include <string>

#include <vemla/vemla.hpp>

enum class scoped { one = 1 };
void some_function();
volatile std::int32_t volatile_number;
struct holder {
    int member;
};

void reject() {
#if defined(REJECT_DOUBLE)
    vemla::operand = 2.5;
#elif defined(REJECT_FLOAT)
    vemla::operand = 2.5F;
#elif defined(REJECT_SCOPED_ENUM)
    vemla::operand = scoped::one;
#elif defined(REJECT_STRING_OBJECT)
    const std::string text = "text";
    vemla::operand = text;
#elif defined(REJECT_FUNCTION)
    vemla::operand = &some_function;
#elif defined(REJECT_VOLATILE_ADDRESS)
    vemla::operand = &volatile_number;
#elif defined(REJECT_MEMBER_POINTER)
    vemla::operand = &holder::member;
#endif
}
