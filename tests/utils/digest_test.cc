// Known answers from RFC 4231 (HMAC-SHA256), RFC 2202 (HMAC-SHA1), FIPS 180
// and RFC 4648 (Base64).
#include "utils/digest.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

TEST(Digest, KnownAnswers) {
  // HexEncode turns the raw digest bytes into lower-case hex, so a mismatch prints readably.
  EXPECT_EQ(HexEncode(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HexEncode(HmacSha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(HexEncode(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(Md5("")), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  // Lengths 0 to 6 cover each remainder modulo 3: one leftover byte ends in "==", two end in "=",
  // none needs padding.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "+//+"}};
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(Base64Encode(plain), text);
    Result<std::string> back = Base64Decode(text);
    // Stops before the dereference below, which needs a value.
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, plain);
  }
  // The bytes fb ff fe split into the 6-bit values 62, 63, 63, 62, the two symbols where the
  // alphabets differ: "+//+" becomes "-__-".
  EXPECT_EQ(Base64UrlEncode(std::string("\xfb\xff\xfe", 3)), "-__-");
  // In order: short padding, a lone symbol carrying only 6 bits, a trailing newline, data after
  // padding, padding mid-group, and a character outside the alphabet.
  for (const char* bad : {"Zg=", "Z===", "Zm9v\n", "Zg==Zg==", "Zm=v", "Zm9*"}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace fl
