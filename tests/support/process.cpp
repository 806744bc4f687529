#include "process.hpp"

#ifdef _WIN32
#include "process_windows.inc"
#else
#include "process_posix.inc"
#endif
