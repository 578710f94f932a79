// The Next's real-time clock behind its I2C port: to come.
#pragma once

struct Ds1307 {};

template <class V>
void visit_fields(V&, Ds1307&) {}
