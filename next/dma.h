// The Next's DMA controller and its timed transfer: their registers arrive with the DMA itself; until then
// they hold nothing and save nothing.
#pragma once

struct Dma {};
struct DmaStream {
    bool active = false;
};

template <class V>
void visit_fields(V&, Dma&) {}
template <class V>
void visit_fields(V&, DmaStream&) {}
