#include "cpu/apic.h"

qz_local_apic_c::qz_local_apic_c(qz_cpu_c* c) : cpu(c) { logger.set_prefix("APIC0"); }
