// Placeholder until the block test lands.
#include "block_test.h"

int32_t RunBlockTest(const BlockTestInput&) { return 0; }
