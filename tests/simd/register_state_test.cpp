// The XMM register file across resets and in the saved machine state: a
// hardware reset clears it and sets MXCSR and its mask by SSE level, INIT
// keeps what the guest wrote, and the saved state carries MXCSR and every
// XMM half only when SSE is offered.
#include <gtest/gtest.h>

#include "cpu/cpu.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "instr_fixture.h"
#include "support/test_env.h"

namespace {

class simd_register_state : public instr_fixture {
 protected:
  static void offer(int sse_level) {
    set_option("cpuid.sse", sse_level);
    set_option("cpuid.aes", false);
    the_cpu.init_isa_extensions();
  }
  static void scribble() {
    for (unsigned n = 0; n < 8; n++) the_cpu.sse_state.xmm[n].q[0] = the_cpu.sse_state.xmm[n].q[1] = ~0ull - n;
    the_cpu.sse_state.mxcsr = 0x7F3F;
  }
};

TEST_F(simd_register_state, resets_set_the_register_file_by_level) {
  for (int level : {1, 2, 6}) {
    offer(level);
    scribble();
    the_cpu.reset(RESET_SOFTWARE);
    EXPECT_EQ(the_cpu.sse_state.mxcsr, 0x7F3Fu) << "INIT at level " << level;
    EXPECT_EQ(the_cpu.sse_state.xmm[7].q[1], ~0ull - 7);
    the_cpu.reset(RESET_HARDWARE);
    EXPECT_EQ(the_cpu.sse_state.mxcsr, 0x1F80u) << "level " << level;
    EXPECT_EQ(the_cpu.sse_state.mxcsr_mask, level >= 2 ? 0xFFFFu : 0xFFBFu) << "level " << level;
    for (unsigned n = 0; n < 8; n++) {
      EXPECT_EQ(the_cpu.sse_state.xmm[n].q[0], 0u);
      EXPECT_EQ(the_cpu.sse_state.xmm[n].q[1], 0u);
    }
  }
}

// A restore writes each saved value back into its register half.
TEST_F(simd_register_state, saved_state_holds_mxcsr_and_each_half_with_sse_only) {
  for (int level : {0, 2}) {
    offer(level);
    sim_interface->init_state_root();
    the_cpu.register_state();
    qz_param_num_c* mxcsr = sim_interface->lookup_param_num("tamvu.cpu0.SSE.mxcsr");
    if (level == 0) {
      EXPECT_EQ(mxcsr, nullptr);
      continue;
    }
    ASSERT_NE(mxcsr, nullptr);
    mxcsr->set(0x1FBF);
    for (unsigned n = 0; n < 8; n++) {
      std::string base = "tamvu.cpu0.SSE.xmm0" + std::to_string(n);
      qz_param_num_c* hi = sim_interface->lookup_param_num((base + "_hi").c_str());
      qz_param_num_c* lo = sim_interface->lookup_param_num((base + "_lo").c_str());
      ASSERT_NE(hi, nullptr) << base;
      ASSERT_NE(lo, nullptr) << base;
      hi->set(int64_t(0x1111111111111111ull * n));
      lo->set(int64_t(0x0101010101010101ull * n + 1));
    }
    EXPECT_EQ(the_cpu.sse_state.mxcsr, 0x1FBFu);
    for (unsigned n = 0; n < 8; n++) {
      EXPECT_EQ(the_cpu.sse_state.xmm[n].q[1], 0x1111111111111111ull * n);
      EXPECT_EQ(the_cpu.sse_state.xmm[n].q[0], 0x0101010101010101ull * n + 1);
    }
  }
}

}  // namespace
