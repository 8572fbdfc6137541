/*
 * Checks the gateway's command-line parser, ParseFlags, and the text that Usage returns. Most
 * tests are tables: a row holds an argument list and the fields, leftover words or message it
 * should give, and a loop parses the row and compares. Rows that must parse go through MustRun,
 * which also checks the outcome; rows that must fail or ask for help call ParseFlags directly and
 * compare its diagnostics. Each parse returns a fresh FlagParse, so the tables carry no state from
 * one row to the next.
 */
#include "gateway/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrin::gateway {
namespace {

using Args = std::vector<std::string>;

// Uses EXPECT_EQ because the ASSERT macros only work in functions returning void. A wrong outcome
// is therefore recorded with the parser's diagnostics, and the caller's own checks still run on
// the result.
FlagParse MustRun(const Args& args) {
  FlagParse r = ParseFlags(args);
  EXPECT_EQ(r.outcome, FlagOutcome::kRun) << r.diagnostics;
  return r;
}

TEST(Flags, ValueForms) {
  struct Case {
    Args args;
    std::string want;
  };
  // The name ends at the first equals sign, so "-listen=a=b" yields "a=b". Nothing after the
  // equals sign is an empty value, not a missing one, and when a flag is repeated the last value
  // wins.
  const std::vector<Case> cases = {
      {{"-listen", ":9000"}, ":9000"},
      {{"--listen", ":9000"}, ":9000"},
      {{"-listen=:9000"}, ":9000"},
      {{"--listen=:9000"}, ":9000"},
      {{"-listen=a=b"}, "a=b"},
      {{"-listen="}, ""},
      // The next argument is the value even when it looks like a flag.
      {{"-listen", "-version"}, "-version"},
      {{"-listen", ":1", "-listen", ":2"}, ":2"},
  };
  for (const Case& tc : cases) {
    FlagParse r = MustRun(tc.args);
    EXPECT_EQ(r.flags.ListenAddr, tc.want) << tc.args[0];
    // For the row "-listen -version" this shows that the second word was used up as the value and
    // was not parsed as a flag as well.
    EXPECT_FALSE(r.flags.Version);
    EXPECT_TRUE(r.args.empty());
  }
}

TEST(Flags, EveryFlagSetsItsField) {
  // Every value differs from the others, so a flag wired to the wrong field fails here instead of
  // passing by coincidence.
  FlagParse r = MustRun({"-config", "/etc/kovrin/gateway.toml", "-listen", ":1", "-ca-token", "tok", "-db",
                         "host=db", "-sqlite", "/var/gw.db", "-cert-ttl", "120", "-log-level", "debug",
                         "-log-format", "text", "-tls-cert", "c.pem", "-tls-key", "k.pem", "-autocert", "gw.example",
                         "-autocert-cache", "/cache", "-autocert-email", "ops@example", "-public-url",
                         "https://gw.example", "-version"});
  const Flags& f = r.flags;
  EXPECT_EQ(f.ConfigPath, "/etc/kovrin/gateway.toml");
  EXPECT_EQ(f.ListenAddr, ":1");
  EXPECT_EQ(f.CAToken, "tok");
  EXPECT_EQ(f.DatabaseConnStr, "host=db");
  EXPECT_EQ(f.SQLitePath, "/var/gw.db");
  EXPECT_EQ(f.CertTTL, 120);
  EXPECT_EQ(f.LogLevel, "debug");
  EXPECT_EQ(f.LogFormat, "text");
  EXPECT_EQ(f.TLSCertFile, "c.pem");
  EXPECT_EQ(f.TLSKeyFile, "k.pem");
  EXPECT_EQ(f.AutocertDomain, "gw.example");
  EXPECT_EQ(f.AutocertCacheDir, "/cache");
  EXPECT_EQ(f.AutocertEmail, "ops@example");
  EXPECT_EQ(f.PublicURL, "https://gw.example");
  EXPECT_TRUE(f.Version);
}

TEST(Flags, BooleanTakesItsValueOnlyAfterEquals) {
  struct Case {
    Args args;
    bool version;
    Args rest;
  };
  // The true and false words are accepted in several spellings and cases, and a later
  // "-version=false" undoes an earlier "-version".
  const std::vector<Case> cases = {
      {{"-version"}, true, {}},
      {{"--version"}, true, {}},
      {{"-version=true"}, true, {}},
      {{"-version=T"}, true, {}},
      {{"-version=1"}, true, {}},
      {{"-version=false"}, false, {}},
      {{"-version=0"}, false, {}},
      {{"-version=FALSE"}, false, {}},
      {{"-version", "-version=false"}, false, {}},
      // A separate word is no value of a boolean: it ends the flags.
      {{"-version", "false"}, true, {"false"}},
  };
  for (const Case& tc : cases) {
    FlagParse r = MustRun(tc.args);
    EXPECT_EQ(r.flags.Version, tc.version) << tc.args.back();
    // The leftover words are what tells the last row apart: Version is true there, and "false"
    // survives as an ordinary argument.
    EXPECT_EQ(r.args, tc.rest) << tc.args.back();
  }
}

TEST(Flags, ParsingStopsAtTheFirstNonFlagOrAfterDoubleDash) {
  struct Case {
    Args args;
    std::string listen;
    bool version;
    Args rest;
  };
  // The word that stops parsing is kept in the rest, whether it is "serve", a lone "-" or an empty
  // string. The exception is "--", which is dropped, but only once: from "--", "--" one remains.
  // An empty argument list is valid and leaves every default in place.
  const std::vector<Case> cases = {
      {{"serve", "-listen", ":1"}, "", false, {"serve", "-listen", ":1"}},
      {{"-listen", ":1", "serve", "-version"}, ":1", false, {"serve", "-version"}},
      {{"-listen", ":1", "--", "-version"}, ":1", false, {"-version"}},
      {{"--", "--"}, "", false, {"--"}},
      {{"-", "-version"}, "", false, {"-", "-version"}},
      {{""}, "", false, {""}},
      {{}, "", false, {}},
  };
  // The last row has no arguments, so the checks carry no label taken from tc.args; reading its
  // first or last element would be undefined.
  for (const Case& tc : cases) {
    FlagParse r = MustRun(tc.args);
    EXPECT_EQ(r.flags.ListenAddr, tc.listen);
    EXPECT_EQ(r.flags.Version, tc.version);
    EXPECT_EQ(r.args, tc.rest);
  }
}

TEST(Flags, AuditOpenTakesTheRestUnparsed) {
  // "audit-open" is the first word that is not a flag, so parsing stops there and the second
  // "-version" reaches the subcommand as a plain word.
  FlagParse r = MustRun({"-version", "-listen", ":1", "audit-open", "export.txt", "-version", "key.pem"});
  EXPECT_TRUE(IsAuditOpen(r));
  EXPECT_EQ(AuditOpenArgs(r), (Args{"export.txt", "-version", "key.pem"}));
  // The flags before it were parsed; the program gives the subcommand
  // precedence over the version flag.
  EXPECT_TRUE(r.flags.Version);

  EXPECT_TRUE(IsAuditOpen(MustRun({"audit-open"})));
  EXPECT_TRUE(AuditOpenArgs(MustRun({"audit-open"})).empty());
  // The subcommand must match as a whole word and be the first leftover argument; "audit-open-x"
  // and "serve audit-open" both fail that.
  EXPECT_FALSE(IsAuditOpen(MustRun({"audit-open-x"})));
  EXPECT_FALSE(IsAuditOpen(MustRun({"serve", "audit-open"})));
  EXPECT_FALSE(IsAuditOpen(MustRun({})));
  // A parse that ended in an error is not an audit-open run, even though the word is among the
  // arguments.
  EXPECT_FALSE(IsAuditOpen(ParseFlags({"-nope", "audit-open"})));
}

TEST(Flags, ProblemsEndWithStatusTwoAndTheFlagList) {
  struct Case {
    Args args;
    std::string problem;
  };
  // Messages about an unknown flag or a missing value name the flag with one dash and no value, so
  // "--nope=1" is reported as "-nope", while a syntax error repeats the argument as typed. Names
  // are case-sensitive. 9223372036854775808 is one above the largest int64_t, and a number that is
  // too big is reported as out of range even when a stray "x" follows its digits.
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-listen", ":1", "-Listen", ":2"}, "flag provided but not defined: -Listen"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-cert-ttl"}, "flag needs an argument: -cert-ttl"},
      {{"-cert-ttl", "abc"}, R"(invalid value "abc" for flag -cert-ttl: parse error)"},
      {{"-cert-ttl="}, R"(invalid value "" for flag -cert-ttl: parse error)"},
      {{"-cert-ttl", "1.5"}, R"(invalid value "1.5" for flag -cert-ttl: parse error)"},
      {{"-cert-ttl", "9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -cert-ttl: value out of range)"},
      {{"-cert-ttl", "99999999999999999999x"}, R"(invalid value "99999999999999999999x" for flag -cert-ttl: value out of range)"},
      {{"-version=yes"}, R"(invalid boolean value "yes" for -version: parse error)"},
      {{"-version="}, R"(invalid boolean value "" for -version: parse error)"},
      {{"---listen", ":1"}, "bad flag syntax: ---listen"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& tc : cases) {
    FlagParse r = ParseFlags(tc.args);
    EXPECT_EQ(r.outcome, FlagOutcome::kError) << tc.problem;
    EXPECT_EQ(r.exit_status, 2) << tc.problem;
    // The comparison is exact: the problem, one newline, then the whole usage text with nothing
    // before, between or after.
    EXPECT_EQ(r.diagnostics, tc.problem + "\n" + Usage());
  }
}

TEST(Flags, CertTTLReadsIntegersAsGoDoes) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // The prefix picks the base: "010" is octal 8, "0o17" is 8 + 7 = 15, "0b101" is 5 and "0x1F" is
  // 16 + 15 = 31. An underscore may stand between digits or right after the prefix. Both ends of
  // the int64_t range must be accepted.
  const std::vector<Case> ok = {
      {"300", 300}, {"+7", 7},     {"-5", -5},      {"0", 0},       {"0x1F", 31}, {"0X1f", 31},
      {"010", 8},   {"0o17", 15},  {"0b101", 5},    {"1_000", 1000}, {"0x_1F", 31},
      {"9223372036854775807", 9223372036854775807}, {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& tc : ok) {
    FlagParse r = MustRun({"-cert-ttl", tc.text});
    EXPECT_EQ(r.flags.CertTTL, tc.want) << tc.text;
  }
  // An underscore may not be doubled, lead or trail; a prefix needs digits after it, and they must
  // fit its base, so "08" and "0b2" fail. Only one sign is allowed and it goes before the prefix,
  // which rules out "0x-1".
  for (const std::string bad : {"1__0", "_1", "1_", "0x", "08", "0b2", " 1", "1e3", "--1", "0x-1"}) {
    FlagParse r = ParseFlags({"-cert-ttl", bad});
    EXPECT_EQ(r.outcome, FlagOutcome::kError) << bad;
    // Only the start of the message is compared. The failure label cuts the diagnostics at the
    // first newline to keep the usage list out of it.
    EXPECT_TRUE(r.diagnostics.starts_with("invalid value " ))
        << bad << ": " << r.diagnostics.substr(0, r.diagnostics.find('\n'));
  }
}

TEST(Flags, HelpPrintsTheListWithStatusZero) {
  // Help is recognised by name whatever value is attached, so "-help=false" still asks for it. It
  // also ends parsing at once: the undefined "-nope" after "-h" is not reported.
  for (const Args& args : std::vector<Args>{{"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-help=false"},
                                            {"-listen", ":1", "-h", "-nope"}}) {
    FlagParse r = ParseFlags(args);
    EXPECT_EQ(r.outcome, FlagOutcome::kHelp) << args.back();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.diagnostics, Usage());
  }
  // After the flags, -h is an ordinary argument.
  EXPECT_EQ(MustRun({"audit-open", "-h"}).args, (Args{"audit-open", "-h"}));
}

TEST(Flags, UsageListsEveryFlagSortedWithTypeAndHelp) {
  // The text is compared whole, so adding, renaming or rewording a flag means changing this
  // literal too. Adjacent literals join into one, so the help for -public-url and -sqlite is a
  // single output line each. The boolean flag shows no type word after its name.
  EXPECT_EQ(Usage(),
            "Usage of kovrin-gateway:\n"
            "  -autocert string\n"
            "    \tDomain for Let's Encrypt autocert (overrides config)\n"
            "  -autocert-cache string\n"
            "    \tDirectory to cache Let's Encrypt state (overrides config)\n"
            "  -autocert-email string\n"
            "    \tContact email for Let's Encrypt (overrides config)\n"
            "  -ca-token string\n"
            "    \tShared bearer token for CA WebSocket auth (overrides config)\n"
            "  -cert-ttl int\n"
            "    \tCertificate TTL in seconds (overrides config)\n"
            "  -config string\n"
            "    \tPath to gateway.toml config file\n"
            "  -db string\n"
            "    \tPostgreSQL connection string (overrides config)\n"
            "  -listen string\n"
            "    \tHTTP listen address (overrides config)\n"
            "  -log-format string\n"
            "    \tLog format: json|text (overrides config; default json)\n"
            "  -log-level string\n"
            "    \tLog level: debug|info|warn|error (overrides config; default info)\n"
            "  -public-url string\n"
            "    \tOperator-facing gateway URL embedded in the root-enroll QR/deeplink (e.g. "
            "https://gateway.example.com)\n"
            "  -sqlite string\n"
            "    \tUse a SQLite database at this path instead of PostgreSQL (single-node / demo; no external DB "
            "server)\n"
            "  -tls-cert string\n"
            "    \tPath to TLS certificate PEM (overrides config)\n"
            "  -tls-key string\n"
            "    \tPath to TLS private key PEM (overrides config)\n"
            "  -version\n"
            "    \tPrint the gateway version and exit\n");
}

}  // namespace
}  // namespace kovrin::gateway
