#include "generators/GeneratorFrame.hpp"

#include <unistd.h>

#include <cmath>
#include <new>

namespace zelk {

namespace {

// Beside each structure: its owner in the result, the control block of its
// shared pointer, its Python object and its slot in the returned list.
constexpr size_t bytes_beside_each = 16 + 16 + 48 + 8;

double physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return INFINITY;
    return static_cast<double>(pages) * static_cast<double>(page_size);
}

}  // namespace

std::shared_ptr<Polygon> make_grid_polygon(Contour vertices, const Settings& settings) {
    return std::make_shared<Polygon>(std::move(vertices), std::vector<Contour>{}, settings.grid);
}

bool within_generator_range(double database_units) {
    return std::fabs(database_units) <= static_cast<double>(generator_max_coordinate);
}

void check_structure_room(double count, size_t bytes_each) {
    if (!(count >= 0) || count * static_cast<double>(bytes_each + bytes_beside_each) > physical_memory())
        throw std::bad_alloc();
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
