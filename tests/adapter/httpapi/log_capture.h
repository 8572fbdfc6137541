// The shared capturing log sink, under the name these tests use.
#pragma once

#include "support/capture_sink.h"

namespace kovrin::adapter::httpapi::testing {

using kovrin::testing::CaptureSink;

}  // namespace kovrin::adapter::httpapi::testing
