// Enumerations saved as a u32 index declare their number of variants by specialising this next to the enum,
// so that device headers need not include the savestate codec.
#pragma once

#include <cstdint>

template <class E>
struct EnumVariants;
