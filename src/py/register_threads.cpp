/*
 * Gives Python access to the native thread count and to the pruning mode of top-k queries. The
 * mode belongs to Scorer as a whole, not to one scorer, and kPruningModes translates it both ways,
 * so Python handles only its name. The environment's value takes the same path as a call, so an
 * unknown name throws there too.
 */
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/scoring/scorer.h"
#include "core/threads/parallel.h"
#include "py/convert.h"
#include "py/register.h"

namespace quillrank::py {

namespace pyb = pybind11;

namespace {

// Internal: when top-k queries skip documents, "auto", "never" or "always"
// (see Scorer::Pruning), for tests that compare the paths.
constexpr std::pair<const char*, Scorer::Pruning> kPruningModes[] = {
    {"auto", Scorer::Pruning::automatic}, {"never", Scorer::Pruning::never}, {"always", Scorer::Pruning::always}};

void set_pruning(const std::string& mode) {
    for (const auto& [name, value] : kPruningModes)
        if (mode == name) return Scorer::set_pruning(value);
    throw std::invalid_argument("pruning must be \"auto\", \"never\" or \"always\", got " + mode);
}

std::string get_pruning() {
    for (const auto& [name, value] : kPruningModes)
        if (Scorer::pruning() == value) return name;
    // Reached only when the current mode has no row in kPruningModes, so a new mode needs a row
    // there.
    return std::string();
}

}  // namespace

void register_threads(pyb::module_& m) {
    m.def(
        "set_num_threads",
        [](Unsigned<uint64_t> n) {
            // The count is already a plain integer here, so no Python object is touched without
            // the GIL.
            pyb::gil_scoped_release unlocked;
            set_num_threads(static_cast<size_t>(n.value));
        },
        pyb::arg("n"), "Set the number of native threads a call may use");
    m.def("get_num_threads", [] { return num_threads(); }, "The number of native threads a call may use");
    m.def("_set_pruning", &set_pruning, pyb::arg("mode"));
    m.def("_get_pruning", &get_pruning);
    // QUILLRANK_PRUNING in the environment sets it from the start.
    if (const char* v = std::getenv("QUILLRANK_PRUNING")) set_pruning(v);
}

}  // namespace quillrank::py
