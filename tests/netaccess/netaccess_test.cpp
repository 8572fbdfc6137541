/*
 * Checks how addresses, identifiers and hook paths are vetted, and how a Granter then runs the
 * hook program for Allow and Revoke. Plain tests feed values to ParseAddress, Config and CheckID.
 * The HookTest fixture writes small shell scripts into a directory of its own, builds a Granter
 * around one of them and compares the HookOutcome it gets back with what the script should have
 * caused. What a script received comes back through a record file, and what it printed through
 * Output. Scripts that must be cut short sleep for 1000 seconds, so a run that ends in a few
 * seconds was ended by the Granter and not by the script.
 */
#include "netaccess/netaccess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include "base/strings.h"
#include "support/test_env.h"

namespace kovrin::netaccess {
namespace {

using base::Duration;

TEST(ParseAddress, Table) {
  struct Case {
    std::string in;
    std::string want;  // canonical prefix, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"  203.0.113.7 \t", "203.0.113.7/32", true},
      {"203.0.113.7/32", "203.0.113.7/32", true},
      {"203.0.113.0/24", "give a single address, not a range", false},
      {"::ffff:203.0.113.7", "203.0.113.7/32", true},
      {"::ffff:203.0.113.7/128", "203.0.113.7/32", true},
      {"::ffff:203.0.113.7/32", "give a single address, not a range", false},
      {"10.1.2.3", "10.1.2.3/32", true},
      {"192.168.0.9", "192.168.0.9/32", true},
      {"2001:DB8:0:0:0:0:0:7", "2001:db8::7/128", true},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1/128", true},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1/128", true},  // the first of two equal zero runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1/128", true},  // one zero group stays
      {"2001:db8::7%eth0", "2001:db8::7/128", true},  // the zone is dropped
      {"2001:db8::7/128", "2001:db8::7/128", true},
      {"0.0.0.0", "that address means everyone, not someone", false},
      {"::", "that address means everyone, not someone", false},
      {"0.0.0.0/32", "that address means everyone, not someone", false},
      {"127.0.0.1", "127.0.0.1 is not an address anyone reaches us from", false},
      {"127.9.9.9", "127.9.9.9 is not an address anyone reaches us from", false},
      {"::1", "::1 is not an address anyone reaches us from", false},
      {"::ffff:127.0.0.1", "127.0.0.1 is not an address anyone reaches us from", false},
      {"169.254.1.1", "169.254.1.1 is not an address anyone reaches us from", false},
      {"fe80::1", "fe80::1 is not an address anyone reaches us from", false},
      {"FE80::0001%eth0", "fe80::1%eth0 is not an address anyone reaches us from", false},
      {"224.0.0.1", "224.0.0.1 is not an address anyone reaches us from", false},
      {"ff02::1", "ff02::1 is not an address anyone reaches us from", false},
      {"example", "not an IP address: example", false},
      {"", "address is required", false},
      {" \n ", "address is required", false},
      {"203.0.113.7/033", "not an IP address: 203.0.113.7/033", false},
      {"203.0.113.7/33", "not an IP address: 203.0.113.7/33", false},
      {"203.0.113.7/", "not an IP address: 203.0.113.7/", false},
      {"fe80::1%eth0/128", "not an IP address: fe80::1%eth0/128", false},
      {"203.0.113.7%eth0", "not an IP address: 203.0.113.7%eth0", false},
      {"fe80::1%", "not an IP address: fe80::1%", false},
      {"203.0.113.07", "not an IP address: 203.0.113.07", false},
      // Hostile text never turns into an argument.
      {"-203.0.113.7", "not an IP address: -203.0.113.7", false},
      {"--help", "not an IP address: --help", false},
      {"203.0.113.7\n-x", "not an IP address: 203.0.113.7\n-x", false},
      {"203.0.113.7 203.0.113.8", "not an IP address: 203.0.113.7 203.0.113.8", false},
  };
  for (const auto& c : cases) {
    auto got = ParseAddress(c.in);
    if (c.ok) {
      // The fatal form is needed here, because the next line dereferences the result, which holds
      // no prefix after an error. It also ends the whole test, so the cases after a failing one
      // are not tried.
      ASSERT_TRUE(got.ok()) << Quote(c.in) << ": " << got.error().message();
      EXPECT_EQ(got->String(), c.want) << Quote(c.in);
    } else {
      ASSERT_FALSE(got.ok()) << Quote(c.in) << " gave " << got->String();
      EXPECT_EQ(got.error().message(), c.want) << Quote(c.in);
      // Each refusal has the same kind, whatever its text, so a caller can tell bad input from a
      // hook that did not work.
      EXPECT_EQ(got.error().Kind(), base::ErrorKind::kInvalid) << Quote(c.in);
    }
  }
}

// Defaults returns a filled copy and leaves the object as it was, so ClampTTL is tried on the
// unfilled Config too and has to apply the defaults itself.
TEST(Config, DefaultsAndClamp) {
  const Config none;
  const Config d = none.Defaults();
  EXPECT_EQ(d.DefaultTTL, Duration::Hours(8));
  EXPECT_EQ(d.MaxTTL, Duration::Hours(24));
  EXPECT_EQ(d.Timeout, Duration::Seconds(15));
  // Zero and negative lengths both stand for "not given" and get the default of 8 hours. Only a
  // positive request is compared with the maximum, so 48 hours becomes 24 and 1 hour stays as it
  // is.
  EXPECT_EQ(none.ClampTTL(Duration()), Duration::Hours(8));
  EXPECT_EQ(none.ClampTTL(Duration::Seconds(-5)), Duration::Hours(8));
  EXPECT_EQ(none.ClampTTL(Duration::Hours(48)), Duration::Hours(24));
  EXPECT_EQ(none.ClampTTL(Duration::Hours(1)), Duration::Hours(1));

  Config odd;
  odd.DefaultTTL = Duration::Hours(30);  // the default is not capped
  odd.MaxTTL = Duration::Hours(2);
  odd.Timeout = Duration::Seconds(-1);
  // With a default of 30 hours and a maximum of 2, a request without a length gets the full 30,
  // while an explicit request for 3 hours is cut to 2. Applying the cap after the default was
  // filled in would change the first result.
  EXPECT_EQ(odd.ClampTTL(Duration()), Duration::Hours(30));
  EXPECT_EQ(odd.ClampTTL(Duration::Hours(3)), Duration::Hours(2));
  EXPECT_EQ(odd.Defaults().Timeout, Duration::Seconds(15));
}

// The last argument says whether the id is required: an empty text passes with false and fails
// with true. It relaxes nothing else, so an optional id that begins with a dash is still refused.
TEST(CheckID, RefusesWhatAHookCouldMisread) {
  EXPECT_TRUE(CheckID("grant id", "gr_0a1b2c3d", true).ok());
  EXPECT_TRUE(CheckID("grant id", "", false).ok());
  EXPECT_TRUE(CheckID("actor id", "3f2a9c1e-77b0-4d5e-9a1b-0c2d3e4f5a6b", true).ok());
  EXPECT_TRUE(CheckID("actor id", "phone:alice@example.com/x+y=", true).ok());
  EXPECT_EQ(CheckID("actor id", "", true).error().message(), "actor id is required");
  EXPECT_EQ(CheckID("grant id", "-rf", false).error().message(), "grant id \"-rf\" must not begin with \"-\"");
  EXPECT_EQ(CheckID("actor id", "--help", true).error().message(),
            "actor id \"--help\" must not begin with \"-\"");
  // The NUL case is built with an explicit length of 3, since a plain literal would end at the NUL
  // and arrive as the valid id "a". The last entry shows that letters outside ASCII are refused as
  // well.
  for (const std::string& bad :
       std::vector<std::string>{"a\nb", "a b", "a;b", "$(id)", "a\tb", std::string("a\0b", 3), "caf\xC3\xA9"}) {
    auto st = CheckID("actor id", bad, true);
    ASSERT_FALSE(st.ok()) << Quote(bad);
    // Only the end of the message is compared, as the text before it depends on the value that was
    // refused.
    EXPECT_TRUE(st.error().message().ends_with("may hold only letters, digits and . _ : @ + = / -"));
  }
  // The length limit is pinned from both sides: 128 characters pass and 129 do not.
  EXPECT_FALSE(CheckID("grant id", std::string(129, 'a'), false).ok());
  EXPECT_TRUE(CheckID("grant id", std::string(128, 'a'), false).ok());
}

// A directory for hook programs that passes the path checks (mode 0700,
// owned by this process, under directories that are safe or sticky).
class HookTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no path check is judged in a
  // directory with the wrong mode.
  void SetUp() override { ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0); }

  // Creates a hook script and returns its absolute path. The stream is a temporary that closes at
  // the end of its statement, which matters because Linux refuses to execute a file that is still
  // open for writing. The mode is set by chmod and not at creation, so the umask cannot take bits
  // away and a mode such as 0775 arrives exactly.
  std::string Write(const std::string& name, const std::string& body, mode_t mode = 0700) {
    const std::string path = dir_.Sub(name);
    std::ofstream(path) << body;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  // A hook that writes what it got into `record`, one item a line, then
  // prints to both of its outputs.
  std::string RecorderHook() {
    // The script reads its environment from /proc/$$/environ, which shows what the shell was
    // started with and not the variables it set for itself later. The signal masks, the process
    // group (field 5 of stat) and the open descriptors come from /proc in the same way. The
    // record's path stands between single quotes in the script, so it must not contain one.
    return Write("recorder.sh", StrCat(R"SH(#!/bin/sh
{
  printf 'argc=%s\n' "$#"
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  tr '\0' '\n' < /proc/$$/environ | sed 's/^/env=/'
  grep -E '^Sig(Blk|Ign):' /proc/$$/status | tr -d '\t'
  printf 'stdin=%s\n' "$(wc -c)"
  printf 'pid=%s pgid=%s\n' $$ "$(cut -d' ' -f5 /proc/$$/stat)"
  printf 'fds=%s\n' "$(ls /proc/$$/fd | tr '\n' ' ')"
} > ')SH", record_path(), R"SH('
echo "out one"
echo "err two" >&2
echo "out three"
)SH"));
  }

  // The recorder opens this file with ">", so each run replaces the record of the run before, and
  // a test has to read it before it starts the next one.
  std::string record_path() const { return dir_.Sub("record.txt"); }

  // Returns what follows the prefix on each matching line, in file order. A value that holds a
  // line feed would be split, with its second part under no prefix. No match gives an empty list,
  // which lets callers check the count before they use an element.
  std::vector<std::string> Record(std::string_view prefix) const {
    std::vector<std::string> out;
    const std::string text = testing::Slurp(record_path());
    for (auto line : base::Split(text, "\n")) {
      if (line.starts_with(prefix)) out.emplace_back(line.substr(prefix.size()));
    }
    return out;
  }

  // Puts the hook's path into the given configuration, replacing one already there. A helper that
  // returns a value cannot use the ASSERT macros, so a Granter that cannot be made is caught by
  // KOVRIN_CHECK.
  Granter MakeGranter(const std::string& hook, Config cfg = {}) {
    cfg.Hook = hook;
    auto g = Granter::New(cfg);
    KOVRIN_CHECK(g.ok());
    return std::move(*g);
  }

  // A grant whose values all pass the checks, so that a test can spoil one field and know which
  // one was refused. It lasts 1767254400 - 1767225600 = 28800 seconds, which is 8 hours.
  static Grant SampleGrant() {
    Grant g;
    g.ID = "gr_0a1b2c3d";
    g.Prefix = *ParseAddress("203.0.113.7");
    g.ActorID = "signer-1";
    g.GrantedAt = Time::FromUnix(1767225600);
    g.ExpiresAt = Time::FromUnix(1767254400);
    return g;
  }

  testing::TempDir dir_;
};

// Accepted paths come first, then one refusal for each rule with its exact message, and last the
// rules for the directory that holds the program or a link to it.
TEST_F(HookTest, CheckHookPath) {
  const std::string good = Write("good.sh", "#!/bin/sh\n", 0755);
  EXPECT_TRUE(CheckHookPath(good).ok());
  EXPECT_TRUE(CheckHookPath("/usr/bin/true").ok());
  // Linked from a safe directory to a safe program.
  const std::string link = dir_.Sub("link.sh");
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  EXPECT_TRUE(CheckHookPath(link).ok());

  struct Case {
    std::string path;
    std::string want;
  };
  // Each file breaks one rule only. Mode 0775 adds the group's write bit (020), 0757 adds the
  // write bit for others (002), and 0644 lacks the execute bits.
  const std::string group_writable = Write("gw.sh", "#!/bin/sh\n", 0775);
  const std::string other_writable = Write("ow.sh", "#!/bin/sh\n", 0757);
  const std::string plain = Write("plain.sh", "#!/bin/sh\n", 0644);
  const std::string fifo = dir_.Sub("fifo");
  // The FIFO has its owner's execute bit and no write bit for group or others, so its type is the
  // only reason left to refuse it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0700), 0);
  const std::vector<Case> cases = {
      {"hook.sh", "hook must be an absolute path, got \"hook.sh\""},
      {"", "hook must be an absolute path, got \"\""},
      {"./hook.sh", "hook must be an absolute path, got \"./hook.sh\""},
      {dir_.Sub("missing.sh"), StrCat("hook not usable: stat ", dir_.Sub("missing.sh"), ": no such file or directory")},
      {dir_.path().string(), StrCat("hook ", dir_.path().string(), " is a directory")},
      {plain, StrCat("hook ", plain, " is not executable")},
      {group_writable, StrCat("hook ", group_writable, " is writable by group or others (mode 0775)")},
      {other_writable, StrCat("hook ", other_writable, " is writable by group or others (mode 0757)")},
      {fifo, StrCat("hook ", fifo, " is not a regular file")},
  };
  for (const auto& c : cases) {
    auto st = CheckHookPath(c.path);
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(st.error().message(), c.want);
  }

  // A program in a directory that others may change is refused, and so is
  // one linked from such a directory.
  const std::string open_dir = dir_.Sub("open");
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  // The umask may have reduced the mode given to mkdir, so the open mode is set in a second step.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  const std::string in_open = open_dir + "/hook.sh";
  std::ofstream(in_open) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(in_open.c_str(), 0755), 0);
  auto st = CheckHookPath(in_open);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            StrCat("hook ", in_open, ": directory ", open_dir, " is writable by group or others (mode 0777)"));
  const std::string link_in_open = open_dir + "/link.sh";
  // The link leads to the accepted program from above, so the refusal can only come from the
  // directory that holds the link: whoever can write there could point the link elsewhere.
  ASSERT_EQ(::symlink(good.c_str(), link_in_open.c_str()), 0);
  EXPECT_FALSE(CheckHookPath(link_in_open).ok());
  // Sticky, like /tmp: others cannot swap an entry they do not own.
  ASSERT_EQ(::chmod(open_dir.c_str(), 01777), 0);
  EXPECT_TRUE(CheckHookPath(in_open).ok());
}

TEST_F(HookTest, CheckHookPathRefusesAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  const std::string hook = Write("theirs.sh", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::chown(hook.c_str(), 4242, 4242), 0);
  auto st = CheckHookPath(hook);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), StrCat("hook ", hook, " is owned by uid 4242, not by root or this gateway's user"));
  // The file goes back to root before the directory is given away, so that the second refusal is
  // caused by the directory's owner alone.
  ASSERT_EQ(::chown(hook.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir_.path().c_str(), 4242, 4242), 0);
  st = CheckHookPath(hook);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), StrCat("hook ", hook, ": directory ", dir_.path().string(),
                                         " is owned by uid 4242, not by root or this gateway's user"));
  ASSERT_EQ(::chown(dir_.path().c_str(), 0, 0), 0);
}

// A hook of blanks only counts as not configured and has its own error and kind, which callers can
// tell from a path that was given but is wrong.
TEST_F(HookTest, NewChecksThePathOnce) {
  Config cfg;
  cfg.Hook = "  \t";
  auto none = Granter::New(cfg);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrNotConfigured()));
  EXPECT_EQ(none.error().message(), "network access hook is not configured");
  EXPECT_EQ(none.error().Kind(), base::ErrorKind::kUnavailable);
  cfg.Hook = "hook.sh";
  auto relative = Granter::New(cfg);
  ASSERT_FALSE(relative.ok());
  EXPECT_FALSE(relative.error().Is(ErrNotConfigured()));
  EXPECT_EQ(relative.error().message(), "hook must be an absolute path, got \"hook.sh\"");
  EXPECT_EQ(relative.error().Kind(), base::ErrorKind::kInvalid);
  // The untrimmed path is what gets checked.
  cfg.Hook = " /usr/bin/true";
  EXPECT_EQ(Granter::New(cfg).error().message(), "hook must be an absolute path, got \" /usr/bin/true\"");
  cfg.Hook = "/usr/bin/true";
  auto ok = Granter::New(cfg);
  ASSERT_TRUE(ok.ok());
  // The Granter keeps the configuration with its defaults filled in: Timeout was never set here
  // and reads 15 seconds.
  EXPECT_EQ(ok->config().Timeout, Duration::Seconds(15));
}

// Runs the recorder once for each operation while this process holds state that must not reach the
// hook, then compares the record item by item. The signal state is saved first and put back at the
// end, because it belongs to the test process and would affect later tests.
TEST_F(HookTest, ArgumentsEnvironmentAndIsolation) {
  ASSERT_EQ(::setenv("KOVRIN_HOOK_TEST_A", "alpha beta", 1), 0);
  ASSERT_EQ(::setenv("KOVRIN_HOOK_TEST_EMPTY", "", 1), 0);
  ASSERT_EQ(::unsetenv("KOVRIN_HOOK_TEST_MISSING"), 0);
  Config cfg;
  // The list mixes a variable that is set but empty, one that is not set, one with blanks in its
  // value and two that cannot be names. The first and third must arrive; the others are left out
  // without failing the run.
  cfg.Env = {"KOVRIN_HOOK_TEST_EMPTY", "KOVRIN_HOOK_TEST_MISSING", "KOVRIN_HOOK_TEST_A", "BAD=NAME", ""};
  const Granter g = MakeGranter(RecorderHook(), cfg);

  // What the gateway has that the hook must not: a descriptor without
  // close-on-exec, a blocked signal, an ignored signal.
  const int leaked = ::fcntl(0, F_DUPFD, 77);
  // F_DUPFD returns the lowest free descriptor from 77 up, and the copy does not have
  // close-on-exec set. The exact number is kept, since it may be higher than 77.
  ASSERT_GE(leaked, 77);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  struct Op {
    const char* name;
    bool allow;
  };
  for (const Op op : {Op{"allow", true}, Op{"revoke", false}}) {
    SCOPED_TRACE(op.name);
    Grant grant = SampleGrant();
    if (!op.allow) {
      grant.ID = "";  // a revoke that does not know the grant
      grant.Prefix = *ParseAddress("2001:db8::7");
    }
    const port::HookOutcome r = op.allow ? g.Allow({}, grant) : g.Revoke({}, grant);
    ASSERT_TRUE(r.Result.ok()) << r.Result.error().message();
    // Both of the hook's outputs end up in one text in the order they were written, and the last
    // line feed is trimmed.
    EXPECT_EQ(r.Output, "out one\nerr two\nout three");
    const std::vector<std::string> want_args =
        op.allow ? std::vector<std::string>{"allow", "203.0.113.7/32", "gr_0a1b2c3d", "1767254400", "signer-1"}
                 : std::vector<std::string>{"revoke", "2001:db8::7/128", "", "1767254400", "signer-1"};
    // An unknown grant id is passed as an empty argument and not left out. The count stays at 5,
    // so the expiry and the actor keep their positions.
    EXPECT_EQ(Record("argc="), std::vector<std::string>{"5"});
    EXPECT_EQ(Record("arg="), want_args);
    // The whole list is compared, which also fixes its order: the path first, then the listed
    // variables in the order of cfg.Env. Anything inherited beyond these would make it fail.
    EXPECT_EQ(Record("env="), (std::vector<std::string>{std::string(kHookPATH), "KOVRIN_HOOK_TEST_EMPTY=",
                                                        "KOVRIN_HOOK_TEST_A=alpha beta"}));
    EXPECT_EQ(Record("SigBlk:"), std::vector<std::string>{"0000000000000000"});
    // Nothing ignored, SIGPIPE included, apart from the two real-time signals
    // that glibc keeps for itself (32 and 33), which its posix_spawn leaves
    // ignored and every glibc program takes over when it uses them.
    const auto ignored = Record("SigIgn:");
    ASSERT_EQ(ignored.size(), 1u);
    // Signal n is bit n - 1 of the mask, so 0x180000000 covers bits 31 and 32, which are signals
    // 32 and 33. SIGPIPE is signal 13, bit 12, and stays in the comparison.
    EXPECT_EQ(std::stoull(ignored[0], nullptr, 16) & ~0x180000000ull, 0u) << ignored[0];
    // The script's count of its input ends only at end of file, so a run that finishes with 0
    // shows that the hook's input was empty and not left open.
    EXPECT_EQ(Record("stdin="), std::vector<std::string>{"0"});
    const auto ids = Record("pid=");
    ASSERT_EQ(ids.size(), 1u);
    const auto parts = base::Split(ids[0], " pgid=");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], parts[1]);  // a process group of its own
    const auto fds = Record("fds=");
    ASSERT_EQ(fds.size(), 1u);
    // The script turns the line feeds of the listing into blanks, so each number is followed by
    // one. With a blank put in front as well, looking for " 77 " cannot match a part of 177.
    EXPECT_EQ((" " + fds[0]).find(StrCat(" ", leaked, " ")), std::string::npos) << fds[0];
  }

  ::close(leaked);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// An allowed variable that is not set must be absent altogether, not present with an empty value.
TEST_F(HookTest, EnvironmentHoldsPathOnlyWithoutTheListedVariables) {
  ASSERT_EQ(::unsetenv("KOVRIN_HOOK_TEST_MISSING"), 0);
  Config cfg;
  cfg.Env = {"KOVRIN_HOOK_TEST_MISSING"};
  const Granter g = MakeGranter(RecorderHook(), cfg);
  ASSERT_TRUE(g.Allow({}, SampleGrant()).Result.ok());
  EXPECT_EQ(Record("env="), std::vector<std::string>{std::string(kHookPATH)});
}

// Values are refused before anything is started. That shows in three ways: the error is not
// ErrHookFailed, its kind is kInvalid, and the recorder left no file. The cases share one record
// path, so a single run would make the later cases fail too.
TEST_F(HookTest, HostileValuesNeverRun) {
  const Granter g = MakeGranter(RecorderHook());
  struct Case {
    std::string id;
    std::string actor;
    int64_t expires;
  };
  const std::vector<Case> cases = {
      {"-rf", "signer-1", 1767254400},
      {"--help", "signer-1", 1767254400},
      {"gr_1\n-x", "signer-1", 1767254400},
      {"gr_1", "-signer", 1767254400},
      {"gr_1", "signer\n1", 1767254400},
      {"gr_1", "", 1767254400},
      {"gr_1", "signer-1", -1},  // would print as "-1"
  };
  for (const auto& c : cases) {
    Grant grant = SampleGrant();
    grant.ID = c.id;
    grant.ActorID = c.actor;
    grant.ExpiresAt = Time::FromUnix(c.expires);
    const port::HookOutcome r = g.Allow({}, grant);
    EXPECT_FALSE(r.Result.ok()) << Quote(c.id) << " " << Quote(c.actor);
    EXPECT_FALSE(r.Result.error().Is(ErrHookFailed()));
    EXPECT_EQ(r.Result.error().Kind(), base::ErrorKind::kInvalid) << r.Result.error().message();
    EXPECT_FALSE(std::filesystem::exists(record_path())) << "the hook ran for " << Quote(c.id);
  }
}

TEST_F(HookTest, OutputIsTrimmedAndCapped) {
  struct Case {
    std::string script;
    std::string want;
  };
  const std::string big = std::string(5000, 'x');
  // Up to 4096 bytes are kept, counted after the leading blanks: three blanks and 4097 letters
  // give 4096 letters and the mark. The 3000000 bytes are far more than a pipe holds, so the rest
  // must still be read and thrown away, or the script would block or fail on its write.
  const std::vector<Case> cases = {
      {"printf '\\n\\n   hello  \\n\\n'", "hello"},
      {"printf '%5000s' '' | tr ' ' x", std::string(4096, 'x') + "\xE2\x80\xA6(truncated)"},
      // Trailing blanks past the cap do not count as more output.
      {"printf '%4096s' '' | tr ' ' y; printf '%3000s' ''", std::string(4096, 'y')},
      {"printf '   '; printf '%4097s' '' | tr ' ' z", std::string(4096, 'z') + "\xE2\x80\xA6(truncated)"},
      {"head -c 3000000 /dev/zero | tr '\\0' q", std::string(4096, 'q') + "\xE2\x80\xA6(truncated)"},
      {"true", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Granter g = MakeGranter(Write(StrCat("out", i, ".sh"), "#!/bin/sh\n" + cases[i].script + "\n"));
    const port::HookOutcome r = g.Allow({}, SampleGrant());
    ASSERT_TRUE(r.Result.ok()) << cases[i].script << ": " << r.Result.error().message();
    EXPECT_EQ(r.Output, cases[i].want) << cases[i].script;
  }
}

// Three ways to fail share ErrHookFailed's text, and what follows it tells them apart: an exit
// status, a signal, or a program that could not be started. The output is returned beside the
// error, since it is often where a hook explains itself.
TEST_F(HookTest, FailuresKeepTheOutput) {
  const Granter failing = MakeGranter(Write("fail.sh", "#!/bin/sh\necho 'rule not added' >&2\nexit 3\n"));
  port::HookOutcome r = failing.Allow({}, SampleGrant());
  ASSERT_FALSE(r.Result.ok());
  EXPECT_TRUE(r.Result.error().Is(ErrHookFailed()));
  EXPECT_EQ(r.Result.error().message(), "network access hook failed: exit status 3");
  EXPECT_EQ(r.Result.error().Kind(), base::ErrorKind::kUnavailable);
  EXPECT_EQ(r.Output, "rule not added");

  // The shell sends the signal to itself, so it ends by the signal and not with an exit status,
  // and the message has to give the signal's name.
  const Granter killed = MakeGranter(Write("kill.sh", "#!/bin/sh\nkill -TERM $$\n"));
  r = killed.Revoke({}, SampleGrant());
  ASSERT_FALSE(r.Result.ok());
  EXPECT_EQ(r.Result.error().message(), "network access hook failed: killed by signal SIGTERM");

  // The program vanished after New.
  const std::string gone = Write("gone.sh", "#!/bin/sh\n");
  const Granter vanished = MakeGranter(gone);
  // The path was checked in New and is not there any more when the run starts, so the error comes
  // from starting the program and has the text "start".
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  r = vanished.Allow({}, SampleGrant());
  ASSERT_FALSE(r.Result.ok());
  EXPECT_TRUE(r.Result.error().Is(ErrHookFailed()));
  EXPECT_EQ(r.Result.error().message(),
            StrCat("network access hook failed: start ", gone, ": no such file or directory"));
}

// Whether process `pid` is gone (or a zombie waiting for its new parent).
bool Gone(pid_t pid) {
  const std::string stat = testing::Slurp(StrCat("/proc/", pid, "/stat"));
  // No stat text is taken to mean that the process no longer exists.
  if (stat.empty()) return true;
  // The state letter follows the program's name, which stands in parentheses and may itself hold
  // blanks or parentheses, so the last one is looked for. In "123 (sleep) Z 1" it is at index 10,
  // and the state is at index 12.
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

TEST_F(HookTest, TimeOutKillsTheWholeProcessGroup) {
  // The hook starts a child that sleeps, notes its pid, then sleeps itself.
  // The time-out leaves a loaded machine (sanitizers, parallel tests) ample
  // time to get the shell that far.
  const std::string pid_file = dir_.Sub("child.pid");
  const Granter g = MakeGranter(
      Write("slow.sh", StrCat("#!/bin/sh\nsleep 1000 &\necho $! > '", pid_file, "'\necho started\nsleep 1000\n")),
      Config{.Timeout = Duration::Seconds(5)});
  const auto started = std::chrono::steady_clock::now();
  const port::HookOutcome r = g.Allow({}, SampleGrant());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.Result.ok());
  EXPECT_TRUE(r.Result.error().Is(ErrHookFailed()));
  EXPECT_EQ(r.Result.error().message(), "network access hook failed: timed out after 5s");
  EXPECT_EQ(r.Output, "started");
  // Well above the time-out of 5 seconds, to allow for a slow machine, and far below the 1000
  // seconds that the hook would sleep if nothing killed it.
  EXPECT_LT(took, std::chrono::seconds(30));
  // The script writes this file before it prints "started", so the output checked above implies
  // that the pid is there to read.
  const auto child = base::ParseInt64(base::TrimSpace(testing::Slurp(pid_file)));
  ASSERT_TRUE(child.has_value());
  // SIGKILL to the group is queued at once; a loaded machine may take a
  // moment to schedule the child to die.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The sleeping child belongs to the shell and not to this process, so it cannot be waited for
  // here. Its state is polled every 10 milliseconds for at most 10 seconds.
  while (!Gone(static_cast<pid_t>(*child)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(Gone(static_cast<pid_t>(*child))) << "the hook's child survived the time-out";
}

// A run ends when the hook has exited and its output has reached end of file. The background sleep
// inherits the output, so that end never comes and the run is reported as timed out, although the
// shell itself succeeded.
TEST_F(HookTest, ChildHoldingTheOutputCountsAsRunning) {
  // The hook exits at once, but a child it left behind keeps the output open.
  const Granter g = MakeGranter(Write("daemon.sh", "#!/bin/sh\nsleep 1000 &\necho done\n"),
                                Config{.Timeout = Duration::Seconds(2)});
  const port::HookOutcome r = g.Allow({}, SampleGrant());
  ASSERT_FALSE(r.Result.ok());
  EXPECT_EQ(r.Result.error().message(), "network access hook failed: timed out after 2s");
  EXPECT_EQ(r.Output, "done");
}

// The reverse of the case before: the output ends early while the program runs on. Waiting for the
// exit without a limit, once the output has closed, would hold the caller for 1000 seconds.
TEST_F(HookTest, HookThatClosesItsOutputStillTimesOut) {
  const Granter g = MakeGranter(Write("quiet.sh", "#!/bin/sh\necho bye\nexec >/dev/null 2>&1\nsleep 1000\n"),
                                Config{.Timeout = Duration::Seconds(2)});
  const port::HookOutcome r = g.Allow({}, SampleGrant());
  ASSERT_FALSE(r.Result.ok());
  EXPECT_EQ(r.Result.error().message(), "network access hook failed: timed out after 2s");
  EXPECT_EQ(r.Output, "bye");
}

// Makes pidfd_open fail with ENOSYS on the calling thread (and what it
// starts), as on a kernel without it. False when the filter cannot be set.
bool WithoutPidfdOnThisThread() {
#if defined(__x86_64__)
  // System call numbers differ between architectures, so the filter compares a call's number only
  // after its architecture has matched this value.
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  // A jump's last two numbers say how many instructions to skip when it matches and when it does
  // not. A matching architecture skips the first ALLOW and goes on to the call number; pidfd_open
  // then falls through to the ENOSYS result, and other calls skip it and reach the last ALLOW.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  // The kernel lets an unprivileged thread install a filter only after this flag is set. Neither
  // the flag nor the filter can be taken back, which is why the caller must use a thread that it
  // can afford to throw away.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) return false;
  // Makes the call once to see that the filter works, so true means that pidfd_open really fails
  // with ENOSYS here.
  return ::syscall(SYS_pidfd_open, ::getpid(), 0) < 0 && errno == ENOSYS;
}

// Without pidfd_open, a hook that closes its output and keeps running is
// still bounded by the time-out, and killed with its process group.
TEST_F(HookTest, HookThatClosesItsOutputTimesOutWithoutPidfd) {
  const std::string pid_file = dir_.Sub("hook.pid");
  const Granter g = MakeGranter(
      Write("quiet.sh", StrCat("#!/bin/sh\necho $$ > '", pid_file, "'\necho bye\nexec >/dev/null 2>&1\nsleep 1000\n")),
      Config{.Timeout = Duration::Seconds(2)});
  // An empty optional means that the filter could not be set and no hook was run; otherwise it
  // holds the outcome of the run.
  std::promise<std::optional<port::HookOutcome>> done;
  auto result = done.get_future();
  // A thread of its own: the filter stays with it.
  std::thread runner([&] {
    if (!WithoutPidfdOnThisThread()) {
      done.set_value(std::nullopt);
      return;
    }
    done.set_value(g.Allow({}, SampleGrant()));
  });
  // Far beyond the time-out, yet far below the hook's own sleep.
  const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const auto hook = base::ParseInt64(base::TrimSpace(testing::Slurp(pid_file)));
  // A negative pid addresses a process group, and the hook leads one with its own pid as the
  // number. Without this, a run stuck on the hook would keep the join below waiting.
  if (!ended && hook) ::kill(-static_cast<pid_t>(*hook), SIGKILL);  // let the runner end
  // Joined before any check that can leave the test early, since destroying a thread that is still
  // joinable terminates the process.
  runner.join();
  const std::optional<port::HookOutcome> r = result.get();
  if (!r) {
    const char* ci = std::getenv("CI");
    // On a build machine with CI set to "true" a missing filter is a failure, so that the case
    // cannot go untested there unnoticed. Elsewhere the test is skipped.
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "cannot filter pidfd_open on this machine";
    GTEST_SKIP() << "cannot filter pidfd_open on this machine (seccomp)";
  }
  ASSERT_TRUE(ended) << "the run waited for the hook beyond its time-out";
  ASSERT_FALSE(r->Result.ok());
  EXPECT_EQ(r->Result.error().message(), "network access hook failed: timed out after 2s");
  EXPECT_EQ(r->Output, "bye");
  ASSERT_TRUE(hook.has_value());
  // No polling is needed, unlike for the sleeping child above: the hook is a direct child of this
  // process, and the finished run must already have seen its end.
  EXPECT_TRUE(Gone(static_cast<pid_t>(*hook))) << "the hook outlived its time-out";
}

// The background child sends its output elsewhere and so does not keep the hook's output open. The
// run ends with the shell, long before the time-out of 60 seconds, and the child left behind does
// not turn it into a failure.
TEST_F(HookTest, DetachedChildDoesNotHoldTheRun) {
  const Granter g = MakeGranter(Write("detach.sh", "#!/bin/sh\nsleep 1000 >/dev/null 2>&1 &\necho ok\n"),
                                Config{.Timeout = Duration::Seconds(60)});
  const auto started = std::chrono::steady_clock::now();
  const port::HookOutcome r = g.Allow({}, SampleGrant());
  ASSERT_TRUE(r.Result.ok()) << r.Result.error().message();
  EXPECT_EQ(r.Output, "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(HookTest, CancellationKillsTheHook) {
  // The hook opens a FIFO once it runs; the test's reader is then released
  // and stops the caller's token.
  const std::string fifo = dir_.Sub("ready");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Granter g = MakeGranter(Write("wait.sh", StrCat("#!/bin/sh\necho up > '", fifo, "'\nsleep 1000\n")),
                                Config{.Timeout = Duration::Seconds(120)});
  // Declared before the thread that uses it: locals are destroyed in reverse order, so the jthread
  // is joined while the stop source still exists.
  std::stop_source stop;
  std::jthread canceller([&] {
    std::ifstream ready(fifo);  // blocks until the hook opens its end
    std::string line;
    std::getline(ready, line);
    stop.request_stop();
  });
  const port::HookOutcome r = g.Allow(stop.get_token(), SampleGrant());
  ASSERT_FALSE(r.Result.ok());
  EXPECT_EQ(r.Result.error().message(), "network access hook failed: canceled");

  // A token stopped before the call gives the same error as one stopped during the run.
  std::stop_source already;
  already.request_stop();
  EXPECT_EQ(g.Allow(already.get_token(), SampleGrant()).Result.error().message(),
            "network access hook failed: canceled");
}

// One Granter is shared by all the threads, and the script prints the operation and the grant id.
// Output that went to the wrong run would therefore show another thread's number.
TEST_F(HookTest, ConcurrentRunsKeepTheirOwnOutput) {
  const Granter g = MakeGranter(Write("echo.sh", "#!/bin/sh\necho \"$1 $3\"\n"));
  constexpr int kThreads = 6;
  // Sized before the threads start, so the vector never moves its elements and each thread writes
  // to its own slot without a lock.
  std::vector<std::string> outputs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Grant grant = SampleGrant();
      grant.ID = StrCat("gr_", i);
      for (int j = 0; j < 5; ++j) {
        const port::HookOutcome r = g.Allow({}, grant);
        // The slot holds "ok" or the output that did not match. The thread stops at the first
        // mismatch, so a later good run cannot overwrite it before the check at the end.
        outputs[i] = r.Result.ok() && r.Output == StrCat("allow gr_", i) ? "ok" : r.Output;
        if (outputs[i] != "ok") return;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(outputs[i], "ok") << i;
}

}  // namespace
}  // namespace kovrin::netaccess
