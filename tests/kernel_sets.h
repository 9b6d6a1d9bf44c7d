// How the tests ask for a kernel set by name (platform/kest_kernel_sets.h):
// every set of a group's registry becomes one instance of a parameterised
// test, and an instance whose set this CPU lacks is skipped with a message
// saying so, never run with another set in its place.
#ifndef KEST_TESTS_KERNEL_SETS_H
#define KEST_TESTS_KERNEL_SETS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kest_cpu.h"
#include "kest_kernel_sets.h"

namespace kernel_sets {

template <typename Table> std::vector<std::string> Names(const KestKernelRegistry<Table>& registry)
{
    std::vector<std::string> names;
    for (size_t n = 0; n < registry.count; ++n)
        names.push_back(registry.sets[n].name);
    return names;
}

// registry.count when no set has the name.
template <typename Table>
size_t IndexOf(const KestKernelRegistry<Table>& registry, const std::string& name)
{
    for (size_t n = 0; n < registry.count; ++n)
        if (name == registry.sets[n].name)
            return n;
    return registry.count;
}

// The named set's table on this CPU; false when the CPU lacks the set.
template <typename Table>
bool TableOf(const KestKernelRegistry<Table>& registry, const std::string& name, Table* table)
{
    *table = Table{};
    return KestKernelTableOf(registry, IndexOf(registry, name), KestCpuFeatures(), table);
}

// Instance names of the parameterised tests: the set's own name.
struct SetName {
    std::string operator()(const testing::TestParamInfo<std::string>& info) const
    {
        return info.param;
    }
};

} // namespace kernel_sets

// In a test body: fills table with the named set's, or skips the test.
#define KEST_TABLE_OR_SKIP(registry, name, table)                                                  \
    do {                                                                                           \
        if (!kernel_sets::TableOf(registry, name, table))                                          \
            GTEST_SKIP() << "this CPU lacks the " << (name)                                        \
                         << " kernel set: not tested here, and no other set stands in for it";     \
    } while (0)

// One instance of suite per set of the registry.
#define KEST_INSTANTIATE_FOR_SETS(suite, registry)                                                 \
    INSTANTIATE_TEST_SUITE_P(Sets, suite, testing::ValuesIn(kernel_sets::Names(registry)),         \
                             kernel_sets::SetName())

#endif
