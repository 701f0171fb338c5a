#include "server/internal/relayagent/identitystore/identitystore.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testing/tempdir.h"

namespace corvanta::relayagent::identitystore {
namespace {

const base::Error& ErrTestCorrupt = base::Sentinel("note corrupt");
const base::Error& ErrTestParent = base::Sentinel("note parent invalid");

// A small record of its own, so the store is seen apart from the key files.
struct Note {
  std::string Version;
  std::string Text;
  bool BreakEncoding = false;

  void WriteJSON(base::json::Writer& w) const {
    w.BeginObject();
    w.Key("version").String(Version);
    w.Key("text");
    if (BreakEncoding) {
      w.Raw("{");  // refused by the writer
    } else {
      w.String(Text);
    }
    w.EndObject();
  }
  base::Error ReadJSON(const base::json::Value& v) {
    base::json::ObjectReader r(v);
    r.String("version", &Version).String("text", &Text);
    return r.Finish();
  }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Restores the real system calls when a test ends.
class SyscallGuard {
 public:
  SyscallGuard() = default;
  ~SyscallGuard() { detail::syscalls() = detail::RealSyscalls(); }
};

class StoreTest : public ::testing::Test {
 protected:
  Store<Note> MakeStore(const std::string& path, ParentPolicy policy = ParentPolicyStrict) {
    Options o;
    o.TempPattern = ".note-*.json";
    o.ReadLabel = "read note";
    o.CorruptError = ErrTestCorrupt;
    o.PermissionError = ErrTestParent;
    o.ParentPolicy = policy;
    return {path, o};
  }
  Note MakeNote(std::string text) { return Note{"v1", std::move(text)}; }

  testing::TempDir tmp_;
  std::string dir_ = tmp_.Join("state");
  std::string path_ = dir_ + "/note.json";
  SyscallGuard guard_;
};

TEST_F(StoreTest, WritesCreateAPrivateParentWhateverTheUmask) {
  for (mode_t mask : {mode_t{077}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    const std::string dir = tmp_.Join("umask" + std::to_string(mask)) + "/nested/state";
    const std::string path = dir + "/note.json";
    const mode_t old = ::umask(mask);
    base::Error err = MakeStore(path).Save(MakeNote("hello"));
    ::umask(old);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ReadFile(path), "{\"version\":\"v1\",\"text\":\"hello\"}\n");
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"note.json"});
  }
  // EnsureParent alone does the same.
  const std::string dir = tmp_.Join("ensure");
  const mode_t old = ::umask(022);
  base::Error err = MakeStore(dir + "/note.json").EnsureParent();
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ModeOf(dir), 0700u);
}

TEST_F(StoreTest, StrictParentRefusesOtherModesAndNonDirectories) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  WriteFile(path_, "{\"version\":\"v1\",\"text\":\"old\"}\n");
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  Store<Note> store = MakeStore(path_);
  const std::string want = "note parent invalid: " + dir_ + " mode 755";
  std::vector<std::pair<const char*, base::Error>> results = {
      {"Save", store.Save(MakeNote("new"))},
      {"SaveExclusive", store.SaveExclusive(MakeNote("new")).Err},
      {"Remove", store.Remove()},
      {"EnsureParent", store.EnsureParent()},
      {"Load", store.Load().error()},
  };
  for (const auto& [op, err] : results) {
    EXPECT_EQ(err.Message(), want) << op;
    EXPECT_TRUE(base::Is(err, ErrTestParent)) << op;
  }
  EXPECT_EQ(ModeOf(dir_), 0755u);
  EXPECT_EQ(ReadFile(path_), "{\"version\":\"v1\",\"text\":\"old\"}\n");

  // The file is looked up first: an absent one is not-found, whatever the directory.
  base::Result<Note> missing = MakeStore(dir_ + "/absent.json").Load();
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().Message();

  // Set-id and sticky bits lie outside the permission bits.
  ASSERT_EQ(::chmod(dir_.c_str(), 01700), 0);
  EXPECT_TRUE(store.Load().ok());

  const std::string file_parent = tmp_.Join("plain");
  WriteFile(file_parent, "x");
  base::Error not_dir = MakeStore(file_parent + "/note.json").Save(MakeNote("x"));
  EXPECT_EQ(not_dir.Message(), "note parent invalid: " + file_parent + " is not a directory");
  EXPECT_TRUE(base::Is(not_dir, ErrTestParent));

  // The create policy checks nothing.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_FALSE(MakeStore(path_, ParentPolicyCreate).Save(MakeNote("lax")));
  EXPECT_EQ(MakeStore(path_, ParentPolicyCreate).Load()->Text, "lax");
}

TEST_F(StoreTest, StrictParentMayBeALinkButMustBeOurs) {
  const std::string real = tmp_.Join("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), dir_.c_str()), 0);
  Store<Note> store = MakeStore(path_);
  ASSERT_FALSE(store.Save(MakeNote("through link")));
  EXPECT_EQ(ReadFile(real + "/note.json"), "{\"version\":\"v1\",\"text\":\"through link\"}\n");
  EXPECT_EQ(store.Load()->Text, "through link");

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);  // nobody
  const std::string want = "note parent invalid: " + dir_ + " is not owned by the current user";
  EXPECT_EQ(store.Load().error().Message(), want);
  base::Error save = store.Save(MakeNote("x"));
  EXPECT_EQ(save.Message(), want);
  EXPECT_TRUE(base::Is(save, ErrTestParent));
  EXPECT_EQ(ReadFile(real + "/note.json"), "{\"version\":\"v1\",\"text\":\"through link\"}\n");
}

TEST_F(StoreTest, SaveExclusiveNeverReplacesWhatStandsAtThePath) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  Store<Note> store = MakeStore(path_);
  struct Case {
    const char* name;
    std::function<void()> place;
  };
  const std::vector<Case> cases = {
      {"file", [&] { WriteFile(path_, "theirs"); }},
      {"directory", [&] { ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0); }},
      {"dangling link", [&] { ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), path_.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.place();
    ExclusiveResult r = store.SaveExclusive(MakeNote("mine"));
    EXPECT_FALSE(r.Published);
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"note.json"});
    (void)::unlink(path_.c_str());
    (void)::rmdir(path_.c_str());
  }
  ExclusiveResult first = store.SaveExclusive(MakeNote("mine"));
  EXPECT_TRUE(first.Published);
  EXPECT_FALSE(first.Err);
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"note.json"});
}

TEST_F(StoreTest, SaveReplacesALinkAndLoadFollowsOne) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  const std::string target = tmp_.Join("target.json");
  WriteFile(target, "{\"version\":\"v1\",\"text\":\"target\"}");
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  Store<Note> store = MakeStore(path_);
  EXPECT_EQ(store.Load()->Text, "target");

  ASSERT_FALSE(store.Save(MakeNote("replaced")));
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(target), "{\"version\":\"v1\",\"text\":\"target\"}");

  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  base::Result<Note> dir_at_path = store.Load();
  EXPECT_EQ(dir_at_path.error().Message(), "read note: read " + path_ + ": is a directory");
}

TEST_F(StoreTest, RemoveIsQuietAboutMissingFilesAndPreparesTheParent) {
  Store<Note> store = MakeStore(path_);
  EXPECT_FALSE(store.Remove());  // creates the parent on its way
  EXPECT_EQ(ModeOf(dir_), 0700u);
  ASSERT_FALSE(store.Save(MakeNote("x")));
  EXPECT_FALSE(store.Remove());
  EXPECT_TRUE(Entries(dir_).empty());
}

TEST_F(StoreTest, LoadDecodesLenientlyButNotCarelessly) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  Store<Note> store = MakeStore(path_);
  struct Case {
    const char* content;
    const char* text;  // nullptr: a decode failure
    const char* error = "";
  };
  const Case cases[] = {
      {R"({"version":"v1","text":"a","extra":[1,{"x":null}]})", "a"},
      {R"({"VERSION":"v1","Text":"mixed case"})", "mixed case"},
      {R"({"text":"first","text":"last"})", "last"},
      {R"({"text":null,"version":null})", ""},
      {"null", ""},
      {" {\"text\":\"spaced\"} \n\t", "spaced"},
      {"[]", nullptr, "note corrupt: decode: json: cannot unmarshal array into object"},
      {R"({"text":"cut)", nullptr, "note corrupt: decode: unexpected end of JSON input"},
      {R"({"text":5})", nullptr,
       "note corrupt: decode: json: cannot unmarshal number 5 into field \"text\" of type string"},
      {R"({"text":"a"} {})", nullptr, "note corrupt: decode: invalid character '{' after top-level value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(path_, c.content);
    base::Result<Note> got = store.Load();
    if (c.text != nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->Text, c.text);
    } else {
      EXPECT_TRUE(base::Is(got.error(), ErrTestCorrupt));
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Each failure before the file is in place leaves the old file and no
// temporary file; each one after it reports the failure with the new file in place.
TEST_F(StoreTest, FailedStepsLeaveNoTemporaryFiles) {
  Store<Note> store = MakeStore(path_);
  ASSERT_FALSE(store.Save(MakeNote("old")));
  const std::string old_content = ReadFile(path_);
  detail::Syscalls& sys = detail::syscalls();
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::string prefix;  // of the error's message
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"write", [&] { sys.write_file = [](int, const void*, size_t) -> ssize_t { return errno = ENOSPC, -1; }; },
       "encode identity: write " + dir_ + "/.note-", false},
      {"sync", [&] { sys.fsync_file = [](int) { return errno = EIO, -1; }; }, "sync identity temp: sync " + dir_,
       false},
      {"close",
       [&] {
         sys.close_file = [](int fd) {
           ::close(fd);
           return errno = EIO, -1;
         };
       },
       "close identity temp: close " + dir_, false},
      {"rename", [&] { sys.rename = [](const char*, const char*) { return errno = EXDEV, -1; }; },
       "rename identity temp: rename " + dir_, false},
      {"directory sync", [&] { sys.fsync_dir = [](int) { return errno = EIO, -1; }; },
       "sync identity directory: sync " + dir_ + ": input/output error", true},
  };
  int generation = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys = detail::RealSyscalls();
    c.inject();
    const std::string text = "new" + std::to_string(++generation);
    base::Error err = store.Save(MakeNote(text));
    sys = detail::RealSyscalls();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err.Message();
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"note.json"});
    if (c.replaced) {
      EXPECT_EQ(store.Load()->Text, text);
      ASSERT_FALSE(store.Save(MakeNote("old")));
    } else {
      EXPECT_EQ(ReadFile(path_), old_content);
    }
  }
  Note broken = MakeNote("x");
  broken.BreakEncoding = true;
  base::Error encode = store.Save(broken);
  EXPECT_EQ(encode.Message().rfind("encode identity: ", 0), 0u) << encode.Message();
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"note.json"});
  EXPECT_EQ(ReadFile(path_), old_content);
}

TEST_F(StoreTest, SaveExclusiveReportsWhatHappenedAroundTheLink) {
  Store<Note> store = MakeStore(path_);
  detail::Syscalls& sys = detail::syscalls();
  ASSERT_FALSE(store.EnsureParent());

  // Another writer without the directory lock won the race to the name.
  sys.link = [](const char*, const char*) { return errno = EEXIST, -1; };
  ExclusiveResult lost = store.SaveExclusive(MakeNote("x"));
  EXPECT_FALSE(lost.Published);
  EXPECT_FALSE(lost.Err) << lost.Err.Message();

  sys.link = [](const char*, const char*) { return errno = EPERM, -1; };
  ExclusiveResult refused = store.SaveExclusive(MakeNote("x"));
  EXPECT_FALSE(refused.Published);
  EXPECT_EQ(refused.Err.Message().rfind("publish identity temp: link " + dir_ + "/.note-", 0), 0u)
      << refused.Err.Message();
  EXPECT_TRUE(Entries(dir_).empty());

  // Interrupted links are retried.
  static std::atomic<int> interruptions;
  interruptions = 2;
  sys.link = [](const char* from, const char* to) {
    if (interruptions-- > 0) return errno = EINTR, -1;
    return ::link(from, to);
  };
  sys.unlink = [](const char*) { return errno = EACCES, -1; };
  ExclusiveResult kept = store.SaveExclusive(MakeNote("linked"));
  EXPECT_TRUE(kept.Published);
  EXPECT_EQ(kept.Err.Message().rfind("remove published identity temp: remove " + dir_ + "/.note-", 0), 0u)
      << kept.Err.Message();
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"note.json"});
  EXPECT_EQ(store.Load()->Text, "linked");

  sys = detail::RealSyscalls();
  ASSERT_FALSE(store.Remove());
  sys.fsync_dir = [](int) { return errno = EIO, -1; };
  ExclusiveResult unsynced = store.SaveExclusive(MakeNote("unsynced"));
  EXPECT_TRUE(unsynced.Published);
  EXPECT_EQ(unsynced.Err.Message(), "sync identity directory: sync " + dir_ + ": input/output error");
  EXPECT_EQ(store.Load()->Text, "unsynced");
}

TEST_F(StoreTest, ParentChmodFailureIsAPermissionError) {
  detail::syscalls().chmod = [](const char*, mode_t) { return errno = EPERM, -1; };
  base::Error err = MakeStore(path_).EnsureParent();
  EXPECT_TRUE(base::Is(err, ErrTestParent));
  EXPECT_EQ(err.Message(), "note parent invalid: chmod " + dir_ + ": chmod " + dir_ + ": operation not permitted");
}

TEST_F(StoreTest, ConcurrentFirstWritersPublishOnce) {
  Store<Note> store = MakeStore(path_);
  constexpr int kWriters = 8;
  std::atomic<int> published{0};
  std::vector<std::string> winners(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      ExclusiveResult r = store.SaveExclusive(MakeNote("writer" + std::to_string(i)));
      EXPECT_FALSE(r.Err) << r.Err.Message();
      if (r.Published) {
        ++published;
        winners[i] = "writer" + std::to_string(i);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(published.load(), 1);
  base::Result<Note> got = store.Load();
  ASSERT_TRUE(got.ok());
  EXPECT_NE(std::find(winners.begin(), winners.end(), got->Text), winners.end());
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"note.json"});
}

TEST(KeyHexTest, ReportsTheDecoderTextsUnderTheCorruptSentinel) {
  struct Case {
    const char* text;
    const char* error;  // "" for success
  };
  const Case cases[] = {
      {"00FFab", ""},
      {"0g", "note corrupt: k hex: encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "note corrupt: k hex: encoding/hex: odd length hex string"},
      {"0011", "note corrupt: k length 2"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = DecodeKeyHex(ErrTestCorrupt, "k", c.text, 3);
    EXPECT_EQ(got.error().Message(), c.error) << c.text;
    if (*c.error != '\0') {
      EXPECT_TRUE(base::Is(got.error(), ErrTestCorrupt));
    }
  }
  EXPECT_EQ(*DecodeKeyHex(ErrTestCorrupt, "k", "00FFab", 3), std::string("\x00\xff\xab", 3));
}

TEST(SecretBytesTest, CopiesMovesAndCompares) {
  SecretBytes a(std::string(40, 'k'));
  SecretBytes b = a;
  EXPECT_TRUE(a == b);
  SecretBytes c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): a moved-from key holds nothing
  EXPECT_TRUE(c == a);
  std::string raw(40, 'r');
  SecretBytes d = SecretBytes::Take(raw);
  EXPECT_TRUE(raw.empty());
  EXPECT_EQ(d.view(), std::string(40, 'r'));
  EXPECT_FALSE(d == a);
}

}  // namespace
}  // namespace corvanta::relayagent::identitystore
