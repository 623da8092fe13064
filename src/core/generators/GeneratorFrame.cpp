#include "generators/GeneratorFrame.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

namespace zelk {

namespace {

// Beside each structure: its owner in the result, the control block of its
// shared pointer, its Python object and its slot in the returned list.
constexpr size_t bytes_beside_each = 16 + 16 + 48 + 8;

// Below this a count is not worth a look at the system's memory.
constexpr double small_request = 64.0 * 1024 * 1024;

// The first number in a file; false when there is none.
bool read_number(const char* path, const char* format, unsigned long long& out) {
    std::FILE* file = std::fopen(path, "r");
    if (!file) return false;
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file)) found = std::sscanf(line, format, &out) == 1;
    std::fclose(file);
    return found;
}

// The memory a process can still take without swapping (the kernel's own
// estimate, or else the physical memory), less where the process's control
// group allows less; infinite when nothing is known.
double available_memory() {
    double available = INFINITY;
    unsigned long long kib = 0;
    if (read_number("/proc/meminfo", "MemAvailable: %llu kB", kib)) {
        available = static_cast<double>(kib) * 1024.0;
    } else {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page_size = ::sysconf(_SC_PAGESIZE);
        if (pages > 0 && page_size > 0) available = static_cast<double>(pages) * static_cast<double>(page_size);
    }
    unsigned long long limit = 0, used = 0;
    if (read_number("/sys/fs/cgroup/memory.max", "%llu", limit) &&
        read_number("/sys/fs/cgroup/memory.current", "%llu", used))
        available = std::min(available, limit > used ? static_cast<double>(limit - used) : 0.0);
    return available;
}

}  // namespace

std::shared_ptr<Polygon> make_grid_polygon(Contour vertices, const Settings& settings) {
    return std::make_shared<Polygon>(std::move(vertices), std::vector<Contour>{}, settings.grid);
}

bool within_generator_range(double database_units) {
    return std::fabs(database_units) <= static_cast<double>(generator_max_coordinate);
}

void check_structure_room(double count, size_t bytes_each) {
    if (!(count >= 0)) throw std::bad_alloc();
    const double bytes = count * static_cast<double>(bytes_each + bytes_beside_each);
    if (bytes > small_request && bytes > available_memory()) throw std::bad_alloc();
}

void reserve_structures(std::vector<std::shared_ptr<Structure>>& structures, double count, size_t bytes_each) {
    check_structure_room(count, bytes_each);
    structures.reserve(structures.size() + static_cast<size_t>(count));
}

double fill_factor_at(Expression& fill_factor, double u) {
    fill_factor.evaluate(u);
    const double* value = fill_factor.value_at(-1);
    return value ? *value : 0.0;
}

}  // namespace zelk
