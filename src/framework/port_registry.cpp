/*
 * Maps each of the 65536 I/O ports to a handler record, with separate tables for reads and writes,
 * and notes which device holds each of 16 interrupt lines. Unclaimed ports point to a default
 * record, which is also the head of a circular list of the allocated records. Ports registered
 * alike share one record, whose use count is the number of table entries pointing to it; removing
 * the last of them frees it. The public methods for reads and writes pass their own table, list
 * head and callback field to the same templates.
 */
#include "framework/port_registry.h"

namespace {

// Reading an unclaimed port yields all ones for the access width, as from a bus that nothing
// drives.
uint32_t default_read(void*, uint32_t, unsigned len) { return all_ones(len); }
void default_write(void*, uint32_t, uint32_t, unsigned) {}

void reset_default_record(io_handler& h) {
  // A head linked to itself is an empty list, so inserting and unlinking need no tests for null.
  h.next = h.prev = &h;
  h.read = default_read;
  h.write = default_write;
  h.owner = nullptr;
  h.name = "Default";
  h.use_count = 0;
  h.width_mask = 7;
}

// Registry helpers shared by the read and the write side.
template <class F>
io_handler* find_or_add(io_handler& head, void* owner, F callback, F io_handler::*field,
                        const char* name, uint8_t width_mask) {
  // A record is shared only if callback, owner, width mask and name all agree; a different name
  // alone makes a new one.
  for (io_handler* h = head.next; h != &head; h = h->next) {
    if (h->*field == callback && h->owner == owner && h->width_mask == width_mask &&
        h->name == name)
      return h;
  }
  // The braces zero the record, so the use count starts at 0 and the callback of the other
  // direction is null.
  io_handler* h = new io_handler{};
  h->*field = callback;
  h->owner = owner;
  h->name = name;
  h->width_mask = width_mask;
  // Links the record in at the tail, just before the head.
  h->prev = head.prev;
  h->next = &head;
  head.prev->next = h;
  head.prev = h;
  return h;
}

template <class F>
bool add_range(io_handler* table[], io_handler& head, void* owner, F callback, F io_handler::*field,
               uint32_t first, uint32_t last, const char* name, uint8_t width_mask) {
  // A null callback or a reversed range is refused before anything is touched.
  if (!callback || last < first) return false;
  // The counter is 64 bits wide so that the loop also ends when last is 0xFFFFFFFF. This first
  // pass only checks: if ports 0x3F0 to 0x3F7 are wanted and 0x3F6 is taken, the result is false
  // and nothing has changed.
  for (uint64_t port = first; port <= last; port++) {
    if (table[port & 0xFFFF] != &head) return false;
  }
  io_handler* h = find_or_add(head, owner, callback, field, name, width_mask);
  for (uint64_t port = first; port <= last; port++) {
    table[port & 0xFFFF] = h;
    // Counts ports, not calls: a range of 8 ports adds 8.
    h->use_count++;
  }
  return true;
}

template <class F>
bool remove_port(io_handler* table[], io_handler& head, void* owner, F callback,
                 F io_handler::*field, uint32_t port, uint8_t width_mask) {
  // A reference to the table slot, so that the assignment below changes the table; h keeps the old
  // record for the cleanup.
  io_handler*& entry = table[port & 0xFFFF];
  io_handler* h = entry;
  // The caller must give the same callback, owner and width mask as when adding. The name is not
  // compared, and an unclaimed port gives false.
  if (h == &head || h->*field != callback || h->owner != owner || h->width_mask != width_mask)
    return false;
  entry = &head;
  // Freed only once no table entry points to it any more, since other ports may share the record.
  if (--h->use_count == 0) {
    h->prev->next = h->next;
    h->next->prev = h->prev;
    delete h;
  }
  return true;
}

template <class F>
bool remove_range(io_handler* table[], io_handler& head, void* owner, F callback,
                  F io_handler::*field, uint32_t first, uint32_t last, uint8_t width_mask) {
  // Unlike adding, removal is not all or nothing: a port that does not match makes the result
  // false, but the others are still removed.
  bool all = true;
  for (uint64_t port = first; port <= last; port++) {
    if (!remove_port(table, head, owner, callback, field, uint32_t(port), width_mask)) all = false;
  }
  return all;
}

}  // namespace

qz_port_registry_c::qz_port_registry_c()
    : bulk_io_addr(nullptr),
      bulk_io_requested(0),
      bulk_io_done(0),
      default_read_handler(),
      default_write_handler() {
  // The default records were zeroed above, so their null links tell free_handler_list() that there
  // is nothing to free yet.
  setup_port_tables();
}

qz_port_registry_c::~qz_port_registry_c() {
  free_handler_list(default_read_handler);
  free_handler_list(default_write_handler);
}

// Can be called again to start afresh, which drops all handlers, replaced defaults and interrupt
// claims. The lists must be freed before the default records are reset, because resetting
// overwrites the links to them.
void qz_port_registry_c::setup_port_tables() {
  free_handler_list(default_read_handler);
  free_handler_list(default_write_handler);
  reset_default_record(default_read_handler);
  reset_default_record(default_write_handler);
  for (unsigned port = 0; port < 65536; port++) {
    port_read_table[port] = &default_read_handler;
    port_write_table[port] = &default_write_handler;
  }
  for (std::string& owner : irq_owner) owner.clear();
}

// Frees every record chained behind a default record.
void qz_port_registry_c::free_handler_list(io_handler& head) {
  if (!head.next) return;
  for (io_handler* h = head.next; h != &head;) {
    // Read before the delete, as the link is gone afterwards.
    io_handler* next = h->next;
    delete h;
    h = next;
  }
  head.next = head.prev = &head;
}

bool qz_port_registry_c::add_io_read_handler(void* owner, io_read_handler_t read, uint32_t port,
                                       const char* name, uint8_t width_mask) {
  // A single port is a range whose first and last are equal, so it follows the same rules.
  return add_range(port_read_table, default_read_handler, owner, read, &io_handler::read, port,
                   port, name, width_mask);
}

bool qz_port_registry_c::add_io_write_handler(void* owner, io_write_handler_t write, uint32_t port,
                                        const char* name, uint8_t width_mask) {
  return add_range(port_write_table, default_write_handler, owner, write, &io_handler::write, port,
                   port, name, width_mask);
}

bool qz_port_registry_c::add_io_read_range(void* owner, io_read_handler_t read, uint32_t first,
                                     uint32_t last, const char* name, uint8_t width_mask) {
  return add_range(port_read_table, default_read_handler, owner, read, &io_handler::read, first,
                   last, name, width_mask);
}

bool qz_port_registry_c::add_io_write_range(void* owner, io_write_handler_t write, uint32_t first,
                                      uint32_t last, const char* name, uint8_t width_mask) {
  return add_range(port_write_table, default_write_handler, owner, write, &io_handler::write, first,
                   last, name, width_mask);
}

bool qz_port_registry_c::set_default_io_read_handler(io_read_handler_t read, void* owner,
                                               const char* name, uint8_t width_mask) {
  // Changed in place: unclaimed entries point to this very record, so the new callback serves them
  // all at once without a pass over the table.
  default_read_handler.read = read;
  default_read_handler.owner = owner;
  default_read_handler.name = name;
  default_read_handler.width_mask = width_mask;
  return true;
}

bool qz_port_registry_c::set_default_io_write_handler(io_write_handler_t write, void* owner,
                                                const char* name, uint8_t width_mask) {
  // Works like the read side; setup_port_tables() brings back the built-in default.
  default_write_handler.write = write;
  default_write_handler.owner = owner;
  default_write_handler.name = name;
  default_write_handler.width_mask = width_mask;
  return true;
}

bool qz_port_registry_c::remove_io_read_handler(void* owner, io_read_handler_t read, uint32_t port,
                                          uint8_t width_mask) {
  return remove_port(port_read_table, default_read_handler, owner, read, &io_handler::read, port,
                     width_mask);
}

bool qz_port_registry_c::remove_io_write_handler(void* owner, io_write_handler_t write, uint32_t port,
                                           uint8_t width_mask) {
  return remove_port(port_write_table, default_write_handler, owner, write, &io_handler::write,
                     port, width_mask);
}

bool qz_port_registry_c::remove_io_read_range(void* owner, io_read_handler_t read, uint32_t first,
                                        uint32_t last, uint8_t width_mask) {
  return remove_range(port_read_table, default_read_handler, owner, read, &io_handler::read, first,
                      last, width_mask);
}

bool qz_port_registry_c::remove_io_write_range(void* owner, io_write_handler_t write, uint32_t first,
                                         uint32_t last, uint8_t width_mask) {
  return remove_range(port_write_table, default_write_handler, owner, write, &io_handler::write,
                      first, last, width_mask);
}

bool qz_port_registry_c::claim_irq(unsigned irq, const char* name) {
  // Lines run from 0 to 15. The return is needed because the code goes on if panic() comes back.
  if (irq >= 16) {
    panic("IO device %s registered with IRQ=%d above %u", name, int(irq), 15u);
    return false;
  }
  // An empty name marks a free line, so claimants need a nonempty one. A second claim under the
  // same name is a conflict too.
  if (!irq_owner[irq].empty()) {
    panic("IRQ %u conflict, %s with %s", irq, irq_owner[irq].c_str(), name);
    return false;
  }
  irq_owner[irq] = name;
  return true;
}

bool qz_port_registry_c::release_irq(const char* name, unsigned irq) {
  if (irq >= 16) {
    panic("IO device %s tried to unregister IRQ %d above %u", name, int(irq), 15u);
    return false;
  }
  // Only the name that claimed the line can release it; a free line or another holder gives false
  // without a message.
  if (irq_owner[irq].empty() || irq_owner[irq] != name) return false;
  irq_owner[irq].clear();
  return true;
}
