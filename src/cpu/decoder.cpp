#include "cpu/decoder.h"

handler_entry_t handler_table[HANDLER_COUNT];
uint32_t feature_mask_table[HANDLER_COUNT];

// What the handler files registered, kept apart from the active table.
static handler_fn registered_handlers[HANDLER_COUNT];
static uint32_t registered_masks[HANDLER_COUNT];

void register_handlers(const handler_registration_t* list, size_t count) {
  for (size_t n = 0; n < count; n++) {
    if (list[n].index == 0 || list[n].index >= HANDLER_COUNT) continue;
    registered_handlers[list[n].index] = list[n].execute;
    registered_masks[list[n].index] = list[n].feature_mask;
  }
}
