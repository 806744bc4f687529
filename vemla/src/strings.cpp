#include "internal.hpp"

namespace vemla::detail {

const char cNewLine[3] = {'\r', '\n', '\0'};
const char sFormatLetter[3] = {'%', 'c', '\0'};
const char sFormatNumber[3] = {'%', 'd', '\0'};
const char sFormatString[3] = {'%', 's', '\0'};

}  // namespace vemla::detail
