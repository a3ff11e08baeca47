// The SSSE3 instructions: byte shuffle, horizontal add and subtract
// (wrapping and saturating), multiply-add of unsigned by signed bytes,
// rounded high multiply, sign transfer, absolute value and byte-wise
// align, each on MMX registers (no prefix) and on XMM registers (66).
#include "simd/operands.h"
#include "simd/packed_int.h"

namespace {

using namespace packed;

// Each row ties an instruction id to a handler made by wrapping one packed operation in an operand
// template. The same operation name serves both the MMX and the XMM rows, so a change to one of
// them affects both widths. The PABS rows use the unary wrappers because their result depends on
// the source alone, and the PALIGNR rows use the _ib wrappers to take the byte count from the
// immediate. All wrappers fit the same table field, so a row pairing a PqQq id with an xmm_
// wrapper would still compile.
const handler_registration_t ssse3_handlers[] = {
    {HI_PSHUFB_PqQq, mmx_binary<pshufb>, ISA_SSSE3},
    {HI_PHADDW_PqQq, mmx_binary<phaddw>, ISA_SSSE3},
    {HI_PHADDD_PqQq, mmx_binary<phaddd>, ISA_SSSE3},
    {HI_PHADDSW_PqQq, mmx_binary<phaddsw>, ISA_SSSE3},
    {HI_PMADDUBSW_PqQq, mmx_binary<pmaddubsw>, ISA_SSSE3},
    {HI_PHSUBW_PqQq, mmx_binary<phsubw>, ISA_SSSE3},
    {HI_PHSUBD_PqQq, mmx_binary<phsubd>, ISA_SSSE3},
    {HI_PHSUBSW_PqQq, mmx_binary<phsubsw>, ISA_SSSE3},
    {HI_PSIGNB_PqQq, mmx_binary<psignb>, ISA_SSSE3},
    {HI_PSIGNW_PqQq, mmx_binary<psignw>, ISA_SSSE3},
    {HI_PSIGND_PqQq, mmx_binary<psignd>, ISA_SSSE3},
    {HI_PMULHRSW_PqQq, mmx_binary<pmulhrsw>, ISA_SSSE3},
    {HI_PABSB_PqQq, mmx_unary<pabsb>, ISA_SSSE3},
    {HI_PABSW_PqQq, mmx_unary<pabsw>, ISA_SSSE3},
    {HI_PABSD_PqQq, mmx_unary<pabsd>, ISA_SSSE3},
    {HI_PALIGNR_PqQqIb, mmx_binary_ib<palignr>, ISA_SSSE3},
    {HI_PSHUFB_VdqWdq, xmm_binary<pshufb>, ISA_SSSE3},
    {HI_PHADDW_VdqWdq, xmm_binary<phaddw>, ISA_SSSE3},
    {HI_PHADDD_VdqWdq, xmm_binary<phaddd>, ISA_SSSE3},
    {HI_PHADDSW_VdqWdq, xmm_binary<phaddsw>, ISA_SSSE3},
    {HI_PMADDUBSW_VdqWdq, xmm_binary<pmaddubsw>, ISA_SSSE3},
    {HI_PHSUBW_VdqWdq, xmm_binary<phsubw>, ISA_SSSE3},
    {HI_PHSUBD_VdqWdq, xmm_binary<phsubd>, ISA_SSSE3},
    {HI_PHSUBSW_VdqWdq, xmm_binary<phsubsw>, ISA_SSSE3},
    {HI_PSIGNB_VdqWdq, xmm_binary<psignb>, ISA_SSSE3},
    {HI_PSIGNW_VdqWdq, xmm_binary<psignw>, ISA_SSSE3},
    {HI_PSIGND_VdqWdq, xmm_binary<psignd>, ISA_SSSE3},
    {HI_PMULHRSW_VdqWdq, xmm_binary<pmulhrsw>, ISA_SSSE3},
    {HI_PABSB_VdqWdq, xmm_unary<pabsb>, ISA_SSSE3},
    {HI_PABSW_VdqWdq, xmm_unary<pabsw>, ISA_SSSE3},
    {HI_PABSD_VdqWdq, xmm_unary<pabsd>, ISA_SSSE3},
    {HI_PALIGNR_VdqWdqIb, xmm_binary_ib<palignr>, ISA_SSSE3},
};

}  // namespace

// The table has internal linkage, so it has to be registered from this file.
QZ_REGISTER_HANDLERS(ssse3_handlers);
