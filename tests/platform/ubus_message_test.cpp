// Message header, attribute table rules, status texts and framed reads.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/ubus_message.h"
#include "platform/ubus_socket.h"
#include "ubus_test_util.h"

TEST(UbusMessage, StatusTexts) {
  const char *texts[] = {"Success",
                         "Invalid command",
                         "Invalid argument",
                         "Method not found",
                         "Not found",
                         "No response",
                         "Permission denied",
                         "Request timed out",
                         "Operation not supported",
                         "Unknown error",
                         "Connection failed",
                         "Out of memory",
                         "Parsing message data failed",
                         "System error"};
  for (int i = 0; i <= 13; i++) EXPECT_STREQ(ubus_strerror(i), texts[i]) << i;
  EXPECT_STREQ(ubus_strerror(14), "Unknown error: 14");
  EXPECT_STREQ(ubus_strerror(-3), "Unknown error: -3");
}

TEST(UbusMessage, AttributeTableRules) {
  struct {
    const char *what;
    const char *blob; // message blob payload (after the blob header)
    unsigned id;
    bool present;
    const char *value; // string or decimal u32
  } cases[] = {
      {"last repeat wins", "02 00 00 0c 6e 6f 74 68 65 72 65 00  02 00 00 09 74 65 73 74 00 00 00 00", 2, true, "test"},
      {"path without NUL is absent", "02 00 00 08 74 65 73 74", 2, false, ""},
      {"3-byte OBJID is absent", "03 00 00 07 00 00 01 00", 3, false, ""},
      {"bad repeat keeps the good one", "03 00 00 08 00 00 04 00  03 00 00 07 00 00 01 00", 3, true, "1024"},
      {"unknown ids ignored", "0e 00 00 08 00 00 00 01  01 00 00 08 00 00 00 07", 1, true, "7"},
      {"extended flag does not matter", "81 00 00 08 00 00 00 05", 1, true, "5"},
      {"NO_REPLY must be one byte", "0a 00 00 08 00 00 00 01", 10, false, ""},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> payload = ubus_test_hex(c.blob);
    std::vector<uint8_t> blob(4);
    blob_put_be32(blob.data(), static_cast<uint32_t>(4 + payload.size()));
    blob.insert(blob.end(), payload.begin(), payload.end());
    ubus_msg_attrs a = ubus_msg_parse(blob_at(blob.data()));
    EXPECT_EQ(a.has(c.id), c.present) << c.what;
    if (!c.present) continue;
    if (c.id == UBUS_ATTR_OBJPATH)
      EXPECT_STREQ(a.str(c.id), c.value) << c.what;
    else
      EXPECT_EQ(std::to_string(a.u32(c.id)), c.value) << c.what;
  }
}

TEST(UbusFrameReader, ReassemblesSplitWritesAndCatchesBadLengths) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  // Two messages written byte by byte, the second right after the first.
  std::vector<uint8_t> bytes = ubus_test_hex(
      "00 03 00 04 00 00 00 00 00 00 00 04"
      "00 01 00 01 00 00 00 00 00 00 00 0c 01 00 00 08 00 00 00 04");
  ubus_frame_reader reader;
  std::vector<std::string> got;
  for (uint8_t byte : bytes) {
    ASSERT_EQ(write(sv[0], &byte, 1), 1);
    ubus_msg m;
    while (reader.read(sv[1], &m) == UBUS_READ_MESSAGE) got.push_back(ubus_test_tohex(ubus_msg_wire(m)));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "00 03 00 04 00 00 00 00 00 00 00 04");
  EXPECT_EQ(got[1], "00 01 00 01 00 00 00 00 00 00 00 0c 01 00 00 08 00 00 00 04");
  ubus_msg m;
  EXPECT_EQ(reader.read(sv[1], &m), UBUS_READ_AGAIN);

  // L just over 1 MiB and L below 4 are framing errors.
  for (const char *head : {"00 03 00 01 00 00 00 00 00 10 00 04", "00 03 00 01 00 00 00 00 00 00 00 03"}) {
    ubus_frame_reader r2;
    std::vector<uint8_t> h = ubus_test_hex(head);
    ASSERT_EQ(write(sv[0], h.data(), h.size()), static_cast<ssize_t>(h.size()));
    EXPECT_EQ(r2.read(sv[1], &m), UBUS_READ_ERROR) << head;
  }
  close(sv[0]);
  close(sv[1]);
}

TEST(UbusFrameReader, DescriptorTravelsWithTheMessageStart) {
  int sv[2], p[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  ASSERT_EQ(pipe(p), 0);
  ubus_msg out;
  out.hdr.type = UBUS_MSG_STATUS;
  out.hdr.seq = 9;
  ASSERT_EQ(ubus_send_all(sv[0], out, p[0], 1000), 0);
  close(p[0]);
  ubus_frame_reader reader;
  ubus_msg in;
  ASSERT_EQ(reader.read(sv[1], &in), UBUS_READ_MESSAGE);
  EXPECT_EQ(in.hdr.seq, 9);
  ASSERT_GE(in.fd, 0);
  ASSERT_EQ(write(p[1], "z", 1), 1);
  char c = 0;
  EXPECT_EQ(read(in.fd, &c, 1), 1);
  EXPECT_EQ(c, 'z');
  close(p[1]);
  close(sv[0]);
  close(sv[1]);
}
