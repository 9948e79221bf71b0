#pragma once
// `unwind_if_cancelled` is the runtime's (platform/runtime/cancellation.h). This header only forwards to
// it, for an include line of egress/fetcher/fetcher.cpp; it goes together with that line.

#include "platform/runtime/cancellation.h"
