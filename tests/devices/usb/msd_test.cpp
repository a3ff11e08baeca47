// The mass-storage device over its Bulk-Only transport and SCSI commands,
// with disk and ISO images in a scratch directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "devices/usb/msd.h"
#include "framework/devices.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "support/test_env.h"
#include "usb_fixture.h"

namespace {

struct csw_t {
  uint32_t tag = 0, residue = 0;
  int status = -1;
};

class UsbMsdTest : public testing::Test {
 protected:
  void SetUp() override { reset_option_tree_for_test(); }

  // A file of `blocks` blocks of `size` bytes, each byte a function of its
  // position.
  std::string make_image(const std::string& name, uint64_t blocks, unsigned size = 512) {
    std::string path = dir.file(name);
    std::string data(size_t(blocks * size), '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char((i / size * 7 + i) & 0xFF);
    write_file(path, data);
    return path;
  }
  void attach(int type, const std::string& path) {
    msd = std::make_unique<usb_msd_device_c>(type, path.c_str());
    ASSERT_TRUE(msd->init());
    host.device = msd.get();
    host.enumerate(1);
  }
  // One command: the wrapper, the data stage in packets of mps bytes (in:
  // read into *in; out: from *out), then the status wrapper.
  csw_t command(const bytes& cdb, uint32_t length, bool to_host, bytes* in = nullptr,
                const bytes* out = nullptr, int mps = 64) {
    bytes cbw(31, 0);
    uint32_t tag = ++tag_counter;
    const uint32_t words[3] = {0x43425355, tag, length};
    for (int w = 0; w < 3; w++)
      for (int i = 0; i < 4; i++) cbw[size_t(4 * w + i)] = uint8_t(words[w] >> (8 * i));
    cbw[12] = to_host ? 0x80 : 0x00;
    cbw[14] = uint8_t(cdb.size());
    std::copy(cdb.begin(), cdb.end(), cbw.begin() + 15);
    EXPECT_EQ(host.packet(USB_TOKEN_OUT, 2, cbw.data(), 31), 31);
    if (in) in->clear();
    for (uint32_t done = 0; done < length;) {
      int n = int(std::min<uint32_t>(uint32_t(mps), length - done));
      int r;
      if (to_host) {
        r = host.packet(USB_TOKEN_IN, 1, nullptr, n);
        if (r > 0 && in) in->insert(in->end(), host.buf, host.buf + r);
      } else {
        r = host.packet(USB_TOKEN_OUT, 2, out->data() + done, n);
      }
      EXPECT_EQ(r, n) << "data packet at " << done;
      if (r != n) return {};
      done += uint32_t(n);
    }
    csw_t csw;
    EXPECT_EQ(host.packet(USB_TOKEN_IN, 1, nullptr, 13), 13);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(host.buf), 4), "USBS");
    csw.tag = host.buf[4] | host.buf[5] << 8 | host.buf[6] << 16 | uint32_t(host.buf[7]) << 24;
    csw.residue = host.buf[8] | host.buf[9] << 8 | host.buf[10] << 16 | uint32_t(host.buf[11]) << 24;
    csw.status = host.buf[12];
    EXPECT_EQ(csw.tag, tag);
    return csw;
  }
  static bytes rw10(uint8_t op, uint32_t lba, uint16_t blocks) {
    return {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
            uint8_t(blocks >> 8), uint8_t(blocks), 0};
  }
  uint8_t sense_key() {
    bytes reply;
    EXPECT_EQ(command({0x03, 0, 0, 0, 18, 0}, 18, true, &reply).status, 0);
    return reply.size() > 2 ? reply[2] & 0x0F : 0xFF;
  }

  temp_dir dir;
  std::unique_ptr<usb_msd_device_c> msd;
  usb_host_t host{nullptr};
  uint32_t tag_counter = 0;
};

TEST_F(UsbMsdTest, DiskReadsInChunksAndReportsItsCapacity) {
  std::string path = make_image("disk.img", 20480);  // 10 MiB
  attach(USB_DEV_TYPE_DISK, path);
  std::string text = read_file(path);
  bytes image(text.begin(), text.end());
  bytes reply;
  csw_t csw = command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true, &reply);
  EXPECT_EQ(csw.status, 0);
  EXPECT_EQ(reply, (bytes{0x00, 0x00, 0x4F, 0xFF, 0x00, 0x00, 0x02, 0x00}));

  // 300 blocks cross the 128 KiB piece; packets of 4000 bytes straddle it.
  for (int mps : {64, 4000}) {
    SCOPED_TRACE(mps);
    csw = command(rw10(0x28, 100, 300), 300 * 512, true, &reply, nullptr, mps);
    EXPECT_EQ(csw.status, 0);
    EXPECT_EQ(csw.residue, 0u);
    ASSERT_EQ(reply.size(), 300u * 512);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), image.begin() + 100 * 512));
  }

  bytes inquiry;
  EXPECT_EQ(command({0x12, 0, 0, 0, 36, 0}, 36, true, &inquiry).status, 0);
  ASSERT_EQ(inquiry.size(), 36u);
  EXPECT_EQ(inquiry[0], 0x00);
  EXPECT_EQ(std::string(inquiry.begin() + 16, inquiry.begin() + 31), "TAMVU HARDDISK ");
}

TEST_F(UsbMsdTest, ReadsAndWritesStayOnTheMedium) {
  std::string path = make_image("disk.img", 64);
  attach(USB_DEV_TYPE_DISK, path);
  std::string before = read_file(path);
  bytes reply;
  // The first block past the end, and a range that runs past it.
  EXPECT_EQ(command(rw10(0x28, 64, 1), 512, true, &reply).status, 1);
  EXPECT_EQ(sense_key(), 4);
  bytes data(4 * 512, 0x5A);
  csw_t csw = command(rw10(0x2A, 62, 4), 4 * 512, false, nullptr, &data);
  EXPECT_EQ(csw.status, 1);
  EXPECT_EQ(std::filesystem::file_size(path), 64u * 512);
  EXPECT_EQ(read_file(path), before);

  // A write inside the disk lands where it should.
  bytes two(2 * 512, 0xC3);
  EXPECT_EQ(command(rw10(0x2A, 62, 2), 2 * 512, false, nullptr, &two).status, 0);
  std::string after = read_file(path);
  EXPECT_EQ(after.substr(62 * 512), std::string(2 * 512, '\xC3'));
  EXPECT_EQ(after.substr(0, 62 * 512), before.substr(0, 62 * 512));
  // A wrapper asking for data in on a write command moves none of it.
  csw = command(rw10(0x2A, 0, 1), 512, true, &reply);
  EXPECT_EQ(csw.status, 1);
  EXPECT_EQ(read_file(path).substr(0, 512), before.substr(0, 512));
}

TEST_F(UsbMsdTest, ModeSenseHeaders) {
  attach(USB_DEV_TYPE_CDROM, make_image("cd.iso", 40, 2048));
  bytes reply;
  csw_t csw = command({0x1A, 0, 0x3F, 0, 192, 0}, 192, true, &reply);
  EXPECT_EQ(csw.status, 0);
  // 4-byte header + caching page (20) + capabilities page (22), padded.
  EXPECT_EQ(csw.residue, 192u - 46);
  ASSERT_EQ(reply.size(), 192u);
  EXPECT_EQ(reply[0], 45);
  EXPECT_EQ(reply[3], 0);  // no block descriptors
  EXPECT_EQ(reply[4], 0x08);
  EXPECT_EQ(reply[24], 0x2A);
  csw = command({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 30, 0}, 30, true, &reply);
  EXPECT_EQ(csw.status, 0);
  EXPECT_EQ(csw.residue, 0u);
  ASSERT_EQ(reply.size(), 30u);
  EXPECT_EQ(reply[0] << 8 | reply[1], 28);
  EXPECT_EQ(reply[6] << 8 | reply[7], 0);
  EXPECT_EQ(reply[8], 0x2A);
  EXPECT_EQ(reply[9], 0x14);
}

TEST_F(UsbMsdTest, CdromIdentityEjectAndMediaChange) {
  std::string small = make_image("small.iso", 40, 2048);
  std::string large = make_image("large.iso", 100, 2048);
  attach(USB_DEV_TYPE_CDROM, small);
  bytes reply;
  EXPECT_EQ(command({0x12, 0, 0, 0, 36, 0}, 36, true, &reply).status, 0);
  EXPECT_EQ(bytes(reply.begin(), reply.begin() + 8),
            (bytes{0x05, 0x80, 0x03, 0x02, 0x1F, 0x00, 0x00, 0x10}));
  EXPECT_EQ(std::string(reply.begin() + 8, reply.begin() + 13), "TAMVU");
  EXPECT_EQ(command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true, &reply).status, 0);
  EXPECT_EQ(reply, (bytes{0, 0, 0, 39, 0, 0, 0x08, 0}));

  // A larger disc through the runtime options: the old one goes out at
  // once, the new one in when the status is set, and reads to its end.
  qz_list_c* options = msd->options;
  ASSERT_NE(options, nullptr);
  qz_param_string_c* path = sim_interface->lookup_param_string("path", options);
  qz_param_num_c* status = sim_interface->lookup_param_num("status", options);
  path->set(large.c_str());
  EXPECT_EQ(status->get(), 0);
  EXPECT_EQ(command({0x00, 0, 0, 0, 0, 0}, 0, true).status, 1);
  status->set(1);
  EXPECT_EQ(status->get(), 1);
  EXPECT_EQ(command(rw10(0x28, 99, 1), 2048, true, &reply).status, 0);
  std::string text = read_file(large);
  EXPECT_TRUE(std::equal(reply.begin(), reply.end(), bytes(text.begin(), text.end()).begin() + 99 * 2048));

  // Eject by command: not ready, medium not present.
  EXPECT_EQ(command({0x1B, 0, 0, 0, 0x02, 0}, 0, true).status, 0);
  EXPECT_EQ(command({0x00, 0, 0, 0, 0, 0}, 0, true).status, 1);
  EXPECT_EQ(command({0x03, 0, 0, 0, 18, 0}, 18, true, &reply).status, 0);
  ASSERT_EQ(reply.size(), 18u);
  EXPECT_EQ(reply[2], 2);
  EXPECT_EQ(reply[12], 0x3A);
  // No path, no medium.
  path->set("none");
  EXPECT_EQ(status->get(), 0);
  status->set(1);
  EXPECT_EQ(status->get(), 0);
}

TEST_F(UsbMsdTest, BulkOnlyErrorsAndRecovery) {
  attach(USB_DEV_TYPE_DISK, make_image("disk.img", 16));
  // A wrapper with a bad signature stalls every bulk packet until a SETUP.
  bytes bad(31, 0);
  EXPECT_EQ(host.packet(USB_TOKEN_OUT, 2, bad.data(), 31), USB_RET_STALL);
  EXPECT_EQ(host.packet(USB_TOKEN_IN, 1, nullptr, 13), USB_RET_STALL);
  // Reset recovery: class reset, then the halt of both bulk endpoints.
  EXPECT_EQ(host.control_out(0x02, 0x01, 0, 0x83), USB_RET_STALL);
  EXPECT_EQ(host.control_out(0x21, 0xFF, 0, 0), 0);
  EXPECT_EQ(host.control_out(0x02, 0x01, 0, 0x81), 0);
  EXPECT_EQ(host.control_out(0x02, 0x01, 0, 0x02), 0);
  // A wrapper without data goes straight to the status stage.
  csw_t csw = command({0x00, 0, 0, 0, 0, 0}, 0, false);
  EXPECT_EQ(csw.status, 0);
  EXPECT_EQ(csw.residue, 0u);
  // Get Max LUN answers 0.
  EXPECT_EQ(host.control_in(0xA1, 0xFE, 0, 0, 1), (bytes{0}));
  // A short reply is padded, and the residue says by how much.
  bytes reply;
  csw = command({0x03, 0, 0, 0, 4, 0}, 64, true, &reply);
  EXPECT_EQ(csw.residue, 60u);
  EXPECT_EQ(reply.size(), 64u);
}

TEST_F(UsbMsdTest, RemovalClosesTheImage) {
#ifdef _WIN32
  GTEST_SKIP() << "counts the descriptors of /proc/self/fd";
#endif
  std::string path = make_image("disk.img", 16);
  auto open_files = [] {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, n++;
    return n;
  };
  int before = open_files();
  for (int i = 0; i < 5; i++) {
    auto device = std::make_unique<usb_msd_device_c>(USB_DEV_TYPE_DISK, path.c_str());
    ASSERT_TRUE(device->init());
  }
  EXPECT_EQ(open_files(), before);
  usb_msd_device_c missing(USB_DEV_TYPE_DISK, dir.file("absent.img").c_str());
  EXPECT_FALSE(missing.init());
}

}  // namespace
