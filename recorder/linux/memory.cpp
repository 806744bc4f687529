#include "../core/memory.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace road_recorder {
namespace {

constexpr std::uintptr_t kPage = 4096;

struct Region {
    std::uintptr_t start;
    std::uintptr_t end;
    bool constant;
    bool code;
};

struct Object {
    std::uintptr_t start;
    std::uintptr_t end;
    std::uintptr_t bias;
    const char* path;
};

constexpr int kMaxRegions = 512;
constexpr int kMaxObjects = 128;

constinit Region regions[kMaxRegions] = {};
constinit int region_count = 0;
constinit Object objects[kMaxObjects] = {};
constinit int objects_known = 0;
constinit std::uintptr_t main_stack_top = 0;
constinit std::uintptr_t heap_start = 0;
[[gnu::tls_model("initial-exec")]] constinit thread_local int last_region = -1;
// Where the stack of the thread reading ends, above its frames; 0 where not known.
[[gnu::tls_model("initial-exec")]] constinit thread_local std::uintptr_t thread_stack_top = 0;
// The kernel cannot copy a process's memory to itself under qemu-user: there
// mincore says which pages are mapped.
constinit bool copies_through_kernel = true;

std::uintptr_t page_down(std::uintptr_t address) { return address & ~(kPage - 1); }
std::uintptr_t page_up(std::uintptr_t address) { return (address + kPage - 1) & ~(kPage - 1); }

int add_object(dl_phdr_info* info, std::size_t, void*) {
    if (objects_known >= kMaxObjects) {
        return 1;
    }
    std::uintptr_t low = ~std::uintptr_t{0};
    std::uintptr_t high = 0;
    for (int index = 0; index < info->dlpi_phnum; ++index) {
        const auto& header = info->dlpi_phdr[index];
        if (header.p_type != PT_LOAD) {
            continue;
        }
        const std::uintptr_t start = page_down(info->dlpi_addr + header.p_vaddr);
        const std::uintptr_t end = page_up(info->dlpi_addr + header.p_vaddr + header.p_memsz);
        low = start < low ? start : low;
        high = end > high ? end : high;
        if ((header.p_flags & PF_R) != 0 && region_count < kMaxRegions) {
            regions[region_count++] = {start, end, (header.p_flags & PF_W) == 0,
                                       (header.p_flags & PF_X) != 0};
        }
    }
    objects[objects_known++] = {low, high, info->dlpi_addr,
                                info->dlpi_name != nullptr ? info->dlpi_name : ""};
    return 0;
}

// The end of the "[stack]" line of /proc/self/maps: the main thread's stack top.
std::uintptr_t stack_top() {
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        return 0;
    }
    char text[16384];
    std::uintptr_t found = 0;
    std::size_t held = 0;
    for (;;) {
        const ssize_t got = read(maps, text + held, sizeof text - 1 - held);
        if (got <= 0) {
            break;
        }
        held += static_cast<std::size_t>(got);
        text[held] = 0;
        char* line = text;
        char* newline = nullptr;
        while ((newline = std::strchr(line, '\n')) != nullptr) {
            *newline = 0;
            if (std::strstr(line, "[stack]") != nullptr) {
                const char* dash = std::strchr(line, '-');
                for (const char* digit = dash != nullptr ? dash + 1 : line; *digit != ' ' && *digit != 0;
                     ++digit) {
                    const char letter = *digit;
                    found = found * 16 +
                            static_cast<std::uintptr_t>(letter <= '9' ? letter - '0' : letter - 'a' + 10);
                }
            }
            line = newline + 1;
        }
        held = static_cast<std::size_t>(text + held - line);
        std::memmove(text, line, held);
    }
    close(maps);
    return found;
}

// The region holding address, or nullptr: the one this thread found last,
// else by halving the sorted table.
const Region* region_of(std::uintptr_t address) {
    if (last_region >= 0 && regions[last_region].start <= address && address < regions[last_region].end) {
        return &regions[last_region];
    }
    int low = 0;
    int high = region_count;
    while (low < high) {
        const int middle = (low + high) / 2;
        if (regions[middle].end <= address) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low < region_count && regions[low].start <= address) {
        last_region = low;
        return &regions[low];
    }
    return nullptr;
}

bool readable_known(std::uintptr_t address, std::uintptr_t& end, Known known) {
    if (known.start <= address && address < known.end) {
        end = known.end;
        return true;
    }
    if (const Region* region = region_of(address)) {
        end = region->end;
        return true;
    }
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here <= address && address < thread_stack_top) {
        end = thread_stack_top;
        return true;
    }
    const auto brk_end = reinterpret_cast<std::uintptr_t>(sbrk(0));
    if (heap_start != 0 && heap_start <= address && address < brk_end) {
        end = brk_end;
        return true;
    }
    return false;
}

// Up to a page boundary from address, through the kernel: the bytes copied.
std::size_t copy_within_page(void* out, std::uintptr_t address, std::size_t length) {
    if (address < kPage) {
        return 0;
    }
    const std::size_t size =
        length < page_up(address + 1) - address ? length : page_up(address + 1) - address;
    if (copies_through_kernel) {
        iovec local{out, size};
        iovec remote{reinterpret_cast<void*>(address), size};  // NOLINT(performance-no-int-to-ptr)
        const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (got >= 0 || errno != ENOSYS) {
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        }
        copies_through_kernel = false;
    }
    unsigned char resident = 0;
    if (mincore(reinterpret_cast<void*>(page_down(address)), kPage, &resident) != 0) {  // NOLINT
        return 0;
    }
    std::memcpy(out, reinterpret_cast<const void*>(address), size);  // NOLINT(performance-no-int-to-ptr)
    return size;
}

// A run of readable bytes at address, at most length: directly where it lies
// in known memory, else up to a page's worth copied into scratch. Its
// length, 0 where address cannot be read.
std::size_t readable_run(std::uintptr_t address, std::size_t length, const char*& run, char* scratch,
                         Known known) {
    std::uintptr_t end = 0;
    if (readable_known(address, end, known)) {
        run = reinterpret_cast<const char*>(address);  // NOLINT(performance-no-int-to-ptr)
        return end - address < length ? end - address : length;
    }
    run = scratch;
    return copy_within_page(scratch, address, length);
}

}  // namespace

void learn_mappings() {
    const int saved = errno;
    region_count = 0;
    objects_known = 0;
    dl_iterate_phdr(add_object, nullptr);
    // Sorted by start, for halving; the objects' segments do not overlap.
    for (int index = 1; index < region_count; ++index) {
        const Region moved = regions[index];
        int at = index;
        for (; at > 0 && regions[at - 1].start > moved.start; --at) {
            regions[at] = regions[at - 1];
        }
        regions[at] = moved;
    }
    main_stack_top = stack_top();
    heap_start = reinterpret_cast<std::uintptr_t>(sbrk(0));
    thread_stack_top = main_stack_top;
    errno = saved;
}

bool is_constant(std::uintptr_t address) {
    const Region* region = region_of(address);
    return region != nullptr && region->constant;
}

void set_stack_top(std::uintptr_t top) { thread_stack_top = top; }

const void* directly_readable(std::uintptr_t address, std::size_t length) {
    std::uintptr_t end = 0;
    if (readable_known(address, end, {}) && length <= end - address) {
        return reinterpret_cast<const void*>(address);  // NOLINT(performance-no-int-to-ptr)
    }
    return nullptr;
}

std::size_t measure_readable(std::uintptr_t address, std::size_t length, Known known) {
    const int saved = errno;
    std::size_t done = 0;
    char scratch[kPage];
    while (done < length) {
        const char* run = nullptr;
        const std::size_t got = readable_run(address + done, length - done, run, scratch, known);
        if (got == 0) {
            break;
        }
        done += got;
    }
    errno = saved;
    return done;
}

void copy_readable(void* out, std::uintptr_t address, std::size_t length, Known known) {
    const int saved = errno;
    std::size_t done = 0;
    while (done < length) {
        const char* run = nullptr;
        const std::size_t got =
            readable_run(address + done, length - done, run, static_cast<char*>(out) + done, known);
        if (got == 0) {
            // Unmapped since it was measured: what is missing stays zero.
            std::memset(static_cast<char*>(out) + done, 0, length - done);
            break;
        }
        if (run != static_cast<char*>(out) + done) {
            std::memcpy(static_cast<char*>(out) + done, run, got);
        }
        done += got;
    }
    errno = saved;
}

std::size_t measure_string(std::uintptr_t address, std::size_t limit, bool& nul) {
    const int saved = errno;
    nul = false;
    std::size_t done = 0;
    char scratch[kPage];
    while (done < limit) {
        const char* run = nullptr;
        const std::size_t got = readable_run(address + done, limit - done, run, scratch, {});
        if (got == 0) {
            break;
        }
        const void* end = std::memchr(run, 0, got);
        if (end != nullptr) {
            done += static_cast<std::size_t>(static_cast<const char*>(end) - run) + 1;
            nul = true;
            break;
        }
        done += got;
    }
    errno = saved;
    return done;
}

std::size_t measure_wide_string(std::uintptr_t address, std::size_t unit, std::size_t limit, bool& nul) {
    const int saved = errno;
    nul = false;
    std::size_t done = 0;
    char scratch[kPage];
    std::size_t zeros = 0;  // the zero bytes that end what was read, in the unit being read
    while (done < limit) {
        const char* run = nullptr;
        const std::size_t got = readable_run(address + done, limit - done, run, scratch, {});
        if (got == 0) {
            break;
        }
        for (std::size_t at = 0; at < got; ++at) {
            zeros = run[at] == 0 ? zeros + 1 : 0;
            if ((done + at + 1) % unit == 0 && zeros >= unit) {
                nul = true;
                errno = saved;
                return done + at + 1;
            }
            if ((done + at + 1) % unit == 0) {
                zeros = 0;
            }
        }
        done += got;
    }
    errno = saved;
    return done;
}

int object_count() { return objects_known; }

void object_at(int index, std::uintptr_t& start, std::uintptr_t& end, std::uintptr_t& bias,
               const char*& path) {
    start = objects[index].start;
    end = objects[index].end;
    bias = objects[index].bias;
    path = objects[index].path;
}

bool code_of(std::uintptr_t address, std::uintptr_t& start, std::uintptr_t& end) {
    for (int index = 0; index < objects_known; ++index) {
        if (objects[index].start > address || address >= objects[index].end) {
            continue;
        }
        for (int region = 0; region < region_count; ++region) {
            if (regions[region].code && objects[index].start <= regions[region].start &&
                regions[region].end <= objects[index].end) {
                start = regions[region].start;
                end = regions[region].end;
                return true;
            }
        }
    }
    return false;
}

}  // namespace road_recorder
