#include "base/format/format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace base {
namespace {

TEST(Sprintf, SystemTextsAndCppArgumentTypes) {
  EXPECT_EQ(Sprintf("invalid log level %q (use info, debug or verbose)", "trace"),
            "invalid log level \"trace\" (use info, debug or verbose)");
  EXPECT_EQ(Sprintf("%q", "a\tb\x01\xc3\xa9"), "\"a\\tb\\x01\xc3\xa9\"");
  EXPECT_EQ(Sprintf("%#o", 0755), "0755");
  EXPECT_EQ(Sprintf("%04o", 0644), "0644");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
  EXPECT_EQ(Sprintf("%02x", 10), "0a");

  // Every C++ integer width lands on int64 or uint64, floats on float64.
  const std::string s = "str";
  EXPECT_EQ(Sprintf("%d %d %d %d %T %T", int16_t{-3}, 7u, size_t{9}, INT64_MIN, 1, 1u),
            "-3 7 9 -9223372036854775808 int64 uint64");
  EXPECT_EQ(Sprintf("%s|%s|%v|%.1f|%t", s, std::string_view("sv"), "cstr", 2.25f, false),
            "str|sv|cstr|2.2|false");
  EXPECT_EQ(Sprintf("%c%c %q", Rune{'o'}, Rune{'k'}, Rune{0x4e2d}), "ok '\xe4\xb8\xad'");
  EXPECT_EQ(Sprintf("%s", static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(Sprintf("took %v", 1500 * Millisecond), "took 1.5s");
  const StringList list = {"a", "b"};
  EXPECT_EQ(Sprintf("%q %v", list, list), "[\"a\" \"b\"] [a b]");
}

TEST(Sprintf, LongOutputsAndArguments) {
  // Widths and precisions far beyond any fixed buffer.
  EXPECT_EQ(Sprintf("%*d", 1000, 5), std::string(999, ' ') + "5");
  EXPECT_EQ(Sprintf("%.500d", 1), std::string(499, '0') + "1");
  EXPECT_EQ(Sprintf("%.400f", 1.0), "1." + std::string(400, '0'));
  const std::string e = Sprintf("%.900e", 1.0);
  EXPECT_EQ(e, "1." + std::string(900, '0') + "e+00");
  // Exact binary value of 0.1 has 55 significant digits; beyond them zeros.
  EXPECT_EQ(Sprintf("%.60g", 0.1), "0.1000000000000000055511151231257827021181583404541015625");
  const std::string big(100000, 'x');
  EXPECT_EQ(Sprintf("[%s]", big).size(), big.size() + 2);
}

TEST(Sprintf, BinaryFloatForms) {
  struct Case {
    const char* format;
    double v;
    const char* want;
  };
  const Case cases[] = {
      {"%b", 1.0, "4503599627370496p-52"},
      {"%b", -5e-324, "-1p-1074"},
      {"%x", 1.0, "0x1p+00"},
      {"%x", 0.0, "0x0p+00"},
      {"%.0x", 1.5, "0x1p+01"},  // rounding carries into the exponent
      {"%.3X", 1e300, "0X1.7E4P+996"},
      {"%#.0f|%#[1]g|%#.3[1]x", 2.0, "2.|2.00000|0x1.000p+01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sprintf(c.format, c.v), c.want) << c.format;
  }
}

TEST(ToString, IsTheVerbV) {
  EXPECT_EQ(ToString(42), "42");
  EXPECT_EQ(ToString(New("boom")), "boom");
  EXPECT_EQ(ToString(Error()), "<nil>");
  EXPECT_EQ(ToString(0.1), "0.1");
}

// A real failed open, the way the OS layer reports it.
Error OpenMissing(const corvanta::testing::TempDir& tmp) {
  const std::string path = tmp.Join("missing.toml");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_LT(fd, 0);
  return PathErr("open", path, errno);
}

TEST(Errorf, WrapsTheErrorsOfPercentW) {
  corvanta::testing::TempDir tmp;
  const Error open_err = OpenMissing(tmp);
  const std::string p = tmp.Join("missing.toml");
  const Error err = Errorf("read config %s: %w", p, open_err);
  EXPECT_EQ(err.Message(), "read config " + p + ": open " + p + ": no such file or directory");
  EXPECT_TRUE(Is(err, ErrNotExist));
  EXPECT_TRUE(Is(err, open_err));
  EXPECT_FALSE(Is(err, ErrExist));

  const Error a = New("a");
  const Error b = New("b");
  const Error both = Errorf("%w: %w", a, b);
  EXPECT_EQ(both.Message(), "a: b");
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
  EXPECT_EQ(Unwrap(both).size(), 2u);

  // The same argument twice is one cause; %v prints without wrapping.
  EXPECT_EQ(Unwrap(Errorf("%[1]w %[1]w %[2]v", a, b)).size(), 1u);
  EXPECT_FALSE(Is(Errorf("%v", a), a));

  // A null error or a non-error under %w is marked and wraps nothing.
  const Error marked = Errorf("%w|%w", Error(), "x");
  EXPECT_EQ(marked.Message(), "%!w(<nil>)|%!w(string=x)");
  EXPECT_TRUE(Unwrap(marked).empty());
  EXPECT_TRUE(Errorf("plain"));
}

TEST(Errorf, AsFindsTypedNodeThroughWrapsAndJoin) {
  corvanta::testing::TempDir tmp;
  const Error deep = Errorf("load: %w", Errorf("parse: %w", OpenMissing(tmp)));
  const Error joined = Join({New("first"), deep});
  const auto* pe = As<PathError>(joined);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->op(), "open");
  EXPECT_EQ(pe->path(), tmp.Join("missing.toml"));
  EXPECT_EQ(ErrnoOf(joined), ENOENT);
  EXPECT_EQ(As<SyscallError>(joined), nullptr);
}

}  // namespace
}  // namespace base
