// The execution loop: traces of decoded instructions from a physically
// indexed cache, one tick per instruction, events between instructions.
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/smm.h"
#include "framework/devices.h"
#include "framework/memory.h"
#include "framework/pc_system.h"
#include "framework/startup.h"

static void prefetch();
static bool build_trace(trace_entry_t* e, uint32_t page_offset, uint32_t paddr);
static void fetch_across_page(decoded_instr_t* i);

// An instruction that crosses the end of the fetch window is decoded afresh
// each time it runs: its second page is neither keyed nor stamped, so a
// cached copy could run stale bytes.
static decoded_instr_t split_instr;

// The trace loop lives apart from run_cpu: the function that sets the jump
// buffer must keep its values in memory, this one can keep them in
// registers. It returns when the event check asks for a stop.
[[gnu::noinline]] static void run_traces() {
  qz_cpu_c& c = the_cpu;
  for (;;) {
    if (c.async_event && c.check_async_events()) return;
    uint32_t offset = c.gpr[REG_EIP] + c.eip_page_bias;
    if (offset >= c.eip_window_size) {
      prefetch();
      offset = c.gpr[REG_EIP] + c.eip_page_bias;
    }
    uint32_t paddr = c.eip_page_paddr + offset;
    trace_entry_t* e = &c.trace_cache.trace_entries[(paddr & 0xFFFF) ^ c.fetch_mode_mask];
    const decoded_instr_t* i;
    unsigned n;
    if (e->start_paddr == paddr && e->page_stamp == *c.current_page_stamp) {
      i = e->first_instr;
      n = e->instr_count;
    } else if (build_trace(e, offset, paddr)) {
      i = e->first_instr;
      n = e->instr_count;
    } else {
      fetch_across_page(&split_instr);
      i = &split_instr;
      n = 1;
    }
    do {
      c.gpr[REG_EIP] += i->ilen;
      i->execute(i);
      pc_system.tick1();
      c.prev_eip = c.gpr[REG_EIP];
      if (c.async_event) {
        c.async_event &= ~ASYNC_LEAVE_TRACE;
        break;
      }
      i++;
    } while (--n);
  }
}

void qz_cpu_c::run_cpu() {
  if (__builtin_setjmp(exception_jmp_buf)) pc_system.tick1();  // the faulting instruction
  prev_eip = gpr[REG_EIP];
  speculative_esp = 0;
  exception_ext = 0;
  run_traces();
}

// The window of fetchable bytes around EIP: the rest of its page, cut at the
// CS limit.
static void prefetch() {
  qz_cpu_c& c = the_cpu;
  const segment_reg_t& cs = c.sregs[SEG_CS];
  uint32_t eip = c.gpr[REG_EIP];
  uint32_t laddr = cs.base + eip;
  c.eip_page_bias = (laddr & 0xFFF) - eip;
  if (eip > cs.limit_scaled) exception(13, 0);
  // 64-bit: with a 4 GB limit the sum would wrap to 0.
  uint64_t window = uint64_t(laddr & 0xFFF) + (uint64_t(cs.limit_scaled) - eip) + 1;
  c.eip_window_size = window < 4096 ? uint32_t(window) : 4096;
  const tlb_entry_t& t = c.tlb[(laddr >> 12) & (TLB_SIZE - 1)];
  const uint8_t* ptr = nullptr;
  if (t.lin_page == (laddr & ~0xFFFu) && !(t.access_bits & (4 | c.user_pl))) {
    c.eip_page_paddr = t.phys_page;
    ptr = reinterpret_cast<const uint8_t*>(t.host_page);
  }
  if (!ptr) {
    c.eip_page_paddr = translate_linear(laddr, CPL(), ACCESS_EXECUTE) & ~0xFFFu;
    if (!c.local_apic.in_window(c.eip_page_paddr))
      ptr = physical_memory.getHostMemAddr(MEM_EXECUTE, &c, c.eip_page_paddr);
  }
  if (!ptr) {
    uint32_t a = c.eip_page_paddr + (laddr & 0xFFF);
    if (a < physical_memory.get_memory_len())
      c.logger.panic("prefetch: getHostMemAddr vetoed direct read, pAddr=0x%08x", a);
    else
      c.logger.panic("prefetch: running in bogus memory, pAddr=0x%08x", a);
    c.eip_window_size = 0;
    enter_shutdown();
  }
  c.eip_fetch_ptr = ptr;
  c.current_page_stamp = &page_write_stamps[c.eip_page_paddr >> 12];
}

static bool merge_trace(uint32_t paddr, trace_entry_t* e, decoded_instr_t* dest) {
  const trace_entry_t* other =
      &the_cpu.trace_cache.trace_entries[(paddr & 0xFFFF) ^ the_cpu.fetch_mode_mask];
  if (other->start_paddr != paddr || other->page_stamp != e->page_stamp) return false;
  unsigned n = other->instr_count;
  if (n > MAX_TRACE_LENGTH - e->instr_count) n = MAX_TRACE_LENGTH - e->instr_count;
  if (n == 0) return false;
  std::memcpy(static_cast<void*>(dest), other->first_instr, n * sizeof(decoded_instr_t));
  e->instr_count += n;
  return true;
}

// Decodes the trace that starts at paddr; false when its first instruction
// crosses the end of the window (it is then not cached).
static bool build_trace(trace_entry_t* e, uint32_t page_offset, uint32_t paddr) {
  qz_cpu_c& c = the_cpu;
  trace_cache_t& tc = c.trace_cache;
  if (tc.pool_used + MAX_TRACE_LENGTH > INSTR_POOL_SIZE) {
    for (trace_entry_t& t : tc.trace_entries) t.page_stamp = 0xFFFFFFFF;
    tc.pool_used = 0;
  }
  decoded_instr_t* rec = &tc.instr_pool[tc.pool_used];
  const uint8_t* bytes = c.eip_fetch_ptr + page_offset;
  unsigned remaining = c.eip_window_size - page_offset;
  bool code32 = c.sregs[SEG_CS].d_b;
  int r = fetchdecode(rec, bytes, remaining, code32);
  if (r < 0) return false;
  *c.current_page_stamp |= 0x80000000u;
  e->first_instr = rec;
  e->start_paddr = paddr;
  e->page_stamp = *c.current_page_stamp;
  e->instr_count = 0;
  for (;;) {
    e->instr_count++;
    remaining -= rec->ilen;
    if (r == 1 || remaining == 0 || e->instr_count == MAX_TRACE_LENGTH) break;
    paddr += rec->ilen;
    bytes += rec->ilen;
    rec++;
    if (remaining >= 15 && merge_trace(paddr, e, rec)) break;
    r = fetchdecode(rec, bytes, remaining, code32);
    if (r < 0) break;
  }
  tc.pool_used += e->instr_count;
  return true;
}

static void fetch_across_page(decoded_instr_t* i) {
  qz_cpu_c& c = the_cpu;
  uint32_t offset = c.gpr[REG_EIP] + c.eip_page_bias;
  unsigned remaining = c.eip_window_size - offset;
  if (remaining >= 15) exception(13, 0);
  uint8_t buffer[32];
  std::memcpy(buffer, c.eip_fetch_ptr + offset, remaining);
  c.gpr[REG_EIP] += remaining;
  prefetch();  // the following page; a fault names the instruction itself
  unsigned more = c.eip_window_size < 15 ? c.eip_window_size : 15;
  std::memcpy(buffer + remaining, c.eip_fetch_ptr + (c.gpr[REG_EIP] + c.eip_page_bias), more);
  if (fetchdecode(i, buffer, remaining + more, c.sregs[SEG_CS].d_b) < 0) exception(13, 0);
  c.gpr[REG_EIP] = c.prev_eip;
}

void invalidate_fetch_window() { the_cpu.eip_window_size = 0; }

void invalidate_access_caches() {
  for (unsigned s = 0; s < 8; s++) the_cpu.seg_read_cache.tag[s] = the_cpu.seg_write_cache.tag[s] = 0xFFFFFFFF;
}

void flush_trace_cache() {
  qz_cpu_c& c = the_cpu;
  for (trace_entry_t& t : c.trace_cache.trace_entries) t.page_stamp = 0xFFFFFFFF;
  c.trace_cache.pool_used = 0;
  c.eip_window_size = 0;
  invalidate_access_caches();
  c.async_event |= ASYNC_LEAVE_TRACE;
  for (uint32_t& s : page_write_stamps) s = 0x7FFFFFFE;
}

// Called before a store into a page with decoded code: the running trace is
// left after the current instruction; the stamp change does the rest.
void invalidate_code_page(uint32_t) { the_cpu.async_event |= ASYNC_LEAVE_TRACE; }

// ------------------------------------------------------------------ events

static bool interrupt_request(const qz_cpu_c& c) { return c.INTR || c.local_apic.INTR; }

bool qz_cpu_c::check_async_events() {
  bool woken = false;
  if (activity_state) {
    for (;;) {
      // A reset from a timer callback ends the wait by itself.
      if (activity_state == 0) break;
      if (interrupt_request(*this) && ((EFLAGS & EFLAGS_IF) || activity_state == 5)) {
        woken = true;
        break;
      }
      if (pending_NMI || pending_SMI || pending_INIT) {
        woken = true;
        break;
      }
      // A stop ends the run even while halted (cli; hlt under -benchmark).
      if (pc_system.stop_request) return true;
      if (pc_system.HRQ) {
        device_hub.dev_dma->raise_HLDA();
        pc_system.tickn(10);
      } else {
        // Nothing but a timer can wake the processor now: go to the 10-tick
        // step in which the next one fires.
        uint64_t steps = (uint64_t(pc_system.currCountdown) + 9) / 10;
        pc_system.tickn(steps * 10);
      }
      qz_poll_interrupt_signal();
    }
  }
  if (woken) {
    activity_state = 0;
    inhibit_mask = 0;
  } else {
    if (pc_system.stop_request) return true;
    inhibit_mask = (inhibit_mask & 3) << 2;
  }
  if (debug_trap & 0x8000) exception(1, 0);
  if (pending_SMI && !in_smm) {
    pending_SMI = 0;
    enter_smm();
  }
  if (pending_INIT && !disable_INIT) reset(RESET_SOFTWARE);
  if (debug_trap && !(inhibit_mask & 8)) exception(1, 0);
  if (!(inhibit_mask & 4)) {
    if (pending_NMI && !disable_NMI) {
      pending_NMI = 0;
      disable_NMI = 1;
      exception_ext = 1;
      eip_window_size = 0;
      invalidate_access_caches();
      debug_trap = 0;
      inhibit_mask = 0;
      speculative_esp = 1;
      prev_esp = gpr[REG_ESP];
      if (cpu_mode == QZ_MODE_IA32_REAL)
        real_mode_interrupt(2);
      else
        protected_mode_interrupt(2, false, false, 0);
      // A fault in the handler's first instruction must name it.
      prev_eip = gpr[REG_EIP];
      speculative_esp = 0;
      exception_ext = 0;
    } else if (interrupt_request(*this) && (EFLAGS & EFLAGS_IF)) {
      unsigned vector = local_apic.INTR ? local_apic.acknowledge_int() : device_hub.dev_pic->IAC();
      exception_ext = 1;
      interrupt(0, vector, false, 0);
      prev_eip = gpr[REG_EIP];
      exception_ext = 0;
    } else if (pc_system.HRQ) {
      device_hub.dev_dma->raise_HLDA();
    }
  }
  if (EFLAGS & EFLAGS_RF) EFLAGS &= ~EFLAGS_RF;
  if (EFLAGS & EFLAGS_TF) debug_trap |= 0x4000;
  // Events that stay pending keep the check alive.
  bool pending = (interrupt_request(*this) && (EFLAGS & EFLAGS_IF)) || debug_trap || pc_system.HRQ ||
                 (pending_NMI && !disable_NMI) || (pending_SMI && !in_smm) ||
                 (pending_INIT && !disable_INIT) || pc_system.stop_request;
  if (!pending) async_event = 0;
  return false;
}
