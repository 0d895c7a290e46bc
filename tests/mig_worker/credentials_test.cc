// Transfer key decryption: plain and encrypted key fields, the order and
// partial state after a failure, every way the key file or a cipher text
// can be wrong, and decrypting from many threads with one loaded key.
#include "mig_worker/credentials.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "mig_worker/rsa_testutil.h"

namespace fl::mig_worker {
namespace {

class CredentialsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rsa_ = new testing::TestRsaKey(1024); }
  static void TearDownTestSuite() {
    delete rsa_;
    rsa_ = nullptr;
  }
  common::TaskInfo Encrypted() const {
    common::TaskInfo t;
    t.EncryptionType = 1;
    t.SrcAkEncrypt = rsa_->Encrypt("src-ak");
    t.SrcSkEncrypt = rsa_->Encrypt("src-sk");
    t.DstAkEncrypt = rsa_->Encrypt("dst-ak");
    t.DstSkEncrypt = rsa_->Encrypt("dst-sk");
    return t;
  }
  static testing::TestRsaKey* rsa_;
};
testing::TestRsaKey* CredentialsTest::rsa_ = nullptr;

TEST_F(CredentialsTest, PlainFieldsAreCopiedByteForByte) {
  common::TaskInfo t;
  t.EncryptionType = 0;
  t.SrcAkEncrypt = std::string("a\0\xff", 3);
  t.SrcSkEncrypt = "s k";
  t.DstAkEncrypt = "";
  t.DstSkEncrypt = std::string(300, 'x');
  // No key needed at all.
  ASSERT_TRUE(TransferTaskRsaDecrypt(&t, nullptr).ok());
  EXPECT_EQ(t.SrcAk, t.SrcAkEncrypt);
  EXPECT_EQ(t.SrcSk, "s k");
  EXPECT_EQ(t.DstAk, "");
  EXPECT_EQ(t.DstSk, t.DstSkEncrypt);
}

TEST_F(CredentialsTest, DecryptsAllFourWithTheLoadedKey) {
  auto key = TransferKey::FromPem(rsa_->Pkcs8Pem());
  ASSERT_TRUE(key->status().ok()) << key->status().ToString();
  common::TaskInfo t = Encrypted();
  ASSERT_TRUE(TransferTaskRsaDecrypt(&t, key.get()).ok());
  EXPECT_EQ(t.SrcAk, "src-ak");
  EXPECT_EQ(t.SrcSk, "src-sk");
  EXPECT_EQ(t.DstAk, "dst-ak");
  EXPECT_EQ(t.DstSk, "dst-sk");
  // The largest plaintext one 1024-bit block holds.
  std::string longest(128 - 11, 'k');
  auto plain = key->RsaDecrypt(rsa_->Encrypt(longest));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, longest);
}

TEST_F(CredentialsTest, FirstFailureEmptiesThatFieldAndStops) {
  auto key = TransferKey::FromPem(rsa_->Pkcs8Pem());
  {
    common::TaskInfo t = Encrypted();
    t.DstSkEncrypt[5] ^= 0x55;  // not a valid block any more
    Status st = TransferTaskRsaDecrypt(&t, key.get());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(t.SrcAk, "src-ak");
    EXPECT_EQ(t.SrcSk, "src-sk");
    EXPECT_EQ(t.DstAk, "dst-ak");
    EXPECT_EQ(t.DstSk, "");
  }
  {
    common::TaskInfo t = Encrypted();
    t.SrcAkEncrypt.clear();  // not a whole block
    t.DstAk = "untouched";
    ASSERT_FALSE(TransferTaskRsaDecrypt(&t, key.get()).ok());
    EXPECT_EQ(t.SrcAk, "");
    EXPECT_EQ(t.SrcSk, "");
    EXPECT_EQ(t.DstAk, "untouched");
  }
}

TEST_F(CredentialsTest, BadCipherTexts) {
  auto key = TransferKey::FromPem(rsa_->Pkcs8Pem());
  const std::string good = rsa_->Encrypt("secret");
  // Encrypted with another key pair: right length, wrong padding.
  testing::TestRsaKey other(1024);
  const std::string cases[] = {"", good.substr(1), good + "x", std::string(128, '\0'),
                               other.Encrypt("secret")};
  for (const std::string& c : cases) {
    auto r = key->RsaDecrypt(c);
    ASSERT_FALSE(r.ok()) << c.size();
    EXPECT_EQ(r.status().message(), "crypto/rsa: decryption error");
  }
}

TEST_F(CredentialsTest, UnusableKeyFiles) {
  const std::string pem = rsa_->Pkcs8Pem();
  // An EC key in a PKCS#8 block.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), ec.get(), nullptr, nullptr, 0, nullptr,
                                          nullptr),
            1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  const std::string ec_pem(data, static_cast<size_t>(n));

  std::string garbled = pem;
  garbled[40] = garbled[40] == 'A' ? 'B' : 'A';  // still base64, not a key

  struct Case {
    std::string name, text, want_prefix;
  } cases[] = {
      {"empty", "", "private key error!"},
      {"no PEM block", "just text\n", "private key error!"},
      {"EC key", ec_pem, "private key is not an RSA key"},
      {"not PKCS#8", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "parse PKCS#8 private key"},
  };
  for (const Case& c : cases) {
    auto key = TransferKey::FromPem(c.text);
    ASSERT_FALSE(key->status().ok()) << c.name;
    EXPECT_EQ(key->status().message().rfind(c.want_prefix, 0), 0u)
        << c.name << ": " << key->status().message();
    auto r = key->RsaDecrypt(rsa_->Encrypt("x"));
    EXPECT_EQ(r.status().message(), key->status().message()) << c.name;
  }
  // A garbled key either fails to parse or fails to decrypt; no key text
  // ever appears in the error.
  auto g = TransferKey::FromPem(garbled);
  Status st = g->status().ok() ? g->RsaDecrypt(rsa_->Encrypt("x")).status() : g->status();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().find(pem.substr(28, 16)), std::string::npos);

  EXPECT_EQ(TransferKey::Load("/nonexistent/key.pem")->status().message(), "private key error!");

  // The first PEM block counts, whatever comes after it.
  auto first = TransferKey::FromPem(pem + ec_pem);
  EXPECT_TRUE(first->status().ok());
}

TEST_F(CredentialsTest, RepeatedCipherTextsSkipTheRsaOperation) {
  auto key = TransferKey::FromPem(rsa_->Pkcs8Pem());
  const common::TaskInfo base = Encrypted();
  for (int i = 0; i < 5; ++i) {
    common::TaskInfo t = base;
    ASSERT_TRUE(TransferTaskRsaDecrypt(&t, key.get()).ok());
    EXPECT_EQ(t.DstSk, "dst-sk");
  }
  EXPECT_EQ(key->rsaOperations(), 4u);  // one per distinct field
  // Failures are never remembered: a bad cipher text fails every time.
  const std::string bad(128, '\x01');
  EXPECT_FALSE(key->RsaDecrypt(bad).ok());
  EXPECT_FALSE(key->RsaDecrypt(bad).ok());
  EXPECT_EQ(key->rsaOperations(), 6u);
  // Beyond the cache's size it starts over and stays correct.
  std::vector<std::pair<std::string, std::string>> many;
  for (size_t i = 0; i < kDecryptCacheSize + 10; ++i) {
    std::string p = "k" + std::to_string(i);
    many.emplace_back(rsa_->Encrypt(p), p);
  }
  for (int round = 0; round < 2; ++round) {
    for (const auto& [c, p] : many) EXPECT_EQ(*key->RsaDecrypt(c), p);
  }
}

TEST_F(CredentialsTest, LoadsOnceFromFileAndDecryptsFromManyThreads) {
  const std::string path = ::testing::TempDir() + "/transfer_key_test.pem";
  std::ofstream(path) << rsa_->Pkcs8Pem();
  auto key = TransferKey::Load(path);
  std::filesystem::remove(path);  // read once: the file is no longer needed
  ASSERT_TRUE(key->status().ok());
  const common::TaskInfo base = Encrypted();
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        common::TaskInfo t = base;
        if (!TransferTaskRsaDecrypt(&t, key.get()).ok() || t.DstSk != "dst-sk") ++bad;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);

  SetDefaultTransferKey(key);
  common::TaskInfo t = base;
  ASSERT_TRUE(TransferTaskRsaDecrypt(&t).ok());
  EXPECT_EQ(t.SrcSk, "src-sk");
  EXPECT_EQ(*RsaDecrypt(base.DstAkEncrypt), "dst-ak");
}

}  // namespace
}  // namespace fl::mig_worker
