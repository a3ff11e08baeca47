// guest_runner: boots a guest in the emulator program and watches what it
// says, for the guest tests. The guest's text comes from COM1 (a file or a
// socket back-end that the runner adds to the configuration) or from port
// 0xE9 (the program's standard output). The run passes when every expected
// text appears in order (and, when asked, the program then ends by itself
// with the given exit code); it fails when the program ends first (also
// when it crashes or is killed), when the instruction bound runs out, when
// the guard's host seconds pass (a guest or program that hangs), or at any
// panic line of the guest or of the emulator's log. A failure prints the
// last lines of the guest's text, of the log and of standard error.
//
//   guest_runner [options] -- PROGRAM ARGUMENTS...
//     --expect TEXT      the next text to wait for (repeatable, in order)
//     --expect-output COMMAND
//                        the next text to wait for is the first word that
//                        the host shell command COMMAND prints when the run
//                        starts (a value known only then, such as the hash
//                        of an image made by an earlier test)
//     --type TEXT        after the expectations so far, type TEXT and a
//                        carriage return into COM1 (socket back-end only)
//     --click X,Y        after the expectations so far, click the left
//                        mouse button at X,Y of the screen (the header bar
//                        is its top) through a VNC viewer: the program runs
//                        with display_library rfb, and the runner connects
//                        once the log names the server's port
//     --screenshot PATH  after the expectations so far, ask the VNC viewer
//                        (as for --click) for the whole screen and write
//                        what arrives to PATH as an X window dump (24-bit
//                        colour, header bar included)
//     --com1 file:PATH   COM1 through a file back-end at PATH
//     --com1 socket      COM1 through a TCP socket to the runner
//     --com1 none        the guest talks through port 0xE9 (the default)
//     --million N        end the run after N million instructions
//     --log PATH         the emulator's log file (checked and shown)
//     --exit N TEXT      after the last expectation the program ends by
//                        itself with exit code N, and its log or standard
//                        error says TEXT (the emulator's reason, which may
//                        be a panic line)
//     --allow TEXT       a panic line holding TEXT does not fail the run
//     --guard SECONDS    host seconds after which a hung run is stopped
//                        and reported (default 900)
//     --needs PATH       the guest image the run needs; when it is missing
//                        the run is skipped (exit code 77): its builder
//                        could not fetch what it is made of
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>


#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/rfb_viewer.h"

namespace {

enum step_kind { WAIT, TYPE, CLICK, SCREENSHOT };

struct step {
  step_kind kind;
  std::string text;      // WAIT, TYPE: the text; CLICK: "X,Y"; SCREENSHOT: the file
  bool command = false;  // WAIT: text is a host command whose first word is waited for
};

struct options {
  std::vector<step> steps;
  std::string com1 = "none";
  std::string log;
  long million = 0;
  int exit_code = -1;  // -1: stop the program after the last expectation
  std::string exit_text;
  std::vector<std::string> allowed;
  std::vector<std::string> needed;
  int guard_seconds = 900;
  std::vector<std::string> program;
};

// The guest's own panic and oops reports.
const char* const guest_panics[] = {"Kernel panic", "BUG: ", "Oops: ", "invalid opcode: ",
                                    "general protection fault", "Unable to handle kernel"};

bool guest_panic(const std::string& line) {
  for (const char* t : guest_panics)
    if (line.find(t) != std::string::npos) return true;
  return false;
}

// The emulator's panic lines: the tick count of the log prefix, then the
// level letter p and the module's prefix.
bool log_panic(const std::string& line) {
  size_t digits = line.find_first_not_of("0123456789");
  return digits != std::string::npos && digits > 0 && line.compare(digits, 2, "p[") == 0;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "guest_runner: %s\n", why);
  std::exit(2);
}

// The first word a host shell command prints.
std::string first_word_of(const std::string& command) {
  std::FILE* p = popen(command.c_str(), "r");
  if (!p) usage(("cannot run " + command).c_str());
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int status = pclose(p);
  size_t start = out.find_first_not_of(" \t\r\n");
  if (status != 0 || start == std::string::npos)
    usage(("no output from " + command).c_str());
  return out.substr(start, out.find_first_of(" \t\r\n", start) - start);
}

options parse(int argc, char** argv) {
  options o;
  int i = 1;
  auto value = [&](const char* flag) -> std::string {
    if (i + 1 >= argc) usage((std::string(flag) + " needs a value").c_str());
    return argv[++i];
  };
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") {
      for (i++; i < argc; i++) o.program.push_back(argv[i]);
      break;
    }
    if (a == "--expect") o.steps.push_back({WAIT, value("--expect")});
    else if (a == "--expect-output") o.steps.push_back({WAIT, value("--expect-output"), true});
    else if (a == "--type") o.steps.push_back({TYPE, value("--type")});
    else if (a == "--click") o.steps.push_back({CLICK, value("--click")});
    else if (a == "--screenshot") o.steps.push_back({SCREENSHOT, value("--screenshot")});
    else if (a == "--com1") o.com1 = value("--com1");
    else if (a == "--million") o.million = std::atol(value("--million").c_str());
    else if (a == "--log") o.log = value("--log");
    else if (a == "--exit") {
      o.exit_code = std::atoi(value("--exit").c_str());
      o.exit_text = value("--exit");
      o.allowed.push_back(o.exit_text);
    }
    else if (a == "--allow") o.allowed.push_back(value("--allow"));
    else if (a == "--needs") o.needed.push_back(value("--needs"));
    else if (a == "--guard") o.guard_seconds = std::atoi(value("--guard").c_str());
    else usage(("unknown option " + a).c_str());
  }
  if (o.program.empty()) usage("no program after --");
  if (o.com1 != "none" && o.com1 != "socket" && o.com1.rfind("file:", 0) != 0)
    usage("--com1 takes file:PATH, socket or none");
  for (const step& s : o.steps) {
    if (s.kind == TYPE && o.com1 != "socket") usage("--type needs --com1 socket");
    int x, y;
    if (s.kind == CLICK && std::sscanf(s.text.c_str(), "%d,%d", &x, &y) != 2)
      usage("--click takes X,Y");
    if ((s.kind == CLICK || s.kind == SCREENSHOT) && o.log.empty())
      usage("--click and --screenshot need --log (the server's port is there)");
  }
  return o;
}

// A growing text read piece by piece, with its complete lines checked once.
struct stream {
  std::string text;
  size_t checked = 0;  // start of the first line not yet checked
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(line);
      at = end + 1;
    }
    return out;
  }
};

std::string tail(const stream& s, size_t n) {
  std::vector<std::string> l = s.lines();
  std::string out;
  for (size_t i = l.size() > n ? l.size() - n : 0; i < l.size(); i++) out += "  | " + l[i] + "\n";
  return out.empty() ? "  (nothing)\n" : out;
}

// Reads what is new in a file that another process writes.
void read_new(const std::string& path, stream& s, long& offset) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return;
  if (std::fseek(f, offset, SEEK_SET) == 0) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
      s.text.append(buf, n);
      offset += long(n);
    }
  }
  std::fclose(f);
}

void read_pipe(int& fd, stream& s) {
  if (fd < 0) return;
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof(buf));
  if (n > 0) {
    s.text.append(buf, size_t(n));
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    close(fd);
    fd = -1;
  }
}

// The first panic line among the complete lines not checked yet.
std::string find_panic(stream& s, bool (*is_panic)(const std::string&),
                       const std::vector<std::string>& allowed) {
  while (true) {
    size_t end = s.text.find('\n', s.checked);
    if (end == std::string::npos) return "";
    std::string line = s.text.substr(s.checked, end - s.checked);
    s.checked = end + 1;
    if (!is_panic(line)) continue;
    bool ok = false;
    for (const std::string& a : allowed) ok = ok || line.find(a) != std::string::npos;
    if (!ok) return line;
  }
}

// The VNC viewer of --click. Null when the server cannot be reached.
rfbClient* connect_viewer(int port) {
  rfbClient* client = new_rfb_viewer(port);
  // On failure rfbInitClient frees the client itself.
  return rfbInitClient(client, nullptr, nullptr) ? client : nullptr;
}

// Whole-screen updates the viewer has taken in.
int whole_updates = 0;

void count_update(rfbClient* client, int x, int y, int w, int h) {
  if (x == 0 && y == 0 && w == client->width && h == client->height) whole_updates++;
}

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += char(uint8_t(v >> shift));
}

// The viewer's frame (8-bit pixels, red in bits 0-2, green 3-5, blue 6-7)
// as a 32-bit true-colour X window dump, the format xwd writes.
bool write_screenshot(const rfbClient* client, const std::string& path) {
  const char name[] = "tamvu";
  uint32_t w = uint32_t(client->width), h = uint32_t(client->height);
  std::string out;
  const uint32_t fields[25] = {100 + sizeof(name), 7, 2, 24, w, h, 0, 1, 32, 1, 32, 32, w * 4, 4,
                               0xFF0000, 0xFF00, 0xFF, 8, 256, 0, w, h, 0, 0, 0};
  for (uint32_t f : fields) put32(out, f);
  out.append(name, sizeof(name));
  for (uint32_t i = 0; i < w * h; i++) {
    uint8_t v = client->frameBuffer[i];
    uint32_t r = (v & 7u) * 255 / 7, g = (v >> 3 & 7u) * 255 / 7, b = (v >> 6 & 3u) * 255 / 3;
    put32(out, r << 16 | g << 8 | b);
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  return std::fclose(f) == 0 && ok;
}

// The port of the program's RFB server, from its log line; 0 before it.
int server_port(const std::string& log) {
  const char* const said = "RFB server listening on ";
  size_t at = log.find(said);
  if (at == std::string::npos) return 0;
  size_t port = log.find(" port ", at);
  size_t end = log.find('\n', at);
  if (port == std::string::npos || end == std::string::npos || port > end) return 0;
  return std::atoi(log.c_str() + port + 6);
}

// How the program ended, from its wait status.
std::string ending(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return "killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
  }
  return "exit code " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

int listen_socket(int* port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 1) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    usage("cannot listen on a loopback socket");
  *port = ntohs(a.sin_port);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  options o = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  for (const std::string& path : o.needed) {
    if (access(path.c_str(), R_OK) != 0) {
      std::printf("guest_runner: skipped: %s is missing (the guest builders say why)\n", path.c_str());
      return 77;
    }
  }
  for (step& s : o.steps)
    if (s.command) s.text = first_word_of(s.text);

  std::vector<std::string> args = o.program;
  if (o.million > 0) args.insert(args.begin() + 1, {"-benchmark", std::to_string(o.million)});
  std::string com1_file;
  int listener = -1, com1_sock = -1;
  bool clicks = false;  // a viewer is needed
  for (const step& s : o.steps) clicks = clicks || s.kind == CLICK || s.kind == SCREENSHOT;
  int asked_at = -1;  // whole updates seen when the screenshot was asked for
  rfbClient* viewer = nullptr;
  bool viewer_gone = false;  // the server closed the connection (the program ends)
  auto close_viewer = [&] {
    if (!viewer) return;
    std::free(viewer->frameBuffer);  // the viewer's own, not freed with it
    rfbClientCleanup(viewer);
    viewer = nullptr;
  };
  if (o.com1.rfind("file:", 0) == 0) {
    com1_file = o.com1.substr(5);
    std::remove(com1_file.c_str());
    args.push_back("com1: enabled=1, mode=file, dev=\"" + com1_file + "\"");
  } else if (o.com1 == "socket") {
    int port;
    listener = listen_socket(&port);
    args.push_back("com1: enabled=1, mode=socket-client, dev=127.0.0.1:" + std::to_string(port));
  }
  if (!o.log.empty()) std::remove(o.log.c_str());
  for (const step& s : o.steps)
    if (s.kind == SCREENSHOT) std::remove(s.text.c_str());  // no stale picture passes

  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) usage("pipe failed");
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    std::vector<char*> av;
    for (std::string& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    execv(av[0], av.data());
    std::perror("execv");
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  fcntl(out_fd, F_SETFL, O_NONBLOCK);
  fcntl(err_fd, F_SETFL, O_NONBLOCK);

  auto start = std::chrono::steady_clock::now();
  stream guest, out, err, log;
  long com1_offset = 0, log_offset = 0;
  size_t next = 0, search_from = 0;
  bool exited = false;
  int status = 0;
  std::string failure;

  while (failure.empty()) {
    std::vector<pollfd> fds;
    for (int fd : {out_fd, err_fd, listener, com1_sock})
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    poll(fds.data(), fds.size(), 50);
    read_pipe(out_fd, out);
    read_pipe(err_fd, err);
    if (listener >= 0) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        com1_sock = accept(listener, nullptr, nullptr);
        close(listener);
        listener = -1;
        if (com1_sock >= 0) fcntl(com1_sock, F_SETFL, O_NONBLOCK);
      }
    }
    if (com1_sock >= 0) read_pipe(com1_sock, guest);
    if (!com1_file.empty()) read_new(com1_file, guest, com1_offset);
    if (o.com1 == "none") guest.text = out.text;
    if (!o.log.empty()) read_new(o.log, log, log_offset);
    if (clicks && !viewer && !viewer_gone) {
      if (int port = server_port(log.text)) {
        viewer = connect_viewer(port);
        if (!viewer) {
          failure = "the VNC viewer cannot connect to port " + std::to_string(port);
          break;
        }
        viewer->GotFrameBufferUpdate = count_update;
      }
    }
    // The viewer reads what the server sends, or the server would stall.
    while (viewer && WaitForMessage(viewer, 0) > 0) {
      if (!HandleRFBServerMessage(viewer)) {
        close_viewer();
        viewer_gone = true;
      }
    }

    std::string p = find_panic(guest, guest_panic, o.allowed);
    if (p.empty()) p = find_panic(log, log_panic, o.allowed);
    if (p.empty()) p = find_panic(err, log_panic, o.allowed);
    if (!p.empty()) {
      failure = "panic line: " + p;
      break;
    }
    while (next < o.steps.size()) {
      const step& s = o.steps[next];
      if (s.kind == CLICK) {
        if (viewer_gone) {
          failure = "the VNC server closed the connection before the click at " + s.text;
          break;
        }
        if (!viewer) break;
        int x = 0, y = 0;
        std::sscanf(s.text.c_str(), "%d,%d", &x, &y);
        // The server takes a first pointer event as the pointer's place.
        SendPointerEvent(viewer, x, y, 0);
        if (!SendPointerEvent(viewer, x, y, rfbButton1Mask) || !SendPointerEvent(viewer, x, y, 0)) {
          failure = "cannot click through the VNC viewer";
          break;
        }
        std::printf("guest_runner: clicked at %s\n", s.text.c_str());
        std::fflush(stdout);
        next++;
        continue;
      }
      if (s.kind == SCREENSHOT) {
        if (viewer_gone) {
          failure = "the VNC server closed the connection before the screenshot";
          break;
        }
        if (!viewer) break;
        if (asked_at < 0) {
          asked_at = whole_updates;
          if (!SendFramebufferUpdateRequest(viewer, 0, 0, viewer->width, viewer->height, FALSE)) {
            failure = "cannot ask the VNC server for the screen";
            break;
          }
        }
        if (whole_updates == asked_at) break;
        asked_at = -1;
        if (!write_screenshot(viewer, s.text)) {
          failure = "cannot write the screenshot " + s.text;
          break;
        }
        std::printf("guest_runner: screenshot %dx%d in %s\n", viewer->width, viewer->height,
                    s.text.c_str());
        std::fflush(stdout);
        next++;
        continue;
      }
      if (s.kind == TYPE) {
        if (com1_sock < 0) break;
        std::string keys = s.text + "\r";
        if (send(com1_sock, keys.data(), keys.size(), 0) != ssize_t(keys.size())) {
          failure = "cannot type into COM1";
          break;
        }
        next++;
        continue;
      }
      size_t at = guest.text.find(s.text, search_from);
      if (at == std::string::npos) break;
      search_from = at + s.text.size();
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("guest_runner: '%s' after %.1f s\n", s.text.c_str(), seconds);
      std::fflush(stdout);
      next++;
    }
    if (!failure.empty()) break;

    if (!exited && waitpid(child, &status, WNOHANG) == child) exited = true;
    if (next == o.steps.size()) {
      if (o.exit_code < 0) break;
      if (exited && out_fd < 0 && err_fd < 0) {
        if (!o.log.empty()) read_new(o.log, log, log_offset);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != o.exit_code)
          failure = "the program ended (" + ending(status) + "), expected exit code " +
                    std::to_string(o.exit_code);
        else if (log.text.find(o.exit_text) == std::string::npos &&
                 err.text.find(o.exit_text) == std::string::npos)
          failure = "the program ended without saying '" + o.exit_text + "'";
        break;
      }
    } else if (exited && out_fd < 0 && err_fd < 0) {
      // Read the files one last time, then judge.
      if (!com1_file.empty()) read_new(com1_file, guest, com1_offset);
      if (o.com1 == "none") guest.text = out.text;
      if (o.steps[next].kind == WAIT &&
          guest.text.find(o.steps[next].text, search_from) != std::string::npos)
        continue;
      failure = "the program ended (" + ending(status) + ") before '" + o.steps[next].text + "'";
      if (o.million > 0) failure += " (bound: " + std::to_string(o.million) + " million instructions)";
    }
    if (failure.empty() &&
        std::chrono::steady_clock::now() - start > std::chrono::seconds(o.guard_seconds))
      failure = "no end after " + std::to_string(o.guard_seconds) + " host seconds while waiting for '" +
                (next < o.steps.size() ? o.steps[next].text : std::string("the exit")) + "'";
  }

  close_viewer();
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failure.empty()) {
    std::printf("guest_runner: passed in %.1f s\n", seconds);
    return 0;
  }
  // What the program wrote before it was stopped or ended: the report
  // shows its very last words.
  while (out_fd >= 0 || err_fd >= 0) {
    size_t had = out.text.size() + err.text.size();
    read_pipe(out_fd, out);
    read_pipe(err_fd, err);
    if (out.text.size() + err.text.size() == had) break;  // empty, or held open by another process
  }
  if (com1_sock >= 0) {
    size_t had;
    do {
      had = guest.text.size();
      read_pipe(com1_sock, guest);
    } while (com1_sock >= 0 && guest.text.size() != had);
  }
  if (!com1_file.empty()) read_new(com1_file, guest, com1_offset);
  if (o.com1 == "none") guest.text = out.text;
  if (!o.log.empty()) read_new(o.log, log, log_offset);
  std::printf("guest_runner: FAILED after %.1f s: %s\n", seconds, failure.c_str());
  std::printf("last lines of the guest (%s):\n%s", o.com1 == "none" ? "port 0xE9" : "COM1",
              tail(guest, 40).c_str());
  if (!o.log.empty()) std::printf("last lines of the log %s:\n%s", o.log.c_str(), tail(log, 40).c_str());
  std::printf("last lines of standard error:\n%s", tail(err, 15).c_str());
  return 1;
}
