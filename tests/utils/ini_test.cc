/*
 * Feeds small INI texts to the reader and checks what lands in bound C++ fields, or the exact
 * error text that comes back. A schema ties section and key names to the fields of one record;
 * Read builds that schema, runs the text reader under the fixed name t.conf, and hands back the
 * status while the record holds the values. Most tests are tables of input and expected result,
 * with a new record for each row so that nothing carries over. The last group goes through real
 * files in a temporary directory to cover opening, reading and the size limit.
 */
#include "utils/ini.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "utils/strformat.h"

namespace fl {
namespace {

// A record with one field of every type the reader fills.
struct Rec {
  std::string text;
  std::string path;
  bool flag = false;
  int32_t small = 0;
  int64_t big = 0;
  // Bound with the same BindInt64 call as the plain 64-bit fields, so the binding has to accept an
  // atomic target too. An atomic cannot be copied, so a Rec cannot either, and the helpers take it
  // by pointer.
  std::atomic<int64_t> shared{0};
  // Bound as Max_Cpus but written as max-cpus in the tests, which shows that case is ignored and
  // that a dash matches an underscore.
  int64_t max_cpus = 0;
  std::vector<std::string> list;
};

// The values are stored only when a text is read, after this function has returned, so the record
// must stay alive and in place for as long as the schema is used.
IniSchema SchemaFor(Rec* r) {
  IniSchema s;
  s.BindString("Main", "Text", &r->text);
  // Bound without a separator, so Log-Path is refused as an unknown variable: a dash may stand for
  // an underscore but is not simply dropped.
  s.BindString("Main", "LogPath", &r->path);
  s.BindBool("Main", "Flag", &r->flag);
  s.BindInt32("Main", "Small", &r->small);
  s.BindInt64("Main", "Big", &r->big);
  s.BindInt64("Other", "Shared", &r->shared);
  s.BindInt64("Other", "Max_Cpus", &r->max_cpus);
  s.BindStringList("Other", "List", &r->list);
  // Declares a section that has no keys. Without this the header [Empty] would be refused in the
  // same way as [Nope].
  s.AddSection("Empty");
  return s;
}

// The name t.conf is what syntax errors show in front of the line and column. The schema is built
// again on each call, so one record can be read into more than once.
Status Read(std::string_view text, Rec* r) {
  IniSchema s = SchemaFor(r);
  return ReadIniText(text, "t.conf", s);
}

TEST(IniTest, SectionsKeysCommentsAndNames) {
  Rec r;
  ASSERT_TRUE(Read("; leading comment\n"
                   "# another\n"
                   "\n"
                   "  [ main ]   ; header comment\n"
                   "TEXT=  hello   world   # trailing comment\n"
                   "  flag\n"
                   "[OTHER]\n"
                   "max-cpus = 4\n"
                   "[Empty]\n"
                   "[Main]\n"
                   "big = 7\r\n",
                   &r)
                  .ok());
  // Space around the value and the trailing comment are gone, while the three spaces between the
  // words are kept.
  EXPECT_EQ(r.text, "hello   world");
  // A key with no equals sign counts as true for a boolean.
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.max_cpus, 4);
  // This key follows a second [Main] header and its line ends in a carriage return and line feed;
  // the carriage return must not become part of the number.
  EXPECT_EQ(r.big, 7);

  // A repeated single-valued key keeps its last value; sections may reopen.
  Rec again;
  ASSERT_TRUE(Read("[Main]\nText = a\n[Other]\n[main]\ntext = b\n", &again).ok());
  EXPECT_EQ(again.text, "b");
}

TEST(IniTest, LeadingByteOrderMarkIsSkipped) {
  Rec r;
  ASSERT_TRUE(Read("\xef\xbb\xbf[Main]\nText = bom\n", &r).ok());
  EXPECT_EQ(r.text, "bom");
}

// Quotes protect comment characters and outer spaces, and may open in the middle of a value. A
// backslash at the end of a line joins the next line with its leading spaces intact: one space
// before the backslash and three on the next line give the four spaces in "one    two". Space at
// the end of the joined value is still trimmed.
TEST(IniTest, TextValues) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"Text = plain", "plain"},
      {"Text =", ""},
      {"Text = \"\"", ""},
      {"Text = \"  padded  \"", "  padded  "},
      {"Text = \"a;b#c\" ; comment", "a;b#c"},
      {"Text = \"q\\\"uote\\\\back\\nnl\\ttab\"", "q\"uote\\back\nnl\ttab"},
      {"Text = half\"quoted ; part\"x", "halfquoted ; partx"},
      {"Text = one \\\n   two", "one    two"},
      {"Text = one\\\r\ntwo", "onetwo"},
      {"Text = a \\\n b \\\n c  ", "a  b  c"},
      {"Text = tail\\", "tail"},
      {"Text = caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    Rec r;
    // The line feed added here matters for the row ending in a backslash: it becomes a
    // continuation onto nothing, and the value is just "tail".
    Status st = Read(std::string("[Main]\n") + c.line + "\n", &r);
    ASSERT_TRUE(st.ok()) << c.line << ": " << st.ToString();
    EXPECT_EQ(r.text, c.want) << c.line;
  }
}

// A leading zero does not mean octal, so 010 reads as 10, while 0x or 0X selects hexadecimal. The
// rows also reach both ends of the 32-bit and 64-bit ranges, a plus sign and a quoted number.
TEST(IniTest, IntegerAndBooleanValues) {
  struct Case {
    const char* text;
    int64_t small, big;
  } ints[] = {
      {"Small = 10\nBig = 0x10", 10, 16},
      {"Small = 010\nBig = 0X7fffffffffffffff", 10, INT64_MAX},
      {"Small = -2147483648\nBig = -9223372036854775808", INT32_MIN, INT64_MIN},
      {"Small = 2147483647\nBig = +42", INT32_MAX, 42},
      {"Small = \"12\"\nBig = 0", 12, 0},
  };
  for (const auto& c : ints) {
    Rec r;
    Status st = Read(std::string("[Main]\n") + c.text + "\n", &r);
    ASSERT_TRUE(st.ok()) << c.text << ": " << st.ToString();
    EXPECT_EQ(r.small, c.small) << c.text;
    EXPECT_EQ(r.big, c.big) << c.text;
  }
  struct BoolCase {
    const char* line;
    bool want;
  } bools[] = {{"Flag = true", true},   {"Flag = YES", true}, {"Flag = On", true},
               {"Flag = 1", true},      {"Flag", true},       {"Flag ; note", true},
               {"Flag = false", false}, {"Flag = No", false}, {"Flag = OFF", false},
               {"Flag = 0", false}};
  for (const auto& c : bools) {
    Rec r;
    // Starts from the opposite of the expected value, so a read that leaves the field alone fails
    // the check.
    r.flag = !c.want;
    ASSERT_TRUE(Read(std::string("[Main]\n") + c.line + "\n", &r).ok()) << c.line;
    EXPECT_EQ(r.flag, c.want) << c.line;
  }
}

TEST(IniTest, ListKeysCollectInFileOrder) {
  Rec r;
  ASSERT_TRUE(Read("[Other]\nList = b\nList = a\n[Main]\nText=x\n[Other]\nlist = c\n", &r).ok());
  // The third entry comes from a reopened [Other] section, so a list goes on growing across
  // sections and is not sorted.
  EXPECT_EQ(r.list, (std::vector<std::string>{"b", "a", "c"}));
  Rec reset;
  // A bare List line with no equals sign empties what was collected so far: b is dropped and only
  // z remains.
  ASSERT_TRUE(Read("[Other]\nList = b\nList\nList = z\n", &reset).ok());
  EXPECT_EQ(reset.list, (std::vector<std::string>{"z"}));
  Rec none;
  ASSERT_TRUE(Read("[Other]\n", &none).ok());
  EXPECT_TRUE(none.list.empty());
}

// Errors come in two forms. Syntax errors give file, line and column, both counted from 1: in
// "Text x" the x is at column 6. Refusals by the schema or by a value parser give the setting and
// its line instead.
TEST(IniTest, ErrorsNameTheProblem) {
  struct Case {
    // A std::string rather than a C string, because one row holds a zero byte. That row passes its
    // length, 18, explicitly, since a plain literal would end at the zero.
    std::string text;
    std::string want;
  } cases[] = {
      {"Text = x\n", "t.conf:1:1: expected section header"},
      {"\n\n  = x\n", "t.conf:3:3: expected section header"},
      {"[Main]\nText x\n", "t.conf:2:6: expected '='"},
      {"[Main]\n= x\n", "t.conf:2:1: expected variable name"},
      {"[Main\nText = x\n", "t.conf:1:6: expected ']'"},
      {"[]\n", "t.conf:1:2: expected section name"},
      {"[Main] junk\n", "t.conf:1:8: expected EOL"},
      {"[Main]\nText = \"open\n", "t.conf:2:8: missing end quote"},
      {"[Main]\nText = \"open \\\nmore\"\n", "t.conf:2:8: missing end quote"},
      {"[Main]\nText = \"end\\", "t.conf:2:8: missing end quote"},
      {"[Main]\nText = bad\\q\n", "t.conf:2:11: invalid escape sequence"},
      {"[Main]\nText = a\x01z\n", "t.conf:2:9: illegal character 0x01"},
      {std::string("[Main]\nText = a\0z\n", 18), "t.conf:2:9: illegal character 0x00"},
      {"\xff\xfe[Main]\n", "t.conf:1:1: expected section header"},
      {"[Main]\n\xef\xbb\xbfText = 1\n", "t.conf:2:1: illegal character 0xef"},
      // Refusals of the schema name the setting (as bound when known) or the
      // header, and its line.
      {"[Nope]\n", "[Nope] (line 1): invalid section: section \"Nope\""},
      {"\n[Main \"sub\"]\n",
       "[Main] (line 2): invalid subsection: section \"Main\" subsection \"sub\""},
      {"[Main]\nNope = 1\n",
       "Main.Nope (line 2): invalid variable: section \"Main\" subsection \"\" variable \"Nope\""},
      {"[Main]\nLog-Path = x\n",
       "Main.Log-Path (line 2): invalid variable: section \"Main\" "
       "subsection \"\" variable \"Log-Path\""},
      {"[Main]\nText\n", "Main.Text (line 2): blank value not supported for type"},
      {"[Main]\nBig\n", "Main.Big (line 2): blank value not supported for type"},
      {"[Main]\nSmall ; c\n", "Main.Small (line 2): blank value not supported for type"},
      {"[Main]\nSmall = 2147483648\n",
       "Main.Small (line 2): failed to parse \"2147483648\" as int32: value out of range"},
      {"[Main]\nSmall = -2147483649\n",
       "Main.Small (line 2): failed to parse \"-2147483649\" as int32: value out of range"},
      {"[Main]\nBig = 9223372036854775808\n",
       "Main.Big (line 2): failed to parse \"9223372036854775808\" as int64: value out of range"},
      {"[Main]\nBig = 0x8000000000000000\n",
       "Main.Big (line 2): failed to parse \"0x8000000000000000\" as int64: value out of range"},
      {"[Main]\nBig = 12abc\n",
       "Main.Big (line 2): failed to parse \"12abc\" as int64: invalid syntax"},
      {"[Main]\nBig = 1 2\n",
       "Main.Big (line 2): failed to parse \"1 2\" as int64: invalid syntax"},
      {"[Main]\nBig = 0x\n", "Main.Big (line 2): failed to parse \"0x\" as int64: invalid syntax"},
      {"[Main]\nBig = -0x5\n",
       "Main.Big (line 2): failed to parse \"-0x5\" as int64: invalid syntax"},
      {"[Main]\nBig =\n", "Main.Big (line 2): failed to parse \"\" as int64: invalid syntax"},
      {"[Main]\nBig = 1.5\n",
       "Main.Big (line 2): failed to parse \"1.5\" as int64: invalid syntax"},
      {"[Main]\nFlag = maybe\n",
       "Main.Flag (line 2): failed to parse \"maybe\" as bool: invalid syntax"},
      {"[Main]\nFlag =\n", "Main.Flag (line 2): failed to parse \"\" as bool: invalid syntax"},
      // Names as written in another case and spelling are shown as bound; a
      // continued value is named by the line of its key, after comments and
      // blank lines.
      {"# c\n\n[other]\nmax-cpus = 4\nMAX_CPUS = 1\\\n 6x\n",
       "Other.Max_Cpus (line 5): failed to parse \"1 6x\" as int64: invalid syntax"},
  };
  for (const auto& c : cases) {
    Rec r;
    Status st = Read(c.text, &r);
    // Quote turns control bytes and line feeds into visible escapes, so a failing row can be read
    // in the output.
    ASSERT_FALSE(st.ok()) << Quote(c.text);
    EXPECT_EQ(st.ToString(), c.want) << Quote(c.text);
  }
}

// Counts assignments, not distinct keys: the last row gives 4 from Text, Flag and two List lines.
// Headers, blank lines and comments add nothing.
TEST(IniTest, CountsTheSettingsRead) {
  struct Case {
    std::string text;
    size_t want;
  } cases[] = {
      {"", 0},
      {"\n  \n; only a comment\n# another\n", 0},
      {"[Main]\n[Empty]\n", 0},
      {"[Main]\nText = x\nFlag\n[Other]\nList = a\nList = b\n", 4},
  };
  for (const auto& c : cases) {
    Rec r;
    IniSchema s = SchemaFor(&r);
    // Starts at a value no row expects, so the rows wanting 0 prove that the count is really
    // written.
    size_t n = 99;
    ASSERT_TRUE(ReadIniText(c.text, "t.conf", s, &n).ok()) << Quote(c.text);
    EXPECT_EQ(n, c.want) << Quote(c.text);
  }
}

TEST(IniTest, OverlongLineIsReadWhole) {
  // 10 << 20 is 10485760 bytes, all on one line. The Big line after it shows that reading resumes
  // at the right place.
  std::string big(10 << 20, 'v');
  Rec r;
  ASSERT_TRUE(Read("[Main]\nText = " + big + "\nBig = 3\n", &r).ok());
  EXPECT_EQ(r.text.size(), big.size());
  EXPECT_EQ(r.big, 3);
  // The same line as a bad integer fails cleanly.
  Status st = Read("[Main]\nBig = " + big + "\n", &r);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.ToString().find("as int64: invalid syntax"), std::string::npos);
}

// Gives each test its own new directory and removes it with everything inside afterwards, so tests
// can use simple file names without meeting each other's files.
class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ini_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Binary mode keeps the bytes as given. The temporary stream is closed at the end of its
  // statement, so the file is complete before its path is returned.
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string dir_;
};

TEST_F(IniFileTest, ReadsFileAndReportsPositionsWithItsName) {
  Rec r;
  IniSchema s = SchemaFor(&r);
  std::string p = Write("a.conf", "[Main]\nSmall = 0x1F\n");
  ASSERT_TRUE(ReadIniFile(p, s).ok());
  EXPECT_EQ(r.small, 31);
  std::string bad = Write("b.conf", "[Main]\n\"x\n");
  Status st = ReadIniFile(bad, s);
  // A syntax error in a file starts with the path passed in, where the text tests show t.conf.
  EXPECT_EQ(st.ToString(), bad + ":2:1: expected variable name");
}

// The first word tells which step failed: a missing file fails at open, while a directory can be
// opened and fails only at read.
TEST_F(IniFileTest, UnreadableFilesGiveTheSystemError) {
  Rec r;
  IniSchema s = SchemaFor(&r);
  Status missing = ReadIniFile(dir_ + "/none.conf", s);
  EXPECT_EQ(missing.ToString(), "open " + dir_ + "/none.conf: no such file or directory");
  Status isdir = ReadIniFile(dir_, s);
  EXPECT_EQ(isdir.ToString(), "read " + dir_ + ": is a directory");
}

TEST_F(IniFileTest, OversizedFileIsRefused) {
  std::string p = dir_ + "/huge.conf";
  {
    // The inner block closes the stream, and so flushes it, before the file is read back.
    std::ofstream f(p, std::ios::binary);
    // Semicolons make the whole file one comment, so its content is valid and only its size can be
    // the cause of the refusal.
    std::string chunk(1 << 20, ';');
    // The <= writes one chunk more than the quotient, which always passes the limit: a limit of 3
    // chunks would get 4.
    for (size_t i = 0; i <= kMaxIniFileBytes / chunk.size(); ++i) f << chunk;
  }
  Rec r;
  IniSchema s = SchemaFor(&r);
  Status st = ReadIniFile(p, s);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.ToString().find("file too large"), std::string::npos) << st.ToString();
}

}  // namespace
}  // namespace fl
