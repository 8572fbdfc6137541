// What a registry's Edit callback decides for the record it was shown: the
// one shape shared by the signer and device registries for a check and the
// change it leads to (including removal) made in one step.
#pragma once

namespace kovrin::port {

enum class EditVerdict {
  kKeep,     // the record stays as it was; the changed copy is dropped
  kReplace,  // the changed copy replaces the record
  kRemove,   // the record is removed
};

}  // namespace kovrin::port
