// Plays the user for a whole-program test: waits for a dialog box with the
// given caption (in any process) and presses one of its buttons.
//   dialog_press caption button-id [seconds]
// Exit code 0 when pressed, 1 when no such dialog came in time.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

struct search_t {
  const char* caption;
  HWND found;
};

BOOL CALLBACK match(HWND w, LPARAM data) {
  auto* s = reinterpret_cast<search_t*>(data);
  char cls[16] = "", text[256] = "";
  GetClassNameA(w, cls, sizeof cls);
  GetWindowTextA(w, text, sizeof text);
  if (std::string(cls) == "#32770" && IsWindowVisible(w) && std::string(text) == s->caption) {
    s->found = w;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int id = std::atoi(argv[2]);
  int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
  for (int i = 0; i < seconds * 20; i++) {
    search_t s{argv[1], nullptr};
    EnumWindows(match, LPARAM(&s));
    if (s.found) {
      PostMessageA(s.found, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), LPARAM(GetDlgItem(s.found, id)));
      return 0;
    }
    Sleep(50);
  }
  return 1;
}
