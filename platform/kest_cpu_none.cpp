// CPU features where the build has no kernel set but the C one (another
// architecture, or KEST_SCALAR_ONLY): none that any set could ask for.
#include "kest_cpu.h"

uint32_t KestCpuFeatures()
{
    return 0;
}
