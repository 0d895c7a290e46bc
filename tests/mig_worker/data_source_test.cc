// The shared rules of the source adapters: selection, range text, dates,
// the restore window, the sized body with its length checks, ClientMaps.
#include "mig_worker/data_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mig_worker/client_maps.h"
#include "qmx/util/util.h"
#include "utils/clock.h"
#include "utils/digest.h"

namespace fl::mig_worker {
namespace {

// Checks the helpers and the client cache that the source adapters share. The stateless helpers
// run over tables of inputs and expected results; ReadSizedBody reads from in-memory readers, so
// each table can set the stream length, the wanted length and the declared length apart from one
// another. The ClientMaps tests use two small fake client types and count builds, compare pointers
// or move a fake clock to see when an entry is shared, replaced or dropped. Error texts are
// compared whole, so rewording a message in the code under test breaks a test here.
TEST(NewDataSource, KindsWithoutAnAdapterFailWithTheirNumber) {
  // 0 and 11 are outside the table.
  for (int32_t kind : {0, 11, -1}) {
    common::TaskInfo task;
    task.SrcType = kind;
    Result<std::unique_ptr<DataSource>> ds = newDataSource(task, 7);
    ASSERT_FALSE(ds.ok()) << kind;
    EXPECT_EQ(ds.status().message(), "taskType: " + std::to_string(kind) + " not suppost");
  }
  // The name look-up answers an unknown number with an empty name, whereas the factory above
  // reports an error for it.
  EXPECT_EQ(SourceProviderName(8), "TAV");
  EXPECT_EQ(SourceProviderName(9), "HTTP");
  EXPECT_EQ(SourceProviderName(10), "TOS");
  EXPECT_EQ(SourceProviderName(11), "");
}

TEST(RangeText, DecimalInclusive) {
  EXPECT_EQ(RangeText(0, 8388607), "bytes=0-8388607");
  // The offsets start at 5 GiB, past what 32 bits hold, so a narrowed offset would show up here.
  // Both ends are inclusive: this range asks for two bytes.
  EXPECT_EQ(RangeText(5368709120, 5368709121), "bytes=5368709120-5368709121");
}

TEST(Rfc1123Gmt, ParsesOnlyTheExactForm) {
  EXPECT_EQ(*ParseRfc1123Gmt("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  EXPECT_EQ(*ParseRfc1123Gmt("Sat, 01 Jan 2022 00:00:00 GMT"), 1640995200);
  // 2028 is a leap year, so 29 February must be accepted, while 31 February in the list below must
  // not roll over into March.
  EXPECT_EQ(*ParseRfc1123Gmt("Tue, 29 Feb 2028 23:59:59 GMT"), 1835481599);
  // Apart from the empty text and the ISO form, each entry spoils one part of a good date: the
  // day's width, the zone, the day of the month, the month name, the weekday name, the hour, or
  // the end of the text, where a single trailing space is enough to be refused.
  for (const char* bad : {"", "Sat, 1 Jan 2022 00:00:00 GMT", "Sat, 01 Jan 2022 00:00:00 UTC",
                          "Sat, 01 Jan 2022 00:00:00 +0000", "Sat, 31 Feb 2022 00:00:00 GMT",
                          "Sat, 01 Foo 2022 00:00:00 GMT", "Xyz, 01 Jan 2022 00:00:00 GMT",
                          "Sat, 01 Jan 2022 24:00:00 GMT", "2022-01-01T00:00:00Z",
                          "Sat, 01 Jan 2022 00:00:00 GMT "}) {
    EXPECT_FALSE(ParseRfc1123Gmt(bad).ok()) << bad;
  }
  // Formatting and parsing must be inverses. The last value is the start of the year 2100, beyond
  // the range of a signed 32-bit time.
  for (int64_t t : {int64_t{0}, int64_t{1640995200}, int64_t{1835481599}, int64_t{4102444800}}) {
    EXPECT_EQ(*ParseRfc1123Gmt(FormatRfc1123Gmt(t)), t);
  }
  EXPECT_EQ(FormatRfc1123Gmt(1640995200), "Sat, 01 Jan 2022 00:00:00 GMT");
}

TEST(RestoreWindow, OpenOnlyStrictlyBeforeExpiry) {
  const std::time_t now = 1640995200;  // Sat, 01 Jan 2022 00:00:00 GMT
  // Builds the header value of a finished restore. Cut at its double quotes it gives five pieces
  // with the date as the fourth; the piece counts noted in the table below refer to this cutting.
  auto status = [](const std::string& date) {
    return "ongoing-request=\"false\", expiry-date=\"" + date + "\"";
  };
  struct Case {
    std::string restore;
    // Whether a one-digit day gets a leading zero before parsing. The same "Sun, 2 Jan" value is
    // closed without it and open with it, because the date parser insists on two digits.
    bool pad;
    bool open;
  } cases[] = {
      {status("Sat, 01 Jan 2022 00:00:01 GMT"), false, true},
      {status("Sat, 01 Jan 2022 00:00:00 GMT"), false, false},  // the current second: frozen
      {status("Fri, 31 Dec 2021 23:59:59 GMT"), false, false},
      {"ongoing-request=\"true\"", false, false},  // restore still running: 3 pieces
      {"", false, false},                          // no status: 1 piece
      {status(""), false, false},
      {status("tomorrow"), false, false},
      {status("Sun, 2 Jan 2022 00:00:00 GMT"), false, false},  // one-digit day, no padding
      {status("Sun, 2 Jan 2022 00:00:00 GMT"), true, true},
      {status("Sun, 02 Jan 2022 00:00:00 GMT") + "\"x\"", false, false},  // 7 pieces
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RestoreWindowOpen(c.restore, now, c.pad), c.open) << c.restore;
  }
}

// Describes one part by its inclusive byte range. The last field is the size, so Part(0, 9) wants
// 10 bytes and Part(0, c.want - 1) wants exactly c.want.
TavUploadInfo Part(int64_t start, int64_t end) {
  return {"upload-1", 1, start, end, end - start + 1};
}

// The three values are the wanted size, the bytes actually read and the declared length. In the
// third case 10 bytes are wanted and read, but the declared 16 disagrees, so the body is refused
// although enough data arrived. In the last case the declaration agrees with the wish, yet the
// stream holds only 16 of the 20 bytes.
TEST(ReadSizedBody, ThreeValueCheck) {
  const std::string data = "0123456789abcdef";
  struct Case {
    int64_t want;
    int64_t declared;
    std::string error;  // "" = ok
  } cases[] = {
      {10, 10, ""},
      {10, -1, ""},  // no declared length counts as the wanted one
      {10, 16,
       "get body stream size: 10 not match the actual content length: 10, or content_length: 16"},
      {20, 20, "init bodyStream error: EOF"},  // stream ends early
  };
  for (const Case& c : cases) {
    qmx::http::MemoryReader r(data);
    TavUploadInfo info = Part(0, c.want - 1);
    Result<qmx::Body> body = ReadSizedBody(r, info, {}, c.declared);
    if (c.error.empty()) {
      ASSERT_TRUE(body.ok()) << body.status().ToString();
      EXPECT_EQ(body->Size(), c.want);
      // The digest covers just the wanted prefix, not the whole stream.
      EXPECT_EQ(body->ContentMD5(), qmx::util::ContentMD5OfBytes(data.substr(0, c.want)));
      // Bytes beyond the wanted length stay unread.
      char next = 0;
      // For a want of 10 the next byte read must be data[10], the 'a'. The reader's position
      // proves that nothing past the part was consumed.
      EXPECT_EQ(*r.Read(&next, 1), 1u);
      EXPECT_EQ(next, data[static_cast<size_t>(c.want)]);
    } else {
      ASSERT_FALSE(body.ok());
      EXPECT_EQ(body.status().message(), c.error);
    }
  }
}

// Without a declared length to compare, the only way to notice a longer answer is to read past the
// wanted size, so here trailing bytes are an error, unlike in the three-value check. The limit in
// the third message is the 16 wanted bytes plus 1048576, which gives 1048592.
TEST(ReadSizedBody, TwoValueCheckRefusesTrailingBytes) {
  const std::string data(3 << 20, 'x');
  struct Case {
    size_t stream_len;
    int64_t want;
    std::string error;
  } cases[] = {
      {16, 16, ""},
      {17, 16, "get body stream size: 17 not match the actual content length: 16"},
      // Far more than asked (a server ignoring Range): counting stops after 1 MiB.
      {3 << 20, 16,
       "get body stream size: more than 1048592 not match the actual content length: 16"},
      {15, 16, "init bodyStream error: EOF"},
  };
  for (const Case& c : cases) {
    qmx::http::MemoryReader r(data.substr(0, c.stream_len));
    Result<qmx::Body> body = ReadSizedBody(r, Part(0, c.want - 1), {}, kTwoValueCheck);
    if (c.error.empty()) {
      ASSERT_TRUE(body.ok()) << body.status().ToString();
      EXPECT_EQ(body->Size(), c.want);
    } else {
      ASSERT_FALSE(body.ok()) << c.stream_len;
      EXPECT_EQ(body.status().message(), c.error);
    }
  }
}

TEST(ReadSizedBody, IntoCallerBufferWithoutCopy) {
  const std::string data = "part-bytes-here!";
  // Larger than the 16-byte part on purpose: the body must cover only the bytes that were read,
  // not the whole buffer.
  std::vector<char> dest(64, '\0');
  qmx::http::MemoryReader r(data);
  Result<qmx::Body> body = ReadSizedBody(r, Part(0, 15), dest, kTwoValueCheck);
  ASSERT_TRUE(body.ok()) << body.status().ToString();
  // The concrete reader type shows that the body refers to outside memory. The equal data pointers
  // below then prove that this memory is dest itself, so dest has to outlive the body.
  auto* borrowed = dynamic_cast<qmx::BorrowedReader*>(body->Stream().get());
  ASSERT_NE(borrowed, nullptr);
  EXPECT_EQ(borrowed->bytes().data(), dest.data());
  EXPECT_EQ(borrowed->bytes(), data);
  EXPECT_EQ(body->ContentMD5(), qmx::util::ContentMD5OfBytes(data));

  // A buffer smaller than the part is refused before reading.
  qmx::http::MemoryReader r2(data);
  Result<qmx::Body> small = ReadSizedBody(r2, Part(0, 15), std::span<char>(dest.data(), 8), -1);
  ASSERT_FALSE(small.ok());
  EXPECT_TRUE(small.status().IsCode(ErrorCode::kInvalidArgument));

  // Unknown length: read to the end, into the buffer while it fits.
  TavUploadInfo whole{"", 0, 0, 0, -1};
  qmx::http::MemoryReader r3(data);
  Result<qmx::Body> all = ReadSizedBody(r3, whole, dest, kTwoValueCheck);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Size(), 16);
  // One byte more than the 64 that dest holds. The read has to fail rather than hand back a
  // truncated body.
  qmx::http::MemoryReader r4(std::string(65, 'y'));
  EXPECT_FALSE(ReadSizedBody(r4, whole, dest, kTwoValueCheck).ok());
}

// The two fake clients have the same layout and differ only in type, so the cache must tell them
// apart by type and not by content.
struct FakeClientA {
  int id;
};
struct FakeClientB {
  int id;
};

TEST(ClientMaps, KeysKindsAndReplacement) {
  ClientMaps maps;
  // Length-prefixed fields never collide across field boundaries.
  EXPECT_NE(ClientMaps::MakeKey({"ab", "c"}), ClientMaps::MakeKey({"a", "bc"}));
  EXPECT_EQ(ClientMaps::MakeKey({"ak", "sk", "ep"}), ClientMaps::MakeKey({"ak", "sk", "ep"}));
  const std::string key = ClientMaps::MakeKey({"ak", "sk"});

  // Counts the calls of the builder and also becomes the client's id. It must stay at 1 after the
  // second look-up, which has to be a hit.
  int builds = 0;
  auto build_a = [&]() -> Result<std::shared_ptr<FakeClientA>> {
    ++builds;
    return std::make_shared<FakeClientA>(FakeClientA{builds});
  };
  auto a1 = maps.GetOrBuild<FakeClientA>(key, build_a);
  auto a2 = maps.GetOrBuild<FakeClientA>(key, build_a);
  ASSERT_TRUE(a1.ok() && a2.ok());
  EXPECT_EQ(a1->get(), a2->get());
  EXPECT_EQ(builds, 1);

  // Another kind under the same key is a miss and replaces the entry.
  EXPECT_EQ(maps.Load<FakeClientB>(key), nullptr);
  auto b = maps.GetOrBuild<FakeClientB>(
      key, [] { return Result<std::shared_ptr<FakeClientB>>(std::make_shared<FakeClientB>()); });
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(maps.Load<FakeClientA>(key), nullptr);
  // The new client took the old one's place, so one key holds one client of one kind at a time.
  EXPECT_EQ(maps.size(), 1u);

  // A failed build stores nothing.
  auto failed = maps.GetOrBuild<FakeClientA>(ClientMaps::MakeKey({"x"}), [] {
    return Result<std::shared_ptr<FakeClientA>>(Status::Error("wrong source information"));
  });
  ASSERT_FALSE(failed.ok());
  // The builder's own error reaches the caller unchanged.
  EXPECT_EQ(failed.status().message(), "wrong source information");
  EXPECT_EQ(maps.size(), 1u);
}

// Sixteen threads ask 200 times each for the keys "0" to "3", so four entries must remain. Several
// threads may miss the same key at once and each build a client; that is why the build count has a
// lower bound only.
TEST(ClientMaps, ConcurrentMissesAllGetAWorkingClient) {
  ClientMaps maps;
  std::atomic<int> builds{0};
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread writes only its own slot, so the vector needs no
  // lock, and the slots are read after the joins.
  std::vector<std::shared_ptr<FakeClientA>> got(16);
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value, since the loop variable moves on while the thread runs.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        auto c = maps.GetOrBuild<FakeClientA>(
            ClientMaps::MakeKey({"k", std::to_string(k % 4)}),
            [&]() -> Result<std::shared_ptr<FakeClientA>> {
              return std::make_shared<FakeClientA>(FakeClientA{++builds});
            });
        if (c.ok()) got[i] = *c;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& c : got) EXPECT_NE(c, nullptr);
  EXPECT_EQ(maps.size(), 4u);
  EXPECT_GE(builds.load(), 4);
}

TEST(ClientMaps, KeysHoldNoCredential) {
  const std::string ak = "AKIDEXAMPLE";
  const std::string sk = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  const std::string key = ClientMaps::MakeKey({"s3", ak, sk, "us-east-1", "s3.example.com"});
  // The length is fixed, whatever the number and length of the fields.
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find(ak), std::string::npos);
  // Slides a six-character window over the secret, so a key that carried even a short piece of it
  // would be caught.
  for (size_t i = 0; i + 6 <= sk.size(); ++i) {
    EXPECT_EQ(key.find(sk.substr(i, 6)), std::string::npos) << sk.substr(i, 6);
  }
  // Keyed: not a plain digest of the fields, which would let anyone who
  // reads a key check a guessed secret against it.
  const std::string fields = "2:s311:" + ak + "40:" + sk + "9:us-east-114:s3.example.com";
  EXPECT_NE(key, Sha256(fields));
  EXPECT_NE(key, HmacSha256("", fields));
  // One secret more or less is another client.
  EXPECT_NE(key, ClientMaps::MakeKey({"s3", ak, sk + "x", "us-east-1", "s3.example.com"}));
  EXPECT_EQ(key, ClientMaps::MakeKey({"s3", ak, sk, "us-east-1", "s3.example.com"}));
}

TEST(ClientMaps, EntriesUnusedForTheExpiryAreDropped) {
  FakeClock clock;
  // The map keeps using the clock through this pointer, so the clock is declared first and
  // destroyed last.
  ClientMaps maps(&clock, std::chrono::minutes(5));
  auto build = [](int id) {
    return [id] { return Result<std::shared_ptr<FakeClientA>>(std::make_shared<FakeClientA>(id)); };
  };
  const std::string idle = ClientMaps::MakeKey({"idle"});
  const std::string held = ClientMaps::MakeKey({"held"});
  const std::string used = ClientMaps::MakeKey({"used"});
  // Only a weak reference is kept. The returned result dies with this statement, which leaves the
  // map as the sole owner.
  std::weak_ptr<FakeClientA> idle_client = *maps.GetOrBuild<FakeClientA>(idle, build(1));
  std::shared_ptr<FakeClientA> in_transfer = *maps.GetOrBuild<FakeClientA>(held, build(2));
  ASSERT_TRUE(maps.GetOrBuild<FakeClientA>(used, build(3)).ok());
  ASSERT_FALSE(idle_client.expired());

  // A look-up at four minutes starts that entry's five minutes over.
  clock.Advance(std::chrono::minutes(4));
  EXPECT_NE(maps.Load<FakeClientA>(used), nullptr);
  // Now 5:01 have passed since the builds. The entries "idle" and "held" are past the limit, while
  // "used" was read 61 seconds ago.
  clock.Advance(std::chrono::seconds(61));
  EXPECT_EQ(maps.Load<FakeClientA>(ClientMaps::MakeKey({"absent"})), nullptr);  // sweeps
  // The unused entry is gone and its client closed; the one a transfer
  // still holds stays, so later transfers share it.
  EXPECT_EQ(maps.size(), 2u);
  EXPECT_TRUE(idle_client.expired());
  auto rebuilt = maps.GetOrBuild<FakeClientA>(idle, build(4));
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ((*rebuilt)->id, 4);
  // Overwriting the result gives up its reference to the rebuilt client; otherwise that entry
  // would count as held and survive the last sweep.
  rebuilt = Result<std::shared_ptr<FakeClientA>>(Status::Error("dropped"));

  // Once the transfer lets go, nothing keeps the entries past the expiry.
  std::weak_ptr<FakeClientA> was_held = in_transfer;
  in_transfer.reset();
  clock.Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  // Asks for the other kind under an absent key: this refreshes no entry, and the sweep still
  // drops clients of every kind.
  EXPECT_EQ(maps.Load<FakeClientB>(ClientMaps::MakeKey({"absent"})), nullptr);
  EXPECT_EQ(maps.size(), 0u);
  EXPECT_TRUE(was_held.expired());
}

}  // namespace
}  // namespace fl::mig_worker
