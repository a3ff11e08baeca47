// A real VNC viewer for the RFB server's tests and the guest runner:
// libvncclient (Debian's libvncserver-dev), quiet, on loopback.
#pragma once

#include <rfb/rfbclient.h>

#include <cstdlib>
#include <cstring>

inline void rfb_viewer_quiet(const char*, ...) {}

// A viewer of the server on 127.0.0.1:port that asks for the 8-bit
// true-colour format the server keeps; rfbInitClient connects it (and frees
// it on failure).
inline rfbClient* new_rfb_viewer(int port) {
  rfbClientLog = rfbClientErr = rfb_viewer_quiet;
  rfbClient* client = rfbGetClient(8, 1, 1);
  client->format.bitsPerPixel = 8;
  client->format.depth = 8;
  client->format.trueColour = 1;
  client->format.redMax = 7;
  client->format.greenMax = 7;
  client->format.blueMax = 3;
  client->format.redShift = 0;
  client->format.greenShift = 3;
  client->format.blueShift = 6;
  client->canHandleNewFBSize = TRUE;
  std::free(client->serverHost);
  client->serverHost = strdup("127.0.0.1");
  client->serverPort = port;
  return client;
}
