// The host-independent key codes: every display front-end turns host keys
// into these and hands them to the keyboard's gen_scancode. A release is the
// key code with KEY_RELEASE_BIT added. The names of key_name_table are the
// enumerators' own names; keymap files name keys by them.
#pragma once

#include <cstdint>

// The list in code order: 0 QZ_KEY_CTRL_L ... 118 QZ_KEY_POWER_WAKE.
#define QZ_KEY_LIST(KEY) \
  KEY(CTRL_L) KEY(SHIFT_L) KEY(F1) KEY(F2) KEY(F3) KEY(F4) KEY(F5) KEY(F6) KEY(F7) KEY(F8) \
  KEY(F9) KEY(F10) KEY(F11) KEY(F12) KEY(CTRL_R) KEY(SHIFT_R) KEY(CAPS_LOCK) KEY(NUM_LOCK) \
  KEY(ALT_L) KEY(ALT_R) KEY(A) KEY(B) KEY(C) KEY(D) KEY(E) KEY(F) KEY(G) KEY(H) KEY(I) KEY(J) \
  KEY(K) KEY(L) KEY(M) KEY(N) KEY(O) KEY(P) KEY(Q) KEY(R) KEY(S) KEY(T) KEY(U) KEY(V) KEY(W) \
  KEY(X) KEY(Y) KEY(Z) KEY(0) KEY(1) KEY(2) KEY(3) KEY(4) KEY(5) KEY(6) KEY(7) KEY(8) KEY(9) \
  KEY(ESC) KEY(SPACE) KEY(SINGLE_QUOTE) KEY(COMMA) KEY(PERIOD) KEY(SLASH) KEY(SEMICOLON) \
  KEY(EQUALS) KEY(LEFT_BRACKET) KEY(BACKSLASH) KEY(RIGHT_BRACKET) KEY(MINUS) KEY(GRAVE) \
  KEY(BACKSPACE) KEY(ENTER) KEY(TAB) KEY(LEFT_BACKSLASH) KEY(PRINT) KEY(SCRL_LOCK) KEY(PAUSE) \
  KEY(INSERT) KEY(DELETE) KEY(HOME) KEY(END) KEY(PAGE_UP) KEY(PAGE_DOWN) KEY(KP_ADD) \
  KEY(KP_SUBTRACT) KEY(KP_END) KEY(KP_DOWN) KEY(KP_PAGE_DOWN) KEY(KP_LEFT) KEY(KP_RIGHT) \
  KEY(KP_HOME) KEY(KP_UP) KEY(KP_PAGE_UP) KEY(KP_INSERT) KEY(KP_DELETE) KEY(KP_5) KEY(UP) \
  KEY(DOWN) KEY(LEFT) KEY(RIGHT) KEY(KP_ENTER) KEY(KP_MULTIPLY) KEY(KP_DIVIDE) KEY(WIN_L) \
  KEY(WIN_R) KEY(MENU) KEY(ALT_SYSREQ) KEY(CTRL_BREAK) KEY(INT_BACK) KEY(INT_FORWARD) \
  KEY(INT_STOP) KEY(INT_MAIL) KEY(INT_SEARCH) KEY(INT_FAV) KEY(INT_HOME) KEY(POWER_MYCOMP) \
  KEY(POWER_CALC) KEY(POWER_SLEEP) KEY(POWER_POWER) KEY(POWER_WAKE)

enum qz_key_code {
#define QZ_KEY_ENUMERATOR(name) QZ_KEY_##name,
  QZ_KEY_LIST(QZ_KEY_ENUMERATOR)
#undef QZ_KEY_ENUMERATOR
  QZ_KEY_NBKEYS
};

constexpr uint32_t KEY_RELEASE_BIT = 0x80000000u;

// The names of the key codes, indexed by code.
extern const char* const key_name_table[QZ_KEY_NBKEYS];

// The key code of a name (exact, case-sensitive), or -1.
int key_code_by_name(const char* name);

// True for a key code, with or without KEY_RELEASE_BIT, that names a key;
// codes from outside (clients, files) pass this before they are used.
inline bool is_key_code(uint32_t key) { return (key & ~KEY_RELEASE_BIT) < QZ_KEY_NBKEYS; }
