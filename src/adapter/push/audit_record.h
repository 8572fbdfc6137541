// The gateway's archive copy of one push, as the push code names it; the
// record and its JSON live with the archive reader's port.
#pragma once

#include "port/archive_reader.h"

namespace kovrin::adapter::push {

using AuditRecord = port::AuditRecord;

}  // namespace kovrin::adapter::push
