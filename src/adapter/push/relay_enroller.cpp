/*
 * Moves the gateway between direct push and the relay while it runs, and restores that choice from
 * two files at start. Enroll checks the request, tries one registration while the caller waits,
 * records the name, then gives the route a new RelaySender and starts its tasks; Leave and Gone
 * undo this through Reset. In the background, RelayRegistration obtains a missing credential and
 * RelayApprovalWatch polls whether the relay accepts it. Both work on the sender the route uses,
 * and the enroller's mu_ orders retiring a sender against moving its token file. A caller of
 * StopTasks must not hold mu_.
 */
#include "adapter/push/relay_enroller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <utility>

#include "adapter/push/time_limit.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/url.h"

namespace kovrin::adapter::push {
namespace {

constexpr const char* kComponent = "component";
constexpr Duration kFirstRetry = Duration::Seconds(5);
constexpr Duration kRetryCap = Duration::Seconds(600);
constexpr Duration kRegisterLimit = Duration::Seconds(60);
constexpr Duration kEnrollRegisterLimit = Duration::Seconds(20);
constexpr Duration kWithdrawLimit = Duration::Seconds(10);
constexpr Duration kCheckLimit = Duration::Seconds(15);
constexpr Duration kWatchInterval = Duration::Seconds(30);
constexpr Duration kActiveInterval = Duration::Seconds(60);
constexpr Duration kSlowInterval = Duration::Seconds(300);
// Checks without approval before the watch slows down; a relay that forgot
// the gateway puts it past this at once.
constexpr int kMissesBeforeSlow = 120;

const char* const kNodeLocalNote =
    "the relay enrollment lives in this gateway's files; other gateways of the cluster stay on direct push";

// The predicate is constantly false and nobody notifies the local cv, so the wait ends only by
// timeout or by the stop token, which condition_variable_any watches itself. The last test makes a
// stop that coincides with the timeout count as a stop.
bool SleepSteady(Duration d, std::stop_token stop) {
  std::mutex mu;
  std::unique_lock lock(mu);
  std::condition_variable_any cv;
  return !cv.wait_for(lock, stop, d.chrono(), [] { return false; }) && !stop.stop_requested();
}

// Zero and negative intervals both take the default. Applying it twice changes nothing, which
// matters because the enroller fills its options here and each task does so again.
RelayTaskOptions Defaulted(RelayTaskOptions o) {
  if (!o.sleep) o.sleep = SleepSteady;
  if (o.watch_interval <= Duration()) o.watch_interval = kWatchInterval;
  if (o.active_interval <= Duration()) o.active_interval = kActiveInterval;
  return o;
}

std::string Join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(StrCat(op, " ", path, ": ", base::ErrnoText(err)));
}

// Removes `path`; a file that is not there is no error.
Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path, errno);
  return Ok();
}

// A missing, unreadable or blank file all give "", which callers take as "no credential yet" and
// answer with a registration.
std::string SavedToken(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  return std::string(base::TrimSpace(*text));
}

// An absolute https URL with a host: what the relay can call back. Blanks
// and control characters are refused anywhere in it.
bool IsHTTPSURLWithHost(std::string_view url) {
  for (char c : url) {
    // Without the cast, a byte such as 0xC3 would be negative where char is signed, and would be
    // refused as if it were a control character.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  const auto authority = base::SplitURLAuthority(url);
  if (!authority || !base::EqualFoldASCII(authority->Scheme, "https")) return false;
  const auto host = base::SplitURLHost(authority->HostPort);
  return host && !host->Host.empty();
}

}  // namespace

bool ValidCustomerID(std::string_view id) {
  // The length test comes first because front() must not be called on an empty string. "a-1"
  // passes; "ab" is too short, "-ab" fails on its first character and "Acme" on its capital.
  if (id.size() < 3 || id.size() > 63) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id.front())) return false;
  for (char c : id.substr(1)) {
    if (!lower_or_digit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::string RelayFilesDir(const RelaySettings& s) {
  // "/data/gw.db" gives "/data"; a bare "gw.db" has an empty parent and so gives ".", as does an
  // empty DBPath.
  const std::string dir = std::filesystem::path(s.DBPath).parent_path().string();
  return dir.empty() ? std::string(".") : dir;
}

std::string RelayTokenPath(const RelaySettings& s) {
  if (!s.TokenPath.empty()) return s.TokenPath;
  return Join(RelayFilesDir(s), kRelayTokenFile);
}

RelaySettings WithStoredRelayEnrollment(RelaySettings s, const logging::Logger& log) {
  // A relay URL or Apple settings given in the configuration win over a stored enrollment; the
  // file is then not even read.
  if (!s.URL.empty() || s.AppleSettings) return s;
  // Without a database file (PostgreSQL) the files are in the working
  // directory, where Enroll wrote them.
  const std::string path = Join(RelayFilesDir(s), kRelayCustomerIDFile);
  // Two layers of result: an error means the file exists but could not be read, an empty optional
  // means there is no file. Only the second is silent.
  auto text = base::ReadFileIfExists(path);
  if (text && !*text) return s;  // never enrolled
  // A file that is there but cannot be read, or holds no valid name, stands
  // for an enrolment that cannot be restored: said, then direct push.
  const std::string id = text ? std::string(base::TrimSpace(**text)) : std::string();
  if (!text || !ValidCustomerID(id)) {
    log.Error("relay_enrollment_unreadable", {{kComponent, "push_relay"},
                                              {"path", path},
                                              {"hint", "delete the file and enroll again from the app"}});
    return s;
  }
  // Only the address and the name are restored here; the credential is looked up later by
  // ResolveToken, which registers again if the token file is gone.
  s.URL = s.DefaultURL;
  s.CustomerID = id;
  if (s.SharedCluster) {
    log.Warn("relay_enrollment_node_local",
             {{kComponent, "push_relay"}, {"customer_id", id}, {"path", path}, {"note", kNodeLocalNote}});
  }
  return s;
}

// --- self-registration ---

RelayRegistration::RelayRegistration(std::unique_ptr<Registrar> registrar, std::string token_path,
                                     RelaySender& relay, std::mutex& files_mu, std::string customer_id,
                                     std::string public_url, logging::Logger log, RelayTaskOptions options)
    : registrar_(std::move(registrar)),
      token_path_(std::move(token_path)),
      side_path_(StrCat(token_path_, ".pending")),
      relay_(relay),
      files_mu_(files_mu),
      customer_id_(std::move(customer_id)),
      public_url_(std::move(public_url)),
      log_(std::move(log)),
      o_(Defaulted(std::move(options))) {}

RelayRegistration::~RelayRegistration() { Stop(); }

void RelayRegistration::Start() {
  (void)task_.Start([this](std::stop_token stop) { Run(stop); });
}

void RelayRegistration::Stop() { task_.Stop(); }

// Leaves the loop on success, on the two errors that a retry cannot cure, on a stop, or once the
// sender is retired. Any other error is taken as temporary, for instance a public address that the
// relay cannot reach yet.
void RelayRegistration::Run(std::stop_token stop) {
  Duration delay = kFirstRetry;
  for (int64_t attempt = 1; !relay_.Retired() && !stop.stop_requested(); ++attempt) {
    // The lambda bounds the life of the TimeLimit to the call itself, so the limit is gone before
    // the answer is handled or the retry wait begins.
    Result<std::string> token = [&] {
      TimeLimit limit(kRegisterLimit, stop);
      return registrar_->Register(customer_id_, public_url_, limit.token());
    }();
    // Tested before the result, since a call cut short by Stop would otherwise be logged as a
    // failed registration. A token that arrives together with the stop is not moved into place
    // either.
    if (stop.stop_requested()) return;
    if (token) {
      Finish(*token);
      return;
    }
    const Error& e = token.error();
    if (e.Is(ErrNameTaken())) {
      log_.Error("relay_name_taken",
                 {{"customer_id", customer_id_},
                  {"hint",
                   "another gateway is registered under this name; leave the relay and apply under another name "
                   "from the app, or change customer_id in [push_relay]"}});
      return;
    }
    if (e.Is(ErrNeedsEd25519Key())) {
      log_.Error("relay_registration_impossible",
                 {{"error", e.message()},
                  {"hint",
                   "this gateway signs with a key the relay cannot verify; ask Harbrane for an auth_token issued by "
                   "hand and put it in [push_relay]"}});
      return;
    }
    log_.Error("relay_registration_failed",
               {{"attempt", attempt},
                {"error", e.message()},
                {"customer_id", customer_id_},
                {"public_url", public_url_},
                {"retry_in", delay.String()},
                {"hint", "the relay must be able to reach public_url over https from the internet"}});
    if (!o_.sleep(delay, stop)) return;
    // The cap is compared before doubling, so the waits run 5, 10, 20, 40, 80, 160, 320 and 640 s:
    // 320 is still below 600 and doubles once more, then 640 stays.
    if (delay < kRetryCap) delay = delay * 2;
  }
}

void RelayRegistration::Finish(const std::string& token) {
  // Reset retires the sender under this same mutex, so a sender found in use here cannot be
  // retired before the rename is done. Without the lock, an old registration could overwrite the
  // token of a later enrollment.
  std::lock_guard lock(files_mu_);
  if (relay_.Retired()) {
    // The gateway left while the relay was answering; whatever enrolled
    // since keeps its own token file.
    (void)RemoveFile(side_path_);
    log_.Debug("relay_registration_discarded", {{"customer_id", customer_id_}});
    return;
  }
  if (::rename(side_path_.c_str(), token_path_.c_str()) != 0) {
    // Saved at once, because building the log arguments may allocate and change errno.
    const int err = errno;
    // The sender works with the token all the same; the next start
    // registers again.
    log_.Error("relay_token_unsaved", {{"path", token_path_}, {"error", SysError("rename", side_path_, err).message()}});
  }
  log_.Warn("relay_registration_pending",
            {{"customer_id", customer_id_},
             {"public_url", public_url_},
             {"note",
              "registered with Harbrane's relay and WAITING FOR APPROVAL \xE2\x80\x94 notifications stay off until "
              "then"}});
  relay_.SetAuthToken(token);
}

// --- approval watch ---

RelayApprovalWatch::RelayApprovalWatch(RelaySender& relay, logging::Logger log, RelayTaskOptions options)
    : relay_(relay), log_(std::move(log)), o_(Defaulted(std::move(options))) {}

RelayApprovalWatch::~RelayApprovalWatch() { Stop(); }

void RelayApprovalWatch::Start() {
  (void)task_.Start([this](std::stop_token stop) { Run(stop); });
}

void RelayApprovalWatch::Stop() { task_.Stop(); }

void RelayApprovalWatch::Run(std::stop_token stop) {
  int misses = 0;
  for (bool first = true;; first = false) {
    if (!first) {
      Duration wait = o_.watch_interval;
      // The active state is tested before the misses, so a sender that became active by some other
      // route than this loop is polled at the active interval whatever the count says.
      if (relay_.State() == kRelayActive) {
        wait = o_.active_interval;
      } else if (misses > kMissesBeforeSlow) {
        // With the default interval, the first check is immediate and 121 misses in a row take 120
        // x 30 s, one hour; from then on the wait is 300 s.
        wait = kSlowInterval;
      }
      if (!o_.sleep(wait, stop)) return;
    }
    if (stop.stop_requested() || relay_.Retired()) return;
    // Taken before the check, which can change the state. Comparing the two lets approval, removal
    // and withdrawal be logged as transitions instead of on each poll.
    const std::string before = relay_.State();
    // Nothing is asked while the sender is unregistered. The pass does not count as a miss, so a
    // registration that takes long does not push the watch into its slow interval.
    if (before == kRelayUnregistered) continue;
    Result<bool> approved = [&] {
      TimeLimit limit(kCheckLimit, stop);
      return relay_.CheckApproval(limit.token());
    }();
    if (stop.stop_requested()) return;
    if (!approved) {
      if (approved.error().Is(ErrNoStatusEndpoint())) {
        log_.Info("relay_status_unsupported", {{"note", "the state follows push results instead"}});
        return;
      }
      // A failed check says nothing about approval, so misses is neither raised nor cleared and
      // the next wait follows from the state as before.
      log_.Warn("relay_status_check_failed", {{"error", approved.error().message()}});
      continue;
    }
    if (*approved) {
      if (before != kRelayActive) {
        log_.Info("relay_approved",
                  {{"note", "Harbrane approved this gateway; approval pushes now go through the relay"}});
      }
      misses = 0;
      continue;
    }
    if (relay_.State() == kRelayRemoved) {
      if (before != kRelayRemoved) {
        log_.Warn("relay_registration_gone",
                  {{"note",
                    "the relay no longer knows this gateway (deleted by Harbrane, or withdrawn); it has to apply "
                    "again"}});
      }
      // Sets the count to 121, just over the threshold, so the very next wait is the slow one. A
      // later approval clears it again.
      misses = kMissesBeforeSlow + 1;
      continue;
    }
    if (before == kRelayActive) {
      log_.Warn("relay_access_withdrawn",
                {{"note", "the relay no longer accepts this gateway (disabled by Harbrane, or the token was revoked)"}});
    }
    ++misses;
  }
}

// --- the enroller ---

// What the gone hooks of the relay senders reach: the enroller while it
// stands. The enroller's destructor waits for a running hook.
struct RelayEnroller::Gate {
  // Held for the whole run of a hook, not just while the pointer is read; this is what makes the
  // destructor wait for it.
  std::mutex mu;
  RelayEnroller* enroller = nullptr;  // guarded by mu
};

RelayEnroller::RelayEnroller(RelaySettings settings, RelayEnrollerDeps deps)
    : settings_(std::move(settings)),
      d_(std::move(deps)),
      log_(d_.logger.With({{kComponent, "push_relay"}})),
      gate_(std::make_shared<Gate>()) {
  KOVRIN_CHECK(d_.route != nullptr);
  d_.tasks = Defaulted(std::move(d_.tasks));
  gate_->enroller = this;
}

// The tasks are joined before gate->mu is taken. The other way round, a task thread entering a
// gone hook would wait for that lock while this thread waited for the task.
RelayEnroller::~RelayEnroller() {
  StopTasks();
  std::lock_guard lock(gate_->mu);
  gate_->enroller = nullptr;
}

// The hook shares ownership of the gate and so can outlive the enroller. The relay pointer is only
// compared with the route's current sender, never dereferenced, so a stale one does no harm. Locks
// are taken in the order gate->mu, then mu_, then the route's.
std::function<void()> RelayEnroller::GoneHook(const RelaySender* relay) {
  return [gate = gate_, relay] {
    std::lock_guard lock(gate->mu);
    if (gate->enroller != nullptr) gate->enroller->Gone(relay);
  };
}

std::string RelayEnroller::PublicURL() const { return settings_.PublicURL; }

// Runs without mu_: the settings are const and the route is asked for its state. The answer can
// therefore be out of date by the time Enroll is called, which is why Enroll asks again under the
// lock.
Status RelayEnroller::Check(std::string_view customer_id) { return CheckLocked(customer_id); }

Status RelayEnroller::CheckLocked(std::string_view customer_id) const {
  if (settings_.AppleSettings) {
    return Error(
        "this gateway sends push with its own Apple key ([apns] in its config); the relay cannot be turned on beside "
        "it");
  }
  // An empty state stands for direct push. This is also what turns away a second enrollment that
  // waited for mu_ while the first one went through.
  if (const std::string state = d_.route->State(); !state.empty()) {
    return Error(StrCat("this gateway already uses the push relay (state: ", state, ")"));
  }
  if (!ValidCustomerID(customer_id)) {
    return Error(
        "use 3-63 characters: lowercase letters, digits, dot, dash or underscore, starting with a letter or digit "
        "(e.g. \"acme-corp\")");
  }
  if (!IsHTTPSURLWithHost(settings_.PublicURL)) {
    return Error(StrCat("the relay checks the application by calling this gateway back over https, and this "
                        "gateway's public address is ",
                        Quote(settings_.PublicURL),
                        " \xE2\x80\x94 whoever runs the server has to give it a domain first (install.sh --autocert "
                        "<domain>)"));
  }
  return Ok();
}

// Tries the credentials in order: the auth_token setting, the saved token, a new registration. A
// null pointer in a successful result means that the sender already has its credential and there
// is nothing to start.
Result<std::unique_ptr<RelayRegistration>> RelayEnroller::ResolveToken(RelaySender& relay, const RelaySettings& s) {
  if (!s.AuthToken.empty()) {
    relay.SetAuthToken(s.AuthToken);
    return std::unique_ptr<RelayRegistration>();
  }
  if (s.CustomerID.empty()) return Error("push relay: url is set but neither auth_token nor customer_id is");
  const std::string token_path = RelayTokenPath(s);
  // The background registration saves beside the token file (see Finish).
  auto registrar = NewRegistrar(s.URL, s.CACert, StrCat(token_path, ".pending"), d_.gateway_key);
  // The registrar is built before the saved token is looked up, so its errors are returned even
  // when a token is at hand; with a saved token it is then dropped unused.
  if (!registrar) return registrar.error();
  if (const std::string saved = SavedToken(token_path); !saved.empty()) {
    relay.SetAuthToken(saved);
    log_.Info("relay_token_loaded",
              {{"path", token_path},
               {"customer_id", s.CustomerID},
               {"note", "notifications start working once Harbrane approves this gateway, if they have not already"}});
    return std::unique_ptr<RelayRegistration>();
  }
  // Passing mu_ makes the registration's file move exclude Enroll, Leave and Gone.
  return std::make_unique<RelayRegistration>(std::move(*registrar), token_path, relay, mu_, s.CustomerID, s.PublicURL,
                                             log_, d_.tasks);
}

void RelayEnroller::StartTasks(std::unique_ptr<RelayRegistration> registration) {
  std::lock_guard lock(mu_);
  if (registration) Launch(std::move(registration));
  if (RelaySender* relay = d_.route->Relay(); relay != nullptr) Watch(*relay);
}

void RelayEnroller::Launch(std::unique_ptr<RelayRegistration> registration) {
  // After StopTasks the registration is destroyed here without having run. Otherwise it would be a
  // thread that nobody stops before the enroller's own members go.
  if (stopped_) return;
  registration->Start();
  registrations_.push_back(std::move(registration));
}

void RelayEnroller::Watch(RelaySender& relay) {
  if (stopped_) return;
  auto watch = std::make_unique<RelayApprovalWatch>(relay, log_, d_.tasks);
  watch->Start();
  watches_.push_back(std::move(watch));
}

void RelayEnroller::StopTasks() {
  std::vector<std::unique_ptr<RelayRegistration>> registrations;
  std::vector<std::unique_ptr<RelayApprovalWatch>> watches;
  {
    std::lock_guard lock(mu_);
    // Set in the same critical section that empties the lists, so an Enroll waiting for mu_ can
    // still finish but starts no task. A second call finds empty lists and does nothing.
    stopped_ = true;
    registrations.swap(registrations_);
    watches.swap(watches_);
  }
  // Outside the lock: a registration that is finishing takes it.
  for (auto& r : registrations) r->Stop();
  for (auto& w : watches) w->Stop();
}

// Holds mu_ throughout, including the registration call, so other changes wait for it. Nothing is
// recorded before that call has either succeeded or failed in a way worth retrying; after that, a
// failure to build the sender or its credential removes the name file again.
Status RelayEnroller::Enroll(std::string_view customer_id) {
  std::lock_guard lock(mu_);
  if (auto st = CheckLocked(customer_id); !st) return st;
  RelaySettings c = settings_;
  c.URL = settings_.DefaultURL;
  c.CustomerID = std::string(customer_id);
  c.CACert.clear();
  // A configured AuthToken left in the copy would make ResolveToken use it and ignore the token
  // obtained under the new name.
  c.AuthToken.clear();
  const std::string token_path = RelayTokenPath(c);

  // This registrar is given the final token file, not the ".pending" one, as mu_ is already held.
  // The token is not passed on from here: ResolveToken picks it up from the file. A registrar that
  // cannot be built is passed over now and reported there.
  if (auto registrar = NewRegistrar(c.URL, "", token_path, d_.gateway_key);
      registrar && (*registrar)->SavedToken().empty()) {
    // Shorter than the background limit of 60 s, because the caller is waiting and mu_ is held.
    TimeLimit limit(kEnrollRegisterLimit);
    auto token = (*registrar)->Register(customer_id, c.PublicURL, limit.token());
    if (!token) {
      if (token.error().Is(ErrNameTaken())) {
        return Error(StrCat("the name ", Quote(customer_id),
                            " is already registered with Harbrane's relay by another gateway \xE2\x80\x94 choose "
                            "another name"));
      }
      if (token.error().Is(ErrNeedsEd25519Key())) return token.error();
      // Anything else is tried again by the background registration.
    }
  }

  const std::string id_path = Join(RelayFilesDir(c), kRelayCustomerIDFile);
  // Written before the route changes, so an enrollment in use is one that the next start can
  // restore. The newline is trimmed on reading.
  if (auto st = base::ReplaceFile(id_path, StrCat(customer_id, "\n")); !st) {
    return st.error().Wrap("could not record the enrollment");
  }
  auto built = NewRelay(c.URL, "", "", d_.relay_options);
  if (!built) {
    (void)RemoveFile(id_path);
    return built.error();
  }
  std::shared_ptr<RelaySender> relay = std::move(*built);
  // The hooks, the key lookup and the signing key are set before UseRelay, so the route never
  // pushes through a half-configured sender.
  relay->SetOnUnregistered(d_.retire);
  relay->SetPushPubKeyLookup(d_.push_keys);
  relay->SetGatewayKey(d_.gateway_key);
  relay->SetOnGone(GoneHook(relay.get()));
  auto registration = ResolveToken(*relay, c);
  if (!registration) {
    (void)RemoveFile(id_path);
    return registration.error();
  }
  // UseRelay takes over the shared_ptr, so the reference for Watch has to be taken first.
  RelaySender& sender = *relay;
  d_.route->UseRelay(std::move(relay), std::string(customer_id), true);
  if (*registration) Launch(std::move(*registration));
  Watch(sender);
  log_.Info("relay_enrolled_from_phone",
            {{"customer_id", customer_id}, {"public_url", c.PublicURL}, {"path", id_path}});
  if (settings_.SharedCluster) {
    log_.Warn("relay_enrollment_node_local",
              {{"customer_id", customer_id}, {"path", id_path}, {"note", kNodeLocalNote}});
  }
  return Ok();
}

// A relay that is in use but cannot be left comes from the config file, where dropping it at run
// time would not last. Takes no lock itself; Leave repeats it under mu_.
Result<std::string> RelayEnroller::CheckLeave() {
  if (d_.route->CanLeave()) return d_.route->CustomerID();
  if (!d_.route->State().empty()) {
    return Error(
        "the push relay is set in this gateway's config file ([push_relay]); whoever runs the server has to remove "
        "it there");
  }
  return Error("this gateway does not use the push relay");
}

Status RelayEnroller::Leave() {
  std::lock_guard lock(mu_);
  auto id = CheckLeave();
  if (!id) return id.error();
  if (RelaySender* relay = d_.route->Relay(); relay != nullptr) {
    TimeLimit limit(kWithdrawLimit);
    // A relay that cannot be reached does not keep the gateway enrolled: the failure is logged and
    // the local reset goes ahead.
    if (auto st = relay->Withdraw(limit.token()); !st) {
      log_.Warn("relay_withdraw_failed", {{"customer_id", *id}, {"error", st.error().message()}});
    }
  }
  if (auto st = Reset(); !st) return st;
  log_.Info("relay_left",
            {{"customer_id", *id},
             {"note", "root took this gateway off the push relay; phones no longer ring until it enrolls again"}});
  return Ok();
}

// Builds the direct sender first, so a failure there leaves the route and the files as they were.
// The old sender is retired before the route lets go of it, which tells its tasks to end.
Status RelayEnroller::Reset() {
  SenderOptions o;
  o.Logger = d_.logger;
  auto built = New(std::move(o));
  if (!built) return built.error();
  std::shared_ptr<Sender> direct = std::move(*built);
  direct->SetOnUnregistered(d_.retire);
  direct->SetGatewayKey(d_.gateway_key);
  if (RelaySender* relay = d_.route->Relay(); relay != nullptr) relay->Retire();
  d_.route->DropRelay(std::move(direct));
  // Enroll changes neither DBPath nor TokenPath in its copy, so settings_ leads to the same two
  // files. The name goes first: without it, a leftover token file does not bring the enrollment
  // back at the next start. An error here comes after the switch to direct push, which stands.
  for (const std::string& path : {Join(RelayFilesDir(settings_), kRelayCustomerIDFile), RelayTokenPath(settings_)}) {
    if (auto st = RemoveFile(path); !st) {
      return st.error().WrapAs(
          StrCat("left the relay but could not remove ", path, ": ", st.error().message()));
    }
  }
  return Ok();
}

void RelayEnroller::Gone(const RelaySender* relay) {
  std::lock_guard lock(mu_);
  // Both tests need mu_, since an enrollment may have replaced the sender while the hook waited. A
  // relay set in the config file is left in place.
  if (!d_.route->CanLeave() || d_.route->Relay() != relay) return;
  // Read before Reset, which drops the relay from the route.
  const std::string id = d_.route->CustomerID();
  if (auto st = Reset(); !st) {
    log_.Error("relay_reset_failed", {{"error", st.error().message()}});
    return;
  }
  log_.Warn("relay_registration_reset",
            {{"customer_id", id}, {"note", "the relay no longer knows this gateway; root can apply again from the app"}});
}

}  // namespace kovrin::adapter::push
