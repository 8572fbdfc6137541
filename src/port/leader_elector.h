// Which gateway runs the cluster-wide sweeps.
#pragma once

namespace kovrin::port {

// Safe to share between threads.
class LeaderElector {
 public:
  virtual ~LeaderElector() = default;
  // Whether this gateway leads now. Cheap (no I/O): asked on every sweep tick.
  [[nodiscard]] virtual bool IsLeader() const = 0;
  // Starts the elector's task, if it has one (a shared lease begins to be
  // sought; until then IsLeader is false). Later calls, and calls after
  // Stop, do nothing.
  virtual void Start() = 0;
  // Gives up the lead for good (a shared lease is released) and ends any
  // task of the elector. Idempotent.
  virtual void Stop() = 0;
};

}  // namespace kovrin::port
