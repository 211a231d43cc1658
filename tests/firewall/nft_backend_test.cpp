// The libnftables backend's error text: what nftables says of a text it
// refuses quotes the refused line, and that is logged as another program's
// text is, with no secret of the table in it.
#include "firewall/nft_backend.h"

#include <gtest/gtest.h>

#include <string>

#include "secret_rows.h"

// Each row as a line nftables refuses, alone and behind a long filler the
// redaction shrinks (the quote is cut after the redaction, not before).
TEST(NftBackend, ARefusedLineIsQuotedWithoutASecret) {
  for (const secret_row &row : secret_rows()) {
    const std::string &line = row.lines[0];
    for (const std::string &text : {line, secret_row_filler(4096) + line}) {
      std::string err;
      EXPECT_EQ(nft_backend_current().check(text + "\n", &err), -1) << row.what;
      EXPECT_NE(err.find("Error: "), std::string::npos) << row.what << ": " << err;
      const std::string logged = "[nft_wrapper] nft apply error: " + err;
      EXPECT_EQ(secret_row_fault(logged, row), "") << row.what << ": " << logged;
    }
  }
}
