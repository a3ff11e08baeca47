// Paging beyond translate_linear and flush_tlb (cpu.h): the PAE
// page-directory-pointer entries and the partial TLB invalidations.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

// Reads and tests the four PDPTEs that CR3 value cr3 names; on success they
// become the cached ones. Each caller decides what a failure means.
bool check_pdptes(uint32_t cr3);
// flush_tlb, but global pages keep their entries.
void flush_tlb_non_global();
// Empties the entries that map laddr (all of a large page).
void invalidate_tlb_page(uint32_t laddr);
