// Port I/O of the processor: the I/O permission test of IN, OUT, INS and
// OUTS.
#pragma once

#include <cstdint>

// True when the current privilege may access len bytes at port: always in
// real mode and, outside virtual-8086 mode, up to IOPL; otherwise when the
// task-state segment's I/O permission bitmap clears all their bits.
bool allow_io(uint16_t port, unsigned len);
