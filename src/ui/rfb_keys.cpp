// X keysyms for the RFB front-end: the key codes they stand for, and the
// names a keymap file may give them.
#include <cstring>

#include "ui/keys.h"
#include "ui/rfb.h"

namespace {

// Printable ASCII as the key that types it on a US layout without Shift.
constexpr const char ASCII_KEYS[] = " 1'3457'908=,-./0123456789;;,=./2abcdefghijklmnopqrstuvwxyz[\\]6-`abcdefghijklmnopqrstuvwxyz[\\]`";

// Turns one character of ASCII_KEYS into a key code. The switch has to cover the punctuation that
// occurs in that table, because a character it lacks makes keysym_to_key return -1 for each keysym
// mapped to it. Capitals and shifted signs such as '!' need no case here, since the table has
// already replaced them by the character on the unshifted key.
int ascii_key(char c) {
  // Letters and digits are reached by offset, so the codes from QZ_KEY_A and from QZ_KEY_0 must
  // follow one another in order: 'c' gives QZ_KEY_A + 2 and '7' gives QZ_KEY_0 + 7.
  if (c >= 'a' && c <= 'z') return QZ_KEY_A + (c - 'a');
  if (c >= '0' && c <= '9') return QZ_KEY_0 + (c - '0');
  switch (c) {
    case ' ': return QZ_KEY_SPACE;
    case '\'': return QZ_KEY_SINGLE_QUOTE;
    case '-': return QZ_KEY_MINUS;
    case '=': return QZ_KEY_EQUALS;
    case ',': return QZ_KEY_COMMA;
    case '.': return QZ_KEY_PERIOD;
    case '/': return QZ_KEY_SLASH;
    case ';': return QZ_KEY_SEMICOLON;
    case '[': return QZ_KEY_LEFT_BRACKET;
    case ']': return QZ_KEY_RIGHT_BRACKET;
    case '\\': return QZ_KEY_BACKSLASH;
    case '`': return QZ_KEY_GRAVE;
    default: return -1;
  }
}

// Keysyms outside printable ASCII, searched from the top by keysym_to_key. Several keysyms may
// share a key: a keypad key has one keysym with Num Lock on and another with it off, so KP_7
// (0xFFB7) and KP_Home (0xFF95) both give QZ_KEY_KP_HOME. 0xFE20 is ISO_Left_Tab, which X produces
// for Shift+Tab, hence the second way to QZ_KEY_TAB. Each keysym stands here once, so the order of
// the rows does not matter.
const struct {
  uint32_t keysym;
  int key;
} FUNCTION_KEYS[] = {
    {0xFF08, QZ_KEY_BACKSPACE},    {0xFE20, QZ_KEY_TAB},          {0xFF09, QZ_KEY_TAB},
    {0xFF0D, QZ_KEY_ENTER},        {0xFF13, QZ_KEY_PAUSE},        {0xFF14, QZ_KEY_SCRL_LOCK},
    {0xFF1B, QZ_KEY_ESC},          {0xFF50, QZ_KEY_HOME},         {0xFF51, QZ_KEY_LEFT},
    {0xFF52, QZ_KEY_UP},           {0xFF53, QZ_KEY_RIGHT},        {0xFF54, QZ_KEY_DOWN},
    {0xFF55, QZ_KEY_PAGE_UP},      {0xFF56, QZ_KEY_PAGE_DOWN},    {0xFF57, QZ_KEY_END},
    {0xFF61, QZ_KEY_PRINT},        {0xFF63, QZ_KEY_INSERT},       {0xFF7F, QZ_KEY_NUM_LOCK},
    {0xFF8D, QZ_KEY_KP_ENTER},     {0xFF95, QZ_KEY_KP_HOME},      {0xFFB7, QZ_KEY_KP_HOME},
    {0xFF96, QZ_KEY_KP_LEFT},      {0xFFB4, QZ_KEY_KP_LEFT},      {0xFF97, QZ_KEY_KP_UP},
    {0xFFB8, QZ_KEY_KP_UP},        {0xFF98, QZ_KEY_KP_RIGHT},     {0xFFB6, QZ_KEY_KP_RIGHT},
    {0xFF99, QZ_KEY_KP_DOWN},      {0xFFB2, QZ_KEY_KP_DOWN},      {0xFF9A, QZ_KEY_KP_PAGE_UP},
    {0xFFB9, QZ_KEY_KP_PAGE_UP},   {0xFF9B, QZ_KEY_KP_PAGE_DOWN}, {0xFFB3, QZ_KEY_KP_PAGE_DOWN},
    {0xFF9C, QZ_KEY_KP_END},       {0xFFB1, QZ_KEY_KP_END},       {0xFF9D, QZ_KEY_KP_5},
    {0xFFB5, QZ_KEY_KP_5},         {0xFF9E, QZ_KEY_KP_INSERT},    {0xFFB0, QZ_KEY_KP_INSERT},
    {0xFF9F, QZ_KEY_KP_DELETE},    {0xFFAE, QZ_KEY_KP_DELETE},    {0xFFAA, QZ_KEY_KP_MULTIPLY},
    {0xFFAB, QZ_KEY_KP_ADD},       {0xFFAD, QZ_KEY_KP_SUBTRACT},  {0xFFAF, QZ_KEY_KP_DIVIDE},
    {0xFFBE, QZ_KEY_F1},           {0xFFBF, QZ_KEY_F2},           {0xFFC0, QZ_KEY_F3},
    {0xFFC1, QZ_KEY_F4},           {0xFFC2, QZ_KEY_F5},           {0xFFC3, QZ_KEY_F6},
    {0xFFC4, QZ_KEY_F7},           {0xFFC5, QZ_KEY_F8},           {0xFFC6, QZ_KEY_F9},
    {0xFFC7, QZ_KEY_F10},          {0xFFC8, QZ_KEY_F11},          {0xFFC9, QZ_KEY_F12},
    {0xFFE1, QZ_KEY_SHIFT_L},      {0xFFE2, QZ_KEY_SHIFT_R},      {0xFFE3, QZ_KEY_CTRL_L},
    {0xFFE4, QZ_KEY_CTRL_R},       {0xFFE5, QZ_KEY_CAPS_LOCK},    {0xFFE9, QZ_KEY_ALT_L},
    {0xFFEA, QZ_KEY_ALT_R},        {0xFFFF, QZ_KEY_DELETE},
};

// The names of the printable ASCII keysyms, 0x20-0x7E in order.
const char* const ASCII_NAMES[95] = {
    "space",      "exclam",       "quotedbl",  "numbersign", "dollar",     "percent",
    "ampersand",  "apostrophe",   "parenleft", "parenright", "asterisk",   "plus",
    "comma",      "minus",        "period",    "slash",      "0",          "1",
    "2",          "3",            "4",         "5",          "6",          "7",
    "8",          "9",            "colon",     "semicolon",  "less",       "equal",
    "greater",    "question",     "at",        "A",          "B",          "C",
    "D",          "E",            "F",         "G",          "H",          "I",
    "J",          "K",            "L",         "M",          "N",          "O",
    "P",          "Q",            "R",         "S",          "T",          "U",
    "V",          "W",            "X",         "Y",          "Z",          "bracketleft",
    "backslash",  "bracketright", "asciicircum", "underscore", "grave",    "a",
    "b",          "c",            "d",         "e",          "f",          "g",
    "h",          "i",            "j",         "k",          "l",          "m",
    "n",          "o",            "p",         "q",          "r",          "s",
    "t",          "u",            "v",         "w",          "x",          "y",
    "z",          "braceleft",    "bar",       "braceright", "asciitilde",
};

// The Latin-1 keysyms, 0xA0-0xFF in order.
const char* const LATIN1_NAMES[96] = {
    "nobreakspace", "exclamdown",   "cent",           "sterling",     "currency",
    "yen",          "brokenbar",    "section",        "diaeresis",    "copyright",
    "ordfeminine",  "guillemotleft", "notsign",       "hyphen",       "registered",
    "macron",       "degree",       "plusminus",      "twosuperior",  "threesuperior",
    "acute",        "mu",           "paragraph",      "periodcentered", "cedilla",
    "onesuperior",  "masculine",    "guillemotright", "onequarter",   "onehalf",
    "threequarters", "questiondown", "Agrave",        "Aacute",       "Acircumflex",
    "Atilde",       "Adiaeresis",   "Aring",          "AE",           "Ccedilla",
    "Egrave",       "Eacute",       "Ecircumflex",    "Ediaeresis",   "Igrave",
    "Iacute",       "Icircumflex",  "Idiaeresis",     "ETH",          "Ntilde",
    "Ograve",       "Oacute",       "Ocircumflex",    "Otilde",       "Odiaeresis",
    "multiply",     "Oslash",       "Ugrave",         "Uacute",       "Ucircumflex",
    "Udiaeresis",   "Yacute",       "THORN",          "ssharp",       "agrave",
    "aacute",       "acircumflex",  "atilde",         "adiaeresis",   "aring",
    "ae",           "ccedilla",     "egrave",         "eacute",       "ecircumflex",
    "ediaeresis",   "igrave",       "iacute",         "icircumflex",  "idiaeresis",
    "eth",          "ntilde",       "ograve",         "oacute",       "ocircumflex",
    "otilde",       "odiaeresis",   "division",       "oslash",       "ugrave",
    "uacute",       "ucircumflex",  "udiaeresis",     "yacute",       "thorn",
    "ydiaeresis",
};

// Names whose keysyms do not follow from a position in the two tables above. Two names may carry
// one value, as KP_Prior and KP_Page_Up do with 0xFF9A. A name listed here need not have a key:
// Super_L converts to 0xFFEB, for which keysym_to_key returns -1.
const struct {
  const char* name;
  int32_t keysym;
} NAMED_KEYSYMS[] = {
    {"Ooblique", 0xD8},         {"ooblique", 0xF8},         {"EuroSign", 0x20AC},
    {"ISO_Level3_Shift", 0xFE03}, {"ISO_Left_Tab", 0xFE20}, {"dead_grave", 0xFE50},
    {"dead_acute", 0xFE51},     {"dead_circumflex", 0xFE52}, {"dead_tilde", 0xFE53},
    {"BackSpace", 0xFF08},      {"Tab", 0xFF09},            {"Linefeed", 0xFF0A},
    {"Clear", 0xFF0B},          {"Return", 0xFF0D},         {"Pause", 0xFF13},
    {"Scroll_Lock", 0xFF14},    {"Sys_Req", 0xFF15},        {"Escape", 0xFF1B},
    {"Delete", 0xFFFF},         {"Home", 0xFF50},           {"Left", 0xFF51},
    {"Up", 0xFF52},             {"Right", 0xFF53},          {"Down", 0xFF54},
    {"Page_Up", 0xFF55},        {"Page_Down", 0xFF56},      {"End", 0xFF57},
    {"Begin", 0xFF58},          {"Select", 0xFF60},         {"Print", 0xFF61},
    {"Execute", 0xFF62},        {"Insert", 0xFF63},         {"Menu", 0xFF67},
    {"Cancel", 0xFF69},         {"Help", 0xFF6A},           {"Break", 0xFF6B},
    {"Num_Lock", 0xFF7F},       {"KP_Space", 0xFF80},       {"KP_Tab", 0xFF89},
    {"KP_Enter", 0xFF8D},       {"KP_Home", 0xFF95},        {"KP_Left", 0xFF96},
    {"KP_Up", 0xFF97},          {"KP_Right", 0xFF98},       {"KP_Down", 0xFF99},
    {"KP_Prior", 0xFF9A},       {"KP_Page_Up", 0xFF9A},     {"KP_Next", 0xFF9B},
    {"KP_Page_Down", 0xFF9B},   {"KP_End", 0xFF9C},         {"KP_Begin", 0xFF9D},
    {"KP_Insert", 0xFF9E},      {"KP_Delete", 0xFF9F},      {"KP_Equal", 0xFFBD},
    {"KP_Multiply", 0xFFAA},    {"KP_Add", 0xFFAB},         {"KP_Separator", 0xFFAC},
    {"KP_Subtract", 0xFFAD},    {"KP_Decimal", 0xFFAE},     {"KP_Divide", 0xFFAF},
    {"KP_F1", 0xFF91},          {"KP_F2", 0xFF92},          {"KP_F3", 0xFF93},
    {"KP_F4", 0xFF94},          {"KP_0", 0xFFB0},           {"KP_1", 0xFFB1},
    {"KP_2", 0xFFB2},           {"KP_3", 0xFFB3},           {"KP_4", 0xFFB4},
    {"KP_5", 0xFFB5},           {"KP_6", 0xFFB6},           {"KP_7", 0xFFB7},
    {"KP_8", 0xFFB8},           {"KP_9", 0xFFB9},           {"F1", 0xFFBE},
    {"F2", 0xFFBF},             {"F3", 0xFFC0},             {"F4", 0xFFC1},
    {"F5", 0xFFC2},             {"F6", 0xFFC3},             {"F7", 0xFFC4},
    {"F8", 0xFFC5},             {"F9", 0xFFC6},             {"F10", 0xFFC7},
    {"F11", 0xFFC8},            {"F12", 0xFFC9},            {"Shift_L", 0xFFE1},
    {"Shift_R", 0xFFE2},        {"Control_L", 0xFFE3},      {"Control_R", 0xFFE4},
    {"Caps_Lock", 0xFFE5},      {"Shift_Lock", 0xFFE6},     {"Meta_L", 0xFFE7},
    {"Meta_R", 0xFFE8},         {"Alt_L", 0xFFE9},          {"Alt_R", 0xFFEA},
    {"Super_L", 0xFFEB},        {"Super_R", 0xFFEC},
};

}  // namespace

// Looks up printable ASCII by position and all else by search. '!' (0x21) is index 1 of
// ASCII_KEYS, which holds '1', so the result is QZ_KEY_1; 'A' (0x41) is index 33, which holds 'a'.
// Upper and lower case thus give the same key, and the Shift state has to come from the separate
// events for the Shift keysyms 0xFFE1 and 0xFFE2.
int keysym_to_key(uint32_t keysym) {
  // The range test keeps the index within 0 to 94, the 95 characters of the table before its
  // terminator. A change to either bound needs a matching change to the table.
  if (keysym >= 0x20 && keysym <= 0x7E) return ascii_key(ASCII_KEYS[keysym - 0x20]);
  for (const auto& k : FUNCTION_KEYS)
    if (k.keysym == keysym) return k.key;
  // Latin-1 letters, dead keys and the Meta and Super keys end here, so a caller must test for -1
  // before it uses the result as a key code.
  return -1;
}

// Tries the three tables in turn with exact, case-sensitive comparison: "XK_A" gives 0x41 and
// "XK_a" gives 0x61. The result is the X keysym, not a key code; keysym_to_key makes that second
// step.
int32_t rfb_keysym_by_name(const char* name) {
  // The prefix is required, so a bare "Return" is refused. The comparison stops at the terminator,
  // so a name shorter than three characters is refused without reading past its end.
  if (std::strncmp(name, "XK_", 3) != 0) return -1;
  name += 3;
  // The position is the value: "bracketleft" is entry 59, and 0x20 + 59 is 0x5B. An entry added or
  // dropped in the middle would shift all the names after it.
  for (int i = 0; i < 95; i++)
    if (std::strcmp(ASCII_NAMES[i], name) == 0) return 0x20 + i;
  // The same rule from 0xA0 on: "Agrave" is entry 32 and gives 0xC0, and "ydiaeresis", the last at
  // 95, gives 0xFF.
  for (int i = 0; i < 96; i++)
    if (std::strcmp(LATIN1_NAMES[i], name) == 0) return 0xA0 + i;
  // These values are stored with the names, so rows may be added in any place. Should a name be
  // entered twice, the first row wins.
  for (const auto& k : NAMED_KEYSYMS)
    if (std::strcmp(k.name, name) == 0) return k.keysym;
  // The keysyms in the tables are all positive, so -1 cannot be mistaken for one of them.
  return -1;
}
