// The DMA's way onto the Next's bus: the CPU's memory and port paths, with their effects, at each byte's time.
// Owns nothing; the machine hands its paths to the DMA when it is built.
#pragma once

#include "next/next_dma.h"

class NextHardware;

NextDmaPaths next_dma_paths(NextHardware& hw);
