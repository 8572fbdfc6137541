#include "adapter/httpapi/native/engine_fixture.h"
