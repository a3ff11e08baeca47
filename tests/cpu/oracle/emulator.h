// The emulator's side of the instruction oracle: a case runs on the_cpu of
// a test machine at CPL 3 in protected mode, with descriptor tables that
// copy the host's segments (32-bit and 16-bit code, limits, expand-down,
// 16-bit stacks), and its outcome is recorded in the host's terms. The
// host's data window and code page are mapped into guest RAM through the
// segment bases, so that the same offsets reach the same bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "case.h"
#include "exceptions.h"
#include "host.h"

namespace oracle {

// Guest physical addresses of the windows, as close as on the host.
constexpr uint32_t GUEST_DATA = 0x200000;
constexpr uint32_t GUEST_CODE = GUEST_DATA - 0x1000;

// Port string instructions run against a test port in the emulator, and
// against MOVS on the host: INS stands for a MOVS whose source is window
// bytes that the port hands out in turn; OUTS for a MOVS whose destination
// is where the port stores what it receives.
constexpr uint16_t TEST_PORT = 0x0500;
struct port_proxy {
  enum kind_t : uint8_t { NONE, INPUT, OUTPUT } kind = NONE;
  uint32_t offset = 0;  // the window offset of the first item
  uint32_t bulk = 0;    // words the port moves per call when offered a block; 0 none
};

// Set up on the current test machine: the vector table, the window and the
// test port. hello gives the host's selectors.
void emulator_setup(const wire_hello& hello);

// The x87 and SSE state of cases that carry it (FX_IN and FX_OUT of
// case.h), for a test program whose helper loads and stores that state:
// load sets the processor's state from the case's image before the
// instruction, store writes the image the instruction left.
struct fx_state_io {
  void (*load)(const uint8_t* image) = nullptr;
  void (*store)(uint8_t* image) = nullptr;
};
void set_fx_state_io(const fx_state_io& io);

outcome run_emulator(const wire_case& c, const std::vector<patch>& patches, const port_proxy& port,
                     exclusions* x);

}  // namespace oracle
