// System management mode: an SMI saves the processor state into the
// 512-byte save area at SMBASE + 0xFE00 and starts the handler at
// SMBASE + 0x8000 in a real-mode-like state with 4 GB segments; RSM
// restores the state from the save area, whose SMBASE slot relocates the
// next entry.
#pragma once

#include <cstdint>

class qz_cpu_c;

// The save area: dword slot i lies at SMBASE + 0xFFFC - 4 i.
constexpr unsigned SMRAM_SAVE_DWORDS = 128;
constexpr uint32_t SMRAM_REVISION_ID = 0x20000;

// Whether the processor runs in SMM (physical memory's choice of SMRAM).
bool cpu_in_smm(const qz_cpu_c* cpu);
// Fills the table of the slot of each saved item (set-up).
void init_smram_map();
// Between instructions, on a pending SMI outside SMM.
void enter_smm();
// The save image of the processor state, and back: false (after reporting
// why) when the image holds an inconsistent state.
void build_smram_save(uint32_t* saved);
bool restore_smram_save(const uint32_t* saved);
