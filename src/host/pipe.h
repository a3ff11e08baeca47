// Local byte streams to one peer program, named by a path: Windows named
// pipes, and on other hosts Unix-domain stream sockets whose socket file
// only its owner may open.
#pragma once

#include <memory>

#include "host/stream.h"

namespace host {

class pipe_stream : public byte_stream {
 public:
  // Where serve failed: making the pipe, or waiting for its client.
  enum serve_step { SERVE_CREATE, SERVE_CONNECT };

  ~pipe_stream() override;
  pipe_stream(const pipe_stream&) = delete;
  pipe_stream& operator=(const pipe_stream&) = delete;

  // Makes the pipe name, refused while another pipe of that name is being
  // served, and waits until one client has connected; null on failure,
  // with the failed step in *failed.
  static std::unique_ptr<pipe_stream> serve(const char* name, serve_step* failed);
  // Connects to the served pipe name; null when nobody serves it.
  static std::unique_ptr<pipe_stream> connect(const char* name);

  stream_result send(uint8_t byte) override;
  stream_result receive(uint8_t* byte) override;

 private:
  struct impl;
  explicit pipe_stream(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p;
};

}  // namespace host
