#include "webadmin/format.h"

#include <cstdio>

#include "base/strings.h"

namespace kovrin::webadmin {

std::string FormatGrantDuration(base::Duration d) { return d.String(); }

std::string FormatDeadlineDate(base::Time t) {
  const base::Time::Civil c = t.UTC().ToCivil();
  char buf[48];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d UTC", c.year, c.month, c.day, c.hour, c.minute);
  return buf;
}

}  // namespace kovrin::webadmin
