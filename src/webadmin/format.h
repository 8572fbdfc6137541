// The texts the actions show on the phone and record, written the one way the
// phones and ledger readers expect.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/time.h"

namespace kovrin::webadmin {

// A grant's length as hours, minutes and seconds ("8h0m0s", "45m0s", "30s",
// "1.5s"): leading zero units left out, later ones always written.
std::string FormatGrantDuration(base::Duration d);

// A deadline as the phone shows it: the instant in UTC as
// "2026-10-20 00:00 UTC".
std::string FormatDeadlineDate(base::Time t);

}  // namespace kovrin::webadmin
