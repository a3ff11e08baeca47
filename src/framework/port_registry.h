// The I/O port and IRQ registry of the device hub: which handler answers
// each of the 65,536 ports, the block port transfer offered to a data port,
// and the owners of the sixteen ISA interrupt lines.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "framework/devmodel.h"

// One registered port handler, shared by every port registered with the same
// callback, owner, width mask and name. Each direction keeps its records in
// a circular list whose head is that direction's "Default" record.
struct io_handler {
  io_handler* next;
  io_handler* prev;
  io_read_handler_t read;    // read records only
  io_write_handler_t write;  // write records only
  void* owner;
  std::string name;
  int32_t use_count;
  uint8_t width_mask;  // bit 0: 1-byte, bit 1: 2-byte, bit 2: 4-byte accesses
};

// What an access of len bytes reads where nothing answers.
inline uint32_t all_ones(unsigned len) { return len >= 4 ? 0xFFFFFFFFu : (1u << (8 * len)) - 1; }

// The hub's logger reports IRQ conflicts, so the registry is one.
class qz_port_registry_c : public logfunctions {
 public:
  qz_port_registry_c();
  ~qz_port_registry_c();
  qz_port_registry_c(const qz_port_registry_c&) = delete;
  qz_port_registry_c& operator=(const qz_port_registry_c&) = delete;

  // Ports are taken modulo 65536; width masks as in io_handler. Conflicts
  // answer false without a message.
  bool add_io_read_handler(void* owner, io_read_handler_t read, uint32_t port, const char* name,
                           uint8_t width_mask);
  bool add_io_write_handler(void* owner, io_write_handler_t write, uint32_t port, const char* name,
                            uint8_t width_mask);
  bool add_io_read_range(void* owner, io_read_handler_t read, uint32_t first, uint32_t last,
                         const char* name, uint8_t width_mask);
  bool add_io_write_range(void* owner, io_write_handler_t write, uint32_t first, uint32_t last,
                          const char* name, uint8_t width_mask);
  bool set_default_io_read_handler(io_read_handler_t read, void* owner, const char* name,
                                   uint8_t width_mask);
  bool set_default_io_write_handler(io_write_handler_t write, void* owner, const char* name,
                                    uint8_t width_mask);
  bool remove_io_read_handler(void* owner, io_read_handler_t read, uint32_t port,
                              uint8_t width_mask);
  bool remove_io_write_handler(void* owner, io_write_handler_t write, uint32_t port,
                               uint8_t width_mask);
  bool remove_io_read_range(void* owner, io_read_handler_t read, uint32_t first, uint32_t last,
                            uint8_t width_mask);
  bool remove_io_write_range(void* owner, io_write_handler_t write, uint32_t first, uint32_t last,
                             uint8_t width_mask);
  bool claim_irq(unsigned irq, const char* name);
  bool release_irq(const char* name, unsigned irq);
  const char* get_irq_owner(unsigned irq) const {
    return irq < 16 && !irq_owner[irq].empty() ? irq_owner[irq].c_str() : nullptr;
  }

  // A guest port access: one table lookup and one width test. An access
  // that the handler's mask refuses reads all ones of its width and writes
  // nothing.
  uint32_t inp(uint16_t port, unsigned len) const {
    const io_handler* h = port_read_table[port];
    if (h->width_mask & len) return h->read(h->owner, port, len);
    return all_ones(len);
  }
  void outp(uint16_t port, uint32_t value, unsigned len) const {
    const io_handler* h = port_write_table[port];
    if (h->width_mask & len) h->write(h->owner, port, value, len);
  }

  // One step of a repeated INSW or OUTSW for the word at host address p:
  // the port's handler is offered `requested` words there (0: this one
  // only) through the bulk fields below. Answers the words moved and moves
  // p past them (two bytes down instead of up when down).
  uint32_t transfer_words(uint16_t port, uint8_t*& p, uint32_t requested, bool down, bool in);

  // The block port transfer as a data-port handler sees it: it may move up
  // to bulk_io_requested items at bulk_io_addr itself, then sets
  // bulk_io_done and advances bulk_io_addr.
  uint8_t* bulk_io_addr;
  uint32_t bulk_io_requested;
  uint32_t bulk_io_done;

  io_handler default_read_handler;
  io_handler default_write_handler;
  io_handler* port_read_table[65536];
  io_handler* port_write_table[65536];

 protected:
  // Every port back on the default records, every IRQ free.
  void setup_port_tables();

 private:
  void free_handler_list(io_handler& head);

  std::string irq_owner[16];
};

// Inline: the processor's block loop runs it once per word.
inline uint32_t qz_port_registry_c::transfer_words(uint16_t port, uint8_t*& p, uint32_t requested,
                                                   bool down, bool in) {
  bulk_io_done = 0;
  bulk_io_addr = p;
  bulk_io_requested = requested;
  if (in) {
    const io_handler* h = port_read_table[port];
    uint16_t v = 0xFFFF;
    if (h->width_mask & 2) v = uint16_t(h->read(h->owner, port, 2));
    if (!bulk_io_done) std::memcpy(p, &v, 2);
  } else {
    const io_handler* h = port_write_table[port];
    uint16_t v;
    std::memcpy(&v, p, 2);
    if (h->width_mask & 2) h->write(h->owner, port, v, 2);
  }
  bulk_io_requested = 0;
  if (bulk_io_done) {
    p = bulk_io_addr;
    return bulk_io_done;
  }
  p += down ? -2 : 2;
  return 1;
}
