// Stand-in for the processor until it exists: time passes as for a halted
// processor.
#pragma once

#include "framework/logging.h"

class qz_cpu_c : public logfunctions {
 public:
  qz_cpu_c();
  void run_cpu();
  void reset(unsigned type);

  // In system management mode; the SMRAM rules of physical memory read it.
  bool in_smm = false;
};

extern qz_cpu_c the_cpu;
