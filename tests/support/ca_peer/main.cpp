// kovrin-test-ca: the test CA service on the command line (see test_ca.h and
// the Tests section of docs/architecture.md).
//
//   kovrin-test-ca --url ws://127.0.0.1:8443/v1/ca/ws --token T [flags]
//
// Prints "connected <ca id>" once the gateway has acknowledged the hello,
// then answers until the gateway closes the connection (exit 0 after a close
// frame, 1 otherwise) or SIGINT/SIGTERM (exit 0). A refused connection
// prints the reason on standard error and exits 1; bad flags exit 2.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "base/bytes.h"
#include "base/files.h"
#include "base/strings.h"
#include "support/ca_peer/test_ca.h"

using kovrin::testing::TestCA;
using kovrin::testing::TestCAOptions;
using Mode = TestCAOptions::Mode;

namespace {

// Help text, sent to standard output for --help and to standard error after a problem. The
// defaults it names are not set in main: an option that no flag touches keeps the value
// TestCAOptions gives it.
constexpr const char* kUsage = R"(usage: kovrin-test-ca --url ws[s]://host:port/v1/ca/ws [flags]
  --token T             X-CA-Token to present
  --tls-ca FILE         CA certificates the gateway's TLS certificate must verify against (wss)
  --tls-cert FILE --tls-key FILE   TLS client certificate and key
  --ca-id ID            hello "ca_id" (default test-ca)
  --fingerprint F       hello "fingerprint"
  --version V           hello "version" (default test-ca/1.0)
  --ssh-key-type T      hello "ssh_key_type" (default ed25519)
  --no-ssh-key          leave "ssh_public_key_b64" out of the hello
  --capability C        a capability (repeatable); default identity_cert_validate
  --no-capabilities     advertise none
  --root-cert FILE      a root certificate to announce, the file's bytes (repeatable)
  --hello-json TEXT     send TEXT as the first message instead of the hello
  --no-hello            send nothing after the upgrade
  --ca-key FILE         the SSH CA private key (default: a fresh Ed25519 key)
  --sign MODE           ssh (default) | fixed:TEXT | error:TEXT | silent | drop
  --sign-delay D        wait D (Go duration: 500ms, 2s) before each signing answer
  --identity MODE       valid (default) | invalid:CODE | nocode | silent | drop
  --identity-delay D    wait D before each identity answer
  --record FILE         on exit, write every request received to FILE, one per line
)";

// Returns the exit status for bad flags, so that main can report and leave in one statement.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "kovrin-test-ca: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  TestCAOptions o;
  bool caps_given = false;
  std::string record_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // Takes the next argument and moves i past it, so that the loop does not read it as a flag. At
    // the end of the command line it gives an empty string: a trailing --url is then refused as
    // missing, a trailing --sign as an unknown mode.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) return {};
      return argv[++i];
    };
    // Leaves the option untouched and returns false when the text is not a duration.
    auto duration = [&](kovrin::base::Duration& out) {
      auto d = kovrin::base::ParseDuration(value());
      if (!d) return false;
      out = *d;
      return true;
    };
    if (flag == "-h" || flag == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (flag == "--url") {
      o.url = value();
    } else if (flag == "--token") {
      o.token = value();
    } else if (flag == "--tls-ca") {
      o.tls_ca_file = value();
    } else if (flag == "--tls-cert") {
      o.tls_cert_file = value();
    } else if (flag == "--tls-key") {
      o.tls_key_file = value();
    } else if (flag == "--ca-id") {
      o.ca_id = value();
    } else if (flag == "--fingerprint") {
      o.fingerprint = value();
    } else if (flag == "--version") {
      o.version = value();
    } else if (flag == "--ssh-key-type") {
      o.ssh_key_type = value();
    } else if (flag == "--no-ssh-key") {
      // Empty and unset differ: unset lets Hello() announce the public half of the CA key, empty
      // makes it leave the field out.
      o.ssh_public_key_b64 = "";
    } else if (flag == "--capability") {
      // The first use drops the defaults and later ones append, so --capability a --capability b
      // advertises just a and b.
      if (!caps_given) o.capabilities.clear();
      caps_given = true;
      o.capabilities.push_back(value());
    } else if (flag == "--no-capabilities") {
      caps_given = true;
      o.capabilities.clear();
    } else if (flag == "--root-cert") {
      const std::string file = value();
      auto bytes = kovrin::base::ReadFile(file);
      if (!bytes) return Usage("--root-cert: " + bytes.error().message());
      o.root_certs_b64.push_back(kovrin::base::Base64Encode(kovrin::base::AsBytes(*bytes)));
    } else if (flag == "--hello-json") {
      o.hello_json = value();
    } else if (flag == "--no-hello") {
      o.send_hello = false;
    } else if (flag == "--ca-key") {
      o.ca_key_file = value();
    } else if (flag == "--sign") {
      const std::string m = value();
      if (m == "ssh") {
        o.sign = Mode::kSign;
      } else if (m.starts_with("fixed:")) {
        o.sign = Mode::kFixed;
        // The prefix is six characters long: fixed:abc answers with abc.
        o.fixed_certificate = m.substr(6);
      } else if (m.starts_with("error:")) {
        o.sign = Mode::kError;
        o.error_text = m.substr(6);
      } else if (m == "silent") {
        o.sign = Mode::kSilent;
      } else if (m == "drop") {
        o.sign = Mode::kDrop;
      } else {
        return Usage("--sign: unknown mode " + m);
      }
    } else if (flag == "--sign-delay") {
      if (!duration(o.sign_delay)) return Usage("--sign-delay: not a duration");
    } else if (flag == "--identity") {
      const std::string m = value();
      if (m == "valid") {
        o.identity = Mode::kSign;
      } else if (m.starts_with("invalid:")) {
        // A refusal is still a complete answer, so the mode stays kSign and identity_valid carries
        // the verdict; invalid:expired sets the code to expired.
        o.identity = Mode::kSign;
        o.identity_valid = false;
        o.identity_reason_code = m.substr(8);
      } else if (m == "nocode") {
        // This mode answers with a reason text and sets no reason code.
        o.identity = Mode::kError;
      } else if (m == "silent") {
        o.identity = Mode::kSilent;
      } else if (m == "drop") {
        o.identity = Mode::kDrop;
      } else {
        return Usage("--identity: unknown mode " + m);
      }
    } else if (flag == "--identity-delay") {
      if (!duration(o.identity_delay)) return Usage("--identity-delay: not a duration");
    } else if (flag == "--record") {
      record_file = value();
    } else {
      return Usage("unknown flag " + std::string(flag));
    }
  }
  if (o.url.empty()) return Usage("--url is required");

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before Start, since new threads inherit the mask. A signal delivered to a thread that
  // had not blocked it would end the process instead of reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a socket the gateway has closed then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // Copied now because the options are moved into the peer on the next line.
  const std::string ca_id = o.ca_id;
  TestCA ca(std::move(o));
  if (auto st = ca.Start(); !st) {
    std::fprintf(stderr, "kovrin-test-ca: %s\n", st.error().message().c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // Any other first reply is reported but does not end the run. With --no-hello Start returns at
  // the upgrade, so the reply may still be empty here.
  if (ca.acked()) {
    std::printf("connected %s\n", ca_id.c_str());
  } else {
    std::fprintf(stderr, "kovrin-test-ca: the gateway answered the hello with %s\n", ca.first_reply().c_str());
  }
  // A piped standard output is fully buffered; without the flush a waiting script would not see
  // the line until exit.
  std::fflush(stdout);

  // Whichever comes first: a signal, or the end of the connection.
  std::thread watcher([&ca] {
    // A year stands for no limit. The end of the connection is turned into a SIGTERM, so that
    // sigwait below has one thing to wait for.
    ca.WaitClosed(kovrin::base::Duration::Hours(24 * 365));
    kill(getpid(), SIGTERM);
  });
  // It may still be waiting when the process ends. Its reference to ca stays valid because main
  // leaves through _Exit and does not unwind its stack.
  watcher.detach();
  int sig = 0;
  sigwait(&signals, &sig);
  // Code 0 means that no close frame came. A signal on an open connection gives 0, a close with
  // code 1000 gives 0, and a cut connection gives 1.
  int status = ca.closed() && ca.close_code() == 0 ? 1 : 0;
  if (!record_file.empty()) {
    std::string lines;
    for (const std::string& t : ca.RequestTexts()) lines += t + "\n";
    FILE* f = std::fopen(record_file.c_str(), "w");
    // fclose counts as part of the write, since buffered bytes may fail only when they are flushed
    // there.
    if (f == nullptr || std::fwrite(lines.data(), 1, lines.size(), f) != lines.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "kovrin-test-ca: --record: cannot write %s\n", record_file.c_str());
      status = 1;
    }
  }
  if (ca.closed()) std::fprintf(stderr, "kovrin-test-ca: connection closed (%u %s)\n", ca.close_code(), ca.close_reason().c_str());
  std::fflush(nullptr);
  // _Exit runs no destructors and flushes no streams, hence the flush just before it.
  std::_Exit(status);
}
