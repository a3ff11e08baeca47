// The 16 built-in pictures of the header bar's buttons.
#pragma once

#include <cstdint>

enum header_picture_id {
  PIC_FLOPPY_A_INSERTED,
  PIC_FLOPPY_A_EJECTED,
  PIC_FLOPPY_B_INSERTED,
  PIC_FLOPPY_B_EJECTED,
  PIC_CDROM_INSERTED,
  PIC_CDROM_EJECTED,
  PIC_MOUSE_CAPTURED,
  PIC_MOUSE_RELEASED,
  PIC_POWER,
  PIC_RESET,
  PIC_SNAPSHOT,
  PIC_COPY,
  PIC_PASTE,
  PIC_CONFIG,
  PIC_USER,
  PIC_SAVE_STATE,
  N_HEADER_PICTURES
};

constexpr unsigned HEADER_PICTURE_SIZE = 32;
constexpr unsigned HEADER_PICTURE_BYTES = HEADER_PICTURE_SIZE * HEADER_PICTURE_SIZE / 8;

// 32 x 32 pixels, one bit each: 4 bytes per row, bit 0 of a byte the
// leftmost pixel.
const uint8_t* header_picture(unsigned which);
