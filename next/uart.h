// The Next's two UARTs: to come.
#pragma once

struct UartSet {};

template <class V>
void visit_fields(V&, UartSet&) {}
