#include <vemla/vemla.hpp>

namespace vemla {

constinit thread_local detail::operand_word operand;
constinit thread_local std::int32_t count = 0;

}  // namespace vemla
